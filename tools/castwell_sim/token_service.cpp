/*
 * Issues random bearer tokens for usernames and keeps each one, with its expiry, in a map guarded
 * by one mutex. issue stores a fresh grant, is_valid checks one against the clock, and renew
 * issues a new grant for the same username. Expired grants stay in the map until the next issue
 * sweeps them out.
 */
#include "token_service.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace castwell_sim {

namespace {

std::string random_token() {
  // 32 random bytes become 64 lowercase hex characters; an OpenSSL failure throws rather than
  // returning a weak token.
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("no random bytes for a token");
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 15]);
  }
  return token;
}

}  // namespace

std::string TokenService::issue(const std::string& username) {
  // The token is made and the clock read before locking, so the random source is never called
  // while the lock is held.
  std::string token = random_token();
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  drop_expired(now);
  grants_[token] = Grant{username, now + ttl_};
  return token;
}

bool TokenService::is_valid(std::string_view token) const {
  std::lock_guard lock(mutex_);
  const auto it = grants_.find(std::string(token));
  return it != grants_.end() && Clock::now() < it->second.expires;
}

std::optional<std::string> TokenService::renew(std::string_view token) {
  std::string username;
  {
    std::lock_guard lock(mutex_);
    const auto it = grants_.find(std::string(token));
    // Expiry is checked here as well, since an expired grant may still be in the map when no issue
    // has swept it yet.
    if (it == grants_.end() || Clock::now() >= it->second.expires) return std::nullopt;
    username = it->second.username;
  }
  // The lock is released before this call because issue takes the same non-recursive mutex and
  // would deadlock.
  return issue(username);
}

void TokenService::drop_expired(Clock::time_point now) {
  // Sweeping on every issue keeps the map bounded by the tokens alive within one ttl.
  std::erase_if(grants_, [&](const auto& entry) { return entry.second.expires <= now; });
}

}  // namespace castwell_sim
