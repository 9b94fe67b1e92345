/*
 * Starts the castwell-sim program as a child process and talks to it over plain HTTP/1.0 through
 * raw_request. The constructor learns the bound port from the program's output, and every other
 * call needs that port. The /_sim hooks read or clear the request log and plant faults, token logs
 * in at /api/Token, and server_config_for writes a visitor server configuration aimed at the
 * program.
 */
#include "support/castwell_sim.hpp"

#include <stdexcept>
#include <thread>

#include "support/http.hpp"

namespace krl::test {

CastwellSim::CastwellSim(const std::vector<std::string>& accounts, const std::string& data) {
    // Port 0 lets the program pick a free port, which it then prints.
    std::vector<std::string> argv{KRL_BUILD_DIR "/castwell-sim", "--port", "0", "--data", data};
    for (const auto& account : accounts) {
        argv.push_back("--account");
        argv.push_back(account);
    }
    process_ = std::make_unique<ChildProcess>(argv, dir_.path());
    // Waits up to 20 seconds for the listening line; if it never comes, the error carries the
    // child's stderr.
    if (!process_->wait_for("listening on port ", std::chrono::seconds(20), false))
        throw std::runtime_error("castwell-sim did not start: " + process_->err());
    const std::string out = process_->out();
    // 18 is the length of 'listening on port ', so stoi reads the digits after it and stops at the
    // first non-digit.
    const auto pos = out.find("listening on port ") + 18;
    port_ = std::stoi(out.substr(pos));
}

boost::json::array CastwellSim::requests() const {
    const TestReply reply = raw_request(port_, "GET /_sim/requests HTTP/1.0\r\n\r\n");
    return boost::json::parse(reply.body).as_array();
}

void CastwellSim::clear_requests() const { raw_request(port_, "DELETE /_sim/requests HTTP/1.0\r\n\r\n"); }

void CastwellSim::fault(const boost::json::object& spec) const {
    const std::string body = boost::json::serialize(spec);
    const TestReply reply = raw_request(port_, "POST /_sim/fault HTTP/1.0\r\nContent-Type: application/json\r\n"
                                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // Any status of 300 or more means the fault spec was rejected.
    if (reply.status >= 300) throw std::runtime_error("fault refused: " + reply.body);
}

std::string CastwellSim::token(const std::string& user, const std::string& password) const {
    boost::json::object login{{"username", user}, {"password", password}};
    const std::string body = boost::json::serialize(login);
    const TestReply reply = raw_request(port_, "POST /api/Token HTTP/1.0\r\nContent-Type: application/json\r\n"
                                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return std::string(boost::json::parse(reply.body).at("token").as_string());
}

std::string server_config_for(const std::string& base_url, bool debug) {
    // {port} stays a literal placeholder in this text; request_config extends the guest and admin
    // lines of [Operations] by matching their exact beginnings.
    return std::string("[DEFAULT]\nport = {port}\nHttps = false\nDebug = ") + (debug ? "true" : "false") +
           "\nmulti_threaded = true\n\n"
           "[CW10]\nbase_url = " + base_url + "\ntoken_pwd = integration-signing-key\n"
           "guest_user = kiosk\nguest_pwd = kiosk-pw\n\n"
           "[Operations]\nguest = renewToken,getSecurityGroups,emailSearchCardHolder,getCardHolderPhoto,"
           "updateCardHolderSignatures\n"
           "admin = getOnsiteCount,getOffsiteCount,getOnsiteCardholders,getOffsiteCardholders,getCardHolders,"
           "createCardHolder,deleteCardHolder,listedWithoutRow\n\n"
           "[Custom_Fields]\nvisitor_sig_field = visitor_sig\nhost_sig_field = host_sig\nnda_aggree_field = nda_agreed\n";
}

}  // namespace krl::test
