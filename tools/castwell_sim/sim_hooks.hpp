#pragma once
// The test hooks: the log of requests received and the planned faults. Both are thread-safe.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castwell_sim {

struct LoggedRequest {
  std::string method;
  std::string target;
  std::optional<std::string> authorization;
  std::string body;
};

// Every request received, oldest first; beyond the limit the oldest are dropped.
class RequestLog {
 public:
  explicit RequestLog(std::size_t limit) : limit_(limit) {}
  void add(LoggedRequest request);
  void clear();
  boost::json::array to_json() const;

 private:
  std::size_t limit_;
  mutable std::mutex mutex_;
  std::deque<LoggedRequest> requests_;
};

struct Fault {
  std::string prefix;
  std::size_t count = 1;
  std::optional<int> status;  // none: answer normally after the delay
  std::string body;
  std::chrono::milliseconds delay{0};
  bool close = false;
};

// Faults planned by a test; the first rule whose prefix matches a request's path is used up.
class FaultPlan {
 public:
  // Reads {"prefix", "count", "status", "body", "delay_ms", "close"}; throws std::invalid_argument.
  static Fault parse(const boost::json::value& spec);
  void add(Fault fault);
  void clear();
  std::optional<Fault> take(std::string_view path);

 private:
  std::mutex mutex_;
  std::vector<Fault> faults_;
};

}  // namespace castwell_sim
