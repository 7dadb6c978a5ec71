#pragma once
// Ending whole process groups: a child and whatever it started; and what
// /proc tells of one process.
#include <optional>
#include <vector>

namespace vantu::common {

class Clock;

// Ends every process of group `pgid`: SIGTERM to the group, a grace of
// `grace_seconds` counted on `clock` while any of it runs, then SIGKILL to the
// group. Returns the pids of the group still running afterwards (none when it
// ended; processes that are only waiting to be collected count as ended).
// A user interrupt during the grace kills the group at once and is rethrown.
std::vector<int> end_process_group(int pgid, double grace_seconds, Clock& clock);
// The same for several groups at once, sharing one grace.
std::vector<int> end_process_groups(const std::vector<int>& pgids, double grace_seconds, Clock& clock);
// The pids of the running (not yet ended) processes of group `pgid`.
std::vector<int> running_group_members(int pgid);

// What /proc/<pid>/stat tells of a process: its state letter ('Z' or 'X' once
// it has ended and only waits to be collected), its group and when it started,
// in clock ticks after boot (with the pid, this names one process: a pid is
// used again only by a process started later). nullopt when there is no such
// process, or no /proc.
struct ProcessStat {
    char state = 0;
    int pgrp = 0;
    unsigned long long start_ticks = 0;
};
std::optional<ProcessStat> process_stat(int pid);

}  // namespace vantu::common
