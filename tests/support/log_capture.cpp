/*
 * Gathers log lines in one process-wide buffer while a LogCapture is active, so that a test can
 * ask what was logged. Construction empties the buffer and installs the sink, which appends under
 * the mutex and wakes wait_for; the other queries search a copy taken by lines(). An instance
 * created while another is active stays inert: it sees no lines and leaves the shared state alone.
 */
#include <android/log.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "test_support.h"

namespace tdtest {

namespace {

// The capture state outlives every LogCapture and is never destroyed: the
// sink may still be running on a detached thread when a capture ends or the
// process exits.
struct Captured {
    std::mutex mutex;  // guards active and lines
    std::condition_variable changed;
    bool active = false;
    std::vector<LogLine> lines;
};

Captured &captured() {
    static Captured *c = new Captured;
    return *c;
}

void capture_sink(int prio, const char *tag, const char *text) {
    Captured &c = captured();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        // A line that raced with the end of the capture is dropped.
        if (!c.active) return;
        c.lines.push_back(LogLine{prio, tag ? tag : "", text ? text : ""});
    }
    // Notified after the lock is released, so a woken waiter does not at once block on the mutex.
    c.changed.notify_all();
}

std::string_view without_newline(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Line ends at the tail are ignored on both sides: "up\r\n" equals "up", but a newline inside the
// text still counts.
bool same_text(const LogLine &line, std::string_view text) {
    return without_newline(line.text) == without_newline(text);
}

char priority_letter(int prio) {
    // Indexed by priority: 4 gives 'I', 6 gives 'E'; the range check keeps other values from
    // reading outside the array.
    static constexpr char kLetters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
}

}  // namespace

LogCapture::LogCapture() {
    Captured &c = captured();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.active) {
            ADD_FAILURE() << "a LogCapture is already active; only one may exist at a time";
            return;
        }
        c.active = true;
        c.lines.clear();
    }
    active_ = true;
    // Installed after active is set, since the sink drops whatever arrives before that.
    android_log_set_sink(capture_sink);
}

LogCapture::~LogCapture() {
    if (!active_) return;
    // The sink goes first; a call already under way then waits for the mutex or finds active
    // false, and adds nothing after the clear.
    android_log_set_sink(nullptr);
    Captured &c = captured();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.active = false;
    c.lines.clear();
}

std::vector<LogLine> LogCapture::lines() const {
    if (!active_) return {};
    Captured &c = captured();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Copied under the lock, so callers can iterate while other threads go on logging.
    return c.lines;
}

bool LogCapture::contains(int prio, std::string_view text) const {
    for (const LogLine &l : lines())
        if (l.prio == prio && same_text(l, text)) return true;
    return false;
}

bool LogCapture::contains(int prio, std::string_view tag, std::string_view text) const {
    for (const LogLine &l : lines())
        if (l.prio == prio && l.tag == tag && same_text(l, text)) return true;
    return false;
}

// A text shorter than the prefix does not match, and an empty prefix matches every line of that
// priority.
bool LogCapture::contains_prefix(int prio, std::string_view prefix) const {
    for (const LogLine &l : lines())
        if (l.prio == prio && std::string_view(l.text).substr(0, prefix.size()) == prefix) return true;
    return false;
}

int LogCapture::count(std::string_view text) const {
    int n = 0;
    for (const LogLine &l : lines())
        if (same_text(l, text)) ++n;
    return n;
}

int LogCapture::count_prefix(int prio, std::string_view prefix) const {
    int n = 0;
    for (const LogLine &l : lines())
        if (l.prio == prio && std::string_view(l.text).substr(0, prefix.size()) == prefix) ++n;
    return n;
}

// Matches whatever the priority or tag. The predicate runs before the first wait, so a line
// captured earlier succeeds at once.
bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
    if (!active_) return false;
    Captured &c = captured();
    std::unique_lock<std::mutex> lock(c.mutex);
    size_t scanned = 0;  // lines already looked at, so each wake-up checks only new ones
    return c.changed.wait_for(lock, timeout, [&] {
        if (scanned > c.lines.size()) scanned = 0;  // cleared meanwhile
        for (; scanned < c.lines.size(); ++scanned)
            if (same_text(c.lines[scanned], text)) return true;
        return false;
    });
}

void LogCapture::clear() {
    if (!active_) return;
    Captured &c = captured();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.lines.clear();
}

std::string LogCapture::dump() const {
    std::ostringstream out;
    for (const LogLine &l : lines())
        out << priority_letter(l.prio) << '/' << l.tag << ": " << without_newline(l.text) << '\n';
    return out.str();
}

}  // namespace tdtest
