// Crash reporting in a JVM without signal chaining: this binary links libjvm
// but not libjsig, as an application that forgot it would. Replacing the
// runtime's own handlers there would make every implicit null check of
// compiled Java code a "native crash" and then abort the runtime, so the
// library leaves those signals to the runtime and says so.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "crash_child.h"
#include "jni/crash_report.h"

namespace {

using namespace crash_test;
using ::testing::KilledBySignal;

std::string left_to_runtime_line(int signal) {
    return "[log] W crash report: signal " + std::to_string(signal) +
           " left to the Java runtime (no signal chaining; preload libjsig.so)";
}

TEST(CrashWithoutChaining, LeavesTheRuntimeItsSignalsAndStillReportsTheOthers) {
    std::vector<std::string> expected;
    for (int signal : {SIGILL, SIGBUS, SIGFPE, SIGSEGV, SIGPIPE}) expected.push_back(left_to_runtime_line(signal));
    expected.push_back("[probe] caught " + std::to_string(kNullPointerLoops));
    expected = expected + logged(SIGABRT) + std::vector<std::string>{reported_line(SIGABRT)};
    EXPECT_EXIT(
        {
            start_child();
            JavaChild java;
            if (java.start() != 1) setup_failed("initAudioPlayer");
            const int caught = java.call_int("throwNullPointers", "(I)I", kNullPointerLoops);
            write_stderr("[probe] caught %d\n", caught);
            java.crash_here(SIGABRT);
            _exit(kSurvivedExit);
        },
        KilledBySignal(SIGABRT), TraceIs(expected));
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleMock(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
