/*
 * Reads tool-call arguments out of a JSON object and converts them to C++ types, throwing
 * ToolArgumentError for a wrong type. The readers that take an argument name go through argument,
 * which turns an absent argument into null, so absent and null are handled alike; argument_or
 * alone keeps them apart. The value readers below them do the type checks.
 */
#include "tools/tool_arguments.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/printed_form.hpp"
#include "tools/tools.hpp"

namespace vantu::tools {

using common::Json;

namespace {

[[noreturn]] void wrong_type(std::string_view name, std::string_view kind) {
    throw ToolArgumentError(std::string(name) + " must be " + std::string(kind));
}

}  // namespace

// Returns a reference into args, or to one shared null, so the result must not outlive args. On a
// value that is not an object, find yields end and each argument counts as absent.
const Json& argument(const Json& args, std::string_view name) {
    static const Json null_value;
    auto it = args.find(name);
    return it == args.end() ? null_value : *it;
}

Json argument_or(const Json& args, std::string_view name, const Json& fallback) {
    auto it = args.find(name);
    return it == args.end() ? fallback : *it;
}

bool argument_given(const Json& args, std::string_view name) { return !argument(args, name).is_null(); }

std::optional<long long> whole_number(const Json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (!value.is_number_float()) return std::nullopt;
    const double number = value.get<double>();
    // 2^63 and beyond do not fit; the bounds are exact in a double.
    if (!std::isfinite(number) || number != std::floor(number) || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0) {
        return std::nullopt;
    }
    // The cast is defined only because the range was checked: 3.0 gives 3, while 2.5 and 2^63 have
    // already returned nothing.
    return static_cast<long long>(number);
}

std::string text_value(const Json& value, std::string_view name, std::string_view kind) {
    if (!value.is_string()) wrong_type(name, kind);
    return value.get<std::string>();
}

std::optional<std::string> optional_text_value(const Json& value, std::string_view name, std::string_view kind) {
    if (value.is_null()) return std::nullopt;
    return text_value(value, name, kind);
}

double number_value(const Json& value, std::string_view name, std::string_view kind) {
    if (!value.is_number()) wrong_type(name, kind);
    return value.get<double>();
}

std::optional<std::string> optional_text_argument(const Json& args, std::string_view name, std::string_view kind) {
    return optional_text_value(argument(args, name), name, kind);
}

// An empty string counts as given and is returned; a value of another type fails earlier with the
// "must be a string" message.
std::string required_text_argument(const Json& args, std::string_view name) {
    std::optional<std::string> value = optional_text_argument(args, name);
    if (!value) throw ToolArgumentError("missing required argument: " + std::string(name));
    return *value;
}

std::optional<long long> optional_integer_argument(const Json& args, std::string_view name) {
    const Json& value = argument(args, name);
    if (value.is_null()) return std::nullopt;
    std::optional<long long> number = whole_number(value);
    if (!number) wrong_type(name, "an integer");
    return number;
}

// The fallback covers only absent and null; a value such as "5" or 2.5 still throws.
long long integer_argument(const Json& args, std::string_view name, long long fallback) {
    return optional_integer_argument(args, name).value_or(fallback);
}

bool truth_argument(const Json& args, std::string_view name, bool fallback) {
    const Json& value = argument(args, name);
    // Tested before truthiness, so null with a fallback of true gives true, whereas 0 or "" gives
    // false.
    if (value.is_null()) return fallback;
    return common::is_truthy(value);
}

}  // namespace vantu::tools
