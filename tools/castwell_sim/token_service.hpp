#pragma once
// Issues and checks the opaque bearer tokens of the stand-in's token service. Thread-safe.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace castwell_sim {

class TokenService {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TokenService(std::chrono::seconds ttl) : ttl_(ttl) {}

  std::string issue(const std::string& username);
  bool is_valid(std::string_view token) const;
  // A new token for the same account, or nullopt when the old one is unknown or expired.
  // The old token stays valid until it expires, as clients may still be using it in flight.
  std::optional<std::string> renew(std::string_view token);

 private:
  struct Grant {
    std::string username;
    Clock::time_point expires;
  };
  void drop_expired(Clock::time_point now);

  std::chrono::seconds ttl_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Grant> grants_;
};

}  // namespace castwell_sim
