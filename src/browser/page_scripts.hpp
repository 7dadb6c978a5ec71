#pragma once
// The page scripts of the private browser and the reading of what they give back.
// Every script runs as one awaited expression that starts with a prelude of
// helpers: __find (a CSS selector, or "text=" for the innermost visible element
// containing a text), __visible, __sleep, __waitVisible and __clickPoint (which
// wait for a visible or clickable element and fail with a timeout message), and
// __editable ('text' or 'editable', else an error naming what cannot be filled).
// The user's own Chrome has its scripts in chrome_page_scripts.
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/json.hpp"

namespace vantu::browser {

// Wraps a body that uses the prelude into one awaited expression.
std::string page_script(const std::string& body);

// A text as a JavaScript string literal: its JSON text, ASCII only.
std::string js_text(const std::string& text);

// The scripts of the page actions. Selectors and texts enter them as string
// literals; `timeout_ms` bounds the wait for the element inside the page.

// The point at the centre of the element `selector` picks, once it is visible
// and a click there would hit it.
std::string click_point_script(const std::string& selector, long long timeout_ms);
// Focuses the fillable element `selector` picks and selects its whole content,
// so that inserted text replaces it; an empty `text` empties it at once, with
// the input event typing would make.
std::string select_content_script(const std::string& selector, const std::string& text, long long timeout_ms);
// Focuses the fillable element `selector` picks with the caret after its content.
std::string caret_at_end_script(const std::string& selector, long long timeout_ms);
// Focuses the element `selector` picks once it is visible.
std::string focus_script(const std::string& selector, long long timeout_ms);
// Returns once the element `selector` picks is visible.
std::string wait_visible_script(const std::string& selector, long long timeout_ms);

// Expressions that read the page: its whole HTML (doctype included), its
// address and its title.
extern const char* const kDocumentHtml;
extern const char* const kLocationHref;
extern const char* const kDocumentTitle;

// The message of our own scripts' errors: the first line of the page's
// description, without its "Error: ".
std::string own_script_error(const std::string& text);

// A function declaration for Runtime.callFunctionOn: turns a script's value into
// plain data, what JSON cannot hold (NaN, ±Infinity, BigInt) into text, at any
// depth; `this` is the value, or a function to call (and await) first when the
// one argument is true.
extern const char* const kPlainValue;

// The text of a script's exception as the page describes it.
std::string exception_text(const Json& details);

// A protocol value handed back by value; what JSON cannot hold comes back as text,
// undefined as null.
Json value_of(const Json& remote);

}  // namespace vantu::browser
