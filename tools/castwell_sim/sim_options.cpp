/*
 * Parses the castwell-sim command line into SimOptions. parse_options walks the arguments in order
 * and lets each option take the next argument as its value. It converts numbers through whole and
 * checks the required and paired options once the walk is done. An option given twice keeps its
 * last value, except --account, which adds an entry each time.
 */
#include "sim_options.hpp"

#include <charconv>
#include <stdexcept>

namespace castwell_sim {

namespace {

// Accepts only decimal digits filling the whole text. from_chars rejects a sign or leading space
// and flags overflow, the end check rejects trailing text such as '12a', and values above max are
// refused, e.g. --port 70000.
unsigned long long whole(const std::string& option, const std::string& text, unsigned long long max) {
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max)
    throw std::invalid_argument(option + " needs a whole number from 0 to " + std::to_string(max) + ", not '" +
                                text + "'");
  return value;
}

}  // namespace

const char* usage() {
  return "usage: castwell-sim --port N --data FILE [--account NAME:PASSWORD]... [--cert PEM --key PEM]\n"
         "                    [--token-ttl SECONDS] [--bind ADDRESS] [--log-limit N] [--threads N]\n";
}

SimOptions parse_options(const std::vector<std::string>& args) {
  SimOptions options;
  bool have_port = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Takes the next argument and advances i past it, so the loop resumes after the value; an
    // option in last place throws.
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::invalid_argument(name + " needs a value");
      return args[++i];
    };
    if (name == "--port") {
      options.port = static_cast<unsigned short>(whole(name, value(), 65535));
      have_port = true;
    } else if (name == "--data") {
      options.data_file = value();
    } else if (name == "--account") {
      const std::string& account = value();
      // Splits at the first colon, so 'ann:a:b' gives name 'ann' and password 'a:b'; an empty name
      // is refused but an empty password is accepted.
      const auto colon = account.find(':');
      if (colon == std::string::npos || colon == 0)
        throw std::invalid_argument("--account needs NAME:PASSWORD, not '" + account + "'");
      options.accounts.emplace_back(account.substr(0, colon), account.substr(colon + 1));
    } else if (name == "--cert") {
      options.cert_file = value();
    } else if (name == "--key") {
      options.key_file = value();
    } else if (name == "--token-ttl") {
      // The ceiling is ten years in seconds, 315360000.
      options.token_ttl = std::chrono::seconds(whole(name, value(), 10LL * 365 * 86400));
    } else if (name == "--bind") {
      options.bind_address = value();
    } else if (name == "--log-limit") {
      options.log_limit = whole(name, value(), 100000000);
    } else if (name == "--threads") {
      options.threads = whole(name, value(), 256);
      // 0 passes whole's range but is refused here.
      if (options.threads == 0) throw std::invalid_argument("--threads needs at least 1");
    } else {
      throw std::invalid_argument("unknown option '" + name + "'");
    }
  }
  if (!have_port) throw std::invalid_argument("--port is required");
  if (options.data_file.empty()) throw std::invalid_argument("--data is required");
  // Setting exactly one of the two is refused; both or neither pass.
  if (options.cert_file.empty() != options.key_file.empty())
    throw std::invalid_argument("--cert and --key go together");
  return options;
}

}  // namespace castwell_sim
