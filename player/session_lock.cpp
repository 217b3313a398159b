/*
 * Serialises the session calls on one mutex and counts the closes and inits still queued for it,
 * which my_interrupt_callback and open_locked read to abandon a network open.
 */
#include "player/session_lock.h"

#include <android/log.h>

#include <atomic>

#include "common/log_gate.h"
#include "player/player_internal.h"

namespace tonedeck {

namespace {

// Closes and inits waiting for g_session_mutex. Atomic, no lock.
std::atomic<int> g_closes_waiting{0};

}  // namespace

SessionLock::SessionLock(SessionCall call) {
    if (call == SessionCall::kClose) {
        // Counted before blocking: while an open holds the mutex the count is already 1, so its
        // interrupt callback can end the I/O this call would otherwise wait out.
        g_closes_waiting.fetch_add(1);
        pthread_mutex_lock(&g_session_mutex);
        // Uncounted once the lock is held; a count left behind would make every later network open
        // give up.
        g_closes_waiting.fetch_sub(1);
    } else {
        pthread_mutex_lock(&g_session_mutex);
    }
}

SessionLock::~SessionLock() { pthread_mutex_unlock(&g_session_mutex); }

bool session_close_waiting() { return g_closes_waiting.load() > 0; }

namespace {

// Its own lock; cleared by every init, open and close.
LogGate g_not_initialed_log;

}  // namespace

void log_not_initialed() { g_not_initialed_log.occur(0, ANDROID_LOG_ERROR, "decoder not initialed"); }

void session_changed() { g_not_initialed_log.clear(); }

}  // namespace tonedeck

using tonedeck::SessionCall;
using tonedeck::SessionLock;

extern "C" int init_audioplayer(void) {
    SessionLock session(SessionCall::kClose);
    return tonedeck::init_locked();
}

extern "C" int open_input(const char *path, int auto_download) {
    SessionLock session(SessionCall::kOpen);
    // The lock is released only after open_locked has returned its code.
    return tonedeck::open_locked(path, auto_download);
}

extern "C" int close_audioplayer(void) {
    SessionLock session(SessionCall::kClose);
    return tonedeck::close_locked();
}
