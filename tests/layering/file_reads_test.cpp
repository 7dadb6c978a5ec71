// Every file vantu reads comes in through one reader (src/common/file_reader.cpp),
// which opens without waiting, takes regular files only, reads no more than its
// caller's bound and hears Ctrl+C. The source files of src/ are read here for the
// other ways in: a file stream that reads (ifstream, fstream, filebuf), an fopen
// that reads, and an open(2) or openat(2) anywhere but in the reader, unless it
// stands in the short list below with its reason.
#include <algorithm>
#include <cctype>
#include <filesystem>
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
    {"src/sessions/session_file.cpp", "::open(file.c_str(), O_RDWR",
     "a session file, found a regular file by the reader, opened under the append lock to cut off a torn last line"},
};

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
        } else if (text[i] == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
            const std::size_t open = text.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const std::size_t end = std::min(text.find(close, open), text.size());
            blank(open + 1, end);
            i = end + close.size();
        } else if (text[i] == '"' ||
                   (text[i] == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
            const char quote = text[i];
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != quote && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
            blank(i + 1, end);
            i = end + 1;
        } else if (text[i] == '#' && (i == 0 || text[i - 1] == '\n')) {
            const std::size_t end = std::min(text.find('\n', i), text.size());
            blank(i, end);  // an #include <fstream> reads nothing
            i = end;
        } else {
            ++i;
        }
    }
    return code;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Where `word` stands in `code` as a whole word.
std::vector<std::size_t> word_positions(const std::string& code, const std::string& word) {
    std::vector<std::size_t> found;
    for (std::size_t at = code.find(word); at != std::string::npos; at = code.find(word, at + 1)) {
        const bool starts = at == 0 || !is_word_char(code[at - 1]);
        const bool ends = at + word.size() >= code.size() || !is_word_char(code[at + word.size()]);
        if (starts && ends) found.push_back(at);
    }
    return found;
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

// The ways one source file reads a file past the reader.
void check_file(const std::string& name, const std::string& text, const std::vector<AllowedOpen>& allowed,
                std::vector<bool>& used, std::vector<std::string>& problems) {
    const std::string code = code_only(text);
    const auto where = [&](std::size_t at) { return name + ":" + std::to_string(line_of(text, at)) + ": "; };
    const std::string advice = ": read it through common/file_reader.hpp";
    for (const char* stream : {"ifstream", "fstream", "basic_ifstream", "basic_fstream", "filebuf", "basic_filebuf"}) {
        for (const std::size_t at : word_positions(code, stream)) {
            problems.push_back(where(at) + stream + " reads a file past the one reader" + advice);
        }
    }
    for (const char* call : {"fopen", "freopen"}) {
        for (const std::size_t at : word_positions(code, call)) {
            const std::size_t end = call_end(code, at + std::string(call).size());
            if (end == std::string::npos) continue;
            // The mode, the last argument: a literal without 'r' or '+' only writes.
            const std::size_t comma = code.rfind(',', end);
            const std::string mode = comma == std::string::npos || comma < at ? "" : text.substr(comma, end - comma);
            const bool writes_only = std::string(call) == "fopen" && mode.find('"') != std::string::npos &&
                                     mode.find_first_of("r+") == std::string::npos;
            if (!writes_only) problems.push_back(where(at) + call + " may read a file past the one reader" + advice);
        }
    }
    if (name == kReader) return;
    for (const char* call : {"open", "openat", "open64", "openat64", "openat2"}) {
        for (const std::size_t at : word_positions(code, call)) {
            const bool global =
                at >= 2 && code.compare(at - 2, 2, "::") == 0 && (at == 2 || !is_word_char(code[at - 3]));
            const bool member = at >= 1 && (code[at - 1] == '.' || code[at - 1] == '>' || code[at - 1] == ':');
            const std::size_t end = call_end(code, at + std::string(call).size());
            if (end == std::string::npos || (member && !global)) continue;
            const std::string arguments = code.substr(at, end - at);
            // A function of our own named open takes no O_ flags.
            if (!global && arguments.find("O_") == std::string::npos) continue;
            const std::string call_text = squeezed(text.substr(global ? at - 2 : at, end - (global ? at - 2 : at)));
            bool listed = false;
            for (std::size_t i = 0; i < allowed.size(); ++i) {
                if (allowed[i].file == name && call_text.find(allowed[i].call) != std::string::npos) {
                    used[i] = true;
                    listed = true;
                }
            }
            if (!listed) {
                problems.push_back(where(at) + call_text + " opens a file past the one reader" + advice +
                                   ", or list it with its reason in kAllowedOpens of " + __FILE__);
            }
        }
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
         "Browser::open(int width) {}\nstd::ofstream out(p);\n",
         ""},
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
