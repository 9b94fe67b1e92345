// JSON reply bodies written in pieces: the pieces put together are exactly
// the whole text, and the counted length is its length, whatever the piece
// size (boundaries inside escapes, multi-byte characters, keys and numbers).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/http_reply.hpp"
#include "utils/json_text.hpp"

namespace json = boost::json;

namespace {

// Joins pieces until an empty view comes back. The guard turns a chunker that never empties into a
// failure instead of a hang, and done() must agree.
std::string joined(const json::value& value, std::size_t piece) {
    krl::JsonTextChunks chunks(value, piece);
    std::string out;
    for (int guard = 0; guard < 10'000'000; ++guard) {
        const std::string_view next = chunks.next();
        if (next.empty()) break;
        // A piece overshoots by one escape or one member's key at most.
        EXPECT_LE(next.size(), piece + 64);
        out += next;
    }
    EXPECT_TRUE(chunks.done());
    return out;
}

}  // namespace

TEST(JsonReplyPieces, PiecesMakeTheWholeTextAndTheCountedLength) {
    std::string mixed;
    // Every 7th step adds é, a quote, a line feed and a backslash, and otherwise every 11th step
    // adds a four-byte character. This puts piece boundaries inside escapes and multi-byte
    // sequences.
    for (int i = 0; i < 3000; ++i) mixed += i % 7 == 0 ? "\xc3\xa9\"\n\\" : (i % 11 == 0 ? "\xf0\x9f\x98\x80" : "ab");
    mixed += "\xff\xfe";  // invalid UTF-8, written as U+FFFD
    // The values cover scalars, empty containers, nesting, numbers too long for a double, and
    // strings far larger than any piece.
    const json::value values[] = {
        json::value(nullptr),
        json::value(true),
        json::value(-42),
        json::value(2.5),
        json::value(""),
        json::value("\xc3\xa9t\xc3\xa9"),
        json::array{},
        json::object{},
        json::array{json::array{}, json::object{}, json::array{json::array{1}}},
        json::object{{"a", json::object{{"b", json::array{1, 2.0, "x", nullptr, false}}}}, {"\xc3\xa9", ""}},
        json::array{krl::exact_number("12345678901234567890123"), json::object{{"uid", krl::exact_number("-7")}}},
        json::object{{"photo", std::string(200'000, 'Q')}, {"text", mixed}, {"n", 1}},
        json::array{json::object{{"photo", std::string(70'000, 'A')}}, json::object{{"photo", mixed}},
                    json::object{}},
    };
    for (const auto& value : values) {
        const std::string whole = krl::to_json_text(value);
        SCOPED_TRACE(whole.substr(0, 80));
        // The size must match exactly, because a large reply's Content-Length comes from it.
        EXPECT_EQ(krl::json_text_size(value), whole.size());
        // A piece size of 1 puts a boundary between every pair of bytes.
        for (const std::size_t piece : {1u, 2u, 5u, 7u, 64u, 4096u, 65536u}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(joined(value, piece), whole);
        }
    }
}

// A small value is serialized into body and json_body stays null. A large value leaves body empty
// and keeps json_body for piecewise writing, yet it still declares the full Content-Length.
TEST(JsonReplyPieces, LargeRepliesAreWrittenFromTheValueSmallOnesWhole) {
    const json::value small = json::object{{"groups", json::array{"a", "b"}}};
    const krl::HttpReply small_reply = krl::json_ok_reply(small);
    EXPECT_EQ(small_reply.body, krl::to_json_text(small));
    EXPECT_EQ(small_reply.json_body, nullptr);
    EXPECT_NE(small_reply.head.find("\r\nContent-Length: " + std::to_string(small_reply.body.size()) + "\r\n"),
              std::string::npos);

    const json::value large = json::array{json::object{{"photo", std::string(3 * krl::kJsonReplyPiece, 'P')}}};
    const krl::HttpReply large_reply = krl::json_ok_reply(large);
    EXPECT_TRUE(large_reply.body.empty());
    ASSERT_NE(large_reply.json_body, nullptr);
    EXPECT_NE(large_reply.head.find("\r\nContent-Length: " + std::to_string(krl::json_text_size(large)) + "\r\n"),
              std::string::npos);

    const krl::HttpReply empty = krl::json_ok_empty_reply();
    EXPECT_NE(empty.head.find("\r\nContent-Length: 0\r\n"), std::string::npos);
    EXPECT_TRUE(empty.body.empty());
}
