/*
 * Forks real child processes so that the writers given to tests carry true process ids: one
 * already reaped, the other blocked on a pipe until its object is destroyed. Either can be passed
 * to leave_temp_file, which names and writes a file for it.
 */
#include "fakes/temp_writers.hpp"

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>
#include "common/temp_files.hpp"

namespace vantu::fakes {

namespace {

void collect(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
}

}  // namespace

common::TempWriter gone_writer() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child < 0) throw std::runtime_error("fork failed");
    // Uncollected, the child would stay a zombie and its pid would still exist.
    collect(child);
    return common::TempWriter{common::this_writer().place, static_cast<long>(child), 1234};
}

RunningWriter::RunningWriter() {
    int started[2];
    int release[2];
    if (::pipe(started) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe failed");
    child_ = ::fork();
    if (child_ == 0) {
        ::close(started[0]);
        ::close(release[1]);
        const unsigned long long start = common::this_writer().start_time;
        [[maybe_unused]] const ssize_t told = ::write(started[1], &start, sizeof start);
        char byte = 0;
        // Returns 0 once the parent closes release[1]; had the child kept its own copy open,
        // end-of-file would never come.
        while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {}
        ::_exit(0);
    }
    ::close(started[1]);
    ::close(release[0]);
    release_ = release[1];
    unsigned long long start = 0;
    // Waits for the child's report. After a failed fork no write end is open, so this reads 0
    // bytes.
    const bool told = ::read(started[0], &start, sizeof start) == static_cast<ssize_t>(sizeof start);
    ::close(started[0]);
    if (child_ < 0 || !told) throw std::runtime_error("the writer did not start");
    writer_ = common::TempWriter{common::this_writer().place, static_cast<long>(child_), start};
}

// Closing comes first because it ends the child; waiting first would hang.
RunningWriter::~RunningWriter() {
    ::close(release_);
    if (child_ > 0) collect(child_);
}

std::filesystem::path leave_temp_file(const std::filesystem::path& target, const common::TempWriter& writer,
                                      std::string_view suffix, const std::string& bytes) {
    const std::filesystem::path file = common::temp_name_for(target, writer, "a1B2c3", suffix);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

}  // namespace vantu::fakes
