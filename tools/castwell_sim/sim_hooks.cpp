/*
 * Implements the request log and the fault plan that the router's /_sim/ hooks expose, each
 * guarding its container with its own mutex. RequestLog keeps a bounded deque and renders it as a
 * JSON array. FaultPlan::parse turns one JSON spec into a Fault with defaults, and add stores it.
 * take hands out the first stored fault whose prefix matches a path and counts down its uses.
 */
#include "sim_hooks.hpp"

#include <boost/json/object.hpp>

#include <stdexcept>

#include "text_util.hpp"

namespace castwell_sim {

namespace json = boost::json;

// Trims from the front after each push, so with limit 3 a fourth request drops the oldest; a limit
// of 0 keeps nothing.
void RequestLog::add(LoggedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  while (requests_.size() > limit_) requests_.pop_front();
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

json::array RequestLog::to_json() const {
  std::lock_guard lock(mutex_);
  json::array out;
  for (const auto& r : requests_) {
    json::object entry;
    entry["method"] = r.method;
    entry["target"] = r.target;
    // A missing Authorization header is written as JSON null rather than empty text, so a test can
    // tell the two apart.
    entry["authorization"] = r.authorization ? json::value(*r.authorization) : json::value(nullptr);
    entry["body"] = r.body;
    out.push_back(std::move(entry));
  }
  return out;
}

Fault FaultPlan::parse(const json::value& spec) {
  if (!spec.is_object()) throw std::invalid_argument("a fault must be a JSON object");
  const json::object& o = spec.get_object();
  Fault fault;
  // Reads an optional int64 member: absent or null gives nullopt, while a non-integer or a value
  // outside [low, high] throws, e.g. count 0.
  const auto whole = [&](const char* name, std::int64_t low, std::int64_t high) -> std::optional<std::int64_t> {
    const auto it = o.find(name);
    if (it == o.end() || it->value().is_null()) return std::nullopt;
    if (!it->value().is_int64() || it->value().get_int64() < low || it->value().get_int64() > high)
      throw std::invalid_argument(std::string(name) + " must be a whole number from " + std::to_string(low) +
                                  " to " + std::to_string(high));
    return it->value().get_int64();
  };
  // The prefix is the only required member, and it must be non-empty text.
  const auto prefix = o.find("prefix");
  if (prefix == o.end() || !prefix->value().is_string() || prefix->value().get_string().empty())
    throw std::invalid_argument("prefix must be non-empty text");
  fault.prefix = std::string(prefix->value().get_string());
  if (auto count = whole("count", 1, 1000000)) fault.count = static_cast<std::size_t>(*count);
  if (auto delay = whole("delay_ms", 0, 600000)) fault.delay = std::chrono::milliseconds(*delay);
  if (auto status = whole("status", 100, 599)) fault.status = static_cast<int>(*status);
  if (const auto body = o.find("body"); body != o.end() && !body->value().is_null()) {
    if (!body->value().is_string()) throw std::invalid_argument("body must be text");
    fault.body = std::string(body->value().get_string());
    // A body given without a status implies 500.
    if (!fault.status) fault.status = 500;
  }
  if (const auto close = o.find("close"); close != o.end()) {
    if (!close->value().is_bool()) throw std::invalid_argument("close must be true or false");
    fault.close = close->value().get_bool();
  }
  // Neither a status, a body, a delay nor a close: the plain fault is a 500.
  if (!fault.status && !fault.close && fault.delay.count() == 0) fault.status = 500;
  return fault;
}

void FaultPlan::add(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FaultPlan::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Scans faults in the order they were added and uses only the first match. Its count drops by one
// and the rule is removed at 0, so count 2 serves two requests. The returned copy keeps the count
// from before the decrement.
std::optional<Fault> FaultPlan::take(std::string_view path) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // The router passes the request path still percent-encoded, so prefixes are matched against
    // the raw form.
    if (!istarts_with(path, it->prefix)) continue;
    Fault used = *it;
    if (--it->count == 0) faults_.erase(it);
    return used;
  }
  return std::nullopt;
}

}  // namespace castwell_sim
