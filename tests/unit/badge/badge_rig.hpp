/*
 * BadgeRig is the fixture for badge tests. It parses a configuration with a [Badge] name, points
 * the default section's path at the build directory, and sets its photo to the base64 of the
 * source tree's default photo. It logs into a string stream with debug on. sample_record gives one
 * fixed cardholder record that tests copy and alter field by field.
 */
#pragma once
// A configuration (brand name, program directory with the build's fonts,
// default photo) and loggers for badge tests, and a sample cardholder record.
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "badge/badge_fonts.hpp"
#include "core/app_context.hpp"
#include "core/ini_config.hpp"
#include "core/logging.hpp"
#include "utils/base64.hpp"

namespace krl::test {

inline std::string read_source_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the file as raw bytes. A file that cannot be opened gives an empty string, not an
    // error.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct BadgeRig {
    explicit BadgeRig(const std::string& extra_ini = "")
        : config(IniConfig::parse("[Badge]\nname = Brenwick Labs\n" + extra_ini)) {
        config.set(IniConfig::kDefaultSection, "path", KRL_BUILD_DIR "/");
        config.set(IniConfig::kDefaultSection, "photo",
                   base64_encode(read_source_file(KRL_SOURCE_DIR "/www/images/default_photo.png")));
        logs.set_debug(true);
    }
    std::ostringstream log_text;
    IniConfig config;
    Loggers logs{log_text};
    FontCache fonts;
    // app is declared last, so config and logs are already built when it takes references to them.
    AppContext app{config, logs};
};

inline boost::json::object sample_record() {
    return boost::json::parse(R"({
        "uid": "6f1c2f0e-8a5b-4d2e-9c1a-3b7d5e9f0a12",
        "firstName": "Ada", "lastName": "Lovelace", "cardholderIdNumber": "V-1042",
        "fromDateValid": "2023-03-05T14:07:00+02:00", "toDateValid": "2023-03-06T09:30:00Z",
        "photo": "",
        "cards": [{"cardCode": "00FF"}],
        "cardholderPersonalDetail": {"email": "ada@example.com", "company": "Analytical Engines"},
        "securityGroup": {"name": "Visitors - Ground Floor"}
    })").as_object();
}

}  // namespace krl::test
