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
#include <string>
#include <string_view>

namespace vantu::search {

// Browsers stop nesting at about this depth; no real page comes near it.
inline constexpr std::size_t kMaxHtmlDepth = 512;
// A real result page holds a few thousand tags; this many cost the parser a
// fraction of a second and some 80 MB.
inline constexpr std::size_t kMaxHtmlTags = 200000;
inline constexpr const char* kMaxHtmlTagsText = "200,000";
// The parser compares each attribute with those before it in the same tag.
inline constexpr std::size_t kMaxHtmlAttributes = 64;

struct HtmlBounds {
    std::size_t max_depth = kMaxHtmlDepth;
    std::size_t max_tags = kMaxHtmlTags;
};

struct BoundedHtml {
    std::string html;
    // The page held more than max_tags tags (comments and the like included):
    // the text ends before the first tag past them.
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
