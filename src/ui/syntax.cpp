/*
 * Turns source text into styled lines, one for each source line, for the layout code to wrap and
 * draw. The text is tidied first, then either styled whole as plain text or read by a lexer whose
 * rules come from the language's name. The lexer walks the bytes once from front to back: each
 * step looks at the byte under the position, measures a token, and emits it, which moves the
 * position on. Nothing is parsed beyond single tokens, so unfinished code is coloured too.
 */
#include "ui/syntax.hpp"

#include <set>
#include <string>

#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::ui {

namespace {

// What the lexer needs to know of a language. The defaults serve an unknown name: no comments and
// no keywords, while quoted strings, numbers and called names are still coloured.
struct Language {
    bool hash_comments = false;
    bool slash_comments = false;
    bool dash_comments = false;
    bool backtick_strings = false;
    bool triple_quotes = false;
    // Points at one of the static sets below, which live until the program ends, so a Language can
    // be copied freely. Null means no word is a keyword.
    const std::set<std::string_view>* keywords = nullptr;
};

// Built on first use: a run that shows no code pays nothing for them at start.
const std::set<std::string_view>& c_like_keywords() {
    // The views refer to string literals, so the set owns no text, and a word cut out of the code
    // is looked up without making a string of it.
    static const std::set<std::string_view> words = {
        "auto",       "break",     "case",     "catch",   "class",      "const",    "constexpr", "continue",
        "default",    "delete",    "do",       "else",    "enum",       "explicit", "export",    "extends",
        "extern",     "false",     "final",    "finally", "for",        "fn",       "func",      "function",
        "go",         "goto",      "if",       "impl",    "implements", "import",   "in",        "inline",
        "instanceof", "interface", "let",      "match",   "mod",        "module",   "mut",       "namespace",
        "new",        "nil",       "null",     "nullptr", "override",   "package",  "private",   "protected",
        "pub",        "public",    "return",   "static",  "struct",     "super",    "switch",    "template",
        "this",       "throw",     "throws",   "true",    "try",        "type",     "typedef",   "typename",
        "union",      "unsafe",    "use",      "using",   "var",        "virtual",  "void",      "volatile",
        "while",      "yield",     "async",    "await",   "defer",      "chan",     "select",    "range",
        "map",        "trait",     "where",    "crate",   "self",       "Self",     "undefined", "typeof",
        "of",         "from",      "as",       "int",     "char",       "bool",     "float",     "double",
        "long",       "short",     "unsigned", "signed",  "string",     "boolean",  "number",    "any",
        "val",        "object",    "fun",      "when",    "is",
    };
    return words;
}
const std::set<std::string_view>& python_keywords() {
    static const std::set<std::string_view> words = {
        "False",    "None",   "True",  "and",  "as",     "assert",   "async",   "await", "break", "class",
        "continue", "def",    "del",   "elif", "else",   "except",   "finally", "for",   "from",  "global",
        "if",       "import", "in",    "is",   "lambda", "nonlocal", "not",     "or",    "pass",  "raise",
        "return",   "try",    "while", "with", "yield",  "self",     "match",   "case",
    };
    return words;
}
const std::set<std::string_view>& shell_keywords() {
    static const std::set<std::string_view> words = {
        "if",   "then",  "else", "elif", "fi",       "for",    "while",  "until", "do",
        "done", "case",  "esac", "in",   "function", "return", "export", "local", "readonly",
        "set",  "unset", "echo", "cd",   "exit",     "source", "true",   "false",
    };
    return words;
}
const std::set<std::string_view>& sql_keywords() {
    // Lookup is by exact case, so both spellings are listed: "select" and "SELECT" match, "Select"
    // does not. The lowercase words at the end serve Lua, which shares this set.
    static const std::set<std::string_view> words = {
        "select", "from",  "where",    "insert",  "into",   "values", "update",   "set",    "delete", "create",
        "table",  "drop",  "alter",    "join",    "left",   "right",  "inner",    "outer",  "on",     "group",
        "by",     "order", "having",   "limit",   "and",    "or",     "not",      "null",   "as",     "primary",
        "key",    "index", "distinct", "union",   "SELECT", "FROM",   "WHERE",    "INSERT", "INTO",   "VALUES",
        "UPDATE", "SET",   "DELETE",   "CREATE",  "TABLE",  "DROP",   "ALTER",    "JOIN",   "LEFT",   "RIGHT",
        "INNER",  "OUTER", "ON",       "GROUP",   "BY",     "ORDER",  "HAVING",   "LIMIT",  "AND",    "OR",
        "NOT",    "NULL",  "AS",       "PRIMARY", "KEY",    "INDEX",  "DISTINCT", "UNION",  "local",  "function",
        "end",    "then",  "if",       "else",    "return",
    };
    return words;
}
const std::set<std::string_view>& data_keywords() {
    static const std::set<std::string_view> words = {"true", "false", "null", "yes", "no", "True", "False", "None"};
    return words;
}

// Picks the rules by the lowercased name, so "Python" and "python" are the same. The families are
// tried in turn and the first that holds the name decides; a name in none keeps the defaults.
Language language_for(std::string_view name) {
    std::string lang = common::to_lower(name);
    static const std::set<std::string> c_like = {
        "c",     "h",      "cpp",        "c++",         "cc",  "cxx",    "hpp",    "java",     "javascript",
        "js",    "jsx",    "typescript", "ts",          "tsx", "go",     "golang", "rust",     "rs",
        "swift", "kotlin", "kt",         "csharp",      "cs",  "c#",     "php",    "scala",    "dart",
        "css",   "scss",   "objc",       "objective-c", "zig", "groovy", "proto",  "protobuf", "solidity"};
    static const std::set<std::string> hash_like = {
        "python", "py",  "python3", "py3",      "ruby",       "rb",         "perl",   "pl",    "r",
        "toml",   "ini", "cfg",     "makefile", "make",       "dockerfile", "docker", "cmake", "nim",
        "elixir", "ex",  "julia",   "jl",       "powershell", "ps1",        "conf"};
    static const std::set<std::string> shell_like = {"bash", "sh", "shell", "zsh", "fish", "console", "shell-session"};
    static const std::set<std::string> dash_like = {"sql", "lua", "haskell", "hs", "postgresql", "mysql", "sqlite"};
    static const std::set<std::string> data_like = {"json", "jsonc", "json5", "yaml", "yml"};
    Language language;
    if (c_like.count(lang)) {
        language.slash_comments = true;
        // Only these names make a backtick open a string; for the others it is a single byte of
        // plain text.
        language.backtick_strings = lang == "javascript" || lang == "js" || lang == "jsx" || lang == "typescript" ||
                                    lang == "ts" || lang == "tsx" || lang == "go" || lang == "golang";
        language.keywords = &c_like_keywords();
    } else if (hash_like.count(lang)) {
        language.hash_comments = true;
        language.triple_quotes = lang.rfind("py", 0) == 0 || lang == "python3";
        // Names starting with "py" get Python's words; the rest of this family borrows the C-like
        // set.
        language.keywords = lang.rfind("py", 0) == 0 ? &python_keywords() : &c_like_keywords();
    } else if (shell_like.count(lang)) {
        language.hash_comments = true;
        language.keywords = &shell_keywords();
    } else if (dash_like.count(lang)) {
        language.dash_comments = true;
        language.keywords = &sql_keywords();
    } else if (data_like.count(lang)) {
        // Plain JSON gets neither comment form, so a "#" or "//" outside its strings stays
        // ordinary text.
        language.hash_comments = lang == "yaml" || lang == "yml";
        language.slash_comments = lang == "jsonc" || lang == "json5";
        language.keywords = &data_keywords();
    }
    return language;
}

bool is_plain(std::string_view language) {
    return language.empty() || language == "text" || language == "txt" || language == "plain" ||
           language == "plaintext";
}

// Takes whatever parse_style reads, not just hex: "color(197)" gives a style whose foreground is
// "38;5;197" and whose background is unset.
Style fg(std::string_view hex) { return parse_style(hex); }

// The scheme's colours by their nearest entries of the 256-colour chart, which
// every common terminal shows (24-bit colour is not everywhere).
struct Palette {
    Style text = fg("color(231)");      // #f8f8f2
    Style keyword = fg("color(197)");   // #f92672
    Style string = fg("color(186)");    // #e6db74
    Style number = fg("color(141)");    // #ae81ff
    Style comment = fg("color(242)");   // #75715e
    Style function = fg("color(148)");  // #a6e22e
};

// Bytes of characters outside ASCII are not identifier bytes, so such a letter ends a word. "$"
// counts as a letter, which keeps "$name" in one token.
bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads one text once. The code is held as a view, so its owner must outlive the run, but the
// lines produced own copies of their text.
class Lexer {
public:
    Lexer(std::string_view code, const Language& language) : code_(code), lang_(language) { lines_.emplace_back(); }

    // Ends only because each step takes at least one byte. The lines are moved out, so a second
    // call would not give them again.
    Lines run() {
        while (pos_ < code_.size()) step();
        return std::move(lines_);
    }

private:
    void emit(std::size_t length, const Style& style) {
        std::string_view text = code_.substr(pos_, length);
        pos_ += length;
        std::size_t start = 0;
        while (true) {
            std::size_t nl = text.find('\n', start);
            std::string_view piece =
                text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            if (!piece.empty()) {
                Line& line = lines_.back();
                // Joining neighbours of one style keeps the spans few, and puts back together a
                // multi-byte character that arrives byte by byte.
                if (!line.empty() && line.back().style == style) line.back().text.append(piece);
                else line.push_back(Span{std::string(piece), style});
            }
            if (nl == std::string_view::npos) break;
            lines_.emplace_back();
            start = nl + 1;
        }
    }

    // Near the end of the code substr gives fewer bytes than the token has, so the comparison
    // simply fails.
    bool at(std::string_view token) const { return code_.substr(pos_, token.size()) == token; }

    std::size_t until(std::string_view end, std::size_t from) const {
        std::size_t found = code_.find(end, from);
        return found == std::string_view::npos ? code_.size() - pos_ : found + end.size() - pos_;
    }

    // Length of a string with its quotes. For the six bytes "a\"b" the backslash at 2 skips to 4,
    // and the quote at 5 gives 6.
    std::size_t quoted_length(char quote) const {
        std::size_t i = pos_ + 1;
        while (i < code_.size()) {
            char c = code_[i];
            if (c == '\\') {
                // Skips the escaped byte whatever it is, so a backslash before a line feed carries
                // the string onto the next line. This can step past the end, which is why the
                // final return counts from the code's size and not from `i`.
                i += 2;
                continue;
            }
            if (c == quote) return i + 1 - pos_;
            // A string left open ends before the line feed, so a stray quote colours at most the
            // rest of its line; backtick strings may span lines.
            if (c == '\n' && quote != '`') return i - pos_;
            ++i;
        }
        return code_.size() - pos_;
    }

    // The order of the tests matters: comments come before the single-byte case that would take
    // their first character as text, and triple quotes before single ones, which would read the
    // first two quotes as an empty string.
    void step() {
        char c = code_[pos_];
        if ((lang_.slash_comments && at("//")) || (lang_.dash_comments && at("--")) ||
            (lang_.hash_comments && c == '#')) {
            // The line feed is left for the next step, which emits it as text and so opens the new
            // line.
            std::size_t nl = code_.find('\n', pos_);
            emit((nl == std::string_view::npos ? code_.size() : nl) - pos_, palette_.comment);
        } else if (lang_.slash_comments && at("/*")) {
            emit(until("*/", pos_ + 2), palette_.comment);
        } else if (lang_.triple_quotes && (at("\"\"\"") || at("'''"))) {
            emit(until(code_.substr(pos_, 3), pos_ + 3), palette_.string);
        } else if (c == '"' || c == '\'' || (lang_.backtick_strings && c == '`')) {
            emit(quoted_length(c), palette_.string);
        } else if (digit(c)) {
            // Letters and dots are taken along, so "0x1F" and "1.5" are one number each; a sign
            // ends it, so "1e-5" is split at the minus.
            std::size_t i = pos_;
            while (i < code_.size() && (ident_char(code_[i]) || code_[i] == '.')) ++i;
            emit(i - pos_, palette_.number);
        } else if (ident_start(c)) {
            std::size_t i = pos_;
            while (i < code_.size() && ident_char(code_[i])) ++i;
            std::string_view word = code_.substr(pos_, i - pos_);
            // Keywords are tested first, so "if(" is a keyword and not a call. A call needs the
            // bracket right after the name: "f (x)" leaves "f" as text.
            if (lang_.keywords != nullptr && lang_.keywords->count(word)) emit(word.size(), palette_.keyword);
            else if (i < code_.size() && code_[i] == '(') emit(word.size(), palette_.function);
            else emit(word.size(), palette_.text);
        } else {
            emit(1, palette_.text);
        }
    }

    std::string_view code_;
    Language lang_;
    Palette palette_;
    std::size_t pos_ = 0;
    // Never empty while running, as the constructor adds the first line; the last one is still
    // being filled.
    Lines lines_;
};

}  // namespace

Lines highlight_code(std::string_view code, std::string_view language) {
    std::string expanded = common::replace_all(code, "\t", "    ");
    // Drops one final line feed, which would otherwise add an empty line at the bottom; further
    // ones stay as blank lines.
    if (!expanded.empty() && expanded.back() == '\n') expanded.pop_back();
    if (is_plain(language)) {
        Lines lines;
        Style text = parse_style("color(231)");
        for (const std::string& piece : common::split_lines_lf(expanded)) {
            // An empty source line becomes a Line without spans, just as the lexer leaves it.
            lines.push_back(piece.empty() ? Line{} : Line{Span{piece, text}});
        }
        return lines;
    }
    // `expanded` outlives the lexer that views it, since the lines are complete before this
    // function returns.
    return Lexer(expanded, language_for(language)).run();
}

}  // namespace vantu::ui
