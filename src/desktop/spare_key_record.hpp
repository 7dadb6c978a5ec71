#pragma once
// The keys a process gave characters on an X server, kept in a file under
// ~/.vantu before the server gets the binding: a process that dies without
// emptying them (killed, crashed) leaves them listed, and the next one that
// types on that server empties them. One file per display and host, with one
// entry per writer (two processes may type on one display).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/keysym.hpp"

namespace vantu::desktop {

// A key given a character, with each keysym it may hold now (the old one too
// while a new binding is on its way).
struct RecordedKey {
    int code = 0;
    std::vector<Keysym> syms;
};

// Where the record of `display_name` (its screen number left out: the keymap is
// the server's) on this host lives.
std::filesystem::path spare_key_record_path(const std::string& display_name);

// Sets the entry of this process's typist `typist` (one per keyboard in the
// process) to `keys`, written whole with mode 0600 before it returns; no keys
// drops the entry, and the file goes with its last entry. Throws
// std::runtime_error when the file cannot be written.
void record_spare_keys(const std::string& display_name, int typist, const std::vector<RecordedKey>& keys);

// Hands `empty_keys` the keys of every entry of this host whose writer no
// longer runs, then drops those entries; an entry whose writer runs, or of
// another host, stays as it is. The file is outside input: an entry or a file
// that is not as written here is dropped, and none of its keys is handed on.
// When `empty_keys` throws, the entries stay for the next call.
void reclaim_abandoned_keys(const std::string& display_name,
                            const std::function<void(const std::vector<RecordedKey>&)>& empty_keys);

}  // namespace vantu::desktop
