/*
 * Turns repeated occurrences into one logged line plus a count. occur() compares states under the
 * mutex and either counts or formats into stack buffers, which are logged once the lock is
 * released. The count leaves through occur() or flush(), whichever comes first; clear() forgets
 * the state but keeps the count.
 */
#include "common/log_gate.h"

#include <cstdarg>
#include <cstdio>

#include "common/log.h"

namespace tonedeck {

namespace {

constexpr size_t kLineBytes = 320;

}  // namespace

bool LogGate::take_held_back_line(int *prio, char *line, size_t line_bytes) {
    if (held_back_ == 0) return false;
    std::snprintf(line, line_bytes, "%llu more like \"%s\" not logged", static_cast<unsigned long long>(held_back_),
                  held_text_);
    *prio = held_prio_;
    held_back_ = 0;
    return true;
}

void LogGate::occur(int state, int prio, const char *fmt, ...) {
    char count_line[kLineBytes];
    int count_prio = 0;
    bool count = false;
    char text[kTextBytes];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        engaged_.store(true, std::memory_order_relaxed);
        if (has_state_ && state == state_) {
            held_back_++;
            return;
        }
        // Must come before held_text_ and held_prio_ are overwritten, since the count line quotes
        // the previous text. States 28, 28, 28, 5 log the first line, "2 more like", then the line
        // for 5.
        count = take_held_back_line(&count_prio, count_line, sizeof count_line);
        has_state_ = true;
        state_ = state;
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(text, sizeof text, fmt, args);
        va_end(args);
        held_prio_ = prio;
        std::snprintf(held_text_, sizeof held_text_, "%s", text);
    }
    if (count) __android_log_print(count_prio, LOG_TAG, "%s", count_line);
    __android_log_print(prio, LOG_TAG, "%s", text);
}

void LogGate::clear() {
    if (!engaged_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    has_state_ = false;
    if (held_back_ == 0) engaged_.store(false, std::memory_order_relaxed);
}

void LogGate::flush() {
    char line[kLineBytes];
    int prio = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || !take_held_back_line(&prio, line, sizeof line)) return;
        // A remembered state must keep the gate engaged, or clear() would return early and the
        // next equal occurrence would be held back.
        if (!has_state_) engaged_.store(false, std::memory_order_relaxed);
    }
    __android_log_print(prio, LOG_TAG, "%s", line);
}

uint64_t LogGate::held_back() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_back_;
}

}  // namespace tonedeck
