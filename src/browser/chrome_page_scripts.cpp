/*
 * Builds JavaScript source text for the user's Chrome and interprets the answers; nothing here
 * talks to a browser. The click, type and list builders return immediately invoked functions, so
 * the function's return value is the script's answer, while the exists builder returns a bare
 * expression. Each caller's selector or text passes through js_string before it is joined into a
 * script. test_each_second takes its test and its pause as functions, so it holds no clock or
 * browser state of its own.
 */
#include "browser/chrome_page_scripts.hpp"

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::browser {

std::string js_string(const std::string& text) { return common::dumps(Json(text)); }

std::string click_script(const std::string& selector) {
    return "(function() { const el = document.querySelector(" + js_string(selector) +
           "); if (!el) return false; el.click(); return true; })()";
}

std::string type_script(const std::string& selector, const std::string& text) {
    return "(function() { const el = document.querySelector(" + js_string(selector) +
           "); if (!el) return false; el.value = " + js_string(text) +
           "; el.dispatchEvent(new Event('input', {bubbles: true}));"
           " el.dispatchEvent(new Event('change', {bubbles: true})); return true; })()";
}

std::string exists_expression(const std::string& selector) {
    return "document.querySelector(" + js_string(selector) + ") !== null";
}

// Each selector comes from the id, else the first class, else the tag: <a class="btn big"> without
// an id gives "a.btn". The typeof test is there because className of an SVG element is an object,
// not a string.
std::string element_list_script() {
    // Ids and class names go through CSS.escape, so "1st" or "a:b" still select
    // their element; plain names read the same.
    return R"JS((function() {
  const found = document.querySelectorAll('button, a, input, select, textarea, [role="button"], [role="link"], [role="tab"], [onclick], [tabindex]');
  const list = [];
  found.forEach((el, index) => {
    const tag = el.tagName.toLowerCase();
    const classText = typeof el.className === 'string' && el.className ? el.className : null;
    let selector = tag;
    if (el.id) selector = '#' + CSS.escape(el.id);
    else if (classText) selector = tag + '.' + CSS.escape(classText.split(' ')[0]);
    list.push({
      index: index,
      tag: el.tagName,
      type: el.type || null,
      id: el.id || null,
      class: classText,
      text: (el.textContent || el.value || '').substring(0, 50).trim(),
      selector: selector,
      role: el.getAttribute('role') || null,
      visible: el.offsetParent !== null
    });
  });
  return JSON.stringify(list.slice(0, 100));
})())JS";
}

bool answer_is_true(const std::string& answer) { return common::to_lower(answer) == "true"; }

bool test_each_second(long long timeout, const std::function<bool()>& test, const std::function<void(double)>& pause) {
    // With a timeout of 3 and a test that keeps failing, three tests and three pauses run before
    // the false; zero or a negative timeout returns false without testing once.
    for (long long attempt = 0; attempt < timeout; ++attempt) {
        if (test()) return true;
        pause(1.0);
    }
    return false;
}

}  // namespace vantu::browser
