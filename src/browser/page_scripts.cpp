/*
 * Assembles the scripts that act on a page of the private browser, and converts the protocol's
 * replies into C++ values. Each action script is a short body that page_script puts behind the
 * shared prelude, inside an async function, so waiting for an element happens in the page. Scripts
 * that fill a field first go through find_editable, which leaves the names el and kind for the
 * rest of the body. A failed wait is thrown in the page; exception_text and own_script_error can
 * then reduce it to a message.
 */
#include "browser/page_scripts.hpp"

#include <nlohmann/json.hpp>

namespace vantu::browser {

namespace {

// Helpers every page script starts with: finding an element by a CSS selector or
// by "text=", and whether it is visible.
const char* kPagePrelude = R"JS(
const __norm = s => (s || '').replace(/\s+/g, ' ').trim().toLowerCase();
const __visible = el => {
  if (!el || !el.isConnected) return false;
  const style = getComputedStyle(el);
  if (style.visibility === 'hidden' || style.visibility === 'collapse' || style.display === 'none') return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};
const __byText = text => {
  const quoted = text.length >= 2 && (text[0] === '"' || text[0] === "'") && text[text.length - 1] === text[0];
  const want = __norm(quoted ? text.slice(1, -1) : text);
  const skip = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'HEAD', 'TITLE']);
  let best = null;
  for (const el of document.querySelectorAll('body, body *')) {
    if (skip.has(el.tagName) || !__norm(el.textContent).includes(want) || !__visible(el)) continue;
    // Document order puts descendants after their ancestors: keep going inwards.
    if (best === null || best.contains(el)) best = el;
  }
  return best;
};
const __find = sel => sel.startsWith('text=') ? __byText(sel.slice(5)) : document.querySelector(sel);
const __sleep = ms => new Promise(r => setTimeout(r, ms));
const __waitVisible = async (sel, timeout) => {
  const deadline = Date.now() + timeout;
  for (;;) {
    const el = __find(sel);
    if (__visible(el)) return el;
    if (Date.now() >= deadline) throw new Error(`Timeout ${timeout}ms exceeded waiting for selector "${sel}" to be visible`);
    await __sleep(50);
  }
};
const __clickPoint = async (sel, timeout) => {
  const deadline = Date.now() + timeout;
  for (;;) {
    const el = __find(sel);
    if (__visible(el)) {
      el.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
      const r = el.getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      const hit = document.elementFromPoint(x, y);
      if (hit && (hit === el || el.contains(hit))) return {x, y};
    }
    if (Date.now() >= deadline) throw new Error(`Timeout ${timeout}ms exceeded waiting for selector "${sel}" to be clickable`);
    await __sleep(50);
  }
};
const __editable = el => {
  const tag = el.tagName;
  if (tag === 'TEXTAREA') return 'text';
  if (tag === 'INPUT') {
    const bad = ['checkbox', 'radio', 'file', 'button', 'submit', 'reset', 'image', 'range', 'color', 'hidden'];
    if (bad.includes((el.type || '').toLowerCase())) throw new Error(`Input of type "${el.type}" cannot be filled`);
    return 'text';
  }
  if (el.isContentEditable) return 'editable';
  throw new Error('Element is not an <input>, <textarea> or [contenteditable] element');
};
)JS";

}  // namespace

// The function wrapper keeps the prelude's constants local, so running a second script in the same
// page does not declare them twice. The body needs its own return to give a value, and the line
// break before the closing brace lets it end in a line comment.
std::string page_script(const std::string& body) {
    return std::string("(async () => {") + kPagePrelude + body + "\n})()";
}

// The last argument makes dump escape everything outside ASCII. With its default error handling
// dump throws on invalid UTF-8, so text must be valid.
std::string js_text(const std::string& text) { return Json(text).dump(-1, ' ', true); }

namespace {

// Waits for the element to be visible and fillable, and focuses it.
std::string find_editable(const std::string& selector, long long timeout_ms) {
    // This must open the body and appear once in it, since it declares el and kind as constants
    // that the lines after it use. __editable runs before focus, so an element that cannot be
    // filled throws without taking the focus.
    return "const el = await __waitVisible(" + js_text(selector) + ", " + std::to_string(timeout_ms) +
           ");\nconst kind = __editable(el);\nel.focus();\n";
}

}  // namespace

std::string click_point_script(const std::string& selector, long long timeout_ms) {
    // __clickPoint looks again every 50 ms. It scrolls the element to the centre, then asks which
    // element lies at its middle; if that is neither the element nor something inside it, for
    // example an overlay, it keeps trying until the deadline. At least one attempt is made, even
    // with a timeout of 0. The point is relative to the viewport.
    return page_script("return await __clickPoint(" + js_text(selector) + ", " + std::to_string(timeout_ms) + ");");
}

// Form fields have select(), while contenteditable elements need a range over their content. The
// text is only compared with '' in the page: "abc" leaves the content selected and unchanged, and
// the caller still has to insert it.
std::string select_content_script(const std::string& selector, const std::string& text, long long timeout_ms) {
    return page_script(find_editable(selector, timeout_ms) + R"JS(
if (kind === 'text') { el.select(); } else {
  const range = document.createRange(); range.selectNodeContents(el);
  const sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(range);
}
if ()JS" + js_text(text) +
                       R"JS( === '') {
  if (kind === 'text') el.value = ''; else el.textContent = '';
  el.dispatchEvent(new Event('input', {bubbles: true}));
}
return true;)JS");
}

// setSelectionRange throws on input types without a text selection, such as email or number. The
// empty catch lets those pass, with the caret left where focus() put it. For contenteditable
// elements, collapse(false) shrinks the range to its end.
std::string caret_at_end_script(const std::string& selector, long long timeout_ms) {
    return page_script(find_editable(selector, timeout_ms) + R"JS(
if (kind === 'text') {
  try { el.setSelectionRange(el.value.length, el.value.length); } catch (e) {}
} else {
  const range = document.createRange(); range.selectNodeContents(el); range.collapse(false);
  const sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(range);
}
return true;)JS");
}

// Leaves out the __editable check of find_editable, so a button or a link can take the focus too.
std::string focus_script(const std::string& selector, long long timeout_ms) {
    return page_script("const el = await __waitVisible(" + js_text(selector) + ", " + std::to_string(timeout_ms) +
                       ");\nel.focus();\nreturn true;");
}

std::string wait_visible_script(const std::string& selector, long long timeout_ms) {
    return page_script("await __waitVisible(" + js_text(selector) + ", " + std::to_string(timeout_ms) +
                       ");\nreturn true;");
}

// outerHTML of the root element leaves the doctype out, so it is serialised separately and put in
// front. This is a plain synchronous expression, without the prelude; a document with neither part
// gives an empty string.
const char* const kDocumentHtml = R"JS((() => {
  let html = '';
  if (document.doctype) html = new XMLSerializer().serializeToString(document.doctype);
  if (document.documentElement) html += document.documentElement.outerHTML;
  return html;
})())JS";

const char* const kLocationHref = "location.href";

const char* const kDocumentTitle = "document.title";

// Our own page scripts fail with an Error whose message is the whole story.
std::string own_script_error(const std::string& text) {
    // Cuts off the stack lines. Without a line break find returns npos and substr keeps the whole
    // text.
    std::string line = text.substr(0, text.find('\n'));
    // Only the exact prefix goes: "Error: Timeout 500ms exceeded" loses 7 characters, while
    // "TypeError: x" stays as it is.
    if (line.rfind("Error: ", 0) == 0) line.erase(0, 7);
    return line;
}

// Rebuilds arrays and plain objects and converts on the way: 10n becomes "10n" and NaN becomes
// "NaN". Objects with another prototype, such as a Date or a Map, are handed on untouched. The
// depth limit of 100 ends the descent into an object that contains itself.
const char* const kPlainValue = R"JS(async function(call) {
  const conv = (v, depth) => {
    if (typeof v === 'bigint') return v.toString() + 'n';
    if (typeof v === 'number') return Number.isFinite(v) ? v : String(v);
    if (depth > 100 || v === null || typeof v !== 'object') return v;
    if (Array.isArray(v)) return v.map(x => conv(x, depth + 1));
    const proto = Object.getPrototypeOf(v);
    if (proto !== Object.prototype && proto !== null) return v;
    const out = {};
    for (const k of Object.keys(v)) out[k] = conv(v[k], depth + 1);
    return out;
  };
  return conv(call ? await this() : this, 0);
})JS";

// Tries the most telling source first. An Error has a description, usually with its stack; a
// thrown string without one is returned bare, and another value as JSON. The protocol's own text
// is the last resort.
std::string exception_text(const Json& details) {
    if (details.contains("exception")) {
        const Json& ex = details["exception"];
        if (ex.contains("description") && ex["description"].is_string()) return ex["description"].get<std::string>();
        if (ex.contains("value")) return ex["value"].is_string() ? ex["value"].get<std::string>() : ex["value"].dump();
    }
    return details.value("text", std::string("Script failed"));
}

Json value_of(const Json& remote) {
    // Checked first, because such a reply carries its value here and not under "value". "NaN",
    // "Infinity" and "10n" stay text, but "-0" becomes the number 0.
    if (remote.contains("unserializableValue")) {
        const std::string text = remote["unserializableValue"].get<std::string>();
        if (text == "-0") return 0;
        return text;
    }
    if (remote.value("type", "") == "undefined") return nullptr;
    // A reply without a value becomes null instead of an error.
    return remote.contains("value") ? remote["value"] : Json(nullptr);
}

}  // namespace vantu::browser
