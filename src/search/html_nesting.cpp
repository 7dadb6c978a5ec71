#include "search/html_nesting.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "search/directory_walk.hpp"

namespace vantu::search {

namespace {

// Many tags make the parser walk its open elements (a list item, a paragraph's
// end, ...), at about the cost of one tag for this many of them: a tag handed
// to it counts one more against the budget for every this many elements open
// around it, so the parser's one call costs the budget's worth of tags however
// deep they sit.
constexpr std::size_t kLevelsPerTag = 32;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_tag_name_end(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>';
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view candidate : names) {
        if (name == candidate) return true;
    }
    return false;
}

bool is_void(std::string_view name) {
    return one_of(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                         "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Elements a parser closes by themselves when a sibling starts, or merges into
// one: nesting them directly builds no depth.
bool closes_itself(std::string_view name) {
    return one_of(name, {"p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "thead", "tbody", "tfoot",
                         "caption", "colgroup", "html", "head", "body"});
}

// Formatting elements a parser reopens for every run of text after another
// element closed them, each kept apart by its attributes: a page of them left
// open costs the parser their number for every run of text. A page is read
// for its text and its links, which none of these but "a" changes.
bool is_dropped_formatting(std::string_view name) {
    return one_of(name, {"b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

bool is_foreign_root(std::string_view name) { return name == "svg" || name == "math"; }

// Elements inside SVG or MathML whose content is HTML again.
bool is_html_island(std::string_view name) {
    return one_of(name, {"foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
}

// Elements whose content is text up to their own end tag.
bool holds_raw_text(std::string_view name) {
    return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

struct Tag {
    bool end = false;
    std::string name;        // lower case
    std::size_t length = 0;  // up to and including its ">"
    std::size_t attributes = 0;
    std::size_t kept_length = 0;  // up to the end of its last attribute kept, or `length`
};

// The tag starting at html[at] (a "<" followed by a letter, or "</" and a letter),
// or none when it has no ">": the text's end cuts it.
std::optional<Tag> tag_at(std::string_view html, std::size_t at) {
    Tag tag;
    std::size_t i = at + 1;
    if (html[i] == '/') {
        tag.end = true;
        ++i;
    }
    for (; i < html.size() && !is_tag_name_end(html[i]); ++i)
        tag.name += static_cast<char>(html[i] >= 'A' && html[i] <= 'Z' ? html[i] - 'A' + 'a' : html[i]);
    // Attributes, as an HTML tokenizer reads them: a quoted value may hold ">".
    auto skip_blanks = [&] {
        while (i < html.size() && is_tag_name_end(html[i]) && html[i] != '>' && html[i] != '/') ++i;
    };
    while (i < html.size()) {
        if (html[i] == '>') {
            tag.length = i + 1 - at;
            if (tag.attributes <= kMaxHtmlAttributes) tag.kept_length = tag.length;
            return tag;
        }
        if (is_tag_name_end(html[i])) {
            ++i;
            continue;
        }
        ++i;  // a name's first character may be anything, "=" too
        while (i < html.size() && !is_tag_name_end(html[i]) && html[i] != '=') ++i;
        skip_blanks();
        if (i < html.size() && html[i] == '=') {
            ++i;
            skip_blanks();
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                const std::size_t close = html.find(html[i], i + 1);
                if (close == std::string_view::npos) return std::nullopt;
                i = close + 1;
            } else {
                while (i < html.size() && html[i] != '>' && !(is_tag_name_end(html[i]) && html[i] != '/')) ++i;
            }
        }
        if (++tag.attributes == kMaxHtmlAttributes) tag.kept_length = i - at;
    }
    return std::nullopt;
}

// The length of the comment at html[at] ("<!--"), up to the end the tokenizer
// finds for it, or the text's end.
std::size_t comment_length(std::string_view html, std::size_t at) {
    const std::size_t body = at + 4;
    if (html.compare(body, 1, ">") == 0) return 5;   // "<!-->"
    if (html.compare(body, 2, "->") == 0) return 6;  // "<!--->"
    for (std::size_t dash = html.find("--", body); dash != std::string_view::npos; dash = html.find("--", dash + 1)) {
        if (html.compare(dash + 2, 1, ">") == 0) return dash + 3 - at;
        if (html.compare(dash + 2, 2, "!>") == 0) return dash + 4 - at;
    }
    return html.size() - at;
}

// "<!DOCTYPE ...>", "<?...>", "<!...>", "</ ...>" and the like run to the next
// ">": a doctype, or a comment the parser makes of them.
bool starts_bogus_comment(std::string_view html, std::size_t at) {
    const char next = html[at + 1];
    if (next == '!' || next == '?') return true;
    return next == '/' && (at + 2 >= html.size() || !is_ascii_letter(html[at + 2]));
}

std::size_t bogus_comment_length(std::string_view html, std::size_t at) {
    const std::size_t close = html.find('>', at + 2);
    return close == std::string_view::npos ? html.size() - at : close + 1 - at;
}

// Where the raw text of `name` opened before `from` ends: at its end tag, or
// the text's end.
std::size_t raw_text_end(std::string_view html, std::size_t from, std::string_view name) {
    for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
        const std::size_t after = at + 2 + name.size();
        if (after > html.size()) break;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) {
            char c = html[at + 2 + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == name[k];
        }
        if (same && (after == html.size() || is_tag_name_end(html[after]))) return at;
    }
    return html.size();
}

using Counts = std::unordered_map<std::string, std::size_t>;

std::size_t count_in(const Counts& counts, const std::string& name) {
    const auto found = counts.find(name);
    return found == counts.end() ? 0 : found->second;
}

// One less of `name`, which the counts hold; a name none is left of goes, so the
// counts never hold more names than there are elements counted.
void take_one(Counts& counts, const std::string& name) {
    const auto found = counts.find(name);
    if (--found->second == 0) counts.erase(found);
}

class NestingBound {
public:
    explicit NestingBound(std::size_t max_depth) : max_depth_(max_depth) {}

    // Whether the tag stays in the text.
    bool keep(const Tag& tag) {
        if (is_dropped_formatting(tag.name)) return false;
        if (tag.end) return close(tag.name);
        if (is_void(tag.name) || closes_itself(tag.name)) return true;
        if (tag.name == "a" && count_in(open_count_, "a") > 0) close("a");  // a link inside a link ends the first
        if (open_.size() >= max_depth_) {
            ++cut_count_[tag.name];
            return false;
        }
        open_.push_back(tag.name);
        ++open_count_[tag.name];
        if (is_foreign_root(tag.name)) ++foreign_;
        if (is_html_island(tag.name)) ++islands_;
        return true;
    }

    // The elements open, as the cut counts them.
    std::size_t depth() const { return open_.size(); }

    // Whether the innermost open elements are SVG or MathML, where "<style>" and
    // the like hold markup, not raw text. Counting is enough: the two kinds nest
    // in turn, and a wrong answer only makes the cut read tags in raw text.
    bool in_foreign_content() const { return foreign_ > islands_; }

private:
    bool close(const std::string& name) {
        if (count_in(open_count_, name) == 0) {
            // The end of an element that was cut goes with it.
            if (count_in(cut_count_, name) == 0) return true;
            take_one(cut_count_, name);
            return false;
        }
        while (!open_.empty()) {
            const std::string top = std::move(open_.back());
            open_.pop_back();
            take_one(open_count_, top);
            if (is_foreign_root(top)) --foreign_;
            if (is_html_island(top)) --islands_;
            if (top == name) break;
        }
        return true;
    }

    std::size_t max_depth_;
    std::vector<std::string> open_;
    Counts open_count_;
    Counts cut_count_;
    std::size_t foreign_ = 0;
    std::size_t islands_ = 0;
};

// A "<" or "</" left just before a cut tag would join what follows into a tag
// the bound never saw; it is written as text instead.
void cut_here(std::string& out) {
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "</") == 0) {
        out.replace(out.size() - 2, 1, "&lt;");
    } else if (!out.empty() && out.back() == '<') {
        out.replace(out.size() - 1, 1, "&lt;");
    }
}

}  // namespace

std::size_t html_tag_budget(std::size_t page_bytes) {
    constexpr std::size_t kFloor = 50000, kBytesPerTag = 160, kCeiling = 100000;
    return std::min(kCeiling, kFloor + page_bytes / kBytesPerTag);
}

BoundedHtml bound_html(std::string_view html, const HtmlBounds& bounds) {
    BoundedHtml bounded;
    std::string& out = bounded.html;
    out.reserve(html.size());
    NestingBound nesting(bounds.max_depth);
    const std::size_t budget = bounds.max_tags.value_or(html_tag_budget(html.size()));
    std::size_t spent = 0;
    std::size_t at = 0;
    while (at < html.size()) {
        check_search_interrupt();
        const std::size_t lt = html.find('<', at);
        if (lt == std::string_view::npos || lt + 1 >= html.size()) {
            out.append(html.substr(at));
            break;
        }
        out.append(html.substr(at, lt - at));
        at = lt;
        const bool comment = html.compare(at, 4, "<!--") == 0;
        const bool bogus = !comment && starts_bogus_comment(html, at);
        const bool tag_start = is_ascii_letter(html[at + 1]) || (html[at + 1] == '/' && !bogus);
        if (!comment && !bogus && !tag_start) {
            out += html[at++];
            continue;
        }
        std::optional<Tag> tag;
        if (!comment && !bogus) {
            tag = tag_at(html, at);
            if (!tag) break;  // the parser drops a tag the text's end cuts, and all of the text it holds
        }
        const std::size_t cost = tag ? 1 + std::min(tag->attributes, kMaxHtmlAttributes) : 1;
        // Only a tag the parser is handed makes it walk what is open.
        const std::size_t depth_cost = nesting.depth() / kLevelsPerTag;
        if (cost + depth_cost > budget - spent) {
            bounded.tag_limit_reached = true;
            break;
        }
        spent += cost;
        if (!tag) {
            const std::size_t length = comment ? comment_length(html, at) : bogus_comment_length(html, at);
            out.append(html.substr(at, length));
            at += length;
            continue;
        }
        // Raw text is what an element started among HTML elements holds.
        const bool among_html = !nesting.in_foreign_content();
        const bool kept = nesting.keep(*tag);
        if (kept) {
            spent += depth_cost;
            out.append(html.substr(at, tag->kept_length));
            if (tag->kept_length < tag->length) out += '>';
        } else {
            cut_here(out);
        }
        at += tag->length;
        if (!kept || tag->end || !among_html) continue;
        if (holds_raw_text(tag->name)) {
            const std::size_t end = raw_text_end(html, at, tag->name);
            out.append(html.substr(at, end - at));
            at = end;
        } else if (tag->name == "plaintext") {
            out.append(html.substr(at));
            break;
        }
    }
    return bounded;
}

std::string bound_html_nesting(std::string_view html, std::size_t max_depth) {
    HtmlBounds bounds;
    bounds.max_depth = max_depth;
    return bound_html(html, bounds).html;
}

}  // namespace vantu::search
