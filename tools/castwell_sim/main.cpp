// castwell-sim: a stand-in access-control server for tests and the demo.
#include <boost/json/parse.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "http_server.hpp"
#include "sim_options.hpp"
#include "sim_router.hpp"
#include "sim_store.hpp"

namespace {

// Reads the whole file before parsing. A file that cannot be opened or is not valid JSON becomes a
// runtime_error, which main reports with exit status 1.
boost::json::value read_data_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open data file " + path);
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  boost::json::value document = boost::json::parse(text.str(), ec);
  if (ec) throw std::runtime_error("data file " + path + " is not JSON: " + ec.message());
  return document;
}

}  // namespace

// Exit status 2 means the arguments were rejected and the usage text was printed. Status 1 means
// setup or serving threw, and 0 follows a normal return from run.
int main(int argc, char** argv) {
  using namespace castwell_sim;
  SimOptions options;
  try {
    options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << "castwell-sim: " << e.what() << '\n' << usage();
    return 2;
  }
  try {
    SimStore store = SimStore::from_json(read_data_file(options.data_file));
    // Command-line accounts are added to the store after the data file has been loaded.
    for (const auto& [name, password] : options.accounts) store.add_account(name, password);
    TokenService tokens(options.token_ttl);
    RequestLog log(options.log_limit);
    FaultPlan faults;
    SimRouter router(store, tokens, log, faults);

    ServerOptions server_options;
    server_options.bind_address = options.bind_address;
    server_options.port = options.port;
    server_options.cert_file = options.cert_file;
    server_options.key_file = options.key_file;
    server_options.threads = options.threads;
    // With signals handled, SIGINT or SIGTERM ends run, and main then returns 0.
    server_options.handle_signals = true;
    HttpServer server(server_options, router);
    // The port is already known here because the constructor listens. With port 0 this reports the
    // port actually chosen, and endl flushes the line before run blocks.
    std::cout << "listening on port " << server.port() << std::endl;
    server.run();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "castwell-sim: " << e.what() << '\n';
    return 1;
  }
}
