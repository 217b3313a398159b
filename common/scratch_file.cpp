/*
 * Hands out a descriptor to a file without a name: open_scratch_file tries O_TMPFILE first, and
 * named_then_unlinked takes over where that is not allowed or not supported.
 */
#include "common/scratch_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace tonedeck {

namespace {

// What open(O_TMPFILE) fails with where the kernel or the file system has
// no unnamed files.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

int named_then_unlinked(const std::string &dir, const char *name_prefix) {
    std::string name = dir + "/" + name_prefix + "-XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs the string's own buffer; unlink
    // then reads that name.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -errno;
    if (unlink(name.c_str()) != 0) {
        // close may overwrite errno, so unlink's error is kept first.
        const int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

}  // namespace

int open_scratch_file(const std::string &dir, const char *name_prefix, bool unnamed_allowed) {
    if (unnamed_allowed) {
        const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        // Other errors, such as ENOENT for a missing directory, are returned without trying a
        // named file.
        if (!no_unnamed_files(errno)) return -errno;
    }
    return named_then_unlinked(dir, name_prefix);
}

}  // namespace tonedeck
