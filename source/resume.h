// The requests after an online resource's first: each asks for a range of
// that very resource (If-Range with the first response's validator) and is
// checked against it, so that a resume, a seek or a piece reads on in the
// same file and never in one that has taken its place; and the growing
// pauses between attempts while a cut is waited out.
//
// Threads: used by the reader that owns the request; the interrupt callback
// is the format context's, which any thread may trip.
#pragma once

#include <stdint.h>

#include <chrono>
#include <memory>
#include <string>

#include "source/http_client.h"

namespace soundmill {

// True when INTERRUPT asks the I/O to give up.
bool interrupted(const AVIOInterruptCB &interrupt);

// What identifies the resource that the first response gave, for the
// requests after it.
struct Validators {
    std::string etag;           // strong ETags only: If-Range takes no weak one
    std::string last_modified;  // used when there is no strong ETag
    int64_t size_bytes = -1;    // the total length announced

    static Validators of(const HttpRequest::Reply &reply, int64_t size_bytes);
    // The If-Range value for a range request of this resource, "" for none.
    std::string if_range() const;
    // Whether REPLY (a later response) is of another resource: another
    // strong ETag, Last-Modified or total length. A value the reply lacks
    // proves nothing.
    bool changed_in(const HttpRequest::Reply &reply) const;
    // Whether REPLY names this very version by the validator If-Range would
    // send (false where there is none, or the reply gives another): for a
    // request that could carry no If-Range.
    bool named_in(const HttpRequest::Reply &reply) const;
    std::string describe_change(const HttpRequest::Reply &reply) const;
};

// A range request answered with something else than the range: the whole
// resource (status 200), a range that begins elsewhere, or 416. The caller
// says what that means where it asked (a resume: the resource has changed;
// a seek: the server gives no ranges after all).
inline constexpr int kErrorNotTheRange = AVERROR(ERANGE);

// Asks BASE's resource for the bytes from OFFSET up to END (exclusive; < 0
// for its end), with If-Range from FIRST, and waits for the reply (*REPLY).
// 0 with *OUT set when the reply is that range of the resource FIRST
// describes; SM_ERROR_RESOURCE_CHANGED (logged) for a range of another one;
// kErrorNotTheRange; or the request's own negative AVERROR (an error
// status as AVERROR_HTTP_*).
int request_range(const HttpRequestOptions &base, int64_t offset, int64_t end, const Validators &first,
                  const AVIOInterruptCB &interrupt, HttpRequest::Reply *reply, std::unique_ptr<HttpRequest> *out);

// Growing pauses between attempts, for at least LIMIT from the construction
// in all, each cut short when the interrupt callback trips.
class RetryClock {
public:
    RetryClock(const AVIOInterruptCB &interrupt, std::chrono::milliseconds limit);
    enum class Next { kRetry, kSpent, kStop };
    // Waits before the next attempt: kRetry once waited, kSpent when the
    // limit had passed already (no wait), kStop when interrupted.
    Next pause();
    // The loop of attempts: ATTEMPT 1 goes at once, each later one after a
    // pause(). false once the limit has passed, or (with *STOPPED set) when
    // interrupted.
    bool next_attempt(int attempt, bool *stopped) {
        *stopped = false;
        if (attempt <= 1) return true;
        const Next next = pause();
        *stopped = next == Next::kStop;
        return next == Next::kRetry;
    }
    std::chrono::milliseconds elapsed() const;

private:
    const AVIOInterruptCB interrupt_;
    const std::chrono::milliseconds limit_;
    const std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds delay_;
};

}  // namespace soundmill
