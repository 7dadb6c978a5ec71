#pragma once
// Readers of a tool call's arguments, for tool functions that check their own.
// A value of the wrong type throws ToolArgumentError "<name> must be <kind>",
// where `kind` is each module's own wording ("a string", "a text", ...).
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace vantu::tools {

// The argument's value, null when absent.
const common::Json& argument(const common::Json& args, std::string_view name);
// The argument as passed (null included), or `fallback` when absent.
common::Json argument_or(const common::Json& args, std::string_view name, const common::Json& fallback);
// Present and not null.
bool argument_given(const common::Json& args, std::string_view name);

// The whole number a value holds: an integer, or a finite number without a
// fraction that fits; nothing for anything else.
std::optional<long long> whole_number(const common::Json& value);

// A text value; throws unless it is a string (null included).
std::string text_value(const common::Json& value, std::string_view name, std::string_view kind = "a string");
// Nothing for null, else as text_value.
std::optional<std::string> optional_text_value(const common::Json& value, std::string_view name,
                                               std::string_view kind = "a string");
// A number value; throws unless it is a number (null included).
double number_value(const common::Json& value, std::string_view name, std::string_view kind = "a number");

// By argument name: absent and null both count as not given.
std::optional<std::string> optional_text_argument(const common::Json& args, std::string_view name,
                                                  std::string_view kind = "a string");
// Throws "missing required argument: <name>" when not given.
std::string required_text_argument(const common::Json& args, std::string_view name);
// A whole number (see whole_number), else throws "<name> must be an integer".
std::optional<long long> optional_integer_argument(const common::Json& args, std::string_view name);
long long integer_argument(const common::Json& args, std::string_view name, long long fallback);
// Given or not by the usual rule (absent, null, false, 0, "", [] and {} are not).
bool truth_argument(const common::Json& args, std::string_view name, bool fallback);

}  // namespace vantu::tools
