// What a crash test's child process uses: real faults, earlier handlers that
// record being called, a JVM with the test's Java classes, and the trace that
// the parent reads back.
//
// The child writes one line per event to stderr: the library's warn and error
// lines through the log sink ("[log] E ..."), and the Java callbacks and the
// test's own handlers ("[probe] ..."). The parent compares that trace with
// what must have happened, in order.
//
// Everything here runs in the child only; a child never returns to the test
// runner (it exits or dies), so nothing is cleaned up.
#pragma once

#include <gmock/gmock.h>
#include <jni.h>
#include <signal.h>
#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

namespace crash_test {

inline constexpr int kPreviousHandlerExit = 42;  // the saved handler ran
inline constexpr int kSurvivedExit = 43;         // the child went on after the signal
inline constexpr int kSetupFailedExit = 3;
inline constexpr unsigned kChildWatchdogSeconds = 30;  // a deadlock ends by SIGALRM
inline constexpr int kNullPointerLoops = 1000000;

inline constexpr int kHandledSignals[] = {SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGPIPE};

// ---- child output

void write_stderr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void setup_failed(const char *what);
// Arms the watchdog and routes the library's warn and error lines to stderr.
void start_child();

// ---- real faults

struct Fault {
    const char *name;
    int signal;
    void (*cause)();
};
extern const Fault kFaults[6];
inline void PrintTo(const Fault &fault, std::ostream *os) { *os << fault.name; }
void cause_fault(int signal);
// The address fault_segv() writes to.
inline constexpr uintptr_t kBadAddress = 0x10;
void fault_segv();

// ---- earlier handlers

// Writes "[probe] previous handler N" and exits with kPreviousHandlerExit.
void previous_handler(int signal);
// Writes what it was given and exits with kPreviousHandlerExit.
void previous_siginfo_handler(int signal, siginfo_t *info, void *context);
std::string siginfo_line(int signal, int code, const void *addr, const char *pid);
void set_action(int signal, void (*handler)(int));
void set_siginfo_action(int signal, void (*handler)(int, siginfo_t *, void *));

// Takes the session lock and both player locks on a thread of its own, which keeps them.
void hold_locks_on_other_thread();

// ---- the JVM

// A JVM created in the child, with CrashProbe and the test's NativeDecoder on
// its class path; CrashProbe.crash(signal, holdLocks) is this binary's.
class JavaChild {
public:
    JavaChild();
    // Loads libtonedeck.so, binds it and initialises the player on this
    // thread; returns initAudioPlayer's result.
    int start();
    int open(const char *path);
    int call_int(const char *name, const char *signature, ...);
    bool call_bool(const char *name, const char *signature, ...);
    void call_void(const char *name, const char *signature, ...);
    void crash_here(int signal, bool hold_player_locks = false);

private:
    jmethodID method(const char *name, const char *signature);
    void check(const char *what);

    JavaVM *vm_ = nullptr;
    JNIEnv *env_ = nullptr;
    jclass probe_ = nullptr;
};

// ---- the trace, read by the parent

std::vector<std::string> trace_of(const std::string &output);
std::string joined(const std::vector<std::string> &lines);

std::string crash_line();
std::string signal_line(int signal);
std::string reported_line(int signal);
std::string previous_line(int signal);
// What the handler logs for a signal before anything else happens.
std::vector<std::string> logged(int signal);
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b);

// The child's events, exactly and in this order.
MATCHER_P(TraceIs, expected, "trace is" + joined(expected)) {
    const std::vector<std::string> trace = trace_of(arg);
    *result_listener << "trace was" << joined(trace);
    return trace == expected;
}

// These events in this order, others allowed between them.
MATCHER_P(TraceHasInOrder, expected, "trace has in order" + joined(expected)) {
    const std::vector<std::string> trace = trace_of(arg);
    *result_listener << "trace was" << joined(trace);
    size_t next = 0;
    for (const std::string &line : trace)
        if (next < expected.size() && line == expected[next]) ++next;
    return next == expected.size();
}

}  // namespace crash_test
