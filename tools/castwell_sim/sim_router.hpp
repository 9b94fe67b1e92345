#pragma once
// Maps one HTTP request to the stand-in's reply: the token service, the OData resources and the
// /_sim/ test hooks. Knows nothing of sockets, so it can be driven directly by tests.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_hooks.hpp"
#include "sim_store.hpp"
#include "token_service.hpp"

namespace castwell_sim {

struct SimRequest {
  std::string method;  // upper case, as on the request line
  std::string target;  // exactly as on the request line
  std::optional<std::string> authorization;
  std::string body;
  std::string host;  // the Host header, for @odata.context
  bool tls = false;
};

struct SimResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool close_without_answer = false;
};

class SimRouter {
 public:
  SimRouter(SimStore& store, TokenService& tokens, RequestLog& log, FaultPlan& faults)
      : store_(store), tokens_(tokens), log_(log), faults_(faults) {}

  // Never throws for bad input: every refusal is a reply.
  SimResponse handle(const SimRequest& request);

 private:
  SimResponse handle_hook(const SimRequest& request, const std::string& path);
  SimResponse handle_resource(const SimRequest& request, const std::string& path, const std::string& query);
  SimResponse token(const SimRequest& request);
  SimResponse renew_token(const SimRequest& request);
  bool authorized(const SimRequest& request) const;

  SimStore& store_;
  TokenService& tokens_;
  RequestLog& log_;
  FaultPlan& faults_;
};

}  // namespace castwell_sim
