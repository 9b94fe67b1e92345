#pragma once
// Answers one request of one connection: GET from the static directory,
// POST to the API dispatcher, refusals through the error path. Knows nothing
// of sockets: the listener parses the request and writes the reply.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/handler.hpp"
#include "api/operation_index.hpp"
#include "core/app_context.hpp"
#include "server/http_reply.hpp"
#include "server/request_memory.hpp"

namespace krl {

// Status for a dispatcher error message from its category word, 0 when none.
int status_for_message(std::string_view message);

class HTTPHandler {
public:
    // `memory`: the server's request memory account (null: the parsed body
    // is neither charged nor capped).
    HTTPHandler(const AppContext& app, const OperationIndex& operations, std::string client_ip,
                std::string request_line, RequestMemory* memory = nullptr);

    const std::string& client_ip() const { return client_ip_; }

    HttpReply do_GET(std::string_view target);
    // `body` is the whole body read by Content-Length (empty when absent). It
    // is freed, and its reservation given back, as soon as it is parsed, so
    // only one copy of a large body is alive at a time.
    HttpReply do_POST(std::string_view target, std::string body, RequestMemory::Reservation reservation = {});

    // do_POST in steps, for a caller that runs the row elsewhere: the body
    // parsed and the call checked up to its row (cheap, no outside calls),
    // giving either the reply (a refusal) or the call. The call is then run
    // by run_POST, or, when it offers its Castwell read and `with_read` asks
    // for it (`read`, pointing into the call), the caller makes the read
    // (CastwellReads) and hands its outcome to finish_POST.
    struct PostStart {
        std::optional<HttpReply> reply;
        std::optional<PreparedCall> call;
        const CastwellRead* read = nullptr;
    };
    PostStart start_POST(std::string_view target, std::string body, RequestMemory::Reservation reservation,
                         bool with_read);
    HttpReply run_POST(PreparedCall& call);
    // The reply for the outcome of a call's read (see CastwellReads).
    HttpReply finish_POST(RowResult result, std::exception_ptr failure);
    // A POST whose body could not be read (bad Content-Length, a transfer
    // coding, ...).
    HttpReply post_unreadable(const std::string& description);
    // A POST body over the size cap.
    HttpReply post_too_large(std::size_t limit);
    // A POST refused because the request memory budget has no room.
    HttpReply post_busy(const std::string& description);

    // Refusal through the error path: HTML page, reason phrase = message.
    HttpReply send_error(int status, const std::string& message);
    HttpReply send_json_error(int status, const std::string& message);

    // Access log hooks: "<client ip>: <args joined by ", ">".
    void log_message(std::string_view request_line, int status) const;
    void log_error(int status, std::string_view message, std::string_view trace = {}) const;

private:
    // The reply for the failure being handled (inside a catch block).
    HttpReply failure_reply();
    HttpReply result_reply(RowResult result, std::shared_ptr<void> hold);
    HttpReply serve_file(const std::string& file, const std::string& content_type);

    const AppContext& app_;
    const OperationIndex& operations_;
    std::string client_ip_;
    std::string request_line_;
    RequestMemory* memory_;
};

}  // namespace krl
