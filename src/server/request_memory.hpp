#pragma once
// The server-wide account of request bytes held at once: body buffers and
// the JSON parsed from them. When a request's head arrives, its declared body
// is reserved together with room to parse it (kReservedPerBodyByte times the
// Content-Length), against the whole budget and against its client address's
// share, so a flood of large or stalled bodies is refused (503) instead of
// exhausting memory, and a request once admitted has the room it needs.
// Parsed JSON draws on that room first, then on the free budget, and is
// capped per request at a fixed multiple of the body's size, so an absurd
// body (millions of tiny elements) is refused as undecodable. Thread-safe;
// made by the listener, which outlives every request.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/storage_ptr.hpp>

namespace krl {

// Parsed JSON may take at most this many bytes per body byte, plus a fixed
// allowance for small bodies. Text-heavy bodies (a photo) need up to three
// while being parsed and about one once parsed.
inline constexpr std::size_t kJsonBytesPerBodyByte = 8;
inline constexpr std::size_t kJsonFixedAllowance = 64 * 1024;
// Reserved per declared body byte when the head arrives: the body itself and
// room to parse a text-heavy body.
inline constexpr std::size_t kReservedPerBodyByte = 4;

// The budget has no room for this request (answered 503).
class RequestMemoryFull : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The parsed JSON would take more than its cap (answered 400).
class JsonTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct JsonBodyState;

// Storage for the JSON parsed from one body (see RequestMemory::json_storage).
class JsonBodyStorage {
public:
    const boost::json::storage_ptr& storage() const { return storage_; }
    // After parsing: gives back the part of the room the values do not use.
    void settle();

private:
    friend class RequestMemory;
    boost::json::storage_ptr storage_;
    std::shared_ptr<JsonBodyState> state_;
};

class RequestMemory {
public:
    // `budget`: bytes held at once by all requests; `per_address`: by the
    // requests of one client address (0: no separate share).
    RequestMemory(std::size_t budget, std::size_t per_address);
    RequestMemory(const RequestMemory&) = delete;
    RequestMemory& operator=(const RequestMemory&) = delete;

    // A body's reserved bytes, given back when it is dropped.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation();
        void release();
        // Gives back `n` of the reserved bytes (at most all of them).
        void give_back(std::size_t n);
        // Moves `n` of the reserved bytes (at most all) into a reservation of their own.
        Reservation take(std::size_t n);
        std::size_t bytes() const { return bytes_; }

    private:
        friend class RequestMemory;
        Reservation(RequestMemory* owner, std::string address, std::size_t bytes)
            : owner_(owner), address_(std::move(address)), bytes_(bytes) {}
        RequestMemory* owner_ = nullptr;
        std::string address_;
        std::size_t bytes_ = 0;
    };

    // Reserves `bytes` for a body from `address`; nothing when that would go
    // beyond the budget or the address's share. An empty address (one exempt
    // from per-address limits) has no share of its own.
    std::optional<Reservation> reserve(const std::string& address, std::size_t bytes);

    // Reserves a declared body of `length` bytes with its room to parse
    // (kReservedPerBodyByte times `length`).
    std::optional<Reservation> reserve_body(const std::string& address, std::size_t length) {
        return reserve(address, length * kReservedPerBodyByte);
    }

    // Storage for the JSON parsed from one body of `body_size` bytes. It draws
    // first on `room` (given back when the last value is freed), then on the
    // free budget (RequestMemoryFull when it has none); its total is capped
    // (JsonTooLarge).
    JsonBodyStorage json_storage(std::size_t body_size, Reservation room);
    JsonBodyStorage json_storage(std::size_t body_size);

    // Whole-budget accounting without an address (parsed JSON).
    bool acquire(std::size_t bytes);
    void release(std::size_t bytes);

    std::size_t held() const { return held_.load(); }
    std::size_t budget() const { return budget_; }
    std::size_t per_address() const { return per_address_; }

private:
    void give_back(const std::string& address, std::size_t bytes);

    const std::size_t budget_;
    const std::size_t per_address_;
    std::atomic<std::size_t> held_{0};
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> by_address_;  // under mutex_
};

}  // namespace krl
