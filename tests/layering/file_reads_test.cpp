// Every file vantu reads comes in through one reader (src/common/file_reader.cpp),
// which opens without waiting, takes regular files only, reads no more than its
// caller's bound and hears Ctrl+C. The source files of src/ are read here for the
// other ways in: a stream on a file (ifstream, fstream, filebuf, stdio_filebuf, a
// mapped file), a copy of a file, an fopen that reads, fdopen and popen, open(2)
// and its kin anywhere but in the reader (by any name, by number through
// syscall, or taken as a pointer), and a library handed a path to open (a
// loaded library, a library's read from a file), unless it stands in the short
// list below with its reason. Macros are read as code.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The reader: the one file of src/ that opens files to read them.
const std::string kReader = "src/common/file_reader.cpp";

// An open outside the reader: the file it is in, a piece of the call's text that
// tells it apart (spaces as written), and why it is no read of a file from outside.
struct AllowedOpen {
    std::string file;
    std::string call;
    std::string reason;
};

const std::vector<AllowedOpen> kAllowedOpens = {
    {"src/common/files.cpp", "::open(lock_path.c_str(), flags, mode)",
     "a lock file: opened without waiting and kept only when it is a regular file (only_regular_lock); never read"},
    {"src/common/files.cpp", "O_WRONLY | O_APPEND",
     "append_file: opened only to write, without waiting, and checked to be a regular file"},
    {"src/common/file_replacement.cpp", "::open(target.c_str(), flags, 0666)",
     "a file replaced in place: opened only to write (O_WRONLY), without waiting, and checked to be a regular file"},
    {"src/common/file_replacement.cpp", "::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY",
     "opened without waiting only to take a lease (is the file open elsewhere?); never read"},
    {"src/common/temp_files.cpp", "O_DIRECTORY", "a folder, opened to flush its entries"},
    {"src/common/temp_files.cpp", "O_CREAT | O_EXCL", "vantu's own temporary file, made new"},
    {"src/common/temp_files.cpp", "::open(path_.c_str(), O_RDWR | O_NOFOLLOW",
     "vantu's own temporary file, opened again after a program wrote it"},
    {"src/common/process.cpp", "::open(\"/dev/null\", O_RDONLY)", "/dev/null as a child's input"},
    {"src/common/process.cpp", "::open(\"/dev/null\", O_WRONLY)", "/dev/null for a child's discarded output"},
    {"src/common/standard_streams.cpp", "::open(\"/dev/null\", O_RDWR)",
     "/dev/null in place of a closed standard stream"},
    {"src/search/glob.cpp", "O_DIRECTORY", "a folder, listed"},
    {"src/search/grep.cpp", "O_DIRECTORY", "a folder, listed"},
    {"src/search/directory_walk.cpp", "::open(path.c_str(), flags)", "a folder (flags hold O_DIRECTORY), listed"},
    {"src/search/pdf_document.cpp", "O_WRONLY | O_TRUNC", "vantu's own PDF file, written"},
    {"src/search/pdf_document.cpp", "::open(path().c_str(), O_RDONLY", "vantu's own PDF file, read back"},
    {"src/sessions/torn_tail.cpp", "::open(torn.c_str(), O_WRONLY | O_CREAT",
     "a .torn file that takes a damaged tail: opened only to write, without waiting, checked to be vantu's own"},
    {"src/common/shared_library.cpp", "dlopen(name, RTLD_NOW | RTLD_LOCAL)",
     "a shared library under the fixed names its callers give (libpng, libX11, libXtst, libharu), found by the "
     "dynamic loader in the system's library folders: code loaded, no file a user or the model names"},
    {"src/common/http.cpp", "dlopen(\"libcurl.so.4\"",
     "libcurl under its fixed name, found by the dynamic loader in the system's library folders"},
    {"src/sessions/session_file.cpp", "::open(file.c_str(), O_RDWR",
     "a session file, found a regular file by the reader, opened under the append lock to cut off a torn last line"},
};

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The word chars (and the quotes and dots of a number) that end just before `at`.
std::size_t token_start(const std::string& text, std::size_t at) {
    while (at > 0 && (is_word_char(text[at - 1]) || text[at - 1] == '\'' || text[at - 1] == '.')) --at;
    return at;
}

// Whether the quote at `at` separates the digits of a number (1'000'000) rather
// than opening a character literal, which may carry a prefix (u8'x', L'x').
bool digit_separator(const std::string& text, std::size_t at) {
    const std::size_t start = token_start(text, at);
    return start < at && std::isdigit(static_cast<unsigned char>(text[start]));
}

// Whether the R at `at` opens a raw string: R"( alone or after the prefix u8, u, U or L.
bool opens_raw_string(const std::string& text, std::size_t at) {
    if (at + 1 >= text.size() || text[at + 1] != '"') return false;
    std::size_t start = at;
    while (start > 0 && is_word_char(text[start - 1])) --start;
    const std::string prefix = text.substr(start, at - start);
    return prefix.empty() || prefix == "u8" || prefix == "u" || prefix == "U" || prefix == "L";
}

// Preprocessor lines that carry no code: an #include <fstream> reads nothing.
// A #define is code like any other.
bool directive_without_code(const std::string& text, std::size_t at) {
    const std::size_t word = text.find_first_not_of(" \t", at + 1);
    if (word == std::string::npos) return true;
    std::size_t end = word;
    while (end < text.size() && is_word_char(text[end])) ++end;
    const std::string name = text.substr(word, end - word);
    return name == "include" || name == "include_next" || name == "pragma" || name == "error" || name == "warning";
}

// The text with comments and the contents of string and character literals turned
// into spaces (line breaks kept), so every offset stays where it was.
std::string code_only(const std::string& text) {
    std::string code = text;
    const auto blank = [&code](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < code.size(); ++i) {
            if (code[i] != '\n') code[i] = ' ';
        }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, "//") == 0) {
            const std::size_t end = std::min(text.find('\n', i), text.size());
            blank(i, end);
            i = end;
        } else if (text.compare(i, 2, "/*") == 0) {
            const std::size_t end = std::min(text.find("*/", i + 2), text.size() - 2) + 2;
            blank(i, end);
            i = end;
        } else if (text[i] == 'R' && opens_raw_string(text, i)) {
            const std::size_t open = text.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const std::size_t end = std::min(text.find(close, open), text.size());
            blank(open + 1, end);
            i = end + close.size();
        } else if (text[i] == '"' || (text[i] == '\'' && !digit_separator(text, i))) {
            const char quote = text[i];
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != quote && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
            blank(i + 1, end);
            i = end + 1;
        } else if (text[i] == '#' && (i == 0 || text[i - 1] == '\n') && directive_without_code(text, i)) {
            const std::size_t end = std::min(text.find('\n', i), text.size());
            blank(i, end);
            i = end;
        } else {
            ++i;
        }
    }
    return code;
}

// Where each word (identifier or keyword) of `code` stands, with the word.
std::vector<std::pair<std::size_t, std::string>> words_of(const std::string& code) {
    std::vector<std::pair<std::size_t, std::string>> words;
    for (std::size_t i = 0; i < code.size();) {
        if (!is_word_char(code[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < code.size() && is_word_char(code[end])) ++end;
        if (!std::isdigit(static_cast<unsigned char>(code[i]))) words.emplace_back(i, code.substr(i, end - i));
        i = end;
    }
    return words;
}

// The end of the parenthesised arguments that start at or after `from` (npos
// when the word is not called there).
std::size_t call_end(const std::string& code, std::size_t from) {
    std::size_t at = code.find_first_not_of(" \t\n", from);
    if (at == std::string::npos || code[at] != '(') return std::string::npos;
    int depth = 0;
    for (; at < code.size(); ++at) {
        if (code[at] == '(') ++depth;
        if (code[at] == ')' && --depth == 0) return at + 1;
    }
    return std::string::npos;
}

// The last character before `at` that is not a space, or 0.
char before(const std::string& code, std::size_t at) {
    const std::size_t last = at == 0 ? std::string::npos : code.find_last_not_of(" \t\n", at - 1);
    return last == std::string::npos ? '\0' : code[last];
}

// Whether the `=` before `at` (spaces between) assigns, rather than ending `+=`, `==` or the like.
bool assigns(const std::string& code, std::size_t at) {
    const std::size_t last = code.find_last_not_of(" \t\n", at - 1);
    return last == 0 || std::string("+-*/%&|^<>=!").find(code[last - 1]) == std::string::npos;
}

// The word that ends just before `at`, spaces between.
std::string word_before(const std::string& code, std::size_t at) {
    const std::size_t last = at == 0 ? std::string::npos : code.find_last_not_of(" \t\n", at - 1);
    if (last == std::string::npos || !is_word_char(code[last])) return "";
    std::size_t start = last;
    while (start > 0 && is_word_char(code[start - 1])) --start;
    return code.substr(start, last + 1 - start);
}

// Whether the `&` before `at` (spaces between) takes an address, rather than
// ending `&&`.
bool takes_address(const std::string& code, std::size_t at) {
    const std::size_t last = code.find_last_not_of(" \t\n", at - 1);
    return last != std::string::npos && code[last] == '&' && (last == 0 || code[last - 1] != '&');
}

// Whether the name ending at `at` ends its expression (a pointer handed on),
// rather than being read in one (`open == '('`).
bool ends_expression(const std::string& code, std::size_t at) {
    const std::size_t next = code.find_first_not_of(" \t\n", at);
    return next == std::string::npos || std::string(";,)}").find(code[next]) != std::string::npos;
}

std::string squeezed(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    return out;
}

int line_of(const std::string& text, std::size_t at) {
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
}

const std::string kAdvice = ": read it through common/file_reader.hpp";
const std::string kListIt = ", or list it with its reason in kAllowedOpens of " + std::string(__FILE__);

// One way past the reader met in a source file: where, the text that an entry of
// kAllowedOpens names it by, and what is wrong.
struct Finding {
    std::size_t at;
    std::string text;
    std::string problem;
};

// The words that read a file whatever they stand in: streams on a file and the
// library types and calls that read one by its name.
const std::vector<std::string> kStreams = {"ifstream",       "fstream",
                                           "basic_ifstream", "basic_fstream",
                                           "filebuf",        "basic_filebuf",
                                           "stdio_filebuf",  "stdio_sync_filebuf",
                                           "mapped_file",    "mapped_file_source",
                                           "file_source",    "file_descriptor_source",
                                           "copy_file"};
// A stdio stream on a file or a command (fopen and freopen are judged by their mode).
const std::vector<std::string> kStdioOpens = {"fopen", "fopen64", "freopen", "freopen64", "fdopen", "popen"};
// The open system calls by number.
const std::vector<std::string> kOpenNumbers = {
    "SYS_open",         "SYS_openat",  "SYS_openat2",  "SYS_open_by_handle_at",
    "__NR_open",        "__NR_openat", "__NR_openat2", "__NR_open_by_handle_at",
    "open_by_handle_at"};
// Calls that have a library open a file by its name: a loaded library, and
// libraries' reads from a file (png_image_begin_read_from_file, curl's uploads).
const std::vector<std::string> kLibraryOpens = {"dlopen", "dlmopen", "curl_mime_filedata", "CURLFORM_FILE",
                                                "CURLFORM_FILECONTENT"};
const std::vector<std::string> kLibraryOpenEndings = {"_from_file", "FromFile", "_parse_file", "ParseFile", "ReadFile"};
// The open system calls by name.
const std::vector<std::string> kOpens = {"open", "openat", "open64", "openat64", "openat2"};
// Words after which `open(` is a call, not the declaration of a function of our own.
const std::vector<std::string> kBeforeCall = {"return", "co_return", "co_yield", "throw", "else", "do", "case"};

bool among(const std::vector<std::string>& list, const std::string& word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool ends_with_any(const std::string& word, const std::vector<std::string>& endings) {
    return std::any_of(endings.begin(), endings.end(), [&](const std::string& e) {
        return word.size() > e.size() && word.compare(word.size() - e.size(), e.size(), e) == 0;
    });
}

// A stdio open: fopen or freopen with a literal mode of neither 'r' nor '+' only
// writes; the rest may read.
std::optional<Finding> stdio_open(const std::string& text, const std::string& code, std::size_t at,
                                  const std::string& call) {
    const std::size_t end = call_end(code, at + call.size());
    const std::string call_text = squeezed(text.substr(at, end == std::string::npos ? call.size() : end - at));
    if (end != std::string::npos && (call == "fopen" || call == "fopen64")) {
        // The mode, the last argument.
        const std::size_t comma = code.rfind(',', end);
        const std::string mode = comma == std::string::npos || comma < at ? "" : text.substr(comma, end - comma);
        if (mode.find('"') != std::string::npos && mode.find_first_of("r+") == std::string::npos) return std::nullopt;
    }
    return Finding{at, call_text, call + " may read a file past the one reader" + kAdvice};
}

// open(2) and its kin outside the reader: called by their global name, or by a
// plain name that is no member and no declaration of a function of our own, or
// taken as a pointer.
std::optional<Finding> system_open(const std::string& text, const std::string& code, std::size_t at,
                                   const std::string& call) {
    const bool global = at >= 2 && code.compare(at - 2, 2, "::") == 0 && (at == 2 || !is_word_char(code[at - 3]));
    const bool member = at >= 1 && (code[at - 1] == '.' || code[at - 1] == ':' ||
                                    (code[at - 1] == '>' && at >= 2 && code[at - 2] == '-'));
    if (member && !global) return std::nullopt;
    const std::size_t from = global ? at - 2 : at;
    const std::size_t end = call_end(code, at + call.size());
    if (end == std::string::npos) {
        const bool address = takes_address(code, from);
        const bool handed_on = address || (before(code, from) == '=' && assigns(code, from));
        if (!global && !(handed_on && ends_expression(code, at + call.size()))) return std::nullopt;
        const std::size_t start = address ? code.rfind('&', from) : from;
        return Finding{start, squeezed(text.substr(start, at + call.size() - start)),
                       squeezed(text.substr(start, at + call.size() - start)) +
                           " lets a file be opened past the one reader" + kAdvice + kListIt};
    }
    if (!global) {
        // `bool open(...)` or `std::unique_ptr<T> open(...)` declares a function of our own.
        const std::string prior_word = word_before(code, from);
        if (!prior_word.empty() && !among(kBeforeCall, prior_word)) return std::nullopt;
        // After `>`: a declaration returning a template type, or a member called by `->`.
        if (before(code, from) == '>' || before(code, from) == '.') return std::nullopt;
    }
    const std::string call_text = squeezed(text.substr(from, end - from));
    return Finding{from, call_text, call_text + " opens a file past the one reader" + kAdvice + kListIt};
}

// Every way one source file reads a file past the reader.
std::vector<Finding> findings_of(const std::string& name, const std::string& text) {
    const std::string code = code_only(text);
    std::vector<Finding> found;
    for (const auto& [at, word] : words_of(code)) {
        if (among(kStreams, word)) {
            found.push_back({at, word, word + " reads a file past the one reader" + kAdvice});
        } else if (word == "copy" && at >= 2 && code.compare(at - 2, 2, "::") == 0 &&
                   (word_before(code, at - 2) == "fs" || word_before(code, at - 2) == "filesystem")) {
            found.push_back({at, word, "filesystem::copy reads a file past the one reader" + kAdvice});
        } else if (among(kStdioOpens, word)) {
            if (auto f = stdio_open(text, code, at, word)) found.push_back(*f);
        } else if (among(kOpenNumbers, word)) {
            found.push_back({at, word, word + " opens a file past the one reader" + kAdvice + kListIt});
        } else if (among(kLibraryOpens, word) || ends_with_any(word, kLibraryOpenEndings)) {
            const std::size_t end = call_end(code, at + word.size());
            const std::string call_text = squeezed(text.substr(at, end == std::string::npos ? word.size() : end - at));
            found.push_back({at, call_text,
                             word +
                                 " has a library open a file past the one reader: read the file through "
                                 "common/file_reader.hpp and hand the library its bytes" +
                                 kListIt});
        } else if (among(kOpens, word) && name != kReader) {
            if (auto f = system_open(text, code, at, word)) found.push_back(*f);
        }
    }
    return found;
}

// The findings of one source file that no entry of `allowed` names.
void check_file(const std::string& name, const std::string& text, const std::vector<AllowedOpen>& allowed,
                std::vector<bool>& used, std::vector<std::string>& problems) {
    for (const Finding& f : findings_of(name, text)) {
        bool listed = false;
        for (std::size_t i = 0; i < allowed.size(); ++i) {
            if (allowed[i].file == name && f.text.find(allowed[i].call) != std::string::npos) {
                used[i] = true;
                listed = true;
            }
        }
        if (!listed) problems.push_back(name + ":" + std::to_string(line_of(text, f.at)) + ": " + f.problem);
    }
}

bool is_source(const fs::path& path) {
    const std::string ext = path.extension().string();
    return ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".c" || ext == ".cc" || ext == ".inc";
}

// Every read of a file in the tree `src` past the reader, and every entry of
// `allowed` that names no open of the tree.
std::vector<std::string> read_problems(const fs::path& src, const std::vector<AllowedOpen>& allowed) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (entry.is_regular_file() && is_source(entry.path())) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<bool> used(allowed.size(), false);
    std::vector<std::string> problems;
    for (const fs::path& path : files) {
        const std::string name = "src/" + fs::relative(path, src).generic_string();
        const auto text = common::read_file(path, common::kStoreFileBytes);
        if (!text) {
            problems.push_back(name + ": cannot be read");
            continue;
        }
        check_file(name, *text, allowed, used, problems);
    }
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (!used[i]) {
            problems.push_back(allowed[i].file + ": no open holds \"" + allowed[i].call +
                               "\": take its entry out of kAllowedOpens");
        }
    }
    return problems;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

TEST(FileReads, EveryFileOfSrcIsReadThroughTheOneReader) {
    const fs::path src = fs::path(VANTU_SOURCE_DIR) / "src";
    // A tree without the reader would be no check of it.
    ASSERT_TRUE(fs::is_regular_file(src.parent_path() / kReader));
    const auto problems = read_problems(src, kAllowedOpens);
    EXPECT_THAT(problems, IsEmpty()) << joined(problems);
}

// The check on a small tree of its own, so a check that overlooks a way in fails here.
class FileReadChecks : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& text) {
        fs::create_directories((src_ / name).parent_path());
        common::write_file_atomic(src_ / name, text);
    }
    fakes::TempDir dir_;
    fs::path src_ = dir_.path() / "src";
};

TEST_F(FileReadChecks, EachWayPastTheReaderIsNamed) {
    const std::vector<AllowedOpen> allowed = {
        {"src/common/process.cpp", "::open(\"/dev/null\"", "a child's input"},
    };
    const std::string advice = ": read it through common/file_reader.hpp";
    struct Case {
        std::string file;
        std::string text;
        std::string problem;  // empty: allowed
    };
    const std::vector<Case> cases = {
        {"cli/preview.cpp", "void f(const fs::path& p) {\n    std::ifstream in(p, std::ios::binary);\n}\n",
         "src/cli/preview.cpp:2: ifstream reads a file past the one reader" + advice},
        {"llm/media.cpp", "using namespace std;\nfstream f(path);\n",
         "src/llm/media.cpp:2: fstream reads a file past the one reader" + advice},
        {"engine/log.cpp",
         "FILE* f = std::fopen(path.c_str(), \"a\");\nFILE* g = fopen(p, \"wb\");\nint n = 1'000'000;\n", ""},
        {"engine/conf.cpp", "FILE* f = std::fopen(path.c_str(), \"r\");\n",
         "src/engine/conf.cpp:1: fopen may read a file past the one reader" + advice},
        {"engine/conf2.cpp", "FILE* f = fopen(path.c_str(),\n          mode);\n",
         "src/engine/conf2.cpp:1: fopen may read a file past the one reader" + advice},
        {"tools/peek.cpp", "int fd = ::open(path.c_str(), O_RDONLY);\n",
         "src/tools/peek.cpp:1: ::open(path.c_str(), O_RDONLY) opens a file past the one reader" + advice +
             ", or list it with its reason in kAllowedOpens of " + __FILE__},
        {"tools/peek_at.cpp", "int fd = openat(dir,\n    name, O_RDONLY | O_NOFOLLOW);\n",
         "src/tools/peek_at.cpp:1: openat(dir, name, O_RDONLY | O_NOFOLLOW) opens a file past the one reader" + advice +
             ", or list it with its reason in kAllowedOpens of " + __FILE__},
        {"common/file_reader.cpp", "return ::open(path.c_str(), O_RDONLY | O_NONBLOCK);\n", ""},
        // Words in comments and texts, includes and our own functions called open read nothing.
        {"ui/notes.cpp",
         "#include <fstream>\n// std::ifstream in(p);\n/* ::open(p, O_RDONLY) */\nconst char* t = \"std::ifstream "
         "::open(\";\nauto r = R\"x(fopen(p, \"r\"))x\";\nbrowser->open(url);\nhunk.open();\nvoid "
         "Browser::open(int width) {}\nstd::ofstream out(p);\nbool open(const std::string& url);\nstatic "
         "std::unique_ptr<Stream> open(Request request);\nout += open;\nbool open = false;\n#pragma once\n"
         "if (open != 'a' && open != 'b') {}\nconst char close = open == '(' ? ')' : open;\n",
         ""},
        // Quotes that end no literal, and raw strings with a prefix.
        {"ui/quotes.cpp", "int n = 0x1F'FF'00;\nauto t = u8R\"(a \"fopen(p, \"r\")\" b)\";\nchar c = L'\\'';\n", ""},
    };
    // A listed open, in the tree for every case.
    write("common/process.cpp", "in_fd = ::open(\"/dev/null\", O_RDONLY);\n");
    for (const Case& c : cases) {
        write(c.file, c.text);
        const std::vector<std::string> problems = read_problems(src_, allowed);
        if (c.problem.empty()) {
            EXPECT_THAT(problems, IsEmpty()) << c.file;
        } else {
            EXPECT_THAT(problems, ElementsAreArray({c.problem})) << c.file;
        }
        fs::remove(src_ / c.file);
    }
}

// Every spelling of a way in is refused: another name for open(2), a macro, a
// quote that hides the rest of its line, stdio on a descriptor or a command,
// streams of other libraries, a copy, the system call by number, a pointer to
// open, and a library that opens a path itself.
TEST_F(FileReadChecks, EverySpellingOfAWayInIsRefused) {
    const std::string advice = ": read it through common/file_reader.hpp";
    const std::string list_it = ", or list it with its reason in kAllowedOpens of " + std::string(__FILE__);
    const std::string library =
        " has a library open a file past the one reader: read the file through common/file_reader.hpp and hand the "
        "library its bytes" +
        list_it;
    struct Case {
        std::string text;
        std::string problem;  // of the file src/x/way.cpp
    };
    const std::vector<Case> cases = {
        {"int fd = open(p, flags);\n", "1: open(p, flags) opens a file past the one reader" + advice + list_it},
        {"int fd = openat(d, p, fl);\n", "1: openat(d, p, fl) opens a file past the one reader" + advice + list_it},
        {"if (ok) return open(p, 0);\n", "1: open(p, 0) opens a file past the one reader" + advice + list_it},
        {"#define READ_ALL(p) std::ifstream in(p)\n", "1: ifstream reads a file past the one reader" + advice},
        {"#define OPEN(p) \\\n    ::open(p, mode)\n",
         "2: ::open(p, mode) opens a file past the one reader" + advice + list_it},
        {"char8_t c = u8'x'; std::ifstream in(p);\n", "1: ifstream reads a file past the one reader" + advice},
        {"auto t = u8R\"(\")\"; std::fstream in(p);\n", "1: fstream reads a file past the one reader" + advice},
        {"FILE* f = fdopen(fd, \"r\");\n", "1: fdopen may read a file past the one reader" + advice},
        {"FILE* f = ::popen(command.c_str(), \"r\");\n", "1: popen may read a file past the one reader" + advice},
        {"auto f = &fopen;\n", "1: fopen may read a file past the one reader" + advice},
        {"__gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in);\n",
         "1: stdio_filebuf reads a file past the one reader" + advice},
        {"boost::iostreams::mapped_file_source map(path);\n",
         "1: mapped_file_source reads a file past the one reader" + advice},
        {"fs::copy_file(from, to);\n", "1: copy_file reads a file past the one reader" + advice},
        {"std::filesystem::copy(from, to);\n", "1: filesystem::copy reads a file past the one reader" + advice},
        {"long fd = syscall(SYS_openat, AT_FDCWD, p, O_RDONLY);\n",
         "1: SYS_openat opens a file past the one reader" + advice + list_it},
        {"auto f = &::open;\n", "1: &::open lets a file be opened past the one reader" + advice + list_it},
        {"int (*f)(const char*, int, ...) = ::open;\n",
         "1: ::open lets a file be opened past the one reader" + advice + list_it},
        {"auto g = &openat;\n", "1: &openat lets a file be opened past the one reader" + advice + list_it},
        {"png_image_begin_read_from_file(&image, path.c_str());\n", "1: png_image_begin_read_from_file" + library},
        {"void* h = dlopen(path.c_str(), RTLD_NOW);\n", "1: dlopen" + library},
        {"curl_mime_filedata(part, path.c_str());\n", "1: curl_mime_filedata" + library},
    };
    for (const Case& c : cases) {
        write("x/way.cpp", c.text);
        EXPECT_THAT(read_problems(src_, {}), ElementsAreArray({"src/x/way.cpp:" + c.problem})) << c.text;
    }
}

TEST_F(FileReadChecks, AnEntryThatNamesNoOpenIsNamed) {
    write("common/process.cpp", "int fd = ::open(\"/dev/null\", O_RDONLY);\n");
    const std::vector<AllowedOpen> allowed = {
        {"src/common/process.cpp", "::open(\"/dev/null\"", "a child's input"},
        {"src/common/gone.cpp", "O_DIRECTORY", "a folder"},
    };
    EXPECT_THAT(read_problems(src_, allowed),
                ElementsAreArray({"src/common/gone.cpp: no open holds \"O_DIRECTORY\": take its entry out of "
                                  "kAllowedOpens"}));
}

}  // namespace
}  // namespace vantu
