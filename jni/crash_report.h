// Crash reporting: handlers for the fatal signals that tell the Java object
// about a native crash and then hand the signal on to whatever was installed
// before.
//
// Lifetime: set_crash_report() (re)installs the handlers at every
// initAudioPlayer; they are never removed. Each handler is one-shot: once it
// has run, that signal's action is whatever was saved before (or the default).
//
// Ownership: the handler borrows the JNI environment, the global reference and
// the method id stored in the calling thread's slots; the bridge owns them.
//
// Locks: none are needed to call set_crash_report. The handler takes no lock;
// it releases g_queue_mutex, g_decoder_mutex, g_ffmpeg_mutex and
// g_session_mutex whoever holds them, so the engine's locks must stay plain
// (non-error-checking) mutexes.
#pragma once

#include <signal.h>

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

// The action each handled signal had before the first set_crash_report,
// indexed by signal number. Written by set_crash_report (on the Java thread
// that initialises the player), read by the handler; no lock, since a handler
// cannot wait for one.
extern struct sigaction g_old_sigactions[32];

// The handler's entry with the classic one-argument form. A saved handler that
// expects siginfo gets a synthesised one when the signal comes this way.
void android_sigaction(int signal);

#ifdef __cplusplus
}
#endif
