#pragma once
// The error kinds of the system. Each is raised where its fault is found and
// carries one message text that is its whole text. Only the dispatcher catches
// them and turns them into a BrenwickKRLError with a category prefix.
#include <exception>
#include <stdexcept>
#include <string>

namespace krl {

// Common base so the dispatcher can tell our own kinds from foreign failures.
class KindError : public std::runtime_error {
public:
    explicit KindError(const std::string& message = "") : std::runtime_error(message) {}
};

#define KRL_ERROR_KIND(Name, Base)                                                   \
    class Name : public Base {                                                       \
    public:                                                                          \
        explicit Name(const std::string& message = "") : Base(message) {}            \
    }

// Bad input: a missing or malformed field, or text that cannot be parsed or
// converted (JSON, whole number, date, base64, hexadecimal).
KRL_ERROR_KIND(InvalidInputError, KindError);
// A value of the wrong JSON type where another type is required.
KRL_ERROR_KIND(WrongTypeError, KindError);
KRL_ERROR_KIND(UnauthorizedError, KindError);
KRL_ERROR_KIND(NotFoundError, KindError);
KRL_ERROR_KIND(ServiceUnavailable, KindError);
KRL_ERROR_KIND(TokenAPIError, KindError);
KRL_ERROR_KIND(CardHoldersAPIError, KindError);
KRL_ERROR_KIND(SecurityGroupsAPIError, KindError);

// A configuration value that is missing or cannot be read (an internal error).
KRL_ERROR_KIND(ConfigError, KindError);

// Failures of the outgoing HTTP client towards the Castwell server.
KRL_ERROR_KIND(HttpClientError, KindError);                  // any other failure
KRL_ERROR_KIND(HttpConnectionError, HttpClientError);        // refused, DNS, TLS, connect time-out
KRL_ERROR_KIND(HttpResponseTimeoutError, HttpClientError);   // no data within the time-out after connecting
KRL_ERROR_KIND(HttpStatusError, HttpClientError);            // an unexpected HTTP status

#undef KRL_ERROR_KIND

// The one error type that leaves the dispatcher. Its message starts with a
// category prefix ("BadRequest: ", ...); it keeps the failure it classifies.
class BrenwickKRLError : public std::runtime_error {
public:
    explicit BrenwickKRLError(const std::string& message = "No Message defined",
                              std::exception_ptr cause = nullptr)
        : std::runtime_error(message), cause_(std::move(cause)) {}
    const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    std::exception_ptr cause_;
};

}  // namespace krl
