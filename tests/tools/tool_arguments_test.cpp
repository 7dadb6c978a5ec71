/*
 * Checks how tools read their JSON arguments: which values count as given, which convert, and the
 * exact text of the error when one does not fit. The readers throw ToolArgumentError, and
 * argument_error turns that into a value, so the failing calls can stand in a table beside their
 * messages. Those messages are compared in full, so any change of wording has to be made here as
 * well.
 */
#include "tools/tool_arguments.hpp"

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/tools.hpp"

namespace vantu::tools {
namespace {

using common::Json;

// The text of the ToolArgumentError a call throws, or nothing when it throws none.
std::optional<std::string> argument_error(const std::function<void()>& call) {
    // Only this error type is caught. Any other exception leaves the helper and fails the test,
    // and a call that throws nothing gives no value, which cannot equal an expected message.
    try {
        call();
    } catch (const ToolArgumentError& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

// Zero counts as given; only null and absence do not. argument returns null for both of these, so
// a caller that must tell them apart cannot use it for that.
TEST(ToolArguments, AbsentAndNullAreNotGiven) {
    const Json args = {{"given", "x"}, {"null", nullptr}, {"zero", 0}};
    EXPECT_EQ(argument(args, "given"), "x");
    EXPECT_TRUE(argument(args, "missing").is_null());
    EXPECT_TRUE(argument_given(args, "given"));
    EXPECT_TRUE(argument_given(args, "zero"));
    EXPECT_FALSE(argument_given(args, "null"));
    EXPECT_FALSE(argument_given(args, "missing"));
    // argument_or defaults only what is absent: a null stays null.
    EXPECT_EQ(argument_or(args, "missing", 5), 5);
    EXPECT_TRUE(argument_or(args, "null", 5).is_null());
}

// A fraction of zero makes a double whole, so 4.0 gives 4, but text and booleans are never
// converted. The range is uneven: -2^63 fits a long long and 2^63 does not. The largest long long
// rounds up to 2^63 as a double, so a check against it must exclude that value.
TEST(ToolArguments, WholeNumbers) {
    struct Case {
        Json value;
        std::optional<long long> number;
    };
    const Case cases[] = {
        {7, 7},
        {-3, -3},
        {4.0, 4},
        {-0.0, 0},
        {2.5, std::nullopt},
        {"3", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {1e300, std::nullopt},                  // no long long holds it
        {9223372036854775808.0, std::nullopt},  // 2^63
        {-9223372036854775808.0, std::numeric_limits<long long>::min()},
    };
    // dump writes infinity and NaN as null, so a failure labelled null may come from any of three
    // cases.
    for (const Case& c : cases) EXPECT_EQ(whole_number(c.value), c.number) << c.value.dump();
}

TEST(ToolArguments, ReadersAndTheTextsOfTheirErrors) {
    const Json args = {{"text", "hello"}, {"number", 3},     {"fraction", 2.5},
                       {"flag", false},   {"null", nullptr}, {"list", Json::array({1})}};
    EXPECT_EQ(required_text_argument(args, "text"), "hello");
    EXPECT_EQ(optional_text_argument(args, "null"), std::nullopt);
    EXPECT_EQ(integer_argument(args, "number", 9), 3);
    EXPECT_EQ(integer_argument(args, "missing", 9), 9);
    EXPECT_EQ(optional_integer_argument(args, "null"), std::nullopt);
    // A given false wins over the default of true; the default is used only for what is not given.
    EXPECT_FALSE(truth_argument(args, "flag", true));
    // Truth is not limited to booleans: a list with one element counts as true.
    EXPECT_TRUE(truth_argument(args, "list", false));
    EXPECT_TRUE(truth_argument(args, "null", true)) << "null takes the default";
    EXPECT_EQ(number_value(args["fraction"], "fraction"), 2.5);

    struct Case {
        const char* what;
        std::function<void()> call;
        std::string error;
    };
    // The third argument replaces the words after "must be", so a tool can keep its own phrasing.
    // In the second case null is the name of the argument as well as its value. Read by name, a
    // null is a missing argument; handed straight to text_value or number_value, it is a value of
    // the wrong type.
    const Case cases[] = {
        {"missing", [&] { required_text_argument(args, "missing"); }, "missing required argument: missing"},
        {"null required", [&] { required_text_argument(args, "null"); }, "missing required argument: null"},
        {"not text", [&] { required_text_argument(args, "number"); }, "number must be a string"},
        {"module wording", [&] { optional_text_argument(args, "list", "a text"); }, "list must be a text"},
        {"value wording", [&] { optional_text_value(args["flag"], "each key", "a text"); }, "each key must be a text"},
        {"text value", [&] { text_value(Json(nullptr), "question"); }, "question must be a string"},
        {"fraction", [&] { integer_argument(args, "fraction", 0); }, "fraction must be an integer"},
        {"text number", [&] { integer_argument(args, "text", 0); }, "text must be an integer"},
        {"number", [&] { number_value(args["text"], "timeout"); }, "timeout must be a number"},
        {"seconds", [&] { number_value(Json(nullptr), "duration", "a number of seconds"); },
         "duration must be a number of seconds"},
    };
    // The calls run only here. They hold args by reference, which works because it lives until the
    // end of the test.
    for (const Case& c : cases) EXPECT_EQ(argument_error(c.call), c.error) << c.what;
}

}  // namespace
}  // namespace vantu::tools
