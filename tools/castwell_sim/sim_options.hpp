#pragma once
// The command line of castwell-sim.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace castwell_sim {

struct SimOptions {
  unsigned short port = 0;
  std::string bind_address = "127.0.0.1";
  std::string data_file;
  std::vector<std::pair<std::string, std::string>> accounts;
  std::string cert_file;
  std::string key_file;
  std::chrono::seconds token_ttl{3600};
  std::size_t log_limit = 10000;
  std::size_t threads = 4;
};

// Throws std::invalid_argument with a message fit for the user.
SimOptions parse_options(const std::vector<std::string>& args);

const char* usage();

}  // namespace castwell_sim
