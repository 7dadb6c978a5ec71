#include "search/html_nesting.hpp"

#include <optional>
#include <unordered_map>
#include <vector>

namespace vantu::search {

namespace {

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

// Elements whose content is text up to their own end tag.
bool holds_raw_text(std::string_view name) {
    return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

struct Tag {
    bool end = false;
    std::string name;    // lower case
    std::size_t length;  // up to and including its ">"
};

// The tag starting at html[at] (a "<" followed by a letter, or "</" and a letter),
// or none when it has no ">": a tag the text's end cuts opens nothing.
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
            return tag;
        }
        if (is_tag_name_end(html[i])) {
            ++i;
            continue;
        }
        ++i;  // a name's first character may be anything, "=" too
        while (i < html.size() && !is_tag_name_end(html[i]) && html[i] != '=') ++i;
        skip_blanks();
        if (i >= html.size() || html[i] != '=') continue;
        ++i;
        skip_blanks();
        if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
            const std::size_t close = html.find(html[i], i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            i = close + 1;
            continue;
        }
        while (i < html.size() && html[i] != '>' && !(is_tag_name_end(html[i]) && html[i] != '/')) ++i;
    }
    return std::nullopt;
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

class NestingBound {
public:
    explicit NestingBound(std::size_t max_depth) : max_depth_(max_depth) {}

    // Whether the tag stays in the text.
    bool keep(const Tag& tag) {
        if (tag.end) return close(tag.name);
        if (is_void(tag.name) || closes_itself(tag.name)) return true;
        if (tag.name == "a" && open_count_["a"] > 0) close("a");  // a link inside a link ends the first
        if (open_.size() >= max_depth_) {
            ++cut_count_[tag.name];
            return false;
        }
        open_.push_back(tag.name);
        ++open_count_[tag.name];
        return true;
    }

private:
    bool close(const std::string& name) {
        if (open_count_[name] == 0) {
            // The end of an element that was cut goes with it.
            std::size_t& cut = cut_count_[name];
            if (cut == 0) return true;
            --cut;
            return false;
        }
        while (!open_.empty()) {
            const std::string top = std::move(open_.back());
            open_.pop_back();
            --open_count_[top];
            if (top == name) break;
        }
        return true;
    }

    std::size_t max_depth_;
    std::vector<std::string> open_;
    std::unordered_map<std::string, std::size_t> open_count_;
    std::unordered_map<std::string, std::size_t> cut_count_;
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

std::string bound_html_nesting(std::string_view html, std::size_t max_depth) {
    std::string out;
    out.reserve(html.size());
    NestingBound bound(max_depth);
    std::size_t at = 0;
    while (at < html.size()) {
        const std::size_t lt = html.find('<', at);
        if (lt == std::string_view::npos || lt + 1 >= html.size()) {
            out.append(html.substr(at));
            break;
        }
        out.append(html.substr(at, lt - at));
        at = lt;
        if (html.compare(at, 4, "<!--") == 0) {
            const std::size_t end = html.find("-->", at + 4);
            const std::size_t stop = end == std::string_view::npos ? html.size() : end + 3;
            out.append(html.substr(at, stop - at));
            at = stop;
            continue;
        }
        const bool start_tag = is_ascii_letter(html[at + 1]);
        const bool end_tag = html[at + 1] == '/' && at + 2 < html.size() && is_ascii_letter(html[at + 2]);
        const std::optional<Tag> tag = start_tag || end_tag ? tag_at(html, at) : std::nullopt;
        if (!tag) {
            out += html[at++];
            continue;
        }
        const bool kept = bound.keep(*tag);
        if (kept) out.append(html.substr(at, tag->length));
        else cut_here(out);
        at += tag->length;
        if (kept && !tag->end && holds_raw_text(tag->name)) {
            const std::size_t end = raw_text_end(html, at, tag->name);
            out.append(html.substr(at, end - at));
            at = end;
        }
        if (kept && !tag->end && tag->name == "plaintext") {
            out.append(html.substr(at));
            break;
        }
    }
    return out;
}

}  // namespace vantu::search
