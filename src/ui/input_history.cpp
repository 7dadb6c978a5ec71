#include "ui/input_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/logger.hpp"

namespace vantu::ui {

InputHistory::InputHistory(std::filesystem::path file) : file_(std::move(file)) {
    struct stat st {};
    if (::lstat(file_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // What the link leads to is not ours: it is read, never written or chmod'ed.
        kept_ = false;
        engine::get_logger("input_history")
            .warning("⚠ The input history " + file_.string() +
                     " is a symbolic link; vantu does not write through links, so this run's entries are not kept.");
    }
    if (auto text = common::read_file(file_, common::kStoreFileBytes)) {
        entries_ = parse(*text);
        // A file left readable by others by an older run is made private again.
        if (kept_) {
            const int fd = common::open_regular_file(file_, false);
            if (fd >= 0) {
                ::fchmod(fd, 0600);
                ::close(fd);
            }
        }
    }
}

void InputHistory::add(const std::string& entry) {
    if (entry.empty() || (!entries_.empty() && entries_.back() == entry)) return;
    entries_.push_back(entry);
    if (!kept_) return;
    try {
        common::append_file(file_, format_entry(entry, common::iso_timestamp_now()), 0600);
    } catch (const std::exception&) {
        // The prompt must keep working on a read-only home; the entry lives on in memory.
    }
}

std::vector<std::string> InputHistory::parse(const std::string& file_text) {
    std::vector<std::string> entries;
    std::string current;
    bool open = false;
    auto close = [&] {
        if (open) entries.push_back(current);
        current.clear();
        open = false;
    };
    for (const std::string& line : common::split_lines_lf(file_text)) {
        if (!line.empty() && line.front() == '+') {
            if (open) current += '\n';
            current.append(line, 1);
            open = true;
        } else {
            close();
        }
    }
    close();
    return entries;
}

std::string InputHistory::format_entry(const std::string& entry, const std::string& timestamp) {
    std::string out = "\n# " + timestamp + "\n";
    for (const std::string& line : common::split_lines_lf(entry)) out += "+" + line + "\n";
    return out;
}

}  // namespace vantu::ui
