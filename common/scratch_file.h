// A file for bytes that are the process's alone and must not outlive it: no
// name leads to it, so that a crash or a kill leaves nothing behind.
//
// Ownership: the caller owns the descriptor and closes it. No locks; safe
// from any thread.
#pragma once

#include <string>

namespace tonedeck {

// Opens a new empty file in DIR for reading and writing: unnamed
// (O_TMPFILE) where the file system has such files and UNNAMED_ALLOWED,
// else named "DIR/NAME_PREFIX-XXXXXX" and unlinked at once (a kill between
// the two leaves it behind, its prefix saying whose it is). The descriptor,
// or -errno.
int open_scratch_file(const std::string &dir, const char *name_prefix, bool unnamed_allowed);

}  // namespace tonedeck
