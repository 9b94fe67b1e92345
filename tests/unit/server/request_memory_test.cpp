// The request memory account: bodies reserved per address and in total, and
// parsed JSON charged and capped per request.
#include "server/request_memory.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/json_text.hpp"

namespace krl {
namespace {

namespace json = boost::json;

TEST(RequestMemory, BodiesAreReservedWithinTheBudgetAndTheAddressShare) {
    // The budget is 1000 with 600 per address. Address .1 holds 500, so 200 more is over its
    // share. Address .2 then brings the total to 900, so 200 for .3 would make 1100.
    RequestMemory memory(1000, 600);
    auto a = memory.reserve("192.0.2.1", 500);
    ASSERT_TRUE(a);
    EXPECT_FALSE(memory.reserve("192.0.2.1", 200)) << "over the address's share";
    auto b = memory.reserve("192.0.2.2", 400);
    ASSERT_TRUE(b);
    EXPECT_FALSE(memory.reserve("192.0.2.3", 200)) << "over the whole budget";
    EXPECT_EQ(memory.held(), 900u);
    b->release();
    // Once b is released, this reservation fits. It is a temporary, so it is given back at the end
    // of the statement, leaving 500 held.
    EXPECT_TRUE(memory.reserve("192.0.2.3", 200));  // given back when dropped at once
    {
        // The moved reservation keeps its 500 charged until the scope ends. After that, .1 can
        // take its whole share again.
        RequestMemory::Reservation moved = std::move(*a);
        EXPECT_EQ(memory.held(), 500u);
    }
    EXPECT_EQ(memory.held(), 0u);
    EXPECT_TRUE(memory.reserve("192.0.2.1", 600));
}

std::string array_of_numbers(std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",1" : "1";
    return text + "]";
}

TEST(RequestMemory, ParsedJsonIsChargedWhileAliveAndCappedPerByte) {
    // Parsed values are charged while they live, at least the 900,000-byte photo string, and all
    // of it is given back when they go.
    RequestMemory memory(std::size_t{1} << 30, 0);
    const std::string photo_body =
        R"({"operation": "createCardHolder", "firstName": "Ann", "photo": ")" + std::string(900000, 'A') + R"("})";
    {
        const json::value parsed = parse_json(photo_body, memory.json_storage(photo_body.size()).storage());
        EXPECT_EQ(parsed.at("photo").as_string().size(), 900000u);
        EXPECT_GE(memory.held(), 900000u);
    }
    EXPECT_EQ(memory.held(), 0u);

    // Millions of tiny elements would take many times the body's size.
    const std::string absurd = array_of_numbers(1'000'000);
    // A million elements is about 2 MB of text, and it is refused. Whatever was charged before the
    // refusal is returned.
    EXPECT_THROW(parse_json(absurd, memory.json_storage(absurd.size()).storage()), JsonTooLarge);
    EXPECT_EQ(memory.held(), 0u);
    // A modest array of small values still fits.
    const std::string modest = array_of_numbers(1000);
    EXPECT_EQ(parse_json(modest, memory.json_storage(modest.size()).storage()).as_array().size(), 1000u);
}

TEST(RequestMemory, AnAdmittedBodyParsesInItsOwnRoomWhenTheBudgetIsFull) {
    RequestMemory memory(8'000'000, 0);
    const std::string body = R"({"photo": ")" + std::string(900000, 'A') + R"("})";
    // take splits off the body's own share, and everything_else leaves no free budget. Parsing
    // from the pool then fails, but the moved room serves the parse, and settle returns what the
    // values left unused.
    auto room = memory.reserve_body("192.0.2.1", body.size());
    ASSERT_TRUE(room);
    RequestMemory::Reservation body_share = room->take(body.size());
    auto everything_else = memory.reserve("192.0.2.2", memory.budget() - memory.held());
    ASSERT_TRUE(everything_else);

    EXPECT_THROW(parse_json(body, memory.json_storage(body.size()).storage()), RequestMemoryFull) << "no room of its own";
    JsonBodyStorage storage = memory.json_storage(body.size(), std::move(*room));
    const json::value parsed = parse_json(body, storage.storage());
    body_share.release();
    storage.settle();  // what the values do not use goes back
    EXPECT_LT(memory.held(), memory.budget() - 2 * body.size());
    EXPECT_EQ(parsed.at("photo").as_string().size(), 900000u);
}

}  // namespace
}  // namespace krl
