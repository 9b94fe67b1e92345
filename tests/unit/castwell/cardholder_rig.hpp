#pragma once
// A CardHoldersAPI wired to a scripted Castwell peer on a loopback port, with
// its log lines captured. Used by the cardholder client tests.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Castwell/api_cardholders.hpp"
#include "core/ini_config.hpp"
#include "core/logging.hpp"
#include "support/local_http_peer.hpp"

namespace krl::test {

inline constexpr const char* kDefaultPhoto = "REVGQVVMVA==";
inline constexpr const char* kBearer = "tok-123";
inline constexpr const char* kUid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The query texts are written with spaces; on the wire each is "%20".
inline std::string wire(std::string text) {
    std::string out;
    for (char c : text) out += (c == ' ') ? std::string("%20") : std::string(1, c);
    return out;
}

inline IniConfig cardholder_config(const std::string& base_url, const std::string& extra = "") {
    auto config = IniConfig::parse("[CW10]\nbase_url = " + base_url +
                                   "\n[Custom_Fields]\nvisitor_sig_field = visitor_sig\n"
                                   "host_sig_field = host_sig\nnda_aggree_field = nda_ok\n" +
                                   extra);
    config.set("DEFAULT", "photo", kDefaultPhoto);
    return config;
}

struct ClientRig {
    using Replies = std::vector<std::pair<int, std::string>>;

    explicit ClientRig(Replies replies = {{500, "{}"}}, const std::string& path_prefix = "")
        : peer(LocalHttpPeer::answers(std::move(replies))),
          config(cardholder_config(peer.url() + path_prefix)),
          app{config, logs},
          api(app, kBearer) {}

    // The one request the peer received.
    ReceivedRequest only_request() const {
        auto all = peer.requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? ReceivedRequest{} : all.front();
    }

    LocalHttpPeer peer;
    std::ostringstream log_text;
    Loggers logs{log_text};
    IniConfig config;
    AppContext app;
    CardHoldersAPI api;
};

// Runs `call`, expects it to throw exactly `Error`, returns the message.
template <typename Error, typename Call>
std::string failure_of(Call&& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected failure: " << e.what();
        return "<other failure>";
    }
    ADD_FAILURE() << "no failure";
    return "<no failure>";
}

}  // namespace krl::test
