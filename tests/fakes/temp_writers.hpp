#pragma once
// Writers of temporary files for the sweep's tests: one that has ended, one that
// runs (a child that waits until the object goes), and the names they give.
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/temp_files.hpp"

namespace vantu::fakes {

// A writer on this host whose process has ended and been collected.
common::TempWriter gone_writer();

// A process of this host that runs until the object goes.
class RunningWriter {
public:
    RunningWriter();
    ~RunningWriter();
    RunningWriter(const RunningWriter&) = delete;
    RunningWriter& operator=(const RunningWriter&) = delete;

    const common::TempWriter& writer() const { return writer_; }

private:
    pid_t child_ = -1;
    int release_ = -1;  // closing it lets the child end
    common::TempWriter writer_;
};

// Writes a temporary file as `writer` would have left it for `target`, with
// `bytes` in it (its folder made where missing); its path.
std::filesystem::path leave_temp_file(const std::filesystem::path& target, const common::TempWriter& writer,
                                      std::string_view suffix = {}, const std::string& bytes = "{\"half");

}  // namespace vantu::fakes
