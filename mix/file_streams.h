// Buffered streams of our own for the frame reader, so that the unmix plan
// can walk a mixed file through the same FILE* functions as the scrambler.
// Internal to mix/.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>

namespace tonedeck::mix {

struct FileCloser {
    void operator()(FILE *f) const {
        if (f != nullptr) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Reads at most limit_bytes from fd, starting at its current offset, through
// `buffer` (which must outlive the stream). Takes fd over: closing the stream
// closes it. On failure fd is closed and null is returned.
FilePtr open_limited_reader(int fd, int64_t limit_bytes, char *buffer, size_t buffer_bytes);

// A write-only stream that discards what it is given and adds its length to
// *count_bytes. Unbuffered, so that the count is exact after every write.
FilePtr open_counting_sink(int64_t *count_bytes);

}  // namespace tonedeck::mix
