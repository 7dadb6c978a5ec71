#include "tools/bash.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "common/process.hpp"
#include "common/regex.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/config.hpp"
#include "tools/error_texts.hpp"
#include "tools/output_truncation.hpp"
#include "tools/state.hpp"
#include "ui/diff_display.hpp"
#include "ui/terminal.hpp"

namespace vantu::tools {

namespace fs = std::filesystem;

namespace {

const char* const kRunFailureHint = "Check that the command syntax is correct and you have necessary permissions";

std::string number_text(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    return common::format_double(value);
}

Json failure(const std::string& error) {
    Json record = Json::object();
    record["success"] = false;
    record["error"] = error;
    return record;
}

Json run_failure(const std::string& error, const std::string& command) {
    Json record = failure(error);
    record["command"] = command;
    record["hint"] = kRunFailureHint;
    return record;
}

void apply_session_cwd_override(const std::string& session_cwd) {
    try {
        set_session_cwd(fs::weakly_canonical(fs::absolute(fs::path(session_cwd))));
    } catch (const std::exception& error) {
        ui::print_out("Warning: Invalid session_cwd '" + common::terminal_safe_line(session_cwd) +
                      "': " + common::terminal_safe(error.what()) + "\n");
    }
}

// Carries out a recognised directory change; nullopt on success (the new
// directory is then the session directory), else the refusal record.
std::optional<Json> change_directory(const std::string& target) {
    auto refusal = [](const std::string& error) {
        Json record = failure(error);
        record["current_working_directory"] = get_session_cwd().string();
        return record;
    };
    try {
        fs::path cwd = get_session_cwd();
        fs::path target_path(target);
        // An absolute target is kept as written (".." and links stay); a relative one is resolved.
        fs::path new_dir = target_path.is_absolute() ? resolve_path(target) : fs::weakly_canonical(cwd / target_path);
        std::error_code ec;
        auto status = fs::status(new_dir, ec);
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            return refusal("Failed to change directory: " + common::os_error_text(ec.value(), new_dir.string()));
        }
        if (!fs::exists(status)) return refusal("Directory does not exist: " + target);
        if (!fs::is_directory(status)) return refusal("Not a directory: " + target);
        set_session_cwd(new_dir);
        return std::nullopt;
    } catch (const std::exception& error) {
        return refusal(std::string("Failed to change directory: ") + error.what());
    }
}

Json directory_record(const std::string& command) {
    std::string cwd = get_session_cwd().string();
    Json record = Json::object();
    record["success"] = true;
    record["stdout"] = "";
    record["stderr"] = "";
    record["return_code"] = 0;
    record["command"] = command;
    record["current_working_directory"] = cwd;
    record["directory_changed"] = true;
    record["new_directory"] = cwd;
    return record;
}

Json run_foreground(const std::string& command, const std::string& record_command, double timeout, bool interruptible) {
    std::string cwd = get_session_cwd().string();
    if (::access(cwd.c_str(), F_OK) != 0) return run_failure(common::os_error_text(errno, cwd), record_command);
    std::error_code ec;
    if (!fs::is_directory(cwd, ec)) return run_failure(common::os_error_text(ENOTDIR, cwd), record_command);
    if (::access(cwd.c_str(), X_OK) != 0) return run_failure(common::os_error_text(errno, cwd), record_command);

    common::ProcessOptions options;
    options.argv = common::shell_argv(command);
    options.cwd = cwd;
    options.env_unset = engine::key_variable_names();
    options.tracked = true;  // ended with the program when a signal ends it
    // A time-out beyond any real run stands for "no limit" without overflowing the clock.
    constexpr double longest_wait = 1e8;
    options.timeout_seconds = std::isnan(timeout) ? longest_wait : std::clamp(timeout, 0.0, longest_wait);
    options.interruptible = interruptible;
    // Each stream is cut while it is read: only the parts its cut form keeps, and
    // its counts, are held, however much the command writes.
    DecodedCut out_stream, err_stream;
    options.stdout_sink = [&out_stream](std::string_view bytes) { out_stream.take(bytes); };
    options.stderr_sink = [&err_stream](std::string_view bytes) { err_stream.take(bytes); };
    common::ProcessResult run = common::run_process(options);
    if (run.timed_out) {
        Json record = failure("Command timed out after " + number_text(timeout) + " seconds");
        record["command"] = record_command;
        return record;
    }
    if (run.spawn_failed) return run_failure(run.err, record_command);

    std::string shown_out = out_stream.finish();
    std::string shown_err = err_stream.finish();
    const bool truncated = out_stream.over_limits() || err_stream.over_limits();
    if (ui::is_git_diff(shown_out)) shown_out = ui::format_git_diff(shown_out);

    Json record = Json::object();
    record["success"] = run.exit_code == 0;
    record["stdout"] = shown_out;
    record["stderr"] = shown_err;
    record["return_code"] = run.exit_code;
    record["command"] = record_command;
    record["truncated"] = truncated;
    record["current_working_directory"] = cwd;
    return record;
}

}  // namespace

namespace {

// The target of a directory change and what follows its ";", as byte offsets
// into the stripped command.
struct CdParts {
    std::size_t target_start = 0;
    std::size_t target_end = 0;
    std::optional<std::size_t> rest;  // just past the ";"
};

bool is_quote(char c) { return c == '"' || c == '\''; }
bool ends_target(char c) { return is_quote(c) || c == ';' || c == '|'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    for (std::size_t length; (length = common::pattern_space_length(text, at)) != 0;) at += length;
    return at;
}

// Whether what follows a target ending at `end` completes a directory change:
// nothing, a quote and nothing, or an optional quote, blanks and a ";" with no
// line feed after it (whose place goes to `rest`).
bool tail_fits(std::string_view text, std::size_t end, std::optional<std::size_t>& rest) {
    if (end == text.size()) return true;
    std::size_t at = end;
    if (is_quote(text[at])) {
        if (++at == text.size()) return true;
        at = skip_blanks(text, at);
    }
    if (at == text.size() || text[at] != ';' || text.find('\n', at + 1) != std::string_view::npos) return false;
    rest = at + 1;
    return true;
}

// What ^\s*cd\s+["']?([^"';|]+)["']?(?:\s*;.*)?$ finds, letter case ignored,
// worked out by hand: the pattern backtracks over its target and the blanks
// before it one character at a time, reading to the end of the command each
// time. A target runs to the first quote, ";" or "|"; when what follows it does
// not fit, no shorter target does either (it would end in blanks before a ";"
// that already fits), and a later start gives the same end. Only the blanks'
// last character may then be the target, when the first try began after them
// at a quote or could not begin there.
std::optional<CdParts> cd_parts(std::string_view text) {
    if (!common::is_valid_utf8(text)) return std::nullopt;
    const std::size_t word = skip_blanks(text, 0);
    if (text.size() - word < 2 || (text[word] | 0x20) != 'c' || (text[word + 1] | 0x20) != 'd') return std::nullopt;
    const std::size_t blanks = word + 2;
    std::size_t last_blank = blanks;
    std::size_t after = blanks;
    for (std::size_t length; (length = common::pattern_space_length(text, after)) != 0; after += length) {
        last_blank = after;
    }
    if (after == blanks) return std::nullopt;
    const auto starting_at = [&](std::size_t start) -> std::optional<CdParts> {
        std::size_t end = start;
        while (end < text.size() && !ends_target(text[end])) ++end;
        CdParts parts{start, end, std::nullopt};
        if (end == start || !tail_fits(text, end, parts.rest)) return std::nullopt;
        return parts;
    };
    if (after < text.size() && is_quote(text[after])) {
        if (auto parts = starting_at(after + 1)) return parts;
    } else if (after < text.size() && !ends_target(text[after])) {
        return starting_at(after);
    }
    if (last_blank == blanks) return std::nullopt;  // \s+ keeps one blank
    return starting_at(last_blank);
}

}  // namespace

CdCommand parse_cd_command(const std::string& command) {
    CdCommand parsed;
    const std::string stripped = common::strip(command);
    const std::optional<CdParts> parts = cd_parts(stripped);
    if (!parts) return parsed;
    if (parts->rest) parsed.remainder = common::strip(std::string_view(stripped).substr(*parts->rest));

    std::string dir =
        common::strip(std::string_view(stripped).substr(parts->target_start, parts->target_end - parts->target_start));
    if (dir.empty() || dir == "~") {
        dir = common::home_dir().string();
    } else if (dir.rfind("~/", 0) == 0) {
        std::string rest = dir.substr(2);
        dir = rest.empty() ? common::home_dir().string() : (common::home_dir() / rest).string();
    }
    parsed.is_cd = true;
    parsed.target = dir;
    return parsed;
}

Json bash(const std::string& command, double timeout, bool run_in_background,
          const std::optional<std::string>& session_cwd, bool interruptible) {
    if (session_cwd && !session_cwd->empty()) apply_session_cwd_override(*session_cwd);

    std::string to_run = command;
    CdCommand cd = parse_cd_command(command);
    if (cd.is_cd) {
        if (auto refusal = change_directory(*cd.target)) return *refusal;
        // What follows the `;` runs in the new directory rather than being dropped.
        if (cd.remainder.empty()) return directory_record(command);
        to_run = cd.remainder;
    }
    if (run_in_background) return start_background_command(to_run, get_session_cwd().string());
    return run_foreground(to_run, command, timeout, interruptible);
}

// ---- Background commands ----

namespace {

void finish_reader(BackgroundTask& task) {
    {
        std::lock_guard lock(task.reader_mutex);
        task.reader_done = true;
    }
    task.reader_cv.notify_all();
}

void fail_reader(BackgroundTask& task, const std::string& message) {
    task.output_queue->push("ERROR: " + message);
    {
        std::lock_guard lock(background_tasks_lock());
        task.status = "error";
    }
    finish_reader(task);
}

// Splits a byte stream into lines at LF, CR LF and lone CR, across reads; a
// line longer than kMaxLineChars keeps only its start and end, so a command that
// never ends its line costs no more than a short one.
class LineSplitter {
public:
    template <typename Emit>
    void feed(std::string_view bytes, Emit&& emit) {
        text_.clear();
        decoder_.feed(bytes, text_);
        split(emit);
    }
    template <typename Emit>
    void finish(Emit&& emit) {
        text_.clear();
        decoder_.finish(text_);
        split(emit);
        if (!line_.empty()) emit(line_.cut());
        line_.clear();
    }

private:
    template <typename Emit>
    void split(Emit&& emit) {
        std::string_view text = text_;
        for (;;) {
            const std::size_t end = text.find('\n');
            if (end == std::string_view::npos) break;
            line_.append(text.substr(0, end));
            emit(line_.cut());
            line_.clear();
            text.remove_prefix(end + 1);
        }
        line_.append(text);
    }

    OutputDecoder decoder_;  // CR LF and lone CR become LF; bad bytes U+FFFD
    std::string text_;
    LineCutter line_;
};

// Waits for the child's exit and reads its status while leaving it uncollected:
// kill_shell collects it, after it has ended the child's whole group.
int exit_code_without_collecting(int pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return -1;  // already collected by kill_shell
    }
    return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
}

void run_background_command(std::shared_ptr<BackgroundTask> task) {
    int fd = task->process->stdout_fd();
    LineSplitter splitter;
    auto emit = [&](const std::string& line) { task->output_queue->push(line); };
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_reader(*task, std::strerror(errno));
        if (n == 0) break;
        splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), emit);
    }
    splitter.finish(emit);

    int code = exit_code_without_collecting(task->pid);
    {
        std::lock_guard lock(background_tasks_lock());
        task->status = "completed";
        task->return_code = code;
    }
    finish_reader(*task);
}

bool reader_finished(BackgroundTask& task) {
    std::lock_guard lock(task.reader_mutex);
    return task.reader_done;
}

bool wait_for_reader(BackgroundTask& task, std::chrono::milliseconds limit) {
    std::unique_lock lock(task.reader_mutex);
    return task.reader_cv.wait_for(lock, limit, [&] { return task.reader_done; });
}

std::shared_ptr<BackgroundTask> find_task(const std::string& id) {
    std::lock_guard lock(background_tasks_lock());
    auto& table = background_tasks();
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
}

// The taken lines in which the filter matches somewhere, in their order, and
// what it could not decide.
struct Filtered {
    OutputQueue::Taken kept;
    std::size_t costly = 0;                 // lines the engine gave up on
    std::size_t unsearched = 0;             // lines after the filter stopped
    std::size_t stopped_at = 0;             // the line (from 0) given up last when too many were
    std::optional<std::size_t> ran_out_at;  // the line (from 0) where the time budget ran out
    std::size_t given_up() const { return costly + unsearched; }
    std::string note() const;
};

std::string Filtered::note() const {
    using common::agreeing;
    using common::lines_text;
    const std::string advice = "simplify it (avoid nested repetition such as (a+)+)";
    const auto count = [](std::size_t lines) { return static_cast<long long>(lines); };
    const std::string left_out = "The filter was too costly on " + lines_text(count(costly)) + ", which " +
                                 agreeing(count(costly), "was", "were") + " left out";
    const std::string not_searched =
        agreeing(count(unsearched), " was not searched and is left out", " were not searched and are left out");
    if (!ran_out_at) {
        std::string note = left_out + "; " + advice;
        if (unsearched > 0) {
            note += ". The filter stopped at waiting line " + std::to_string(stopped_at + 1) + ": the " +
                    lines_text(count(unsearched)) + " after it" + not_searched;
        }
        return note;
    }
    std::string note;
    if (costly > 0) note = left_out + ". ";
    return note + "The filter ran out of time at waiting line " + std::to_string(*ran_out_at + 1) + ": the " +
           lines_text(count(unsearched)) + " from there on" + not_searched + "; " + advice;
}

void check_filter_interrupt() {
    if (common::interrupt_pending() && common::on_interrupt_thread()) common::check_interrupt();
}

Filtered matching_lines(OutputQueue::Taken taken, const common::Regex& pattern, common::SearchBudget& budget) {
    using Status = common::Regex::Scan::Status;
    Filtered filtered;
    filtered.kept.dropped = taken.dropped;
    const common::SearchBudget::Counting counting(budget);
    // Decoded output is valid UTF-8; checked once, so each line is not checked
    // again. Should it not be, a line that is not never matches.
    const bool valid = common::is_valid_utf8(taken.text);
    const auto keep_going = [&] {
        check_filter_interrupt();
        return !budget.spent();
    };
    // Line `i` and those after it are not searched.
    const auto run_out = [&](std::size_t i) {
        filtered.ran_out_at = i;
        filtered.unsearched = taken.lines - i;
    };
    std::string_view rest = taken.text;
    for (std::size_t i = 0; i < taken.lines; ++i) {
        check_filter_interrupt();
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        if (budget.spent_before_line(end)) {
            run_out(i);
            break;
        }
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const auto scan = [&](std::string_view text) {
            return valid || common::is_valid_utf8(text) ? pattern.scan_valid(text, 0, keep_going).status
                                                        : Status::NoMatch;
        };
        // A long line was cut as it was read: the filter sees what the command
        // printed of it, its kept start and kept end each alone, never the note
        // that counts what was left out.
        const common::KeptParts parts = common::kept_parts(line);
        Status status = scan(parts.start);
        if (parts.cut && status == Status::NoMatch) status = scan(parts.end);
        if (status == Status::Stopped) {
            run_out(i);
            break;
        }
        if (status == Status::Failed) {
            if (static_cast<long long>(++filtered.costly) < common::kGivenUpLimit) continue;
            filtered.stopped_at = i;
            filtered.unsearched = taken.lines - i - 1;
            break;
        }
        if (status != Status::Found) continue;
        if (filtered.kept.lines++ > 0) filtered.kept.text += '\n';
        filtered.kept.text.append(line);
    }
    return filtered;
}

Json not_found(const std::string& id) { return failure("Background task '" + id + "' not found"); }

// How long the job may take to end on SIGTERM before its group gets SIGKILL.
constexpr double kKillGraceSeconds = 5.0;

// Processes of the job that outlived SIGKILL (stuck in the kernel, for instance):
// the job is not reported ended, and its entry stays for another try.
Json survivors_failure(const std::vector<int>& survivors) {
    std::vector<std::string> pids;
    for (int pid : survivors) pids.push_back(std::to_string(pid));
    Json record = failure("Processes of the command are still running: " + common::join(pids, ", "));
    record["pids"] = survivors;
    return record;
}

}  // namespace

Json start_background_command(const std::string& command, const std::string& bg_cwd) {
    auto start_failure = [&](const std::string& error) {
        Json record = failure("Failed to start background command: " + error);
        record["command"] = command;
        record["current_working_directory"] = bg_cwd;
        record["hint"] = kRunFailureHint;
        return record;
    };
    std::error_code ec;
    if (!fs::is_directory(bg_cwd, ec)) return start_failure(common::os_error_text(ENOENT, bg_cwd));

    common::ProcessOptions options;
    options.argv = common::shell_argv(command);
    options.cwd = bg_cwd;
    options.env_unset = engine::key_variable_names();
    options.tracked = true;  // ended with the program when a signal ends it
    options.merge_stderr = true;
    auto task = std::make_shared<BackgroundTask>();
    try {
        task->process = std::make_shared<common::ChildProcess>(options);
    } catch (const std::exception& error) {
        return start_failure(error.what());
    }
    task->pid = task->process->pid();
    task->status = "running";
    task->command = command;

    std::string id = "bash_" + std::to_string(next_background_task_number());
    {
        std::lock_guard lock(background_tasks_lock());
        background_tasks()[id] = task;
    }
    try {
        std::thread(run_background_command, task).detach();
    } catch (const std::exception& error) {
        {
            std::lock_guard lock(background_tasks_lock());
            background_tasks().erase(id);
        }
        ::kill(-task->pid, SIGKILL);
        return start_failure(error.what());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    Json record = Json::object();
    record["success"] = true;
    record["bash_id"] = id;
    record["status"] = "running";
    record["message"] = "Command started in background. Use bash_output(bash_id='" + id + "') to check output.";
    record["current_working_directory"] = bg_cwd;
    return record;
}

Json bash_output(const std::string& bash_id, const std::optional<std::string>& filter) {
    common::SearchBudget budget;
    return bash_output(bash_id, filter, budget);
}

Json bash_output(const std::string& bash_id, const std::optional<std::string>& filter, common::SearchBudget& budget) {
    auto task = find_task(bash_id);
    if (!task) {
        Json record = not_found(bash_id);
        record["hint"] = "Use bash(run_in_background=True) to create a background task";
        return record;
    }
    std::string noted_status;
    std::optional<int> noted_code;
    {
        std::lock_guard lock(background_tasks_lock());
        noted_status = task->status;
        noted_code = task->return_code;
    }

    std::optional<common::Regex> pattern;
    if (filter && !filter->empty()) {
        std::string error;
        pattern = common::Regex::compile(*filter, &error);
        // Checked before taking any line, so a bad pattern loses no output.
        if (!pattern && !task->output_queue->empty()) return failure("Invalid regex pattern: " + error);
    }
    // With a bad pattern and nothing waiting, lines that arrive meanwhile stay queued.
    bool bad_pattern = filter && !filter->empty() && !pattern;
    OutputQueue::Taken taken;
    if (!bad_pattern) taken = task->output_queue->take_all();
    std::optional<Filtered> filtered;
    if (pattern) {
        filtered = matching_lines(std::move(taken), *pattern, budget);
        taken = std::move(filtered->kept);
    }

    bool reader_alive = !reader_finished(*task);
    std::string status = "running";
    if (!reader_alive && (noted_status == "completed" || noted_status == "error")) status = noted_status;

    Json record = Json::object();
    record["success"] = true;
    record["bash_id"] = bash_id;
    // The drained text gets the same cut as a foreground command's output.
    std::string output = truncate_output(taken.text);
    if (taken.dropped > 0) {
        output =
            "[\u2026 " + std::to_string(taken.dropped) + " earlier lines dropped: over 8 MB waited unread]\n" + output;
    }
    record["output"] = std::move(output);
    record["lines"] = taken.lines;
    record["status"] = status;
    record["return_code"] = (!reader_alive && noted_code) ? Json(*noted_code) : Json(nullptr);
    if (filtered && filtered->given_up() > 0) {
        record["given_up_lines"] = filtered->given_up();
        record["given_up_note"] = filtered->note();
    }
    return record;
}

Json kill_shell(const std::string& shell_id) {
    auto task = find_task(shell_id);
    if (!task) return not_found(shell_id);
    std::vector<int> survivors;
    if (task->pid > 0) {
        std::lock_guard process_lock(task->process_mutex);
        // The whole process group, so a dev server's or make's children stop too.
        // The shell is not collected before this, so its id still names the group
        // even when the shell itself has exited.
        // Once collected (an earlier try left survivors), the id is only used while
        // some of the group still runs, so it cannot name a stranger's group.
        if (!task->process->collected() || !common::running_group_members(task->pid).empty()) {
            survivors = common::end_process_group(task->pid, kKillGraceSeconds, tool_clock());
        }
        if (std::find(survivors.begin(), survivors.end(), task->pid) == survivors.end()) task->process->wait();
    }
    wait_for_reader(*task, std::chrono::seconds(2));
    if (!survivors.empty()) return survivors_failure(survivors);
    {
        std::lock_guard lock(background_tasks_lock());
        background_tasks().erase(shell_id);
    }

    Json record = Json::object();
    record["success"] = true;
    record["shell_id"] = shell_id;
    record["status"] = "terminated";
    return record;
}

}  // namespace vantu::tools
