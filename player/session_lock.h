// The session calls (init, open, close) run one at a time, from whatever
// thread makes them: each one holds g_session_mutex from start to end, so that
// two threads changing tracks see the calls in some order, each as it would
// be on one thread. A close (and an init, which closes what is open) never
// waits behind an open that waits on the network: it says it is coming before
// it asks for the lock, and an open of a network input in progress gives up
// its I/O (the interrupt callback) and returns -1. A local open, which never
// waits long, is waited for.
//
// Lock order: g_session_mutex before every other engine lock. It is never
// held across a call into Java. The bridge holds a SessionLock around its own
// part of a call (the record of the Java object) and calls the *_locked
// forms; the C functions of player.h take it themselves.
//
// The engine's locks are made once, with the process: none is ever made
// anew. A session that crashed holding one does not block the next, since
// the crash handler releases them all (jni/crash_report.h).
#pragma once

#include "player/player.h"

namespace tonedeck {

enum class SessionCall {
    kOpen,   // may have to give way to a close
    kClose,  // a close, or an init: an open in progress gives up
};

class SessionLock {
public:
    explicit SessionLock(SessionCall call);
    ~SessionLock();
    SessionLock(const SessionLock &) = delete;
    SessionLock &operator=(const SessionLock &) = delete;
};

// A close or an init waits for the session: the open that holds it is to give
// up. Any thread, no lock.
bool session_close_waiting();

// "decoder not initialed", the line of every call that finds no player or no
// input: logged the first time after each init, open or close, and only
// counted after that (common/log_gate.h), so that getters polled between
// tracks do not flood the log. Any thread, with or without a lock.
void log_not_initialed();

// The bodies of init_audioplayer, open_input and close_audioplayer, for a
// caller that holds a SessionLock. Each one ends the quiet of
// log_not_initialed().
int init_locked();
int open_locked(const char *path, int auto_download);
int close_locked();

// The player's state has changed (init, open, close): the next
// "decoder not initialed" is logged again.
void session_changed();

}  // namespace tonedeck
