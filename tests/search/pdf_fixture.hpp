#pragma once
// A session folder, a private temporary folder (TMPDIR) and a search path made of
// chosen programs for the PDF tests, plus the poppler readings the tests check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/process.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "search/pdf.hpp"
#include "tools/state.hpp"

namespace vantu::search::testing {

// Where a program lies on the machine's own search path, before a test narrows it.
inline std::filesystem::path real_program(const std::string& name) {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (std::filesystem::exists(candidate)) return candidate;
    }
    return {};
}

inline common::ProcessResult run_tool(std::vector<std::string> argv) {
    argv[0] = real_program(argv[0]).string();
    common::ProcessOptions options;
    options.argv = std::move(argv);
    options.timeout_seconds = 120;
    return common::run_process(options);
}

struct PdfInfo {
    int pages = 0;
    std::string page_size;  // "595 x 842 pts (A4)"
};

inline PdfInfo pdf_info(const std::filesystem::path& pdf) {
    PdfInfo info;
    const common::ProcessResult result = run_tool({"pdfinfo", pdf.string()});
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Pages:", 0) == 0) info.pages = std::stoi(line.substr(6));
        if (line.rfind("Page size:", 0) == 0) info.page_size = line.substr(line.find_first_not_of(' ', 10));
    }
    return info;
}

inline std::string pdf_text(const std::filesystem::path& pdf) {
    return run_tool({"pdftotext", "-layout", pdf.string(), "-"}).out;
}
inline std::string pdf_fonts(const std::filesystem::path& pdf) { return run_tool({"pdffonts", pdf.string()}).out; }
inline std::string pdf_images(const std::filesystem::path& pdf) {
    return run_tool({"pdfimages", "-list", pdf.string()}).out;
}

inline std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// The success record of create_pdf as JSON text.
inline std::string success_text(const std::filesystem::path& pdf, const common::Json& title,
                                const std::string& engine) {
    return common::dumps(common::Json{
        {"success", true}, {"path", pdf.string()}, {"title", title}, {"content_type", "markdown"}, {"engine", engine}});
}

class PdfFixture : public ::testing::Test {
protected:
    // The tool with its named arguments; what it printed goes to `printed`.
    static common::Json call(const common::Json& args, std::string* printed = nullptr);

    void SetUp() override { tools::set_session_cwd(work_.path()); }
    void TearDown() override { tools::set_session_cwd(old_cwd_); }

    const std::filesystem::path& work() const { return work_.path(); }
    const std::filesystem::path& temp() const { return temp_.path(); }
    const std::filesystem::path& bin() const { return bin_.path(); }

    // The search path holds exactly these programs of the machine.
    void use_programs(const std::vector<std::string>& names) {
        for (const std::string& name : names) std::filesystem::create_symlink(real_program(name), bin() / name);
        path_.emplace("PATH", bin().string());
    }
    // A stand-in program on the search path.
    void add_script(const std::string& name, const std::string& body) {
        const std::filesystem::path script = bin() / name;
        std::ofstream(script) << "#!/bin/bash\n" << body << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

private:
    fakes::TempDir work_{"vantu-pdf-work"};
    fakes::TempDir temp_{"vantu-pdf-tmp"};
    fakes::TempDir bin_{"vantu-pdf-bin"};
    std::filesystem::path old_cwd_ = tools::get_session_cwd();
    fakes::ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
    std::optional<fakes::ScopedEnv> path_;
};

inline common::Json PdfFixture::call(const common::Json& args, std::string* printed) {
    ::testing::internal::CaptureStdout();
    common::Json result = create_pdf_tool(args);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return result;
}

}  // namespace vantu::search::testing
