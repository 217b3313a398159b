#include "crash_child.h"

#include <android/log.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

#include "common/log.h"
#include "player/player.h"
#include "tests/support/embedded_jvm.h"

namespace crash_test {

// ---------------------------------------------------------------- child output

void write_stderr(const char *fmt, ...) {
    char line[1200];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // One write per line: lines of the Java side and ours never interleave.
    if (n > 0) (void)!write(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

namespace {
void log_sink(int prio, const char *tag, const char *text) {
    if (prio < ANDROID_LOG_WARN || tag == nullptr || strcmp(tag, LOG_TAG) != 0) return;
    write_stderr("[log] %c %s\n", prio >= ANDROID_LOG_ERROR ? 'E' : 'W', text);
}
}  // namespace

void setup_failed(const char *what) {
    write_stderr("[probe] setup failed: %s\n", what);
    _exit(kSetupFailedExit);
}

void start_child() {
    alarm(kChildWatchdogSeconds);
    android_log_set_sink(log_sink);
}

// ---------------------------------------------------------------- real faults

namespace {

volatile uintptr_t g_bad_address = kBadAddress;
volatile int g_zero = 0;

void fault_ill() { __builtin_trap(); }
void fault_abrt() { abort(); }
void fault_bus() {
    // Reading a mapped page past the end of its (empty) file.
    int fd = memfd_create("crash-test-empty", 0);
    if (fd < 0) setup_failed("memfd_create");
    void *page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) setup_failed("mmap");
    (void)*static_cast<volatile char *>(page);
}
// The division is the point; the undefined-behaviour checker must not stop it.
__attribute__((no_sanitize("undefined"))) void fault_fpe() {
    volatile int one = 1;
    volatile int quotient = one / g_zero;
    (void)quotient;
}
void fault_pipe() {
    int fds[2];
    if (pipe(fds) != 0) setup_failed("pipe");
    close(fds[0]);
    (void)!write(fds[1], "x", 1);
}

}  // namespace

void fault_segv() { *reinterpret_cast<volatile int *>(g_bad_address) = 1; }

const Fault kFaults[6] = {
    {"SIGILL", SIGILL, fault_ill},   {"SIGABRT", SIGABRT, fault_abrt}, {"SIGBUS", SIGBUS, fault_bus},
    {"SIGFPE", SIGFPE, fault_fpe},   {"SIGSEGV", SIGSEGV, fault_segv}, {"SIGPIPE", SIGPIPE, fault_pipe},
};

void cause_fault(int signal) {
    for (const Fault &fault : kFaults)
        if (fault.signal == signal) fault.cause();
}

// ---------------------------------------------------------------- earlier handlers

void previous_handler(int signal) {
    write_stderr("[probe] previous handler %d\n", signal);
    _exit(kPreviousHandlerExit);
}

void previous_siginfo_handler(int signal, siginfo_t *info, void *context) {
    // si_addr is only meaningful for a fault the kernel raised (code > 0),
    // si_pid only for a signal sent by a process.
    const std::string line = siginfo_line(signal, info->si_code, info->si_code > 0 ? info->si_addr : nullptr,
                                          info->si_code == SI_USER && info->si_pid == getpid() ? "self" : "-");
    write_stderr("%s%s\n", line.c_str(), context != nullptr ? "" : " (no context)");
    _exit(kPreviousHandlerExit);
}

std::string siginfo_line(int signal, int code, const void *addr, const char *pid) {
    char line[200];
    snprintf(line, sizeof line, "[probe] previous siginfo handler %d code %d addr %p pid %s", signal, code, addr, pid);
    return line;
}

void set_action(int signal, void (*handler)(int)) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = handler;
    if (sigaction(signal, &action, nullptr) != 0) setup_failed("sigaction");
}

void set_siginfo_action(int signal, void (*handler)(int, siginfo_t *, void *)) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = handler;
    if (sigaction(signal, &action, nullptr) != 0) setup_failed("sigaction");
}

void hold_locks_on_other_thread() {
    static std::atomic<bool> holding{false};
    std::thread([] {
        pthread_mutex_lock(&g_session_mutex);
        pthread_mutex_lock(&g_ffmpeg_mutex);
        pthread_mutex_lock(&g_queue_mutex);
        holding.store(true);
        for (;;) pause();
    }).detach();
    while (!holding.load()) std::this_thread::yield();
}

// ---------------------------------------------------------------- the JVM

namespace {
void JNICALL native_crash(JNIEnv *, jclass, jint signal, jboolean hold_player_locks) {
    if (hold_player_locks) {
        pthread_mutex_lock(&g_session_mutex);
        pthread_mutex_lock(&g_ffmpeg_mutex);
        pthread_mutex_lock(&g_queue_mutex);
    }
    cause_fault(signal);
}
}  // namespace

JavaChild::JavaChild() {
    std::vector<std::string> options = {
        std::string("-Djava.class.path=") + CRASH_PROBE_JAR,
        "-Xmx64m",
        "-XX:+UseSerialGC",
        // The JVM's own fatal-error path: abort at once, no report file, no
        // core file.
        "-XX:+SuppressFatalErrorMessage",
        "-XX:-CreateCoredumpOnCrash",
    };
    if (!tdtest::create_java_vm(std::move(options), &vm_, &env_)) setup_failed("JNI_CreateJavaVM");
    probe_ = env_->FindClass("CrashProbe");
    if (probe_ == nullptr) setup_failed("CrashProbe not found");
    JNINativeMethod crash{const_cast<char *>("crash"), const_cast<char *>("(IZ)V"),
                          reinterpret_cast<void *>(native_crash)};
    if (env_->RegisterNatives(probe_, &crash, 1) != JNI_OK) setup_failed("RegisterNatives");
}

int JavaChild::start() {
    jstring library = env_->NewStringUTF(TONEDECK_LIBRARY);
    return call_int("start", "(Ljava/lang/String;)I", library);
}

int JavaChild::open(const char *path) { return call_int("open", "(Ljava/lang/String;)I", env_->NewStringUTF(path)); }

jmethodID JavaChild::method(const char *name, const char *signature) {
    jmethodID id = env_->GetStaticMethodID(probe_, name, signature);
    if (id == nullptr) setup_failed(name);
    return id;
}

int JavaChild::call_int(const char *name, const char *signature, ...) {
    jmethodID id = method(name, signature);
    va_list ap;
    va_start(ap, signature);
    jint result = env_->CallStaticIntMethodV(probe_, id, ap);
    va_end(ap);
    check(name);
    return result;
}

bool JavaChild::call_bool(const char *name, const char *signature, ...) {
    jmethodID id = method(name, signature);
    va_list ap;
    va_start(ap, signature);
    jboolean result = env_->CallStaticBooleanMethodV(probe_, id, ap);
    va_end(ap);
    check(name);
    return result == JNI_TRUE;
}

void JavaChild::call_void(const char *name, const char *signature, ...) {
    jmethodID id = method(name, signature);
    va_list ap;
    va_start(ap, signature);
    env_->CallStaticVoidMethodV(probe_, id, ap);
    va_end(ap);
    check(name);
}

void JavaChild::crash_here(int signal, bool hold_player_locks) {
    call_void("crashHere", "(IZ)V", static_cast<jint>(signal), static_cast<jboolean>(hold_player_locks));
}

void JavaChild::check(const char *what) {
    if (env_->ExceptionCheck()) {
        env_->ExceptionDescribe();
        setup_failed(what);
    }
}

// ---------------------------------------------------------------- the trace

std::vector<std::string> trace_of(const std::string &output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[log] ", 0) == 0 || line.rfind("[probe] ", 0) == 0) lines.push_back(line);
    return lines;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string all;
    for (const std::string &line : lines) all += "\n    " + line;
    return all;
}

std::string crash_line() { return "[log] E crash!!! android_sigaction"; }
std::string signal_line(int signal) { return "[log] E signal = " + std::to_string(signal) + " "; }
std::string reported_line(int signal) { return "[probe] onNativeCrashed " + std::to_string(signal); }
std::string previous_line(int signal) { return "[probe] previous handler " + std::to_string(signal); }
std::vector<std::string> logged(int signal) { return {crash_line(), signal_line(signal)}; }

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace crash_test
