#pragma once
// Ending whole process groups: a child and whatever it started.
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

}  // namespace vantu::common
