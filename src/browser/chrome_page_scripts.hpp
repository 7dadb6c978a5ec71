#pragma once
// The page scripts both controllers of the user's Chrome run, and the rule that
// reads a yes-or-no answer. Selectors and texts enter a script as JavaScript
// string literals, so a quote, a backslash or a line break in them can neither
// break the script nor change what it does in the user's signed-in tab.
#include <functional>
#include <string>

namespace vantu::browser {

// A text as a JavaScript string literal: its JSON text, ASCII only (which also
// escapes U+2028 and U+2029).
std::string js_string(const std::string& text);

// Called at once; true when an element matched and was clicked.
std::string click_script(const std::string& selector);
// Called at once; sets the element's value whole, then fires input and change.
std::string type_script(const std::string& selector, const std::string& text);
// A bare expression: whether an element matches.
std::string exists_expression(const std::string& selector);
// Called at once; JSON text of at most 100 interactive elements in document order.
std::string element_list_script();

// A success exactly when the answer, in lower case, is "true".
bool answer_is_true(const std::string& answer);

// The waiting of wait_for_element: up to `timeout` tests, `pause(1.0)` after each
// one that fails; true at the first that succeeds. A failing test ends the wait.
bool test_each_second(long long timeout, const std::function<bool()>& test, const std::function<void(double)>& pause);

}  // namespace vantu::browser
