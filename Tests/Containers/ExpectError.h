#pragma once
// Checks that a call raises one error kind with the given message and argument name.
#include <gtest/gtest.h>

#include <string>

template <class Error, class Call>
void ExpectError(Call&& call, const std::string& message, const std::string& paramName = {}) {
    try {
        call();
        ADD_FAILURE() << "no error raised, expected: " << message;
    } catch (const Error& e) {
        EXPECT_EQ(e.Message(), message);
        EXPECT_EQ(e.ParamName(), paramName);
    }
}
