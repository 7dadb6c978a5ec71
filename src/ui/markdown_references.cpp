#include "ui/markdown_references.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "ui/markdown_blocks.hpp"
#include "ui/markdown_depth.hpp"

namespace vantu::ui {

namespace {

// The parser takes no longer label.
constexpr std::size_t kMostLabelBytes = 999;
// A paragraph is read for definitions while its text so far stays within
// this; a definition longer (a vast title) is resolved in its own piece only.
constexpr std::size_t kMostDefinitionBytes = 64 * 1024;
// What the gathered definitions may hold, each counted with what its entry
// costs beside its text; definitions past it resolve in their own piece only,
// so an answer made of definitions cannot hold many times its size.
constexpr std::size_t kMostHeldBytes = 8 * 1024 * 1024;
constexpr std::size_t kEntryBytes = 96;
// The definitions put before a piece take at most as many bytes as the piece
// (and one definition), so each piece is parsed in time linear in its own size.
constexpr std::size_t kLeastUsedBytes = kMostDefinitionBytes;

bool blank(char c) { return c == ' ' || c == '\t'; }
bool ascii_punctuation(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// What reading a definition at the start of a paragraph's text found.
struct Definition {
    enum class Kind { None, More, Found } kind = Kind::None;
    std::size_t end = 0;  // past its line end
    std::string_view label;
    std::string_view destination;
    std::string_view title;
};

class DefinitionReader {
public:
    explicit DefinitionReader(std::string_view text) : text_(text) {}

    // The definition at `at`: one whose last line may yet go on in a line not
    // read (a title) counts as found only when `final`.
    Definition read(std::size_t at, bool final) {
        Definition more;
        more.kind = Definition::Kind::More;
        at_ = at;
        Definition found;
        if (!label(found.label)) return more_ && !final ? more : Definition{};
        if (peek() != ':') return {};
        ++at_;
        blanks_and_one_line_end();
        if (at_ >= text_.size()) return final ? Definition{} : more;
        if (!destination(found.destination)) return {};
        const std::size_t before_title = at_;
        blanks_and_one_line_end();
        bool titled = false;
        if (at_ > before_title) {
            const std::size_t title_at = at_;
            if (at_ >= text_.size() && !final) return more;
            titled = title();
            if (!titled && more_ && !final) return more;
            if (titled) found.title = text_.substr(title_at, at_ - title_at);
        }
        if (!titled) at_ = before_title;
        if (!line_ends()) {
            if (!titled) return {};
            at_ = before_title;
            found.title = {};
            if (!line_ends()) return {};
        }
        found.end = at_;
        found.kind = at_ >= text_.size() && !final ? Definition::Kind::More : Definition::Kind::Found;
        return found;
    }

private:
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    bool label(std::string_view& out) {
        more_ = false;
        if (peek() != '[') return false;
        const std::size_t start = ++at_;
        bool written = false;
        for (; at_ < text_.size() && at_ - start <= kMostLabelBytes; ++at_) {
            const char c = text_[at_];
            if (c == '[') return false;
            if (c == ']') {
                out = text_.substr(start, at_ - start);
                ++at_;
                return written;
            }
            if (c == '\\' && at_ + 1 < text_.size() && ascii_punctuation(text_[at_ + 1])) ++at_;
            if (!blank(c) && c != '\n') written = true;
        }
        more_ = at_ >= text_.size();
        return false;
    }

    // Blanks with at most one line end among them.
    void blanks_and_one_line_end() {
        while (blank(peek())) ++at_;
        if (peek() == '\n') {
            ++at_;
            while (blank(peek())) ++at_;
        }
    }

    bool destination(std::string_view& out) {
        const std::size_t start = at_;
        if (peek() == '<') {
            for (++at_; at_ < text_.size(); ++at_) {
                const char c = text_[at_];
                if (c == '\n' || c == '<') return false;
                if (c == '>') {
                    out = text_.substr(start, ++at_ - start);
                    return true;
                }
                if (c == '\\' && at_ + 1 < text_.size() && ascii_punctuation(text_[at_ + 1])) ++at_;
            }
            return false;
        }
        int depth = 0;
        for (; at_ < text_.size(); ++at_) {
            const char c = text_[at_];
            if (static_cast<unsigned char>(c) <= ' ') break;
            if (c == '\\' && at_ + 1 < text_.size() && ascii_punctuation(text_[at_ + 1])) {
                ++at_;
            } else if (c == '(') {
                if (++depth > 32) return false;
            } else if (c == ')') {
                if (depth == 0) break;
                --depth;
            }
        }
        if (at_ == start || depth != 0) return false;
        out = text_.substr(start, at_ - start);
        return true;
    }

    bool title() {
        more_ = false;
        const char open = peek();
        if (open != '"' && open != '\'' && open != '(') return false;
        const char close = open == '(' ? ')' : open;
        for (++at_; at_ < text_.size(); ++at_) {
            const char c = text_[at_];
            if (c == close) {
                ++at_;
                return true;
            }
            if (open == '(' && c == '(') return false;
            if (c == '\\' && at_ + 1 < text_.size() && ascii_punctuation(text_[at_ + 1])) ++at_;
        }
        more_ = true;
        return false;
    }

    bool line_ends() {
        while (blank(peek())) ++at_;
        if (at_ >= text_.size()) return true;
        if (text_[at_] != '\n') return false;
        ++at_;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    bool more_ = false;
};

// The text of a paragraph that may begin with definitions, gathered a line at
// a time and read as far as it holds whole ones.
class ParagraphDefinitions {
public:
    using Add = std::function<void(std::string_view label, std::string definition)>;
    explicit ParagraphDefinitions(Add add) : add_(std::move(add)) {}

    void begin(std::string_view line) {
        end();
        open_ = !line.empty() && line[0] == '[';
        if (open_) go_on(line, true);
    }

    void go_on(std::string_view line, bool first = false) {
        if (!open_) return;
        if (text_.size() + line.size() + 1 > kMostDefinitionBytes) {
            open_ = false;
            text_.clear();
            return;
        }
        if (!first) text_ += '\n';
        text_.append(line);
        // Read again only once the text has doubled, so a definition over many
        // short lines is not read once a line.
        if (text_.size() >= 2 * tried_) read(false);
    }

    void end() {
        if (open_) read(true);
        open_ = false;
        text_.clear();
        tried_ = 0;
    }

private:
    void read(bool final) {
        DefinitionReader reader(text_);
        std::size_t at = 0;
        while (at < text_.size()) {
            const Definition found = reader.read(at, final);
            if (found.kind == Definition::Kind::None) {
                open_ = false;
                break;
            }
            if (found.kind == Definition::Kind::More) break;
            std::string written(1, '[');
            written.append(found.label).append("]: ").append(found.destination);
            if (!found.title.empty()) written.append(1, '\n').append(found.title);
            written += '\n';
            add_(found.label, std::move(written));
            at = found.end;
        }
        text_.erase(0, at);
        if (!open_) text_.clear();
        tried_ = text_.size();
    }

    Add add_;
    std::string text_;
    std::size_t tried_ = 0;
    bool open_ = false;
};

}  // namespace

LinkDefinitions::LinkDefinitions(std::string_view markdown) {
    BlockReader reader(kMaxMarkdownNesting);
    ParagraphDefinitions paragraph(
        [this](std::string_view label, std::string definition) { add(label, std::move(definition)); });
    for (std::size_t at = 0; at < markdown.size();) {
        std::size_t end = markdown.find_first_of("\r\n", at);
        std::size_t after = end;
        if (end == std::string_view::npos) end = after = markdown.size();
        else after = end + (markdown.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        const std::string_view line = markdown.substr(at, end - at);
        reader.read(line);
        const std::size_t text = reader.text_at();
        if (text == std::string_view::npos || reader.leaf() != BlockReader::Leaf::Paragraph) paragraph.end();
        else if (reader.began_paragraph()) paragraph.begin(line.substr(text));
        else paragraph.go_on(line.substr(text));
        at = after;
    }
    paragraph.end();
}

void LinkDefinitions::add(std::string_view label, std::string definition) {
    std::string key = normalized(label);
    const std::size_t cost = key.size() + definition.size() + kEntryBytes;
    // Once one is left out, so are all after it: a later definition of a label
    // whose first was left out must not stand in for it.
    if (full_ || by_label_.count(key) != 0) return;
    if (held_bytes_ + cost > kMostHeldBytes) {
        full_ = true;
        return;
    }
    held_bytes_ += cost;
    by_label_.emplace(std::move(key), std::move(definition));
}

std::string LinkDefinitions::normalized(std::string_view label) {
    std::string folded;
    bool ascii = true;
    for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        folded.assign(label);
        for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
        utf8proc_uint8_t* mapped = nullptr;
        const utf8proc_ssize_t length =
            utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(label.data()),
                         static_cast<utf8proc_ssize_t>(label.size()), &mapped, UTF8PROC_CASEFOLD);
        if (length >= 0 && mapped != nullptr)
            folded.assign(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
        else folded.assign(label);
        std::free(mapped);
    }
    std::string out;
    bool space = false;
    for (char c : folded) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

std::string LinkDefinitions::used_by(std::string_view piece) const {
    if (by_label_.empty()) return {};
    std::vector<const std::string*> used;
    std::unordered_map<const std::string*, bool> seen;
    std::size_t open = std::string_view::npos;
    for (std::size_t at = 0; at < piece.size(); ++at) {
        const char c = piece[at];
        if (c == '\\') {
            ++at;
        } else if (c == '[') {
            open = at;
        } else if (c == ']' && open != std::string_view::npos) {
            if (at - open - 1 <= kMostLabelBytes) {
                const auto found = by_label_.find(normalized(piece.substr(open + 1, at - open - 1)));
                if (found != by_label_.end() && seen.emplace(&found->second, true).second)
                    used.push_back(&found->second);
            }
            open = std::string_view::npos;
        }
    }
    if (used.empty()) return {};
    const std::size_t most = std::max(piece.size(), kLeastUsedBytes);
    std::string out;
    for (const std::string* definition : used) {
        if (out.size() + definition->size() > most) continue;
        out += *definition;
    }
    return out.empty() ? out : out + "\n";
}

}  // namespace vantu::ui
