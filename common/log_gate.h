// A message that can come once per call (a write that fails on a full disk,
// a getter polled between tracks) must not flood the log. A LogGate lets
// through the first occurrence after each change of state and counts the
// ones it holds back; the next line it lets through is preceded by that
// count ("N more like \"TEXT\" not logged"), so the texts stay as they are
// and nothing goes unaccounted.
//
// Thread safety: every member may be called from any thread, with or without
// the engine's locks; the gate has a lock of its own, held only while it
// decides and formats, never across the log call. clear() is a single atomic
// load while nothing is held back or remembered.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

namespace tonedeck {

class LogGate {
public:
    LogGate() = default;
    LogGate(const LogGate &) = delete;
    LogGate &operator=(const LogGate &) = delete;

    // One occurrence of the condition STATE stands for (an errno, a flag),
    // with its line (PRIO, printf-style FMT). Logged when STATE differs from
    // that of the last occurrence, or after clear(); counted otherwise.
    void occur(int state, int prio, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

    // The condition is over (the call succeeds again): the next occurrence is
    // logged whatever its state. The count held back waits for that line, or
    // for flush().
    void clear();

    // Logs the count held back now, if any: the end of what the gate guards
    // (a saving that ends) would otherwise leave it unsaid. Never waits for
    // the gate's lock (the crash handler may end a saving): while another
    // thread holds it, the count waits for the next line.
    void flush();

    // Occurrences held back since the last line the gate let through.
    uint64_t held_back() const;

private:
    static constexpr size_t kTextBytes = 192;

    // Logs "N more like ..." for what is held back; mutex_ held by the
    // caller, the line is copied out and logged after it is released.
    bool take_held_back_line(int *prio, char *line, size_t line_bytes);

    mutable std::mutex mutex_;
    // Whether a state is remembered or occurrences are held back; lets
    // clear() skip the lock on the usual path. Written under mutex_.
    std::atomic<bool> engaged_{false};
    bool has_state_ = false;  // mutex_
    int state_ = 0;           // mutex_
    uint64_t held_back_ = 0;  // mutex_
    int held_prio_ = 0;       // mutex_: priority of the last line let through
    char held_text_[kTextBytes] = {0};  // mutex_: and its text, for the count line
};

}  // namespace tonedeck
