#pragma once
// A local DynamoDB-compatible server for tests (npm dynalite, installed by
// scripts/install-deps --test under tests/support/dynalite), in memory, on a
// free loopback port. It does not check signatures, so any keys do. Stopped by
// its own PID when the object goes.
#include <memory>
#include <string>
#include <vector>

#include "RequestDatabase/aws_config.hpp"
#include "support/process.hpp"

namespace krl::test {

class Dynalite {
public:
    // `max_item_kb`: the largest item accepted, 400 like DynamoDB unless raised.
    explicit Dynalite(int max_item_kb = 400);

    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // NAME=value entries that point the AWS configuration here: endpoint,
    // region, keys, and the instance metadata service switched off.
    std::vector<std::string> env() const;
    AwsEnvironment aws_environment() const;

    // Creates the visitor request table (key: uid, timestamp) / deletes it.
    void create_table() const;
    void delete_table() const;

private:
    TempDir dir_{"krl-dynalite"};
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace krl::test
