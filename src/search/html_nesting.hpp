#pragma once
// A web page bounded before it reaches the HTML parser, whose work grows with
// the square of the depth, with the formatting elements left open and with the
// attributes of one tag, whose tree grows with the number of tags, and which
// frees its tree one frame per level. The page is read once, front to back:
// elements that would open past a fixed depth are cut from the text and their
// content kept, as browsers bound their own trees; formatting elements other
// than links are left out; a tag keeps its first attributes only; and the text
// ends after a fixed number of tags.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantu::search {

// Browsers stop nesting at about this depth; no real page comes near it.
inline constexpr std::size_t kMaxHtmlDepth = 512;
// The parser compares each attribute with those before it in the same tag.
inline constexpr std::size_t kMaxHtmlAttributes = 64;

// The tags a page of `page_bytes` may hold before its text ends, each attribute
// kept counting as one more, comments and the like as tags, and a tag one more
// for every 32 elements open around it: 50,000 and one for every 160 bytes, at
// most 100,000. A real result page holds a few thousand; the parser's tree takes
// some 400 bytes for each, so it stays within a few times the page, and the
// parser's one call, which cannot hear the user's interrupt, takes some 50 ms.
std::size_t html_tag_budget(std::size_t page_bytes);

struct HtmlBounds {
    std::size_t max_depth = kMaxHtmlDepth;
    std::optional<std::size_t> max_tags;  // none: html_tag_budget of the page's size
};

struct BoundedHtml {
    std::string html;
    // The page held more tags than max_tags: the text ends before the first
    // tag past them.
    bool tag_limit_reached = false;
};

// `html` as the parser may be handed it. The depth is followed the way a parser
// builds its tree closely enough to never undercount for plain nesting: end
// tags close the nearest open element of their name, void elements and those
// whose end tags are implied (p, li, td, option, ...) do not count, and the text
// of scripts, styles and comments holds no tags. A tag that the text's end cuts
// takes the rest of the text with it, as the parser drops it. The formatting
// elements left out (b, i, em, font, ...) change neither the text nor the links.
// Hears the user's interrupt as it goes.
BoundedHtml bound_html(std::string_view html, const HtmlBounds& bounds = {});

// bound_html's text with the depth given and the other bounds as they stand.
std::string bound_html_nesting(std::string_view html, std::size_t max_depth = kMaxHtmlDepth);

}  // namespace vantu::search
