#pragma once
// A refusal that becomes an OData error reply: {"error":{"code":...,"message":...}} with a status.

#include <stdexcept>
#include <string>

namespace castwell_sim {

class ODataError : public std::runtime_error {
 public:
  ODataError(int status, std::string code, const std::string& message)
      : std::runtime_error(message), status_(status), code_(std::move(code)) {}

  static ODataError bad_request(const std::string& message) { return {400, "BadRequest", message}; }

  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

}  // namespace castwell_sim
