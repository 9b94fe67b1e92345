#pragma once
// Runs the real castwell-sim binary on a free port with the demo data and
// given accounts; reads its request log and plants faults through its hooks.
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/process.hpp"

namespace krl::test {

class CastwellSim {
public:
    explicit CastwellSim(const std::vector<std::string>& accounts = {"kiosk:kiosk-pw", "admin:admin-pw"},
                         const std::string& data = KRL_SOURCE_DIR "/tools/castwell_sim/demo_data.json");
    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Every request received so far (method, target, authorization, body).
    boost::json::array requests() const;
    void clear_requests() const;
    // Plants a fault: {"prefix": ..., "count": N, "status": S, "body": "...", "delay_ms": D}.
    void fault(const boost::json::object& spec) const;
    // A Castwell bearer token for an account, straight from the token service.
    std::string token(const std::string& user, const std::string& password) const;

private:
    TempDir dir_{"krl-sim"};
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// The configuration of a visitor server in front of a stand-in at base_url.
std::string server_config_for(const std::string& base_url, bool debug = false);

}  // namespace krl::test
