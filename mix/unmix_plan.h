// Un-mixing support for the media layer: serves a mixed MP3 as its original.
//
// A file is mixed when its last 4 bytes are "OOXX". Frame headers survive
// mixing and each substituted byte lies inside its frame, so the frame walk of
// the scrambler finds the same frames on the mixed file (without its trailer)
// as on the original. build_unmix_plan() does that walk once and remembers
// where the substituted bytes are; apply_unmix() then restores any window of
// the file that is read later, in any order.
//
// Ownership and lifetime: the caller owns the plan; it holds no handle on the
// file, only offsets, and stays valid as long as the file is not changed.
//
// Locking: none. build_unmix_plan() touches no global state; apply_unmix() and
// unreplace() only read, so one plan may be shared by readers on any thread as
// long as nobody rebuilds it meanwhile.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace tonedeck {

struct UnmixPlan {
    int64_t content_bytes = 0;           // file size without the trailer
    std::vector<int64_t> mixed_offsets;  // sorted file offsets of substituted bytes
};

// Walks the mixed file at `path` once. false (with a log line) when the file
// cannot be read or does not end with the trailer; the plan is then empty.
bool build_unmix_plan(const char *path, UnmixPlan *plan);

// Restores, in buf (bytes [offset, offset + n) of the file), every substituted
// byte. O(log m + k) for m planned offsets of which k fall in the window.
void apply_unmix(const UnmixPlan &plan, int64_t offset, uint8_t *buf, size_t n);

// The inverse of replace().
uint8_t unreplace(uint8_t b);

}  // namespace tonedeck
