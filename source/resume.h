// Taking up an online input again after its connection failed: a new
// protocol context at the exact next byte, tried with growing pauses for as
// long as the setting allows.
//
// Threads: used by the owner of the input's format context only; the
// interrupt callback is the format context's, which any thread may trip.
#pragma once

#include <stdint.h>

#include <chrono>
#include <string>

#include "source/http_open.h"
#include "source/owners.h"

namespace soundmill {

// True when INTERRUPT asks the I/O to give up.
bool interrupted(const AVIOInterruptCB &interrupt);

// Growing pauses between attempts, for at least LIMIT from the construction
// in all, each cut short when the interrupt callback trips.
class RetryClock {
public:
    RetryClock(const AVIOInterruptCB &interrupt, std::chrono::milliseconds limit);
    enum class Next { kRetry, kSpent, kStop };
    // Waits before the next attempt: kRetry once waited, kSpent when the
    // limit had passed already (no wait), kStop when interrupted.
    Next pause();
    std::chrono::milliseconds elapsed() const;

private:
    const AVIOInterruptCB interrupt_;
    const std::chrono::milliseconds limit_;
    const std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds delay_;
};

// Opens URL with a copy of OPTIONS so that its first byte is OFFSET of the
// resource and avio_tell() says so. The server must answer with a range of
// the resource that FIRST describes: seekable, and of its size. 0 or a
// negative AVERROR; SM_ERROR_RESOURCE_CHANGED (logged) when the answer is of
// another resource, or the whole of one instead of the range, which no retry
// mends. *out is set only on success.
int open_protocol_at(const std::string &url, const AVDictionary *options, const AVIOInterruptCB &interrupt,
                     int64_t offset, const Validators &first, ProtocolIo *out);

}  // namespace soundmill
