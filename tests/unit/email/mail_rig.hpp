#pragma once
// A configuration and loggers for mail provider tests.
#include <sstream>
#include <string>

#include "core/app_context.hpp"
#include "core/ini_config.hpp"
#include "core/logging.hpp"

namespace krl::test {

struct MailRig {
    explicit MailRig(const std::string& ini) : config(IniConfig::parse(ini)) { logs.set_debug(true); }
    std::ostringstream log_text;
    IniConfig config;
    Loggers logs{log_text};
    AppContext app{config, logs};
};

}  // namespace krl::test
