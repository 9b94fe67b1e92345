#pragma once
// Asserts that a call fails with one error type and exactly one message.
#include <gtest/gtest.h>

#include <string>

namespace krl::test {

template <typename Error, typename Call>
void expect_message(Call call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no failure, expected: " << message;
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace krl::test
