#pragma once
// The printed form of a value, and what counts as given.
#include <string>

#include "common/json.hpp"

namespace vantu::common {

// The printed form: True, False, None, 'text', ['a', 'b'], {'a': 1}, 1.5.
std::string printed_form(const Json& value);
// A string is printed as itself, everything else in its printed form.
std::string str_of(const Json& value);

// The member `name` of an object; null when it is absent or `object` is no object.
const Json& member_or_null(const Json& object, const char* name);

// A value is given unless it is absent, null, false, 0, "", [] or {}.
bool is_truthy(const Json& value);

}  // namespace vantu::common
