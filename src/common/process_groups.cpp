#include "common/process_groups.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/file_reader.hpp"
#include "common/interrupt.hpp"

namespace vantu::common {

namespace {

// One line of /proc/<pid>/stat: "pid (name) state ppid pgrp ... starttime ...";
// the name may hold spaces and parentheses, so the fields are read after its last ')'.
std::optional<ProcessStat> read_process_stat(const std::filesystem::path& stat_file) {
    const std::optional<std::string> text = read_file(stat_file, kProcFileBytes);
    if (!text) return std::nullopt;
    const std::string line = text->substr(0, text->find('\n'));
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    ProcessStat stat;
    int ppid = 0;
    // From the state on, the start time is the 20th field.
    if (std::sscanf(line.c_str() + close + 1,
                    " %c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &stat.state,
                    &ppid, &stat.pgrp, &stat.start_ticks) != 4)
        return std::nullopt;
    return stat;
}

bool group_running(int pgid) { return !running_group_members(pgid).empty(); }

// Killed processes vanish as soon as the kernel has delivered the signal; this
// waits for that in real time, however the grace was counted.
std::vector<int> wait_for_killed(int pgid) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto left = running_group_members(pgid);
        if (left.empty() || std::chrono::steady_clock::now() >= limit) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::vector<int> running_group_members(int pgid) {
    std::vector<int> members;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::optional<ProcessStat> stat = read_process_stat(entry.path() / "stat");
        if (!stat || stat->pgrp != pgid) continue;
        if (stat->state == 'Z' || stat->state == 'X' || stat->state == 'x') continue;  // ended, only not yet collected
        members.push_back(std::stoi(name));
    }
    std::sort(members.begin(), members.end());
    return members;
}

std::optional<ProcessStat> process_stat(int pid) {
    if (pid <= 0) return std::nullopt;
    return read_process_stat(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
}

std::vector<int> end_process_group(int pgid, double grace_seconds, Clock& clock) {
    return end_process_groups({pgid}, grace_seconds, clock);
}

std::vector<int> end_process_groups(const std::vector<int>& pgids, double grace_seconds, Clock& clock) {
    std::vector<int> groups;
    for (int pgid : pgids)
        if (pgid > 1) groups.push_back(pgid);  // never "every process" or init's group
    auto any_running = [&] {
        return std::any_of(groups.begin(), groups.end(), [](int pgid) { return group_running(pgid); });
    };
    auto kill_running = [&] {
        for (int pgid : groups)
            if (group_running(pgid)) ::kill(-pgid, SIGKILL);
    };
    for (int pgid : groups) ::kill(-pgid, SIGTERM);
    const double deadline = clock.monotonic() + std::max(0.0, grace_seconds);
    try {
        while (any_running() && clock.monotonic() < deadline) clock.sleep(0.02);
    } catch (const UserInterrupt&) {
        kill_running();
        throw;
    }
    kill_running();
    std::vector<int> survivors;
    for (int pgid : groups)
        for (int pid : wait_for_killed(pgid)) survivors.push_back(pid);
    return survivors;
}

}  // namespace vantu::common
