#pragma once
// The processes of this machine as /proc lists them, for tests that look for a
// browser or a child they started. A process may end at any moment of a scan:
// its files then vanish or fail to read (ESRCH), and it is left out, never thrown over.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vantu::fakes {

struct ProcessEntry {
    pid_t pid = 0;
    std::string cmdline;  // the arguments, each ended by NUL, as /proc gives them
    char state = '?';     // R, S, D, Z, ...
    pid_t parent = 0;
    pid_t group = 0;

    bool cmdline_holds(const std::string& text) const { return cmdline.find(text) != std::string::npos; }
};

// One process, or nullopt when it is not there (never was, or ended).
std::optional<ProcessEntry> process_entry(pid_t pid);

// Every process now running, zombies included.
std::vector<ProcessEntry> running_processes();

// Whether the process is there and not a zombie waiting to be reaped.
bool process_alive(pid_t pid);

}  // namespace vantu::fakes
