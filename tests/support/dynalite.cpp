/*
 * Runs dynalite under Node as a child process on a free loopback port and waits until that port
 * accepts connections. env lists the variables that point AWS clients at it, and aws_environment
 * turns them into a map. create_table and delete_table send table calls through DynamoTable using
 * that map. Every call uses the port the constructor chose, so construction must succeed first.
 */
#include "support/dynalite.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/json.hpp>

#include "RequestDatabase/dynamo_table.hpp"

namespace krl::test {

namespace {

std::string find_node() {
    const char* path = std::getenv("PATH");
    // Without PATH, the usual system directories are searched; the first executable node found is
    // used.
    std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return dir + "/node";
    throw std::runtime_error("node is not on PATH (dynalite needs Node.js)");
}

bool port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

}  // namespace

Dynalite::Dynalite(int max_item_kb) {
    const std::string cli = KRL_SOURCE_DIR "/tests/support/dynalite/node_modules/dynalite/cli.js";
    // Checked first, so a missing install gives a clear message instead of a child that fails to
    // start.
    if (!std::filesystem::exists(cli))
        throw std::runtime_error("dynalite is not installed: run scripts/install-deps --test (" + cli + ")");
    port_ = free_port();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{find_node(), cli, "--host", "127.0.0.1", "--port", std::to_string(port_),
                                 "--createTableMs", "0", "--deleteTableMs", "0", "--maxItemSizeKb",
                                 std::to_string(max_item_kb)},
        dir_.path());
    // Polls every 50 ms for up to 200 tries, about 10 seconds, and stops early if the child has
    // already exited.
    for (int i = 0; i < 200; ++i) {
        if (port_open(port_)) return;
        if (!process_->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("dynalite did not start: " + process_->err());
}

std::vector<std::string> Dynalite::env() const {
    return {"AWS_ENDPOINT_URL_DYNAMODB=" + endpoint(), "AWS_REGION=us-east-1",
            "AWS_ACCESS_KEY_ID=AKIDTESTVISITORS", "AWS_SECRET_ACCESS_KEY=test-secret-key-for-dynalite",
            "AWS_EC2_METADATA_DISABLED=true"};
}

AwsEnvironment Dynalite::aws_environment() const {
    std::map<std::string, std::string> vars;
    for (const auto& entry : env()) {
        const auto equals = entry.find('=');
        // Splits each entry at its first '=' into name and value.
        vars.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return AwsEnvironment(std::move(vars));
}

void Dynalite::create_table() const {
    namespace json = boost::json;
    DynamoTable table("visitor_requests", aws_environment());
    // Composite key: uid as hash key and timestamp as range key, both numeric.
    const json::object request{
        {"AttributeDefinitions", json::array{json::object{{"AttributeName", "uid"}, {"AttributeType", "N"}},
                                             json::object{{"AttributeName", "timestamp"}, {"AttributeType", "N"}}}},
        {"KeySchema", json::array{json::object{{"AttributeName", "uid"}, {"KeyType", "HASH"}},
                                  json::object{{"AttributeName", "timestamp"}, {"KeyType", "RANGE"}}}},
        {"BillingMode", "PAY_PER_REQUEST"}};
    // A table deleted a moment ago may still be going (dynalite finishes a
    // deletion after answering it): try again for a while.
    for (int attempt = 0;; ++attempt) {
        const DynamoReply reply = table.call("CreateTable", request);
        if (reply.status == 200) return;
        // Only ResourceInUse is retried, up to 100 times, 20 ms apart, about 2 seconds; any other
        // failure throws at once.
        if (attempt == 100 || reply.failure().find("ResourceInUse") == std::string::npos)
            throw std::runtime_error("CreateTable failed: " + reply.failure());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Dynalite::delete_table() const {
    DynamoTable table("visitor_requests", aws_environment());
    const DynamoReply reply = table.call("DeleteTable", {});
    // A missing table counts as deleted, so delete_table can run before any table exists.
    if (reply.status != 200 && reply.failure().find("ResourceNotFound") == std::string::npos)
        throw std::runtime_error("DeleteTable failed: " + reply.failure());
}

}  // namespace krl::test
