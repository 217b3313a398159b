// Crash reporting against the real libtonedeck.so and a real JVM.
//
// Every case that takes a fatal signal runs in a child process (death tests in
// the threadsafe style: the child runs this binary again, so each child starts
// clean and may create its own JVM), and is judged by how the child ended and
// by the trace of events it wrote (crash_child.h).
//
// The binary links libjsig.so before libc and libjvm, as a desktop application
// embedding the JVM must, so that the JVM's own handlers stay first and ours
// are chained behind them.
#include <android/log.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "crash_child.h"
#include "http_server.h"
#include "jni/crash_report.h"
#include "jni/native_decoder.h"
#include "player/player.h"
#include "test_support.h"

namespace {

using namespace crash_test;
using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// ================================================================ installation

// Puts every handled signal's action back as it was when the test started.
class SavedActions {
public:
    SavedActions() {
        for (int signal : kHandledSignals) sigaction(signal, nullptr, &before_[signal]);
        for (int signal : kHandledSignals) saved_before_[signal] = g_old_sigactions[signal];
    }
    ~SavedActions() {
        for (int signal : kHandledSignals) sigaction(signal, &before_[signal], nullptr);
        for (int signal : kHandledSignals) g_old_sigactions[signal] = saved_before_[signal];
    }

private:
    struct sigaction before_[32] {};
    struct sigaction saved_before_[32] {};
};

void marker_handler(int) {}

void expect_installed_over_marker(int signal) {
    SCOPED_TRACE(strsignal(signal));
    struct sigaction current {};
    ASSERT_EQ(sigaction(signal, nullptr, &current), 0);
    EXPECT_EQ(current.sa_flags & (SA_SIGINFO | SA_RESETHAND), SA_SIGINFO | SA_RESETHAND);
    EXPECT_NE(reinterpret_cast<void *>(current.sa_sigaction), reinterpret_cast<void *>(marker_handler));
    EXPECT_NE(current.sa_handler, SIG_DFL);
    EXPECT_NE(current.sa_handler, SIG_IGN);
    for (int other = 1; other < 32; ++other)
        EXPECT_FALSE(sigismember(&current.sa_mask, other)) << "blocks " << other;
    EXPECT_EQ(g_old_sigactions[signal].sa_handler, marker_handler);
}

TEST(CrashInstall, SavesEachPreviousActionAndInstallsOneShotHandlers) {
    SavedActions restore;
    for (int signal : kHandledSignals) set_action(signal, marker_handler);
    struct sigaction trap_before {};
    sigaction(SIGTRAP, nullptr, &trap_before);

    set_crash_report(nullptr, nullptr, nullptr);
    for (int signal : kHandledSignals) expect_installed_over_marker(signal);

    // A second initialisation finds its own handler installed and keeps the
    // action saved the first time.
    set_crash_report(nullptr, nullptr, nullptr);
    for (int signal : kHandledSignals) expect_installed_over_marker(signal);

    struct sigaction trap_after {};
    sigaction(SIGTRAP, nullptr, &trap_after);
    EXPECT_EQ(trap_after.sa_handler, trap_before.sa_handler) << "a signal it does not handle was changed";
}

std::vector<std::string> g_captured_lines;

void capture_line(int prio, const char *, const char *text) {
    g_captured_lines.push_back(std::string(prio >= ANDROID_LOG_ERROR ? "[log] E " : "[log] W ") + text);
}

// The exported entry called with a signal that has no saved action: the
// lines, and nothing done to that signal's disposition.
TEST(CrashInstall, EntryLeavesOtherSignalsAlone) {
    struct sigaction before {};
    sigaction(SIGUSR1, nullptr, &before);
    set_action(SIGUSR1, marker_handler);
    g_captured_lines.clear();
    android_log_set_sink(capture_line);
    android_sigaction(SIGUSR1);
    android_log_set_sink(nullptr);
    struct sigaction after {};
    sigaction(SIGUSR1, nullptr, &after);
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(after.sa_handler, marker_handler);
    EXPECT_EQ(g_captured_lines, logged(SIGUSR1));
}

// ================================================================ without a JVM

// The action saved before is the default: the process still ends by the
// signal, after the two lines, whether the signal came from a fault (which
// would come back if the handler just returned) or was sent (which would not).
class CrashDefaultAction : public ::testing::TestWithParam<std::tuple<Fault, bool>> {};

TEST_P(CrashDefaultAction, ProcessEndsBySignal) {
    const auto [fault, sent] = GetParam();
    EXPECT_EXIT(
        {
            start_child();
            set_action(fault.signal, SIG_DFL);
            set_crash_report(nullptr, nullptr, nullptr);
            if (sent)
                raise(fault.signal);
            else
                fault.cause();
            write_stderr("[probe] survived\n");
            _exit(kSurvivedExit);
        },
        KilledBySignal(fault.signal), TraceIs(logged(fault.signal)));
}

INSTANTIATE_TEST_SUITE_P(FaultsAndSent, CrashDefaultAction, ::testing::Combine(::testing::ValuesIn(kFaults), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_Sent" : "_Fault");
                         });

// The action saved before is to ignore: the process goes on, and the next
// such signal is ignored again instead of ending it.
class CrashIgnoredAction : public ::testing::TestWithParam<int> {};

// A signal the process ignored is no crash: it is not reported, the locks
// stay with their holder, and it is ignored again.
TEST_P(CrashIgnoredAction, SignalIsIgnoredAgain) {
    const int signal = GetParam();
    EXPECT_EXIT(
        {
            start_child();
            set_action(signal, SIG_IGN);
            set_crash_report(nullptr, nullptr, nullptr);
            pthread_mutex_lock(&g_ffmpeg_mutex);
            raise(signal);
            raise(signal);
            struct sigaction now {};
            sigaction(signal, nullptr, &now);
            write_stderr("[probe] survived, %s\n", now.sa_handler == SIG_IGN ? "ignored" : "not ignored");
            write_stderr("[probe] lock %s\n", pthread_mutex_trylock(&g_ffmpeg_mutex) == EBUSY ? "kept" : "freed");
            _exit(kSurvivedExit);
        },
        ExitedWithCode(kSurvivedExit),
        TraceIs(std::vector<std::string>{"[log] W signal " + std::to_string(signal) + " ignored, as it was before",
                                         "[probe] survived, ignored", "[probe] lock kept"}));
}

INSTANTIATE_TEST_SUITE_P(AllHandled, CrashIgnoredAction, ::testing::ValuesIn(kHandledSignals),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// A saved three-argument handler gets what the kernel gave ours: the fault
// address and code, and a context. Called through the one-argument entry it
// gets a signal from this process and still a context.
struct SiginfoCase {
    const char *name;
    void (*run)();
    std::string expected;
};
inline void PrintTo(const SiginfoCase &c, std::ostream *os) { *os << c.name; }


void segv_fault_case() {
    set_siginfo_action(SIGSEGV, previous_siginfo_handler);
    set_crash_report(nullptr, nullptr, nullptr);
    fault_segv();
}

void direct_entry_case() {
    set_siginfo_action(SIGFPE, previous_siginfo_handler);
    set_crash_report(nullptr, nullptr, nullptr);
    android_sigaction(SIGFPE);
}

class CrashSiginfoHandler : public ::testing::TestWithParam<SiginfoCase> {};

TEST_P(CrashSiginfoHandler, GetsItsThreeArguments) {
    const SiginfoCase &c = GetParam();
    EXPECT_EXIT(
        {
            start_child();
            c.run();
            _exit(kSurvivedExit);
        },
        ExitedWithCode(kPreviousHandlerExit), TraceHasInOrder(std::vector<std::string>{crash_line(), c.expected}));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, CrashSiginfoHandler,
    ::testing::Values(
        SiginfoCase{"RealFault", segv_fault_case,
                    siginfo_line(SIGSEGV, SEGV_MAPERR, reinterpret_cast<const void *>(kBadAddress), "-")},
        SiginfoCase{"OneArgumentEntry", direct_entry_case, siginfo_line(SIGFPE, SI_USER, nullptr, "self")}),
    [](const auto &info) { return std::string(info.param.name); });

// ================================================================ in a real JVM

// A fault on the thread that initialised the player is reported to Java with
// its number, then handed to the handler installed before.
class CrashInJvm : public ::testing::TestWithParam<Fault> {};

TEST_P(CrashInJvm, ReportsOnInitThreadThenCallsPreviousHandler) {
    const Fault fault = GetParam();
    EXPECT_EXIT(
        {
            start_child();
            JavaChild java;
            set_action(fault.signal, previous_handler);
            if (java.start() != 1) setup_failed("initAudioPlayer");
            java.crash_here(fault.signal);
            _exit(kSurvivedExit);
        },
        ExitedWithCode(kPreviousHandlerExit),
        TraceIs(logged(fault.signal) + std::vector<std::string>{reported_line(fault.signal), previous_line(fault.signal)}));
}

INSTANTIATE_TEST_SUITE_P(RealFaults, CrashInJvm, ::testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.name); });

// Nothing was installed before: the process ends as it would have without the
// library, after the report. A signal that the JVM does not use ends it by
// that signal; one that the JVM uses goes on to the JVM's fatal-error path,
// which these JVM options make a plain exit with status 1.
struct DefaultCase {
    const char *name;
    int signal;
    std::function<bool(int)> ends;
};

inline void PrintTo(const DefaultCase &c, std::ostream *os) { *os << c.name; }

constexpr int kJvmFatalErrorExit = 1;

class CrashInJvmDefault : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(CrashInJvmDefault, ProcessStillEndsAfterTheReport) {
    const DefaultCase &c = GetParam();
    EXPECT_EXIT(
        {
            start_child();
            JavaChild java;
            if (java.start() != 1) setup_failed("initAudioPlayer");
            java.crash_here(c.signal);
            _exit(kSurvivedExit);
        },
        c.ends, TraceIs(logged(c.signal) + std::vector<std::string>{reported_line(c.signal)}));
}

INSTANTIATE_TEST_SUITE_P(Ends, CrashInJvmDefault,
                         ::testing::Values(DefaultCase{"AbortBySignal", SIGABRT, KilledBySignal(SIGABRT)},
                                           DefaultCase{"SegvThroughJvm", SIGSEGV, ExitedWithCode(kJvmFatalErrorExit)},
                                           DefaultCase{"FpeThroughJvm", SIGFPE, ExitedWithCode(kJvmFatalErrorExit)}),
                         [](const auto &info) { return std::string(info.param.name); });

// Where the fault happens and which initialisations came before it decide
// whether Java hears of it.
struct ThreadCase {
    const char *name;
    void (*run)(JavaChild &java, int signal);
    bool reported;
    bool stale_warning;
};
inline void PrintTo(const ThreadCase &c, std::ostream *os) { *os << c.name; }


const ThreadCase kThreadCases[] = {
    {"OtherJavaThread", [](JavaChild &java, int signal) { java.call_void("crashOnNewThread", "(IZ)V", signal, JNI_FALSE); },
     false, false},
    {"NativeThread", [](JavaChild &, int signal) { std::thread([signal] { cause_fault(signal); }).join(); }, false,
     false},
    {"SecondInitSameThread",
     [](JavaChild &java, int signal) {
         if (java.call_int("initAgain", "()I") != 1) setup_failed("second initAudioPlayer");
         java.crash_here(signal);
     },
     true, false},
    {"SecondInitOnFaultingThread",
     [](JavaChild &java, int signal) { java.call_void("crashOnNewThread", "(IZ)V", signal, JNI_TRUE); }, true, false},
    {"AfterClose",
     [](JavaChild &java, int signal) {
         java.call_void("close", "()V");
         java.crash_here(signal);
     },
     false, true},
};

class CrashThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(CrashThreads, ReportsOnlyOnTheThreadThatInitialisedThePlayer) {
    const ThreadCase &c = GetParam();
    std::vector<std::string> expected = logged(SIGSEGV);
    if (c.stale_warning) expected.push_back("[log] W crash not reported: the player of this thread is gone");
    if (c.reported) expected.push_back(reported_line(SIGSEGV));
    expected.push_back(previous_line(SIGSEGV));
    EXPECT_EXIT(
        {
            start_child();
            JavaChild java;
            set_action(SIGSEGV, previous_handler);
            if (java.start() != 1) setup_failed("initAudioPlayer");
            c.run(java, SIGSEGV);
            _exit(kSurvivedExit);
        },
        ExitedWithCode(kPreviousHandlerExit), TraceIs(expected));
}

INSTANTIATE_TEST_SUITE_P(Threads, CrashThreads, ::testing::ValuesIn(kThreadCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The faulting thread, or another one, holds the player's locks (the
// session's among them, as in the middle of an open); the handler frees
// them, so Java's reaction can close the player.
struct LockCase {
    const char *name;
    bool held_by_faulting_thread;
};
inline void PrintTo(const LockCase &c, std::ostream *os) { *os << c.name; }


class CrashLocks : public ::testing::TestWithParam<LockCase> {};

TEST_P(CrashLocks, JavaCanClosePlayerFromItsReport) {
    const LockCase c = GetParam();
    EXPECT_EXIT(
        {
            start_child();
            JavaChild java;
            set_action(SIGSEGV, previous_handler);
            if (java.start() != 1) setup_failed("initAudioPlayer");
            if (java.open(CRASH_FIXTURE) != 0) setup_failed("openInput");
            if (!java.call_bool("waitForDownload", "(I)Z", 10000)) setup_failed("download did not finish");
            java.call_void("closeOnCrash", "()V");
            if (!c.held_by_faulting_thread) hold_locks_on_other_thread();
            java.crash_here(SIGSEGV, c.held_by_faulting_thread);
            _exit(kSurvivedExit);
        },
        ExitedWithCode(kPreviousHandlerExit),
        TraceHasInOrder(logged(SIGSEGV) + std::vector<std::string>{reported_line(SIGSEGV), "[probe] closed, inited false",
                                                                    previous_line(SIGSEGV)}));
}

INSTANTIATE_TEST_SUITE_P(Holders, CrashLocks,
                         ::testing::Values(LockCase{"FaultingThread", true}, LockCase{"OtherThread", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// An auto download in progress is cut short by the crash: the handler closes
// the cache file, which removes the temporary file that does not hold the
// whole input, and the cache path never had one. One that was complete
// before the crash is kept at the path.
struct CacheCase {
    const char *name;
    bool stall_midway;
    const char *expected_file;
};
inline void PrintTo(const CacheCase &c, std::ostream *os) { *os << c.name; }


char g_cache_file[512];

// The file the download is written into until whole: named beside the cache
// path, or unnamed and open in this process.
bool download_file_left() {
    return !tdtest::temporaries_beside(g_cache_file).empty() || tdtest::download_file_bytes(g_cache_file) >= 0;
}

void cache_checking_handler(int signal) {
    write_stderr("[probe] previous handler %d, cache file %s, temporary file %s\n", signal,
                 access(g_cache_file, F_OK) == 0 ? "kept" : "gone", download_file_left() ? "kept" : "gone");
    _exit(kPreviousHandlerExit);
}

std::vector<uint8_t> file_bytes(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

long file_size(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

class CrashAutoDownload : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CrashAutoDownload, HandlerClosesTheCacheFile) {
    const CacheCase &c = GetParam();
    snprintf(g_cache_file, sizeof g_cache_file, "%s/cache-%s.mp3", CRASH_WORK_DIR, c.name);
    unlink(g_cache_file);
    EXPECT_EXIT(
        {
            start_child();
            // The test server's address counts as the service's.
            setenv("TONEDECK_SERVICE_DOMAIN", "127.0.0.1", 1);
            const std::vector<uint8_t> tone = file_bytes(CRASH_FIXTURE);
            if (tone.size() < 8000) setup_failed("fixture");
            tdtest::HttpServer server;
            server.serve("/tone.mp3", tone);
            if (c.stall_midway) {
                // Not seekable, so that the open reads no further than it
                // needs and the stall comes in the download thread.
                tdtest::Fault stall;
                stall.no_ranges = true;
                stall.stall_after_bytes = static_cast<int64_t>(tone.size() / 2);
                stall.stall_ms = 60000;
                server.set_fault("/tone.mp3", stall);
            }
            set_action(SIGSEGV, cache_checking_handler);
            set_crash_report(nullptr, nullptr, nullptr);
            if (init_audioplayer() != 1) setup_failed("init_audioplayer");
            set_auto_download_cache_path(g_cache_file, static_cast<int>(strlen(g_cache_file)));
            if (open_input(server.url("/tone.mp3").c_str(), 1) != 0) setup_failed("open_input");
            // The download has reached the stall, or the whole input is in the
            // file, renamed onto the cache path.
            const long wanted = static_cast<long>(c.stall_midway ? tone.size() / 2 : tone.size());
            auto written = [&c] {
                return c.stall_midway ? tdtest::download_file_bytes(g_cache_file) : file_size(g_cache_file);
            };
            for (int i = 0; i < 1000 && written() < wanted; ++i) usleep(10000);
            if (written() < wanted) setup_failed("cache file not written");
            if (!c.stall_midway)
                for (int i = 0; i < 1000 && is_download_over() != 1; ++i) usleep(10000);
            fault_segv();
            _exit(kSurvivedExit);
        },
        ExitedWithCode(kPreviousHandlerExit),
        TraceHasInOrder(logged(SIGSEGV) + std::vector<std::string>{std::string("[probe] previous handler 11, cache file ") +
                                                                  c.expected_file + ", temporary file gone"}));
    unlink(g_cache_file);
}

INSTANTIATE_TEST_SUITE_P(Downloads, CrashAutoDownload,
                         ::testing::Values(CacheCase{"Stalled", true, "gone"}, CacheCase{"Complete", false, "kept"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The JVM's own SIGSEGVs (implicit null checks in compiled code) never reach
// the handler; a real fault afterwards still does.
TEST(CrashInJvmRuntimeSignals, NullPointerLoopMakesNoReport) {
    EXPECT_EXIT(
        {
            start_child();
            JavaChild java;
            set_action(SIGSEGV, previous_handler);
            if (java.start() != 1) setup_failed("initAudioPlayer");
            const int caught = java.call_int("throwNullPointers", "(I)I", kNullPointerLoops);
            write_stderr("[probe] caught %d\n", caught);
            java.crash_here(SIGSEGV);
            _exit(kSurvivedExit);
        },
        ExitedWithCode(kPreviousHandlerExit),
        TraceIs(std::vector<std::string>{"[probe] caught " + std::to_string(kNullPointerLoops)} + logged(SIGSEGV) +
                std::vector<std::string>{reported_line(SIGSEGV), previous_line(SIGSEGV)}));
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleMock(&argc, argv);
    // Each child runs this binary anew, so it may create a JVM of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
