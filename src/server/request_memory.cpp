/*
 * Accounts request bytes against one global atomic total and, under a mutex, against per-address
 * totals. A Reservation carries bytes from reserve() and returns them to both totals when it is
 * given back, split with take() or destroyed. json_storage turns a request's reservation into the
 * room of a boost::json memory resource. That resource's allocations count against a per-body cap,
 * spend the room first and only then the free budget. settle() returns the part of the room the
 * parsed values never used.
 */
#include "server/request_memory.hpp"

#include <algorithm>
#include <new>

#include <boost/json/memory_resource.hpp>

namespace krl {

namespace {

}  // namespace

// One request's parsed JSON: counted, capped, charged first to its room, then
// to the free budget. Used by one thread at a time (the request's).
struct JsonBodyState {
    JsonBodyState(RequestMemory& b, std::size_t c, RequestMemory::Reservation r)
        : budget(b), cap(c), room(std::move(r)) {}

    // Bytes in use beyond the room, charged to the free budget.
    std::size_t beyond_room(std::size_t in_use) const { return in_use > room.bytes() ? in_use - room.bytes() : 0; }

    RequestMemory& budget;
    const std::size_t cap;
    RequestMemory::Reservation room;
    // Every byte the resource has handed out, room and budget alike; do_allocate keeps it at or
    // below cap.
    std::size_t used = 0;
};

namespace {

class JsonBodyMemory final : public boost::json::memory_resource {
public:
    explicit JsonBodyMemory(std::shared_ptr<JsonBodyState> state) : s_(std::move(state)) {}

private:
    void* do_allocate(std::size_t n, std::size_t align) override {
        // Written as cap - used so the sum cannot overflow; since used never exceeds cap, the
        // subtraction cannot go below zero.
        if (n > s_->cap - s_->used)
            throw JsonTooLarge("JSON body too complex: its values would take more than " + std::to_string(s_->cap) +
                               " bytes");
        // Only growth past the room is charged to the budget: with a 4000-byte room and 3900 used,
        // a 200-byte block costs beyond_room(4100) - beyond_room(3900) = 100 - 0 = 100 bytes.
        const std::size_t extra = s_->beyond_room(s_->used + n) - s_->beyond_room(s_->used);
        if (extra && !s_->budget.acquire(extra))
            throw RequestMemoryFull("request memory budget full while decoding JSON");
        void* p = nullptr;
        // If new throws, the budget charge is undone, so a failed allocation leaves both held and
        // used unchanged.
        try {
            p = align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(n) : ::operator new(n, std::align_val_t(align));
        } catch (...) {
            s_->budget.release(extra);
            throw;
        }
        s_->used += n;
        return p;
    }
    void do_deallocate(void* p, std::size_t n, std::size_t align) override {
        // The parser's stack may give back a block with another small alignment
        // than it asked for: every alignment the plain form serves is freed by it.
        if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            ::operator delete(p);
        else
            ::operator delete(p, std::align_val_t(align));
        // Mirrors do_allocate: freeing that 200-byte block at 4100 used returns 100 - 0 = 100
        // bytes to the budget, while the room stays with the reservation.
        const std::size_t before = s_->beyond_room(s_->used);
        s_->used -= n;
        s_->budget.release(before - s_->beyond_room(s_->used));
    }
    bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

    std::shared_ptr<JsonBodyState> s_;
};

}  // namespace

RequestMemory::RequestMemory(std::size_t budget, std::size_t per_address)
    : budget_(budget), per_address_(per_address) {}

// A compare-and-swap loop; clamping held to budget_ keeps the subtraction from wrapping, and a
// failed exchange reloads held and checks again.
bool RequestMemory::acquire(std::size_t bytes) {
    std::size_t held = held_.load();
    do {
        if (bytes > budget_ - std::min(held, budget_)) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
}

void RequestMemory::release(std::size_t bytes) { held_.fetch_sub(bytes); }

// The address's share is checked before the whole budget, both under mutex_. operator[] creates a
// zero entry, which is erased again on refusal, so the map holds only addresses with bytes
// reserved. Example: a 64 MiB share with 60 MiB held refuses an 8 MiB request, since 8 > 4.
std::optional<RequestMemory::Reservation> RequestMemory::reserve(const std::string& address, std::size_t bytes) {
    if (address.empty() || per_address_ == 0) {
        if (!acquire(bytes)) return std::nullopt;
        return Reservation(this, std::string(), bytes);
    }
    std::lock_guard lock(mutex_);
    std::size_t& mine = by_address_[address];
    if (bytes > per_address_ - std::min(mine, per_address_)) {
        if (mine == 0) by_address_.erase(address);
        return std::nullopt;
    }
    if (!acquire(bytes)) {
        if (mine == 0) by_address_.erase(address);
        return std::nullopt;
    }
    mine += bytes;
    return Reservation(this, address, bytes);
}

// Clamps the address entry at zero and drops it when it empties, but always releases the full
// amount from the whole budget; an empty address touches only the budget.
void RequestMemory::give_back(const std::string& address, std::size_t bytes) {
    if (!address.empty()) {
        std::lock_guard lock(mutex_);
        const auto it = by_address_.find(address);
        if (it != by_address_.end()) {
            it->second -= std::min(it->second, bytes);
            if (it->second == 0) by_address_.erase(it);
        }
    }
    release(bytes);
}

JsonBodyStorage RequestMemory::json_storage(std::size_t body_size, Reservation room) {
    // Example: a 1000-byte body may parse into at most 1000 * 8 + 65536 = 73536 bytes.
    const std::size_t cap = body_size * kJsonBytesPerBodyByte + kJsonFixedAllowance;
    JsonBodyStorage out;
    out.state_ = std::make_shared<JsonBodyState>(*this, cap, std::move(room));
    out.storage_ = boost::json::make_shared_resource<JsonBodyMemory>(out.state_);
    return out;
}

// With an empty room, every parsed byte is charged to the free budget.
JsonBodyStorage RequestMemory::json_storage(std::size_t body_size) { return json_storage(body_size, Reservation()); }

void JsonBodyStorage::settle() {
    // Shrinks the room to what is in use, so any later growth is charged to the budget; with a
    // room of 4000 and 2500 used, 1500 bytes go back.
    if (state_ && state_->room.bytes() > state_->used) state_->room.give_back(state_->room.bytes() - state_->used);
}

RequestMemory::Reservation::Reservation(Reservation&& other) noexcept
    : owner_(other.owner_), address_(std::move(other.address_)), bytes_(other.bytes_) {
    // The emptied source's destructor then gives nothing back.
    other.owner_ = nullptr;
    other.bytes_ = 0;
}

RequestMemory::Reservation& RequestMemory::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // This reservation's own bytes go back before it takes over the other's.
        release();
        owner_ = other.owner_;
        address_ = std::move(other.address_);
        bytes_ = other.bytes_;
        other.owner_ = nullptr;
        other.bytes_ = 0;
    }
    return *this;
}

RequestMemory::Reservation::~Reservation() { release(); }

void RequestMemory::Reservation::give_back(std::size_t n) {
    n = std::min(n, bytes_);
    if (owner_ && n) owner_->give_back(address_, n);
    bytes_ -= n;
}

// The split keeps the owner and address, so each part later returns its bytes to the same totals.
RequestMemory::Reservation RequestMemory::Reservation::take(std::size_t n) {
    n = std::min(n, bytes_);
    bytes_ -= n;
    return Reservation(owner_, address_, n);
}

void RequestMemory::Reservation::release() {
    if (owner_ && bytes_) owner_->give_back(address_, bytes_);
    owner_ = nullptr;
    bytes_ = 0;
}

}  // namespace krl
