// The log's flood gate: what it lets through and what it counts, for runs of
// occurrences as the callers meet them, and from several threads at once.
#include <android/log.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/log_gate.h"
#include "test_support.h"

namespace {

using tonedeck::LogGate;

// One step of a run: an occurrence (STATE with its text), a clear() or a
// flush().
struct Step {
    enum Kind { kOccur, kClear, kFlush } kind;
    int state = 0;
    const char *text = "";
};
Step occur(int state, const char *text) { return {Step::kOccur, state, text}; }
const Step kClear{Step::kClear};
const Step kFlush{Step::kFlush};

struct GateCase {
    const char *name;
    std::vector<Step> steps;
    std::vector<std::string> lines;  // the gate's lines, in order
    uint64_t held_back;              // what is still held back at the end
};

std::vector<std::string> run(const GateCase &c) {
    tdtest::LogCapture log;
    LogGate gate;
    for (const Step &s : c.steps) {
        switch (s.kind) {
        case Step::kOccur: gate.occur(s.state, ANDROID_LOG_WARN, "%s", s.text); break;
        case Step::kClear: gate.clear(); break;
        case Step::kFlush: gate.flush(); break;
        }
    }
    EXPECT_EQ(gate.held_back(), c.held_back);
    std::vector<std::string> out;
    for (const tdtest::LogLine &l : log.lines()) {
        EXPECT_EQ(l.prio, ANDROID_LOG_WARN) << l.text;
        EXPECT_EQ(l.tag, "NativeDecoder") << l.text;
        out.push_back(l.text);
    }
    return out;
}

TEST(LogGate, LetsThroughTheFirstAfterEachChangeAndCountsTheRest) {
    const std::vector<GateCase> cases = {
        {"a lone occurrence", {occur(1, "disk full")}, {"disk full"}, 0},
        {"repeats of one state",
         {occur(1, "disk full"), occur(1, "disk full"), occur(1, "disk full")},
         {"disk full"},
         2},
        {"a new state brings the count with it",
         {occur(1, "disk full"), occur(1, "disk full"), occur(1, "disk full"), occur(2, "quota")},
         {"disk full", "2 more like \"disk full\" not logged", "quota"},
         0},
        {"after clear() the same state is news again",
         {occur(1, "disk full"), occur(1, "disk full"), kClear, occur(1, "disk full")},
         {"disk full", "1 more like \"disk full\" not logged", "disk full"},
         0},
        {"clear() alone says nothing",
         {occur(1, "disk full"), occur(1, "disk full"), kClear},
         {"disk full"},
         1},
        {"flush() says the count at once, and only once",
         {occur(1, "disk full"), occur(1, "disk full"), occur(1, "disk full"), kFlush, kFlush, occur(1, "disk full")},
         {"disk full", "2 more like \"disk full\" not logged"},
         1},
        {"nothing held back, nothing to flush", {occur(1, "disk full"), kFlush, kClear, kFlush}, {"disk full"}, 0},
        {"alternating states are each news",
         {occur(1, "a"), occur(2, "b"), occur(1, "a"), occur(1, "a")},
         {"a", "b", "a"},
         1},
    };
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c), c.lines);
    }
}

// Callers on several threads: every occurrence is either logged or counted,
// exactly once.
TEST(LogGate, AccountsForEveryOccurrenceAcrossThreads) {
    tdtest::LogCapture log;
    LogGate gate;
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&gate, t] {
            for (int i = 0; i < kEach; i++) {
                gate.occur(i % 100 == 0 ? t : 0, ANDROID_LOG_ERROR, "state %d", i % 100 == 0 ? t : 0);
                if (i % 250 == 0) gate.clear();
            }
        });
    }
    for (std::thread &t : threads) t.join();
    gate.flush();
    uint64_t logged = 0, counted = 0;
    for (const tdtest::LogLine &l : log.lines()) {
        unsigned long long n = 0;
        if (std::sscanf(l.text.c_str(), "%llu more like", &n) == 1) {
            counted += n;
        } else {
            logged++;
        }
    }
    EXPECT_EQ(logged + counted, static_cast<uint64_t>(kThreads * kEach));
    EXPECT_LT(logged, static_cast<uint64_t>(kThreads * kEach) / 10);
    EXPECT_EQ(gate.held_back(), 0u);
}

}  // namespace
