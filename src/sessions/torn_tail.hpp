#pragma once
// Where the bytes cut off the end of a session file are kept: "<file>.torn", or
// the next usable "<file>.torn.N", written in bounded pieces so a tail of any
// size costs no more memory than one piece, and its runs of NUL bytes left as
// holes so they cost neither time nor space.
#include <sys/types.h>

#include <filesystem>

namespace vantu::sessions {

// Appends the bytes [from, to) of `source` (the session file, open for reading)
// to "<file>.torn", or, where that name is held by anything vantu did not make
// (a folder, a link, a FIFO, a file with other names or of another owner) or by
// a file it may not write (an immutable one), to the first of "<file>.torn.1",
// "<file>.torn.2", ... up to 99 that takes them. Returns the name used. A copy
// that fails part-way, or that the user's interrupt ends (common::UserInterrupt,
// heard between pieces), is cut back, so the kept file holds nothing
// half-written; any other failure (a read-only file system, a full disk), and
// running out of names, reaches the caller.
std::filesystem::path keep_torn_bytes(const std::filesystem::path& file, int source, off_t from, off_t to);

}  // namespace vantu::sessions
