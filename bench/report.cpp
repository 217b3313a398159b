// The benchmark report: plays each input through the library and through the
// ffmpeg command, alternately and several times in one run, and writes the
// ratios as a Markdown table. Every figure is a ratio of two things measured
// side by side on the same machine, because the machines are shared and
// noisy.
//
//   tonedeck_report [--out FILE] [--runs N] [--inputs DIR] [--short S --long S]
//                   [--only SECTION,...] [--smoke] [--radio-minutes M]
//
// --only runs what the named sections need and writes only them, for work on
// one section; a report of the whole benchmark comes from a run without it.
// The sections: cpu, per_second, memory, first_pcm, seek, prefetch, stall,
// track_change, payloads, micro, moved_seek, net_change, radio (M minutes of
// each radio stream, default 60).
//
// Each library run is a process of its own (tonedeck_bench_child); its CPU
// time and that of each ffmpeg run come from wait4(), so both sides are
// counted alike, start-up included. --smoke runs once on inputs of a few
// seconds and fails when a run fails or the library's PCM does not match the
// track's length; it proves the programs work and measures nothing.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "radio_section.h"

// Measures by starting programs one at a time as child processes and turning what they print and
// cost into a Markdown report. run() is the one way to the benchmark child: it hands back exit
// state, times and key=value lines, and each section's run function appends the figures to the
// vectors of its own struct, one entry per run or per change. main makes the inputs, does the
// rounds section by section, and passes the filled structs to write_report, which reduces them to
// medians and worst values. A missing figure travels as NaN from value() to fmt(), where it
// becomes "n/a". The start-up times are globals that the rounds of playing and prefetch fill, so
// the sections that subtract them rely on those rounds having run before.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// What the command line can change, with its defaults. The paths of the child, the
// micro-benchmarks and the input script come from macros the build must define; of the paths only
// the report's file and the inputs' directory have an option.
struct Options {
    std::string out;
    std::string inputs = TONEDECK_BENCH_INPUTS;
    std::string child = TONEDECK_BENCH_CHILD;
    std::string micro = TONEDECK_BENCH_MICRO;
    std::string make_inputs = TONEDECK_BENCH_MAKE_INPUTS;
    // Rounds of the playing, prefetch and track change runs. The slower sections derive a smaller
    // number from it, mostly by capping it at two or three, and parse() keeps it at 1 or more.
    int runs = 5;
    int short_s = 600;
    int long_s = 3600;
    bool smoke = false;
    double radio_minutes = 60;
    std::set<std::string> only;  // empty: every section
};

// The report's sections, in their order, by the names --only takes.
const char *const kSections[] = {"cpu",   "per_second",   "memory",   "first_pcm", "seek",        "prefetch",
                                 "stall", "track_change", "payloads", "micro",     "moved_seek", "net_change",
                                 "radio"};

// An empty set means the whole report, so code that fills it must not leave it empty by accident;
// add_sections() refuses a list that names nothing.
bool wants(const Options &o, const char *section) { return o.only.empty() || o.only.count(section) != 0; }

// The runs that feed the sections: the playing runs (with ffprobe beside
// them) and the prefetch runs (memory, seeks, decoding from the full queue).
bool wants_play_runs(const Options &o) { return wants(o, "cpu") || wants(o, "per_second") || wants(o, "first_pcm"); }
// The CPU section is in both this list and the playing one, because its second table (until
// prefetched, decoding from the full queue) is drawn from the prefetch runs.
bool wants_prefetch_runs(const Options &o) {
    return wants(o, "cpu") || wants(o, "memory") || wants(o, "seek") || wants(o, "prefetch");
}
// The seek section shows the long track alone, so a short one has prefetch
// runs only for the others.
bool wants_prefetch_run(const Options &o, const std::string &kind) {
    // With --only seek the long tracks run and the short ones do not. main asks this again at the
    // end, so that a short track that was not meant to run is not reported as failed.
    return kind == "long" ? wants_prefetch_runs(o) : wants(o, "cpu") || wants(o, "memory") || wants(o, "prefetch");
}

// --- processes ----------------------------------------------------------

struct RunResult {
    // Stays false on each early return of run(), so a caller that tests it first does not take the
    // zero times of a process that never started for a measurement.
    bool ok = false;
    double cpu_s = 0;   // user + system of the child, from wait4
    double wall_s = 0;
    // In kB, the unit in which Linux reports ru_maxrss.
    long maxrss_kb = 0;
    std::map<std::string, std::string> values;  // key=value lines of stdout
};

double tv_seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs argv[0] (looked up in PATH) with stdin from /dev/null, stderr to
// /dev/null when `quiet`, and stdout captured when `capture`, else dropped.
RunResult run(const std::vector<std::string> &args, bool capture, bool quiet) {
    // The pointers lead into the strings of args, which outlive the spawn. The cast only satisfies
    // the signature, which wants char * without const, and the list has to end with a null
    // pointer.
    RunResult r;
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    // The default result is returned when no pipe can be made, so the caller sees a failed run.
    if (capture && pipe(out_pipe) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (capture) {
        // The actions run in the child in the order they are added: the pipe's writing end must be
        // copied onto stdout before the original is closed. Both originals are closed so that the
        // child holds the pipe by its stdout alone.
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
        posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
        posix_spawn_file_actions_addclose(&fa, out_pipe[1]);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    // Without this the child inherits the report's stderr, so its own messages reach the terminal.
    if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    // The clock starts before the spawn and is read after the wait, so the wall time includes
    // making the process, loading it and its exit.
    const auto start = Clock::now();
    pid_t pid = 0;
    // posix_spawnp returns the error number itself and does not promise errno, hence strerror(err)
    // below. The child gets this process's environment unchanged, so settings made for the report
    // reach the library under test.
    int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    std::string text;
    if (capture) {
        // The parent's copy of the writing end has to go before the reading starts: while it is
        // open, read() would wait for more instead of reporting the end when the child exits.
        close(out_pipe[1]);
        // The output is read to its end before wait4(). The other way round, a child that prints
        // more than the pipe holds would block on its write while the parent waits for it to exit.
        if (err == 0) {
            char buf[4096];
            ssize_t n;
            while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        }
        close(out_pipe[0]);
    }
    // Tested only after the pipe's ends are closed, so a failed start leaks no descriptor.
    if (err != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(err));
        return r;
    }
    int status = 0;
    rusage ru{};
    // wait4() gives the usage of this one child, where getrusage() for children would add up those
    // waited for so far.
    if (wait4(pid, &status, 0, &ru) != pid) return r;
    r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu_s = tv_seconds(ru.ru_utime) + tv_seconds(ru.ru_stime);
    r.maxrss_kb = ru.ru_maxrss;
    // A child ended by a signal counts as failed too, not just one with a non-zero exit code.
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The raw wait status is printed, not the exit code: an exit with 1 shows as 256, an end by
    // signal 9 as 9.
    if (!r.ok) std::fprintf(stderr, "%s %s: failed (status %d)\n", args[0].c_str(), args.back().c_str(), status);

    // Splits at the first '=', so a value may hold further ones. Lines without any are dropped,
    // and a key printed twice keeps its last value.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) r.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

// A key the child did not print gives NaN, which median() and max_of() pass over. Pushing it keeps
// the vectors of one struct the same length.
double value(const RunResult &r, const char *key) {
    auto it = r.values.find(key);
    return it == r.values.end() ? NAN : std::strtod(it->second.c_str(), nullptr);
}

// A comma-separated list of numbers, appended to `into`.
void append_values(const RunResult &r, const std::string &key, std::vector<double> &into) {
    // Unlike value(), a missing key adds nothing, so its vector can stay empty. The network tables
    // rely on that to tell "not measured" from a measured 0.
    auto it = r.values.find(key);
    if (it == r.values.end()) return;
    std::istringstream items(it->second);
    std::string item;
    while (std::getline(items, item, ','))
        if (!item.empty()) into.push_back(std::strtod(item.c_str(), nullptr));
}

// The first line a shell command prints.
std::string first_line_of(const std::string &cmd) {
    // The command goes through a shell, with no input to wait for and its messages dropped. An
    // empty string comes back when it cannot run or prints nothing, and a line is cut at 511
    // characters.
    FILE *p = popen((cmd + " 2>/dev/null </dev/null").c_str(), "r");
    if (p == nullptr) return "";
    char buf[512] = {0};
    if (std::fgets(buf, sizeof buf, p) == nullptr) buf[0] = '\0';
    pclose(p);
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// --- statistics ---------------------------------------------------------

double median(std::vector<double> v) {
    // NaN has to go before the sort, since it compares false with everything and would break the
    // ordering std::sort needs. The vector is taken by value, so the caller's order, which pairs
    // entries by index, stays as it was.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // An even count takes the mean of the middle two: 1, 2, 4 and 10 give 3. With nothing left
    // after the NaN are removed the result is NaN.
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The one place where a missing figure turns into text. The format must have a single conversion
// for a double; units may follow it, as in "%.1f MB/s".
std::string fmt(const char *f, double v) {
    if (std::isnan(v)) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// a / b, or nothing when b is no time at all (a start-up taken out of a run
// that was hardly more than its start-up).
double ratio_of(double a, double b) { return b > 0 ? a / b : NAN; }

// NaN for an empty vector or one of NaN alone. The first real number replaces the starting NaN,
// because a plain x > m would be false against it.
double max_of(const std::vector<double> &v) {
    double m = NAN;
    for (double x : v)
        if (!std::isnan(x) && (std::isnan(m) || x > m)) m = x;
    return m;
}

// --- inputs -------------------------------------------------------------

struct Input {
    std::string format;  // MP3, AAC, FLAC
    std::string kind;    // short, long
    std::string path;
    int seconds = 0;
    // main refuses an input whose size is 0, so the ratios to the file's size have a divisor.
    double file_bytes = 0;

    // Per run.
    std::vector<double> lib_cpu, lib_one_core_cpu, ff_cpu, lib_audio_s, first_pcm_ms, open_ms, probe_ms, probe_start_ms;
    std::vector<double> mem_ratio, rss_before_kb, hwm_kb, prefetch_s, seek_median_us, seek_worst_us;
    std::vector<double> duration_s, packets, payload_bytes, anon_ratio, decoded_cpu, bare_probe_ms;
    // prefetch_cpu still contains the child's start-up; the sections subtract the start-up's
    // median when they print it. The ffmpeg copy's figures below have theirs taken out already,
    // run by run.
    std::vector<double> prefetch_cpu, decode_only_cpu, seek_p99_us, seek_far_us, ff_cpu_beside_prefetch;
    // Less the start-up run right before each: on a short input the start-up
    // is most of the run, and the load on the machine drifts between rounds.
    std::vector<double> ff_copy_net_wall_s, ff_copy_net_cpu;
    std::vector<double> first_pcm_median_us, first_pcm_p99_us, first_pcm_worst_us, preroll_median, preroll_worst;
    std::vector<double> ff_seek_ms;  // every accurate seek of the ffmpeg command, wall time
    std::vector<double> decoded_audio_s;  // what the prefetch runs decoded from the full queue
    // Totals over the rounds and not lists, because the seek section's note only says how many of
    // all the timed seeks were slow.
    int slow_seeks = 0, slow_seeks_switched = 0, seeks_timed = 0;
    int failures = 0;
};

// A missing file and an empty one both give 0, and callers treat 0 as "no such input".
double file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
}

// Whole minutes are written as minutes: 600 gives "10 min", 3600 gives "60 min", 90 gives "90 s".
std::string length_label(int seconds) {
    char buf[32];
    if (seconds % 60 == 0)
        std::snprintf(buf, sizeof buf, "%d min", seconds / 60);
    else
        std::snprintf(buf, sizeof buf, "%d s", seconds);
    return buf;
}

std::string name_of(const Input &in) { return in.format + " " + length_label(in.seconds); }

// --- the runs -----------------------------------------------------------

// The command the library is measured against.
RunResult ffmpeg_run(const Input &in) {
    // -y lets ffmpeg write to /dev/null without asking, as that path exists already. The run is
    // quiet because ffmpeg prints its banner and progress on stderr. Only its times are used, so
    // nothing is captured.
    return run({"ffmpeg", "-threads", "1", "-i", in.path, "-f", "s16le", "-y", "/dev/null"}, false, true);
}

// The one-minute load before the first child starts, so that the report can show it beside the
// load at the end, which the benchmark itself has raised. NaN if the system gives none.
double g_load_at_start = NAN;

int prefetch_runs(const Options &o) { return o.runs; }

// --- a stalling server -------------------------------------------------

// A track served over HTTP at a pace a little above real time, with one long
// pause in the middle of the body, played in real time.
struct StallRuns {
    // The settings here are the full run's; main replaces the serving factor, the pause and the
    // playing speed for a smoke run.
    std::string path;
    int seconds = 0;
    double file_bytes = 0;
    double serve_factor = 1.5;  // times the track's own byte rate
    int stall_ms = 6000;
    double stall_at = 0.3;      // of the body
    double play_speed = 1.0;    // times real time
    // Each successful run adds one entry to each of these, NaN included, so the same index is the
    // same run throughout.
    std::vector<double> open_ms, first_pull_ms, longest_ms, zeros, stall_seen_s, stall_begin_s, pulls_in_stall,
        zeros_in_stall, longest_in_stall_ms, audio_s, duration_s;
    int failures = 0;
};

// Each run plays its track in real time (some 45 s): three keep the section
// within a few minutes, and the longest call is the worst of all of them.
int stall_runs(const Options &o) { return std::min(o.runs, 3); }

// Turns the shares into the child's units: bytes per second and a byte offset. A file of 640000
// bytes lasting 40 s has 16000 bytes per second, so it is served at 24000 and paused once byte
// 192000 is reached.
void stall_run(const Options &o, StallRuns &st) {
    const long rate = std::lround(st.file_bytes / st.seconds * st.serve_factor);
    const long at = std::lround(st.file_bytes * st.stall_at);
    // The order of the arguments is the child's interface: path, rate, length of the pause, where
    // it comes, playing speed.
    RunResult r = run({o.child, "stall", st.path, std::to_string(rate), std::to_string(st.stall_ms),
                       std::to_string(at), fmt("%.3f", st.play_speed)},
                      true, false);
    if (!r.ok) {
        st.failures++;
        return;
    }
    // Pairs each key of the child with the vector that takes it. Only the first pair names its
    // type, the others are converted to it, so that one must stay written out.
    for (auto [key, into] : {std::pair{"open_ms", &st.open_ms},
                             {"first_pull_ms", &st.first_pull_ms},
                             {"longest_pull_ms", &st.longest_ms},
                             {"zero_pulls", &st.zeros},
                             {"stall_seen_s", &st.stall_seen_s},
                             {"stall_begin_s", &st.stall_begin_s},
                             {"pulls_in_stall", &st.pulls_in_stall},
                             {"zero_pulls_in_stall", &st.zeros_in_stall},
                             {"longest_pull_in_stall_ms", &st.longest_in_stall_ms},
                             {"audio_s", &st.audio_s},
                             {"duration_s", &st.duration_s}})
        into->push_back(value(r, key));
}

// --- seeks past the download frontier -----------------------------------

// One format's short track, served at kMovedServeFactor times its byte rate
// with kMovedDelayMs before each response's first byte, sought far ahead a
// moment after the open; with and without a cache file.
constexpr double kMovedServeFactor = 2.0;
// Also the round trip in the section's target: 50 + 100 = 150 ms.
constexpr int kMovedDelayMs = 50;
// Near the end: after its first PCM each run downloads the rest, and the
// moved download's response stays paced to its end.
constexpr double kMovedAt = 0.97;
// The same seeks against a server that sends each connection's bytes in
// bursts of this period (a second's worth at once, then nothing until the
// next second), as nginx's limit_rate does; each run ends at its first PCM.
constexpr int kMovedBurstMs = 1000;
// The figures come from three kinds of run: the timings and twice_saved from those with a cache
// file, twice_unsaved from the one without, and first_pcm_burst_ms from the bursting server. Their
// vectors differ in length and must not be paired across kinds.
struct MovedSeeks {
    std::string format;
    std::string path;
    std::vector<double> seek_call_ms, first_pcm_ms, ffmpeg_ms, ffmpeg_start_ms, twice_saved, twice_unsaved;
    std::vector<double> first_pcm_burst_ms;
    std::vector<double> read_twice;  // by the library's readers, either run (without test hooks: none)
    int failures = 0;
};

// Each run downloads its track to the end at twice its byte rate, so a ten-minute track costs
// minutes of wall time; hence three rounds at most.
int moved_seek_runs(const Options &o) { return o.smoke ? 1 : std::min(o.runs, 3); }

// The runs without a cache file count only the bytes fetched twice, which
// hardly move from run to run: the first round alone has one.
void moved_seek_run(const Options &o, MovedSeeks &m, bool with_unsaved) {
    for (const bool save : {true, false}) {
        if (!save && !with_unsaved) continue;
        RunResult r = run({o.child, "moved-seek", m.path, fmt("%.2f", kMovedServeFactor), std::to_string(kMovedDelayMs),
                           fmt("%.2f", kMovedAt), save ? "save" : "nosave"},
                          true, false);
        // A failure skips only this variant: the run without a cache file and the bursting one
        // below are still tried.
        if (!r.ok) {
            m.failures++;
            continue;
        }
        (save ? m.twice_saved : m.twice_unsaved).push_back(value(r, "twice_bytes"));
        // The key is tested for, since value() would push NaN for a child that does not print it.
        // The vector would then no longer be empty, and the section shows "n/a" on an empty one.
        if (r.values.count("read_twice_bytes") != 0) m.read_twice.push_back(value(r, "read_twice_bytes"));
        // From here on the figures belong to the run with a cache file; the run without one gives
        // just the bytes counted above.
        if (!save) continue;
        m.seek_call_ms.push_back(value(r, "seek_call_ms"));
        m.first_pcm_ms.push_back(value(r, "first_pcm_ms"));
        m.ffmpeg_ms.push_back(value(r, "ffmpeg_ms"));
        m.ffmpeg_start_ms.push_back(value(r, "ffmpeg_start_ms"));
    }
    // The same command with the burst's period added as a last argument. Only the time to the
    // first PCM is kept of it.
    RunResult r = run({o.child, "moved-seek", m.path, fmt("%.2f", kMovedServeFactor), std::to_string(kMovedDelayMs),
                       fmt("%.2f", kMovedAt), "save", std::to_string(kMovedBurstMs)},
                      true, false);
    if (r.ok)
        m.first_pcm_burst_ms.push_back(value(r, "first_pcm_ms"));
    else
        m.failures++;
}

// Where a VBR MP3's moved download lands, once at each of these shares of
// the track: the position right after the first PCM, less what that pull
// delivered, against the time of its first sample in the ffmpeg command's
// decode.
constexpr double kLandingAt[] = {0.12, 0.31, 0.50, 0.69, 0.88};
// The label names the file's kind, ref is the ffmpeg command's raw decode of the same file,
// against which the child finds where the first PCM belongs.
struct MovedLandings {
    std::string label;
    std::string path, ref;
    std::vector<double> error_ms, from_target_ms, first_pcm_ms;
    int failures = 0;
};

// One child for each target. The error and the distance from the target keep their sign, so the
// table can show whether a landing came early or late; the section takes the absolute value for
// the worst.
void moved_landing_runs(const Options &o, MovedLandings &l) {
    for (const double at : kLandingAt) {
        RunResult r = run({o.child, "moved-landing", l.path, l.ref, fmt("%.2f", kMovedServeFactor),
                           std::to_string(kMovedDelayMs), fmt("%.2f", at)},
                          true, false);
        if (!r.ok) {
            l.failures++;
            continue;
        }
        l.error_ms.push_back(value(r, "landing_error_ms"));
        l.from_target_ms.push_back(value(r, "landed_from_target_ms"));
        l.first_pcm_ms.push_back(value(r, "first_pcm_ms"));
    }
}

// --- track changes ------------------------------------------------------

// Changes between the short and the long track of one format, in ms, over
// all runs.
struct ChangeTimes {
    // One entry per change in each vector, in the order the changes were made, so an index names
    // one change in all of them.
    std::vector<double> total, close, open, first_pull;
    std::vector<double> closed_long;  // per change: 1 when it closed the long track
    int download_running = 0;

    // The close times of the changes that closed the short (false) or the
    // long track.
    std::vector<double> close_of(bool long_track) const {
        // Picks the close times by which track was being closed, since the long track has more to
        // release. The loop stops at the shorter list, so a run that printed unequal lists cannot
        // read past either.
        std::vector<double> v;
        for (size_t i = 0; i < close.size() && i < closed_long.size(); i++)
            if ((closed_long[i] != 0) == long_track) v.push_back(close[i]);
        return v;
    }
};

// The child changes between the two paths in turn; a is the short track and b the long one, which
// gives "closed_b" its meaning below.
struct TrackChanges {
    std::string format;
    std::string a, b;      // the two tracks
    std::string lengths;   // "10 min / 60 min"
    ChangeTimes skip, end;  // a close while the download reads; after it is over
    int failures = 0;
};

// With five rounds of 40 a format gets 200 changes of each kind at most, so its worst value says
// something; a smoke run only needs to show that changes work.
int changes_per_run(const Options &o) { return o.smoke ? 8 : 40; }

// One child makes all the changes of a round and prints them as comma-separated lists, so each
// round appends many figures and not a single one.
void track_change_run(const Options &o, TrackChanges &t) {
    RunResult r = run({o.child, "track-change", t.a, t.b, std::to_string(changes_per_run(o))}, true, false);
    if (!r.ok) {
        t.failures++;
        return;
    }
    // Builds keys such as change_skip_total_ms and change_end_close_ms. The child's "closed_b" is
    // stored as closed_long because main puts the long track's path in b.
    for (auto [name, times] : {std::pair{"skip", &t.skip}, {"end", &t.end}}) {
        const std::string key = std::string("change_") + name + "_";
        append_values(r, key + "total_ms", times->total);
        append_values(r, key + "close_ms", times->close);
        append_values(r, key + "open_ms", times->open);
        append_values(r, key + "first_pull_ms", times->first_pull);
        append_values(r, key + "closed_b", times->closed_long);
        // A number for the whole run, not a list: how many of its changes found the download still
        // going. It is added up over the rounds, as the table sets it beside the number of
        // changes.
        times->download_running += static_cast<int>(value(r, (key + "download_running").c_str()));
    }
}

// --- the network: a phone's link --------------------------------------

// Each way: round trips of 50 ms, a phone's link at its best, and 300 ms, a
// poor one.
constexpr int kNetDelaysMs[2] = {25, 150};
// Where the seeks past the download frontier go, as a share of the track.
constexpr double kNetSeekAt = 0.75;
// The child's keys for each scheme, and the table's names: https from the
// tests' server speaks HTTP/1.1, nginx HTTP/2 (which only times and
// connections are measured of: its log has no request before it ends).
constexpr int kNetSchemeCount = 3;
// The position in this list is the scheme's index in NetCase::at, in kNetSchemeNames and in main's
// final check, so an entry can only be moved or added in all of them together.
const char *const kNetSchemes[kNetSchemeCount] = {"http", "https", "h2"};
const char *const kNetSchemeNames[kNetSchemeCount] = {"http", "https", "https, HTTP/2 (nginx)"};

// One scheme at one delay (bench_child's net-change): each change's and
// each seek's figures.
struct NetFigures {
    // An empty vector means the child did not measure the figure for this scheme, and the tables
    // print a dash for it.
    std::vector<double> total, connections, requests, twice;
    std::vector<double> seek, seek_connections, seek_requests, seek_twice, seek_frontier, seek_moved;
    // The changes to a track prepared ahead, and what its preparing took
    // while the playing track downloaded (net_prepared.cpp).
    std::vector<double> prep, prep_connections, prep_requests, prep_next_requests, prep_empty, prep_over,
        prep_ahead_ms, prep_ahead_bytes, prep_ahead_front, prep_duration_s, prep_link_bytes_per_s,
        prep_link_burst_ms;
};
// One short track over the delaying relay: track changes from it to itself
// when `changes`, seeks past the frontier on fresh opens of it.
struct NetCase {
    // A case with changes set runs plain changes, prepared changes and seeks; without it, seeks
    // alone.
    std::string label, path;
    bool changes = false;
    int seek_round_trips = 1;  // the target's: two for a FLAC without a seek table
    NetFigures at[2][kNetSchemeCount];  // [delay][scheme]
    int failures = 0;
};

// At 300 ms a change costs about a second and a seek past the frontier with
// its open two or more: one round there keeps the section near two minutes.
// The figures hardly move from one change or seek to the next. The smoke run
// takes the short round trip alone.
int net_rounds(const Options &o, int delay) {
    // The argument is an index into kNetDelaysMs, not milliseconds. Five runs give three rounds at
    // the short round trip and one at the long; a smoke run gives one and none, so the long one's
    // vectors stay empty.
    if (o.smoke) return delay == 0 ? 1 : 0;
    return delay == 0 ? std::min(o.runs, 3) : 1;
}
int net_changes_per_run(const Options &o) { return o.smoke ? 1 : 2; }
int net_seeks_per_run(const Options &o) { return o.smoke ? 1 : 2; }
// A prepared change costs little more than the track's play before it: more
// of them, for a worst figure that means something.
int net_prepared_per_run(const Options &o) { return o.smoke ? 1 : 5; }

// Zero changes and zero prepared changes are passed for a case that only wants its seeks. A run
// that fails adds no figures at all, only to the count.
void net_run(const Options &o, NetCase &n, int delay) {
    RunResult r = run({o.child, "net-change", n.path, std::to_string(n.changes ? net_changes_per_run(o) : 0),
                       std::to_string(kNetDelaysMs[delay]), std::to_string(net_seeks_per_run(o)),
                       fmt("%.2f", kNetSeekAt), std::to_string(n.changes ? net_prepared_per_run(o) : 0)},
                      true, false);
    if (!r.ok) {
        n.failures++;
        return;
    }
    // All schemes come from the same child, told apart by the key: net_http_total_ms,
    // net_https_seek_ms, net_h2_prep_ms. Missing keys add nothing, which is how HTTP/2 ends up
    // without request counts.
    for (int k = 0; k < kNetSchemeCount; k++) {
        const std::string key = std::string("net_") + kNetSchemes[k] + "_";
        NetFigures &f = n.at[delay][k];
        for (auto [name, into] : {std::pair{"total_ms", &f.total}, {"connections", &f.connections},
                                  {"requests", &f.requests}, {"twice_bytes", &f.twice}, {"seek_ms", &f.seek},
                                  {"seek_connections", &f.seek_connections}, {"seek_requests", &f.seek_requests},
                                  {"seek_twice_bytes", &f.seek_twice}, {"seek_frontier", &f.seek_frontier},
                                  {"seek_moved", &f.seek_moved}, {"prep_ms", &f.prep},
                                  {"prep_connections", &f.prep_connections}, {"prep_requests", &f.prep_requests},
                                  {"prep_next_requests", &f.prep_next_requests}, {"prep_empty_pulls", &f.prep_empty},
                                  {"prep_over_at_prepare", &f.prep_over}, {"prep_ahead_ms", &f.prep_ahead_ms},
                                  {"prep_ahead_bytes", &f.prep_ahead_bytes}, {"prep_ahead_front", &f.prep_ahead_front},
                                  {"prep_duration_s", &f.prep_duration_s},
                                  {"prep_link_bytes_per_s", &f.prep_link_bytes_per_s},
                                  {"prep_link_burst_ms", &f.prep_link_burst_ms}})
            append_values(r, key + name, *into);
    }
}

// Start-up alone, each round: the child doing nothing, ffmpeg printing its
// version.
std::vector<double> g_lib_start_cpu, g_ff_start_cpu, g_ff_start_wall_s;

// --- the payloads' memory ------------------------------------------------

// One input played local or online for the memory its payloads cost.
struct PayloadRuns {
    // main makes one of these for each track and way of serving it; a row of the table is one of
    // them.
    std::string label;
    std::string path;
    bool online = false;
    bool full_store = false;  // no cache file, a store directory that takes no file
    // In MB, and set per row, because the ten-hour track and the one whose payloads stay in memory
    // have limits of their own.
    double limit_mb = 0;  // the target for the anonymous memory added
    double file_bytes = 0;
    std::vector<double> added_mb, peak_mb, index_per_packet, packets, origin_share, store_share, memory_share;
    int failures = 0;
};

// Memory figures hardly move from run to run; two runs keep the section
// within a few minutes with its ten-hour track.
int payload_runs(const Options &o) { return o.smoke ? 1 : std::min(o.runs, 2); }

void payload_run(const Options &o, PayloadRuns &p) {
    // The full store is tested first: main sets online for that row as well, and only this order
    // gives it its own mode.
    RunResult r = run({o.child, "payloads", p.path, p.full_store ? "online-full" : p.online ? "online" : "local"}, true, true);
    if (!r.ok) {
        p.failures++;
        return;
    }
    // All memory is counted from the level before the open, in kB, so what the process needed for
    // itself does not weigh on the track: 20480 before and 30720 after are 10 MB added.
    const double before = value(r, "anon_before_kb");
    p.added_mb.push_back((value(r, "anon_prefetched_kb") - before) / 1024.0);
    p.peak_mb.push_back((value(r, "anon_peak_kb") - before) / 1024.0);
    const double packets = value(r, "packets");
    p.packets.push_back(packets);
    // Divided by this run's own packet count, so the figure can be compared between tracks of any
    // length.
    p.index_per_packet.push_back(value(r, "index_bytes") / packets);
    // The payload bytes by where they lie. Divided by their sum, the three shares of one run add
    // up to 1.
    const double all = value(r, "origin_bytes") + value(r, "store_bytes") + value(r, "memory_bytes");
    p.origin_share.push_back(value(r, "origin_bytes") / all);
    p.store_share.push_back(value(r, "store_bytes") / all);
    p.memory_share.push_back(value(r, "memory_bytes") / all);
}

// Called once at the start of each playing or prefetch round, so the medians cover the same
// stretch of time as the runs they are subtracted from. A start-up that fails leaves no figure and
// is not counted as a failure.
void start_up_pair(const Options &o) {
    RunResult lib = run({o.child, "noop"}, false, false);
    if (lib.ok) g_lib_start_cpu.push_back(lib.cpu_s);
    RunResult ff = run({"ffmpeg", "-hide_banner", "-version"}, false, true);
    if (ff.ok) {
        g_ff_start_cpu.push_back(ff.cpu_s);
        g_ff_start_wall_s.push_back(ff.wall_s);
    }
}

// Runs the library, ffmpeg and the one-core variant close together, then the probes, so that all
// of an input's ratios come from the same few moments of the machine's load.
void play_pair(const Options &o, Input &in, bool library_first) {
    auto library = [&] {
        RunResult r = run({o.child, "play", in.path}, true, false);
        if (!r.ok) {
            in.failures++;
            return;
        }
        in.lib_cpu.push_back(r.cpu_s);
        in.lib_audio_s.push_back(value(r, "audio_s"));
        in.duration_s.push_back(value(r, "duration_s"));
        in.first_pcm_ms.push_back(value(r, "first_pcm_ms"));
        in.open_ms.push_back(value(r, "open_ms"));
    };
    auto ffmpeg = [&] {
        RunResult r = ffmpeg_run(in);
        if (!r.ok) {
            in.failures++;
            return;
        }
        in.ff_cpu.push_back(r.cpu_s);
    };
    // The same run with both engine threads on one CPU: with no other core
    // to sleep on and wake from, what the threads' hand-offs cost shows.
    auto one_core = [&] {
        RunResult r = run({o.child, "play-one-core", in.path}, true, false);
        if (!r.ok) {
            in.failures++;
            return;
        }
        in.lib_one_core_cpu.push_back(r.cpu_s);
    };
    // The two orders mirror each other with ffmpeg in the middle. Alternating them by round keeps
    // a drift in load, or a file already in the page cache, from favouring the same side each
    // time.
    if (library_first) {
        library();
        ffmpeg();
        one_core();
    } else {
        one_core();
        ffmpeg();
        library();
    }
    // The probes' runs only give a comparison: when one fails its column has a value less, and the
    // input is not marked as failed for it.
    RunResult probe = run({"ffprobe", "-v", "error", "-show_format", "-show_streams", in.path}, false, true);
    if (probe.ok) in.probe_ms.push_back(probe.wall_s * 1e3);
    // What the same command costs before it opens anything, and the open
    // and probe alone, in a process that has started already.
    RunResult start = run({"ffprobe", "-v", "error", "-version"}, false, true);
    if (start.ok) in.probe_start_ms.push_back(start.wall_s * 1e3);
    // The figure is the child's own timing around the probe, not the process's wall time, which
    // would include the start-up again.
    RunResult bare = run({o.child, "probe", in.path}, true, false);
    if (bare.ok) in.bare_probe_ms.push_back(value(bare, "probe_ms"));
}

// What the prefetch is measured against: ffmpeg demuxing the whole input
// and writing the packets nowhere.
void ffmpeg_copy_run(Input &in) {
    // The start-up is timed right before the copy and both have to work, as the figures kept are
    // differences of the two.
    RunResult start = run({"ffmpeg", "-hide_banner", "-version"}, false, true);
    RunResult r = run({"ffmpeg", "-i", in.path, "-c", "copy", "-f", "null", "-"}, false, true);
    if (!r.ok || !start.ok) {
        in.failures++;
        return;
    }
    // On a short input the difference can come out at zero or below, when the start-up took longer
    // than the copy. ratio_of() answers that with NaN, so no meaningless ratio is printed.
    in.ff_copy_net_wall_s.push_back(r.wall_s - start.wall_s);
    in.ff_copy_net_cpu.push_back(r.cpu_s - start.cpu_s);
}

// What the ffmpeg command takes to give the first second after an accurate
// seek, the whole process: start-up, open, seek, decode from the keyframe
// before the target, drop what lies before it. Targets spread over the track.
constexpr double kFfSeekFractions[] = {0.05, 0.27, 0.5, 0.73, 0.95};

// Adds one figure per target to a single list, so the median in the table is over targets and
// rounds together.
void ffmpeg_seek_runs(Input &in) {
    for (double f : kFfSeekFractions) {
        char at[32];
        // The share times the track's length in seconds, as ffmpeg's -ss takes it: 0.27 of 3600 s
        // is "972.000".
        std::snprintf(at, sizeof at, "%.3f", f * in.seconds);
        // -ss stands before -i, which makes ffmpeg seek in the input; after it, ffmpeg would
        // decode all that lies before the target. The PCM goes to stdout, which run() sends to
        // /dev/null.
        RunResult r = run({"ffmpeg", "-v", "error", "-nostdin", "-ss", at, "-i", in.path, "-t", "1", "-f", "s16le", "-"},
                          false, true);
        if (r.ok) in.ff_seek_ms.push_back(r.wall_s * 1e3);
        else in.failures++;
    }
}

// The prefetch alone beside ffmpeg's copy, a few more times a round than
// the other prefetch figures: on a shared machine either side's run varies
// by a third from one run to the next, and the figure is a ratio of two
// such medians.
constexpr int kExtraPrefetchPairs = 2;

// The library runs once, either before or after ffmpeg's copy. Its figures go to the same lists as
// those of prefetch_run, so the medians of the prefetch section are over both kinds.
void prefetch_pair(const Options &o, Input &in, bool library_first) {
    auto library = [&] {
        RunResult r = run({o.child, "prefetch-only", in.path}, true, false);
        if (!r.ok) {
            in.failures++;
            return;
        }
        in.prefetch_s.push_back(value(r, "prefetch_s"));
        in.prefetch_cpu.push_back(value(r, "prefetch_cpu_s"));
    };
    if (library_first) library();
    ffmpeg_copy_run(in);
    if (!library_first) library();
}

// The main child run behind the CPU, memory, seek and prefetch sections: one process that opens,
// prefetches, seeks and decodes. The ffmpeg runs beside it are chosen by the sections wanted, so a
// partial run does not pay for comparisons it will not print.
void prefetch_run(const Options &o, Input &in, bool library_first) {
    // ffmpeg beside it, for the sections that are wanted: decoding (so that
    // the decoding figure has its own comparison), copying (for the
    // prefetch) and, on a long track, seeking (for the seeks).
    auto decode = [&] {
        // The playing runs have ffmpeg's decode already.
        if (!wants(o, "cpu") || wants_play_runs(o)) return;
        // Filled only when the playing runs are off. ff_decode_cpu() goes by whether the playing
        // runs left figures, so one ratio never mixes the two sets.
        RunResult ff = ffmpeg_run(in);
        if (ff.ok) in.ff_cpu_beside_prefetch.push_back(ff.cpu_s);
    };
    auto copy = [&] {
        if (wants(o, "prefetch")) ffmpeg_copy_run(in);
    };
    auto seek = [&] {
        if (wants(o, "seek") && in.kind == "long") ffmpeg_seek_runs(in);
    };
    // As in play_pair, the order is mirrored: ffmpeg's seek, copy and decode before the library in
    // one round, decode, copy and seek after it in the next.
    if (!library_first) {
        seek();
        copy();
        decode();
    }
    // The last argument is the number of random seeks. Together with the 20 seeks to the end that
    // makes 1020, or 70 in a smoke run, which seek_section prints as fixed numbers; change both
    // together.
    RunResult r = run({o.child, "prefetch", in.path, o.smoke ? "50" : "1000"}, true, false);
    if (library_first) {
        decode();
        copy();
        seek();
    }
    // A failed library run adds nothing here, but the figures of the ffmpeg runs beside it are
    // already kept. The two sides can therefore differ in length, and the sections compare
    // medians, not pairs.
    if (!r.ok) {
        in.failures++;
        return;
    }
    const double before = value(r, "rss_before_kb"), hwm = value(r, "hwm_kb");
    in.rss_before_kb.push_back(before);
    in.hwm_kb.push_back(hwm);
    // kB to bytes, then over the file's size: 20480 kB before, a peak of 71680 kB and a file of
    // 52428800 bytes give 51200 × 1024 / 52428800 = 1.0.
    in.mem_ratio.push_back((hwm - before) * 1024.0 / in.file_bytes);
    in.anon_ratio.push_back((value(r, "anon_after_kb") - value(r, "anon_before_kb")) * 1024.0 / in.file_bytes);
    // The whole process less its seeks: open, prefetch, decode from the full
    // queue, close.
    in.decoded_cpu.push_back(r.cpu_s - value(r, "seek_cpu_s"));
    in.prefetch_s.push_back(value(r, "prefetch_s"));
    in.seek_median_us.push_back(value(r, "seek_us_median"));
    in.seek_p99_us.push_back(value(r, "seek_us_p99"));
    in.seek_far_us.push_back(value(r, "seek_far_us_median"));
    in.first_pcm_median_us.push_back(value(r, "first_pcm_us_median"));
    in.first_pcm_p99_us.push_back(value(r, "first_pcm_us_p99"));
    in.first_pcm_worst_us.push_back(value(r, "first_pcm_us_worst"));
    in.preroll_median.push_back(value(r, "preroll_packets_median"));
    in.preroll_worst.push_back(value(r, "preroll_packets_worst"));
    // The counts are read together, and only from a child that printed how many seeks it timed.
    if (r.values.count("seeks") != 0) {
        in.seeks_timed += static_cast<int>(value(r, "seeks"));
        in.slow_seeks += static_cast<int>(value(r, "slow_seeks"));
        in.slow_seeks_switched += static_cast<int>(value(r, "slow_seeks_switched"));
    }
    in.prefetch_cpu.push_back(value(r, "prefetch_cpu_s"));
    in.decode_only_cpu.push_back(value(r, "decode_cpu_s"));
    in.seek_worst_us.push_back(value(r, "seek_us_worst"));
    in.duration_s.push_back(value(r, "duration_s"));
    in.decoded_audio_s.push_back(value(r, "decoded_audio_s"));
    in.packets.push_back(value(r, "packets"));
    in.payload_bytes.push_back(value(r, "payload_bytes"));
}

// --- micro-benchmarks ---------------------------------------------------

struct MicroRow {
    // One line of the benchmark program's CSV. NaN stands for an empty cell, as a benchmark
    // reports either bytes or items per second, or neither.
    std::string name;
    double real_time = NAN, cpu_time = NAN;
    std::string unit;
    double bytes_per_second = NAN, items_per_second = NAN;
    std::string error;
};

// Commas inside quotes stay in the cell, and the quotes themselves are dropped: a quoted "a,b"
// followed by ,c gives the cells a,b and c. A line always yields at least one cell, an empty line
// an empty one.
std::vector<std::string> split_csv(const std::string &line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char ch : line) {
        if (ch == '"') {
            quoted = !quoted;
        } else if (ch == ',' && !quoted) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    out.push_back(cur);
    return out;
}

std::vector<MicroRow> run_micro(const Options &o, const std::string &mp3) {
    std::vector<MicroRow> rows;
    // The paths are wrapped in single quotes because the command goes through a shell, where a
    // space would otherwise split them.
    std::string cmd = "'" + o.micro + "' --benchmark_format=csv '--mp3=" + mp3 + "'";
    if (o.smoke) cmd += " --benchmark_min_time=0.01";
    FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return rows;
    std::vector<std::string> header;
    char buf[2048];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        std::string line = buf;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::vector<std::string> cells = split_csv(line);
        // Lines before the one whose first cell is "name" are passed over. From that line on, each
        // line read is a row of results.
        if (header.empty()) {
            if (!cells.empty() && cells[0] == "name") header = cells;
            continue;
        }
        std::map<std::string, std::string> m;
        // Cells are found by their column's name, so the order of the columns does not matter. A
        // row shorter than the header leaves the rest empty.
        for (size_t i = 0; i < cells.size() && i < header.size(); i++) m[header[i]] = cells[i];
        // An empty or absent cell becomes NaN. Without that test strtod would read it as 0, a
        // throughput that looks measured.
        auto num = [&](const char *k) { return m[k].empty() ? NAN : std::strtod(m[k].c_str(), nullptr); };
        MicroRow row;
        row.name = m["name"];
        row.real_time = num("real_time");
        row.cpu_time = num("cpu_time");
        row.unit = m["time_unit"];
        row.bytes_per_second = num("bytes_per_second");
        row.items_per_second = num("items_per_second");
        // A benchmark that reported an error stays in the table with its message, and main fails
        // the whole report because of it.
        if (m["error_occurred"] == "true") row.error = m["error_message"];
        rows.push_back(row);
    }
    // The status is only told on stderr; whether the micro-benchmarks count as run is decided in
    // main from the rows.
    int status = pclose(p);
    if (status != 0) std::fprintf(stderr, "micro-benchmarks: status %d\n", status);
    return rows;
}

// --- the report ---------------------------------------------------------


std::string verdict(double v, double limit, bool strictly_below = false) {
    // A missing figure is neither met nor missed. Targets worded as "under" pass strictly_below,
    // so that a value equal to the limit misses: 25.0 ms against "under 25 ms" is missed, 1.0
    // against "at most 1.00" is met.
    if (std::isnan(v)) return "n/a";
    bool met = strictly_below ? v < limit : v <= limit;
    return met ? "met" : "**missed**";
}

std::string mem_note(const Input &in, double ratio, double anon, double limit) {
    (void)in;
    // The note explains a miss, so there is none when the ratio is missing or within its limit.
    if (std::isnan(ratio) || ratio <= limit) return "";
    std::string note = "a fixed few MB of FFmpeg's code and tables touched by the first open weigh on a "
                       "short file";
    if (!std::isnan(anon) && anon <= limit) note += "; the memory allocated is within the target";
    return note;
}

std::string now_utc() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return buf;
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 looks at the start of the line only, so it is a test for a prefix.
        // The name begins two characters after the colon, past the space. A system whose cpuinfo
        // has no such line gives "unknown".
        if (line.rfind("model name", 0) == 0) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    return "unknown";
}

double mb(double bytes) { return bytes / (1024.0 * 1024.0); }

// Decoding the whole track from the full queue against ffmpeg's whole
// decode beside it: the library's share without the download thread.
// ffmpeg's runs of the playing section where there are some (the same
// command), else those made beside the prefetch runs.
double ff_decode_cpu(const Input &in) { return median(in.ff_cpu.empty() ? in.ff_cpu_beside_prefetch : in.ff_cpu); }
// Medians over medians: NaN when either side has no runs, which closer_section() leaves out of its
// range.
double decoding_ratio(const Input &in) { return median(in.decode_only_cpu) / ff_decode_cpu(in); }

// 1. Playing a whole track, and where the library's CPU goes.
void cpu_section(std::ostream &md, std::vector<Input> &inputs) {
    // Both medians are over every start-up pair so far. The CPU section being wanted brings both
    // the playing and the prefetch rounds with it, so they are there.
    const double lib_start = median(g_lib_start_cpu), ff_start = median(g_ff_start_cpu);
    md << "## 1. CPU time of playing the whole track, library / ffmpeg (target at most 1.00)\n\n";
    md << "Library: open, pull 16-bit PCM to the end as fast as it comes, close; 8192-byte calls with a "
          "10 ms pause whenever decoding has caught up with the download thread, as the player command "
          "pulls. ffmpeg: `ffmpeg -threads 1 -i FILE -f s16le -y /dev/null`. User + system time of the "
          "whole process on both sides. Start-up alone: library "
       << fmt("%.3f", lib_start) << " s, ffmpeg " << fmt("%.3f", ff_start)
       << " s (it loads every FFmpeg library); \"Without start-up\" takes it out of both. \"One core\": "
          "the library's run again with its process kept on one CPU, where the download thread and the "
          "decoding take turns instead of running side by side (as on a phone whose other cores are "
          "busy), against the same ffmpeg runs.\n\n";
    md << "| Input | File MB | Library CPU s | ffmpeg CPU s | Ratio | Target | Without start-up | One core |\n";
    md << "|---|---:|---:|---:|---:|---|---:|---:|\n";
    for (Input &in : inputs) {
        double lib = median(in.lib_cpu), ff = median(in.ff_cpu), ratio = lib / ff;
        // The start-up is taken from both sides before dividing: 1.2 s with 0.1 s of start-up
        // against 2.0 s with 0.2 s is 1.1 / 1.8 = 0.611, where the plain ratio is 0.600.
        double bare = (lib - lib_start) / (ff - ff_start);
        // Divided by the same ffmpeg median as the plain ratio, so the two columns differ only by
        // the library's side.
        double one = median(in.lib_one_core_cpu) / ff;
        md << "| " << name_of(in) << " | " << fmt("%.1f", mb(in.file_bytes)) << " | " << fmt("%.3f", lib) << " | "
           << fmt("%.3f", ff) << " | " << fmt("%.3f", ratio) << " | " << verdict(ratio, 1.0) << " | "
           << fmt("%.3f", bare) << " | " << fmt("%.3f", one) << " |\n";
    }

    md << "\n### Where the library's CPU goes\n\n";
    md << "From the prefetch runs: the process until `is_download_over` turns 1 (start-up, open and the "
          "download thread; per packet less the start-up), then decoding the whole track from the full "
          "queue, against ffmpeg's whole runs of the table above.\n\n";
    md << "| Input | Packets | Until prefetched s | per packet us | Decoding from the full queue s | "
          "ffmpeg CPU s | Decoding / ffmpeg |\n";
    md << "|---|---:|---:|---:|---:|---:|---:|\n";
    for (Input &in : inputs) {
        // The per-packet figure takes the start-up off first: 0.8 s less 0.1 s over 138000 packets
        // is 5.1 us.
        double pre = median(in.prefetch_cpu), dec = median(in.decode_only_cpu), packets = median(in.packets);
        double ff = ff_decode_cpu(in), r = decoding_ratio(in);
        md << "| " << name_of(in) << " | " << fmt("%.0f", packets) << " | " << fmt("%.3f", pre) << " | "
           << fmt("%.1f", (pre - lib_start) * 1e6 / packets) << " | " << fmt("%.3f", dec) << " | "
           << fmt("%.3f", ff) << " | " << fmt("%.3f", r) << " |\n";
    }
}

// 2. CPU per audio second, long against short.
void per_second_section(std::ostream &md, std::vector<Input> &inputs) {
    // Gives the short or the long track of a format, or null when the list has none; the loop
    // below then skips the format instead of printing half a row.
    auto find = [&](const std::string &format, const std::string &kind) -> Input * {
        for (Input &in : inputs)
            if (in.format == format && in.kind == kind) return &in;
        return nullptr;
    };
    md << "\n## 2. CPU time per second of audio, long track / short track (target at most 1.05)\n\n";
    md << "| Format | Library ms per audio s, short | long | Ratio | Target | ffmpeg's own ratio |\n";
    md << "|---|---:|---:|---:|---|---:|\n";
    for (const char *format : {"MP3", "AAC", "FLAC"}) {
        Input *s = find(format, "short"), *l = find(format, "long");
        if (s == nullptr || l == nullptr) continue;
        // CPU seconds over the nominal length. A short track of 600 s taking 1.2 s costs 2.000 ms
        // per second of audio, a long one of 3600 s taking 7.38 s costs 2.050, a ratio of 1.025. A
        // rise would mean that the cost per packet grows with the queue.
        double ps = median(s->lib_cpu) / s->seconds, pl = median(l->lib_cpu) / l->seconds;
        double fs = median(s->ff_cpu) / s->seconds, fl = median(l->ff_cpu) / l->seconds;
        md << "| " << format << " | " << fmt("%.3f", ps * 1e3) << " | " << fmt("%.3f", pl * 1e3) << " | "
           << fmt("%.3f", pl / ps) << " | " << verdict(pl / ps, 1.05) << " | " << fmt("%.3f", fl / fs) << " |\n";
    }
}

// 3. Memory after prefetch.
void memory_section(std::ostream &md, std::vector<Input> &inputs) {
    md << "\n## 3. Resident memory after the whole track is prefetched\n\n";
    md << "(Peak resident memory (VmHWM) once `is_download_over` is 1 - resident memory (VmRSS) before "
          "`open_input`) / file size; targets: MP3 and AAC at most 1.5, FLAC at most 1.1. The anonymous "
          "column counts only memory the process allocated (RssAnon after - before): it leaves out the "
          "pages of FFmpeg's code and tables that the first open touches (probing runs every demuxer's "
          "probe), a fixed cost of a few MB whatever the track.\n\n";
    md << "| Input | File MB | Before open MB | Peak after MB | Packets | Payload / file | Ratio | Target | "
          "Anonymous only | Note |\n";
    md << "|---|---:|---:|---:|---:|---:|---:|---|---:|---|\n";
    for (Input &in : inputs) {
        // FLAC has the tighter limit; the two lossy formats share the other. The limit goes into
        // the verdict, the cell and the note alike.
        double limit = in.format == "FLAC" ? 1.1 : 1.5;
        double ratio = median(in.mem_ratio), anon = median(in.anon_ratio);
        md << "| " << name_of(in) << " | " << fmt("%.1f", mb(in.file_bytes)) << " | "
           << fmt("%.1f", median(in.rss_before_kb) / 1024) << " | " << fmt("%.1f", median(in.hwm_kb) / 1024) << " | "
           << fmt("%.0f", median(in.packets)) << " | " << fmt("%.3f", median(in.payload_bytes) / in.file_bytes)
           << " | " << fmt("%.3f", ratio) << " | " << verdict(ratio, limit) << " (" << fmt("%.1f", limit) << ") | "
           << fmt("%.3f", anon) << " | " << mem_note(in, ratio, anon, limit) << " |\n";
    }
}

// 4. Time to the first PCM.
void first_pcm_section(std::ostream &md, std::vector<Input> &inputs) {
    md << "\n## 4. Time to the first PCM, against ffprobe (target at most 1.5)\n\n";
    md << "Library: wall time from `open_input` to the first `get_audio_buf` that returns PCM. ffprobe: wall time of `ffprobe -v error -show_format -show_streams FILE`, "
          "a process of its own. For scale: its start-up alone (`ffprobe -version`), and FFmpeg's "
          "`avformat_open_input` + `avformat_find_stream_info` timed inside a process that is already "
          "running (what ffprobe does after its start-up).\n\n";
    md << "| Input | open_input ms | First PCM ms | ffprobe ms | Ratio | Target | ffprobe start-up ms | "
          "Open + probe in process ms |\n";
    md << "|---|---:|---:|---:|---:|---|---:|---:|\n";
    for (Input &in : inputs) {
        // The ratio is between two medians and not a median of ratios, since the library's run and
        // the probe are separate processes with no natural pairing.
        double first = median(in.first_pcm_ms), probe = median(in.probe_ms);
        double ratio = first / probe, bare = median(in.bare_probe_ms);
        md << "| " << name_of(in) << " | " << fmt("%.2f", median(in.open_ms)) << " | " << fmt("%.2f", first) << " | "
           << fmt("%.2f", probe) << " | " << fmt("%.3f", ratio) << " | " << verdict(ratio, 1.5) << " | "
           << fmt("%.2f", median(in.probe_start_ms)) << " | " << fmt("%.2f", bare) << " |\n";
    }
}

// 5. The lookup of seek_to_us over the whole track, and what a seek costs
// after it: the pre-roll it decodes and the time to its first PCM, against
// the ffmpeg command's accurate seek on the same file.
void seek_section(std::ostream &md, const Options &o, std::vector<Input> &inputs) {
    // From wall times, as the ffmpeg seeks are; the CPU start-up used by other sections would not
    // fit here.
    const double ff_start_ms = median(g_ff_start_wall_s) * 1e3;
    md << "\n## 5. Seeking on the fully prefetched long track (target: lookup worst under 1 ms)\n\n";
    md << "`seek_to_us` to random positions over the whole track, then to the end 20 times; medians over the "
          "runs, worst of them all. The lookup is a binary search over the queued packets' timestamps.\n\n";
    md << "| Input | Packets | Seeks per run | Median us | 99th percentile us | Farthest target, median us | "
          "Worst us | Target | Note |\n";
    md << "|---|---:|---:|---:|---:|---:|---:|---|---|\n";
    for (Input &in : inputs) {
        if (in.kind != "long") continue;
        // The verdict goes by the slowest seek of all runs, while the other columns are medians
        // over the runs of each run's own figure.
        double worst = max_of(in.seek_worst_us), far = median(in.seek_far_us);
        std::string note;
        // The counterpart of the strict verdict below: a worst lookup of exactly 1000 us misses
        // the target and gets the note. The note tells seeks that were slow by themselves from
        // those during which the thread lost its CPU.
        if (!std::isnan(worst) && worst >= 1000.0) {
            note = std::to_string(in.slow_seeks) + " of " + std::to_string(in.seeks_timed) + " seeks took 1 ms or more, " +
                   std::to_string(in.slow_seeks_switched) + " of them while the thread was switched out";
            // Puts the farthest target beside the slow ones: when that median is under a
            // millisecond, distance alone does not explain them.
            if (far < 1000.0) note += "; the farthest target takes " + fmt("%.0f", far) + " us";
        }
        md << "| " << name_of(in) << " | " << fmt("%.0f", median(in.packets)) << " | " << (o.smoke ? 70 : 1020)
           << " | " << fmt("%.2f", median(in.seek_median_us)) << " | " << fmt("%.2f", median(in.seek_p99_us))
           << " | " << fmt("%.2f", far) << " | " << fmt("%.2f", worst) << " | " << verdict(worst, 1000.0, true)
           << " | " << note << " |\n";
    }

    md << "\n### What a seek costs the decoder\n\n";
    md << "Library: after each random seek, the packets decoded before the one that holds the target (the "
          "pre-roll), and the wall time of the first `get_audio_buf` of 8192 bytes, which decodes them, drops "
          "what lies before the target and delivers the first PCM. ffmpeg: wall time of "
          "`ffmpeg -ss T -i FILE -t 1 -f s16le -` (accurate seek: decode from before T, drop up to T, one "
          "second of PCM) at " << std::size(kFfSeekFractions) << " targets across the track, a process of "
          "its own; its start-up alone (`ffmpeg -version`) "
       << fmt("%.1f", ff_start_ms) << " ms. Medians over all runs.\n\n";
    md << "| Input | Pre-roll packets, median | max | First PCM after a seek, median us | 99th percentile us | "
          "Worst us | ffmpeg -ss T -t 1, median ms | ffmpeg less its start-up ms |\n";
    md << "|---|---:|---:|---:|---:|---:|---:|---:|\n";
    for (Input &in : inputs) {
        if (in.kind != "long") continue;
        // The median of whole ffmpeg processes; the last column subtracts the start-up's median
        // from it, so the two are not paired run by run.
        const double ff = median(in.ff_seek_ms);
        md << "| " << name_of(in) << " | " << fmt("%.0f", median(in.preroll_median)) << " | "
           << fmt("%.0f", max_of(in.preroll_worst)) << " | " << fmt("%.1f", median(in.first_pcm_median_us)) << " | "
           << fmt("%.1f", median(in.first_pcm_p99_us)) << " | " << fmt("%.1f", max_of(in.first_pcm_worst_us))
           << " | " << fmt("%.1f", ff) << " | " << fmt("%.1f", ff - ff_start_ms) << " |\n";
    }
}

// 6. Prefetch against ffmpeg copying the packets.
void prefetch_section(std::ostream &md, std::vector<Input> &inputs) {
    // These are for the text and for the library's CPU column. ffmpeg's copy has its start-up
    // already taken out in ffmpeg_copy_run, so ff_start must not be subtracted from it again.
    const double lib_start = median(g_lib_start_cpu), ff_start = median(g_ff_start_cpu);
    const double ff_start_wall = median(g_ff_start_wall_s);
    md << "\n## 6. Prefetch, against `ffmpeg -i FILE -c copy -f null -` (target: wall and CPU at most 1.00)\n\n";
    md << "Library: from `open_input` until `is_download_over` turns 1, the whole input in the queue; its wall "
          "time, and the user + system time of its process at that moment less the start-up of the "
          "program alone ("
       << fmt("%.3f", lib_start)
       << " s). ffmpeg: the same command demuxes the whole input and writes the packets nowhere; the wall "
          "and CPU time of its process less those of its start-up alone (`ffmpeg -version`, run right "
          "before each; median "
       << fmt("%.3f", ff_start_wall) << " s wall, " << fmt("%.3f", ff_start)
       << " s CPU). Each library run beside an ffmpeg run, alternating which goes first: in each round the "
          "prefetch run of the memory and seek figures, and "
       << kExtraPrefetchPairs
       << " runs of the prefetch alone (open, wait for the whole input, close), since both sides vary by a third "
          "from run to run on a shared machine; medians of all (\"Runs\").\n\n";
    md << "| Input | Runs | Packets | Library s | ffmpeg s | Wall ratio | Target | Library CPU s | ffmpeg CPU s | "
          "CPU ratio | Target | Audio s per wall s | Wall us per packet |\n";
    md << "|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---|---:|---:|\n";
    for (Input &in : inputs) {
        // With five rounds the list holds 15 values: one from each prefetch run and two from the
        // extra pairs.
        const double s = median(in.prefetch_s), packets = median(in.packets);
        const double ff_s = median(in.ff_copy_net_wall_s), wall_ratio = ratio_of(s, ff_s);
        // The library's prefetch CPU includes its process's start-up, unlike the wall time beside
        // it, which the child measured from the open; only the CPU figure needs the subtraction.
        const double cpu = median(in.prefetch_cpu) - lib_start, ff_cpu = median(in.ff_copy_net_cpu);
        const double cpu_ratio = ratio_of(cpu, ff_cpu);
        // The number of runs shown is the smaller of the two sides, so a side that lost a run to a
        // failure is not overstated.
        md << "| " << name_of(in) << " | " << std::min(in.prefetch_s.size(), in.ff_copy_net_wall_s.size()) << " | "
           << fmt("%.0f", packets) << " | " << fmt("%.3f", s) << " | " << fmt("%.3f", ff_s) << " | "
           << fmt("%.3f", wall_ratio) << " | " << verdict(wall_ratio, 1.0) << " | "
           << fmt("%.3f", cpu) << " | " << fmt("%.3f", ff_cpu) << " | " << fmt("%.3f", cpu_ratio) << " | "
           << verdict(cpu_ratio, 1.0) << " | " << fmt("%.1f", median(in.duration_s) / s) << " | "
           << fmt("%.1f", s * 1e6 / packets) << " |\n";
    }
}

// A seek past the download frontier.
void moved_seek_section(std::ostream &md, const std::vector<MovedSeeks> &rows) {
    md << "\n## Seeks past the download frontier (target: the first PCM within one round trip + 100 ms, no byte "
          "downloaded twice)\n\n";
    md << "Each format's short track over HTTP from the test server on 127.0.0.1, served at "
       << fmt("%.0f", kMovedServeFactor) << " times its own byte rate with " << kMovedDelayMs
       << " ms before each response's first byte (the round trip), auto download on; "
          "`seekToMicros` to "
       << fmt("%.0f", kMovedAt * 100)
       << "% of the track half a second after the open, then pulls until the first PCM (the time from the seek). "
          "Beside it `ffmpeg -ss T -i URL -t 1 -f null -` against the same server, its wall time less its start-up "
          "(`ffmpeg -version`). The track is then played to its end, the gap filled. The bytes read twice are those "
          "the library's readers took from the network beyond the file's size, with the cache file and without "
          "one (the worst run). The bytes sent twice are the body bytes the server sent beyond the file's size: "
          "besides any read twice, what was on its way on a connection when the library closed it (the first "
          "reader's when the download moves, FFmpeg's when its demuxer looks at the file's end at the open, a "
          "guess's when a better one follows), with the cache file and without one (the first round alone). "
          "\"FLAC\" comes from FFmpeg's encoder, which writes "
          "no seek table, so that the first guess of the target's byte comes from the track's average bytes per "
          "second; \"FLAC, seek table\" is the same music from libFLAC's encoder (the `flac` command, its "
          "defaults: a seek point every 10 s), as lossless services' files come, where the guess comes from the "
          "two points around the target. This server paces each response on its own and a connection costs "
          "nothing here: a FLAC's frames near the guess come faster in eight pieces side by side than in the "
          "two that the library sends over HTTP/1.1, which a phone's link would carry at the same rate, and where "
          "each further connection costs its handshakes (section 10).\n\n";
    md << "| Input | Runs | seekToMicros returns, ms | First PCM at the target, median ms | Worst ms | Target ms | "
          "ffmpeg -ss less its start-up, median ms | Bytes read twice (target 0) | Bytes sent twice, cache file | "
          "Bytes sent twice, no cache file |\n";
    md << "|---|---|---|---|---|---|---|---|---|---|\n";
    // One round trip of 50 ms and 100 ms on top: 150 ms, and the median has to be below it.
    const double target_ms = kMovedDelayMs + 100.0;
    for (const MovedSeeks &m : rows) {
        // Each run timed ffmpeg's start-up beside its seek, so the difference is taken run by run
        // and the median afterwards.
        std::vector<double> ff;
        for (size_t i = 0; i < m.ffmpeg_ms.size() && i < m.ffmpeg_start_ms.size(); i++)
            ff.push_back(m.ffmpeg_ms[i] - m.ffmpeg_start_ms[i]);
        const double first = median(m.first_pcm_ms);
        // The call itself is shown at its worst, as a seek that blocks once is what a user would
        // notice. The same goes for the bytes read twice, where one run above 0 misses the target.
        md << "| " << m.format << " | " << m.first_pcm_ms.size() << " | " << fmt("%.3f", max_of(m.seek_call_ms))
           << " | " << fmt("%.0f", first) << " | " << fmt("%.0f", max_of(m.first_pcm_ms)) << " | "
           << fmt("%.0f", target_ms) << " " << verdict(first, target_ms, true) << " | " << fmt("%.0f", median(ff))
           << " | "
           << (m.read_twice.empty() ? std::string("n/a")
                                    : fmt("%.0f", max_of(m.read_twice)) + " " + verdict(max_of(m.read_twice), 0.0))
           << " | " << fmt("%.0f", max_of(m.twice_saved)) << " | " << fmt("%.0f", median(m.twice_unsaved)) << " |\n";
    }
    md << "\n### Against a server that sends in one-second bursts\n\n";
    md << "The same seeks, served at the same rate, but as nginx's `limit_rate` sends: each connection gets a "
          "second's worth of bytes at once, then nothing until its next second begins. Each run ends at the first "
          "PCM.\n\n";
    md << "| Input | Runs | First PCM at the target, median ms | Worst ms | Evenly paced, median ms (above) |\n";
    md << "|---|---|---|---|---|\n";
    for (const MovedSeeks &m : rows)
        md << "| " << m.format << " | " << m.first_pcm_burst_ms.size() << " | " << fmt("%.0f", median(m.first_pcm_burst_ms))
           << " | " << fmt("%.0f", max_of(m.first_pcm_burst_ms)) << " | " << fmt("%.0f", median(m.first_pcm_ms))
           << " |\n";
}

// Where a VBR MP3's moved download lands, and what the position says of it.
void moved_landing_section(std::ostream &md, const std::vector<MovedLandings> &rows) {
    // Nothing is written, not even the heading, when no landings were collected.
    if (rows.empty()) return;
    md << "\n### Where a VBR MP3's moved download lands\n\n";
    md << "The short length as a VBR MP3 (LAME `-q:a 2`), with its Xing table and without one, served as above; a "
          "seek past the frontier to each of ";
    for (size_t i = 0; i < std::size(kLandingAt); i++) md << (i > 0 ? ", " : "") << fmt("%.0f", kLandingAt[i] * 100) << "%";
    md << " of the track, once. The library places the moved download between the table's two points around the target "
          "(100 points, each byte given to 1/256 of the file), FFmpeg's seek without one by the file's size, so its "
          "timestamps are an estimate. \"Position "
          "error\" is the time `getCurrentPosition()` says right after the first PCM, less the samples that pull "
          "delivered, against the time of its first sample found in the ffmpeg command's decode of the whole track "
          "(the position is corrected once the gap's bytes meet the moved range); \"landed\" is that first "
          "sample against the time asked for.\n\n";
    md << "| Input | Runs | Position error at each target, ms | Worst position error ms | Landed at each target, ms | "
          "First PCM, median ms |\n";
    md << "|---|---|---|---|---|---|\n";
    // A row holds the single landing at each target, in the order of the heading's percentages,
    // and not a median, because each target was tried once.
    for (const MovedLandings &l : rows) {
        std::string errors, landed;
        double worst = NAN;
        for (size_t i = 0; i < l.error_ms.size(); i++) {
            // "%+.0f" writes the sign for positive values too, so early and late landings can be
            // told apart in the list.
            errors += (i > 0 ? ", " : "") + fmt("%+.0f", l.error_ms[i]);
            landed += (i > 0 ? ", " : "") + fmt("%+.0f", l.from_target_ms[i]);
            // The worst is taken by size without its sign: errors of -40 and +25 give 40. The NaN
            // it starts with is replaced by the first entry.
            if (std::isnan(worst) || std::abs(l.error_ms[i]) > worst) worst = std::abs(l.error_ms[i]);
        }
        md << "| " << l.label << " | " << l.error_ms.size() << " | " << errors << " | " << fmt("%.0f", worst) << " | "
           << landed << " | " << fmt("%.0f", median(l.first_pcm_ms)) << " |\n";
    }
}

// 7. A pull while the server stalls.
void stall_section(std::ostream &md, const StallRuns &st) {
    md << "\n## 7. The longest `get_audio_buf` while the server stalls (target: under 5 ms)\n\n";
    md << "A " << length_label(st.seconds) << " MP3 served by the tests' HTTP server on 127.0.0.1 at "
       << fmt("%.1f", st.serve_factor) << " times its own byte rate, pausing " << fmt("%.1f", st.stall_ms / 1e3)
       << " s once " << fmt("%.0f", st.stall_at * 100)
       << "% of the body is out, opened by URL and played as a real-time player plays: 8192-byte calls "
          "paced to the audio they deliver"
       << (st.play_speed != 1.0 ? " (here " + fmt("%.1f", st.play_speed) + " times real time)" : std::string())
       << ", a retry after 10 ms when one returns 0 (buffering). Every call is timed. The stall as the "
          "engine saw it is the longest time in which the queue did not grow (watched every millisecond "
          "from a thread of its own); a call counts as in the stall when it started within it. The first "
          "call waits for the first packets by design and is shown on its own. Medians over the runs; "
          "the longest calls are the worst of all runs.\n\n";
    md << "| Input | Runs | open_input ms | First call ms | Stall seen s | Stall began s | Calls in the stall | "
          "Returned 0 in the stall | Returned 0 in all | Longest call in the stall ms | Target | "
          "Longest call after the first ms |\n";
    md << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|\n";
    // One slow call in any run misses the target, so the verdict is on the maximum; the counts in
    // the other columns are medians.
    const double longest_in_stall = max_of(st.longest_in_stall_ms);
    md << "| MP3 " << length_label(st.seconds) << " | " << st.longest_ms.size() << " | " << fmt("%.1f", median(st.open_ms))
       << " | " << fmt("%.2f", median(st.first_pull_ms)) << " | " << fmt("%.2f", median(st.stall_seen_s)) << " | "
       << fmt("%.2f", median(st.stall_begin_s)) << " | " << fmt("%.0f", median(st.pulls_in_stall)) << " | "
       << fmt("%.0f", median(st.zeros_in_stall)) << " | " << fmt("%.0f", median(st.zeros)) << " | "
       << fmt("%.3f", longest_in_stall) << " | " << verdict(longest_in_stall, 5.0, true) << " | "
       << fmt("%.3f", max_of(st.longest_ms)) << " |\n";
}

// 8. Track changes.
void track_change_section(std::ostream &md, const std::vector<TrackChanges> &changes) {
    md << "\n## 8. Track change, from `close_audioplayer` to the first PCM of the next track (target: under "
          "25 ms for MP3 and FLAC)\n\n";
    md << "One process changes between the short and the long track of a format, in turn, as a player "
          "goes through an album: `close_audioplayer`, `init_audioplayer`, `open_input`, then "
          "`get_audio_buf` (8192 bytes, retried after 10 ms while it returns 0) until it returns PCM; the "
          "time of the whole change and of its parts. A skip closes the track after ten pulls, while its "
          "download thread is most likely still reading (the column says how often it was); the end of a "
          "track closes it once the whole track is in. The first open of the process is not counted. "
          "Medians and the worst over all changes of all runs; the close also apart for the changes that "
          "closed the short and the long track.\n\n";
    md << "| Input | Close | Changes | Download running at close | Median ms | Worst ms | Target (median, worst) | "
          "Close ms | Close of the short, of the long track ms | init + open ms | First pull ms |\n";
    md << "|---|---|---:|---:|---:|---:|---|---:|---:|---:|---:|\n";
    for (const TrackChanges &t : changes) {
        // AAC is measured and shown like the others, but it has no target, so its cell says so.
        const bool has_target = t.format != "AAC";
        // Two rows for each format: closing while the download may still be reading, and closing
        // once the whole track is in.
        for (auto [label, times] : {std::pair{"a skip", &t.skip}, {"the end of a track", &t.end}}) {
            const double med = median(times->total), worst = max_of(times->total);
            // Both verdicts are against the same 25 ms, the median's first and the worst's second,
            // so a single slow change shows as missed without hiding a good median.
            const std::string target =
                has_target ? verdict(med, 25.0, true) + ", " + verdict(worst, 25.0, true) : "none set";
            md << "| " << t.format << " " << t.lengths << " | " << label << " | " << times->total.size() << " | "
               << times->download_running << " | " << fmt("%.2f", med) << " | " << fmt("%.2f", worst) << " | "
               << target << " | " << fmt("%.2f", median(times->close)) << " | "
               << fmt("%.2f", median(times->close_of(false))) << ", " << fmt("%.2f", median(times->close_of(true)))
               << " | " << fmt("%.2f", median(times->open))
               << " | " << fmt("%.2f", median(times->first_pull)) << " |\n";
        }
    }
}

// Takes the delay's index. The relay delays each way, so the round trip is twice the entry: 25
// gives "50 ms", 150 gives "300 ms".
std::string round_trip_label(int delay) { return std::to_string(2 * kNetDelaysMs[delay]) + " ms"; }

// Writes four tables from the same rows, in the same nesting of delay, track and scheme. Each loop
// leaves out the combinations whose vector is empty, so a smoke run shows the short round trip
// alone.
void net_section(std::ostream &md, const std::vector<NetCase> &rows) {
    md << "\n## 10. The network: a track change and a seek past the download frontier over a phone's link\n\n";
    md << "The short tracks served by the tests' server on 127.0.0.1 behind a relay that holds every chunk, and "
          "each end of a connection, the same time each way: "
       << kNetDelaysMs[0] << " ms (a " << round_trip_label(0) << " round trip, a phone's link at its best) and "
       << kNetDelaysMs[1] << " ms (" << round_trip_label(1)
       << ", a poor one); a new connection's TCP handshake costs a round trip more, TLS's its own. The server "
          "sends each response at 2 MB/s (16 Mbit/s, in 20 ms bursts, the first at once), as such a link carries "
          "it: the relay itself takes bytes as fast as they come. The same file over http and over https (HTTP/1.1), "
          "and over https from nginx (HTTP/2, paced by its own `limit_rate` at the same rate; nginx logs a request "
          "only once it has ended, so of it only the times and the connections are measured), auto download "
          "off, as the service's tracks (its domain set to 127.0.0.1). One process per track, delay and round: "
          "the first open of each scheme is not counted (it finds no connection to keep, as a player's first "
          "track does not either, and teaches the library how much of the file's end its open reads).\n\n"
          "*Track change*: from the track to itself, after it has played half a second and three round trips (by "
          "when the connection made ahead for the next track is there), `close_audioplayer`, `init_audioplayer`, `open_input`, then "
          "`get_audio_buf` (8192 bytes, retried after 10 ms while it returns 0) until it returns PCM. *Seek past "
          "the frontier*: a fresh open as above, "
       << "ten more pulls, then `seekToMicros` to " << fmt("%.0f", kNetSeekAt * 100)
       << "% of the track and pulls (retried after 1 ms) until the first PCM of the target; the time from the "
          "seek. \"Frontier\" is how far the server had sent the file from its start, without a gap, when the seek "
          "came (the median share of the file); \"past it\" counts the seeks whose download moved, a request "
          "beginning past that frontier. Connections are those the relay accepted, requests those the server "
          "received: per open from the close to the first PCM, per seek from the seek to its first PCM. \"Bytes "
          "sent twice\" are the body bytes the server sent more than once for the same offsets of the file, "
          "counted over each open's whole life (to the next close, a response it left included up to where its "
          "close reached the server), as the server recorded each request's first offset and the bytes it sent; "
          "the median over the opens and the worst. \"FLAC, no seek table\" comes from FFmpeg's encoder, "
          "\"FLAC, seek table\" is the same music from libFLAC's (a point every 10 s). Targets on the medians: "
          "a change within one round trip + 20 ms, a seek within one round trip + 100 ms, two for a FLAC without "
          "a seek table. Medians and the worst over all changes or seeks of all rounds.\n\n"
          "*Prepared track change*: the same file under a second name on the same server (for nginx a second link "
          "to it), so that the next track is another input. Right after the playing track's open (its first PCM), "
          "`prepareNext(next, 0, null)`; then the same play as before a plain change, and `close_audioplayer`, "
          "`init_audioplayer`, `open_input(next)` and the pulls until the first PCM, timed from before the close. "
          "A change whose open does not log that it takes the prepared track fails the run. The track changed to "
          "plays before the next change; the first plays from a fresh open right after the plain changes, before "
          "the seeks. \"Next track's bytes\" are the body bytes the server sent for the next track's name from "
          "`prepareNext` until the playing track's "
          "download was over (`isDownloadOver`) or, still going, until the change: \"from its start\" what of "
          "them ran from the file's first byte without a gap, \"at its end\" the rest (the open's look at the "
          "file's end); \"first 5 s\" is the file's size × 5 s / its duration. Targets: a prepared change at most "
          "5 ms on the median and 15 ms at worst, with no request; of the next track's bytes, from its start at "
          "most its first 5 s, 64 KiB (FFmpeg's read buffer and probe beyond the packets kept) and what a response "
          "the reads have left still sends over the link, a round trip and two of its bursts at its rate (the "
          "bytes on their way when the reads stop, those sent until their close reaches the server, and the "
          "bursts' grain); the look at its end is its open's. Judged at worst over the prepares made while the "
          "playing track downloaded, for a round trip after `prepareNext` at least.\n\n";
    // Median and worst in one cell, or a dash when the child gave no such figure. The dash matters
    // here: "n/a" or 0 would read as a measurement that failed or found nothing.
    auto twice = [](const std::vector<double> &v) {
        return v.empty() ? std::string("—") : fmt("%.0f", median(v)) + ", " + fmt("%.0f", max_of(v));
    };
    auto count = [](const std::vector<double> &v) { return v.empty() ? std::string("—") : fmt("%.0f", median(v)); };
    md << "### Track change (target: one round trip + 20 ms)\n\n";
    md << "| Input | Round trip | Scheme | Changes | Median ms | Worst ms | Target ms | Connections per open | "
          "Requests per open | Bytes sent twice per open (median, worst) |\n";
    md << "|---|---|---|---:|---:|---:|---|---:|---:|---:|\n";
    for (int d = 0; d < 2; d++)
        for (const NetCase &n : rows)
            for (int k = 0; n.changes && k < kNetSchemeCount; k++) {
                const NetFigures &f = n.at[d][k];
                if (f.total.empty()) continue;
                // One round trip and 20 ms: 70 ms at the short delay, 320 ms at the long one.
                const double med = median(f.total), target = 2.0 * kNetDelaysMs[d] + 20;
                md << "| " << n.label << " | " << round_trip_label(d) << " | " << kNetSchemeNames[k] << " | "
                   << f.total.size() << " | " << fmt("%.1f", med) << " | " << fmt("%.1f", max_of(f.total)) << " | "
                   << fmt("%.0f", target) << " " << verdict(med, target, true) << " | "
                   << fmt("%.0f", median(f.connections)) << " | " << count(f.requests) << " | " << twice(f.twice)
                   << " |\n";
            }
    // For the prepared changes the worst case is shown, because their target is that no request is
    // made in any of them.
    auto most = [](const std::vector<double> &v) { return v.empty() ? std::string("—") : fmt("%.0f", max_of(v)); };
    md << "\n### Prepared track change (targets: median at most 5 ms, worst at most 15 ms, no request)\n\n";
    md << "| Input | Round trip | Scheme | Changes | Median ms | Worst ms | Target | Not prepared, median ms | "
          "Connections, most in a change | Requests, most in a change | Of them for the next track | "
          "Pulls that found nothing, most |\n";
    md << "|---|---|---|---:|---:|---:|---|---:|---:|---:|---:|---:|\n";
    for (int d = 0; d < 2; d++)
        for (const NetCase &n : rows)
            for (int k = 0; k < kNetSchemeCount; k++) {
                const NetFigures &f = n.at[d][k];
                if (f.prep.empty()) continue;
                const double med = median(f.prep), worst = max_of(f.prep);
                // The limit of 0 makes a single request in a single change miss the target.
                // Without request counts the cell is a dash and carries no verdict.
                const std::string requests =
                    f.prep_requests.empty() ? "—" : most(f.prep_requests) + " " + verdict(max_of(f.prep_requests), 0);
                md << "| " << n.label << " | " << round_trip_label(d) << " | " << kNetSchemeNames[k] << " | "
                   << f.prep.size() << " | " << fmt("%.1f", med) << " | " << fmt("%.1f", worst) << " | "
                   << (med <= 5 && worst <= 15 ? "met" : "**missed**") << " | " << fmt("%.1f", median(f.total))
                   << " | " << most(f.prep_connections) << " | " << requests << " | " << most(f.prep_next_requests)
                   << " | " << most(f.prep_empty) << " |\n";
            }
    md << "\n### The next track's bytes sent while the playing track downloaded (target: only its open and first "
          "seconds)\n\n";
    md << "| Input | Round trip | Scheme | Prepares | Playing download over within a round trip of prepareNext | "
          "Beside it, median ms | "
          "Sent, median KiB | Sent, worst KiB | From its start, worst KiB | At its end, worst KiB | First 5 s KiB | "
          "File KiB | Target |\n";
    md << "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
    for (int d = 0; d < 2; d++)
        for (const NetCase &n : rows)
            for (int k = 0; k < kNetSchemeCount; k++) {
                const NetFigures &f = n.at[d][k];
                // The bytes at the end of the file are the difference of the two lists entry by
                // entry, so a combination whose lists do not match in length is left out.
                if (f.prep_ahead_bytes.empty() || f.prep_ahead_front.size() != f.prep_ahead_bytes.size()) continue;
                // The file's average bytes for five seconds: 9600000 bytes over 600 s give 80000.
                const double file = file_size(n.path), five = file * 5 / median(f.prep_duration_s);
                // How long a response the reads have left can still send: one round trip and two
                // bursts, so 50 + 2 × 20 = 90 ms at the short delay with bursts of 20 ms.
                const double link_ms = 2 * kNetDelaysMs[d] + 2 * median(f.prep_link_burst_ms);
                // In bytes: 80000 for the first five seconds, 65536 for the reads ahead, and 90 ms
                // at 2000000 bytes per second, 180000, make 325536, shown as 318 KiB.
                const double limit = five + 65536 + median(f.prep_link_bytes_per_s) * link_ms / 1000;
                std::vector<double> front, end;
                // Counts the prepares left out of the verdict. They stay in the columns for bytes
                // sent, so those can be larger than the judged ones.
                int over = 0;
                for (size_t i = 0; i < f.prep_ahead_bytes.size(); i++) {
                    // A download over before the prepare's first request
                    // could reach the server leaves nothing to judge.
                    if ((i < f.prep_over.size() && f.prep_over[i] != 0) ||
                        (i < f.prep_ahead_ms.size() && f.prep_ahead_ms[i] < 2 * kNetDelaysMs[d])) {
                        over++;
                        continue;
                    }
                    front.push_back(f.prep_ahead_front[i]);
                    end.push_back(f.prep_ahead_bytes[i] - f.prep_ahead_front[i]);
                }
                // With each prepare left out there is nothing to compare, which must not read as a
                // target met.
                const std::string target = front.empty() ? std::string("n/a (the download was over)")
                                                         : fmt("%.0f", limit / 1024) + " from its start " +
                                                               verdict(max_of(front), limit);
                md << "| " << n.label << " | " << round_trip_label(d) << " | " << kNetSchemeNames[k] << " | "
                   << f.prep_ahead_bytes.size() << " | " << over << " | " << fmt("%.0f", median(f.prep_ahead_ms))
                   << " | " << fmt("%.0f", median(f.prep_ahead_bytes) / 1024) << " | "
                   << fmt("%.0f", max_of(f.prep_ahead_bytes) / 1024) << " | " << fmt("%.0f", max_of(front) / 1024)
                   << " | " << fmt("%.0f", max_of(end) / 1024) << " | " << fmt("%.0f", five / 1024) << " | "
                   << fmt("%.0f", file / 1024) << " | " << target << " |\n";
            }
    md << "\n### First PCM after a seek past the download frontier (target: one round trip + 100 ms; two for a "
          "FLAC without a seek table)\n\n";
    md << "| Input | Round trip | Scheme | Seeks | Frontier, % of the file | Past it | Median ms | Worst ms | "
          "Target ms | Connections per seek | Requests per seek | Bytes sent twice per open (median, worst) |\n";
    md << "|---|---|---|---:|---:|---:|---:|---:|---|---:|---:|---:|\n";
    for (int d = 0; d < 2; d++)
        for (const NetCase &n : rows)
            for (int k = 0; k < kNetSchemeCount; k++) {
                const NetFigures &f = n.at[d][k];
                if (f.seek.empty()) continue;
                // The entries are summed to count the seeks that moved the download, to be set
                // beside the number of seeks in the row.
                double moved = 0;
                for (double m : f.seek_moved) moved += m;
                // One round trip of 50 ms gives 150 ms. A FLAC without a seek table is allowed
                // two, so at the long delay its target is 2 × 300 + 100 = 700 ms.
                const double med = median(f.seek), target = n.seek_round_trips * 2.0 * kNetDelaysMs[d] + 100;
                const std::string frontier =
                    f.seek_frontier.empty() ? std::string("—") : fmt("%.1f", median(f.seek_frontier) * 100);
                const std::string past = f.seek_moved.empty() ? std::string("—") : fmt("%.0f", moved);
                md << "| " << n.label << " | " << round_trip_label(d) << " | " << kNetSchemeNames[k] << " | "
                   << f.seek.size() << " | " << frontier << " | " << past << " | " << fmt("%.0f", med) << " | "
                   << fmt("%.0f", max_of(f.seek))
                   << " | " << fmt("%.0f", target) << " " << verdict(med, target, true) << " | "
                   << fmt("%.0f", median(f.seek_connections)) << " | " << count(f.seek_requests) << " | "
                   << twice(f.seek_twice) << " |\n";
            }
}

// How to look behind a figure.
void closer_section(std::ostream &md, std::vector<Input> &inputs) {
    // The range starts as NaN and takes the first real ratio as both ends, since std::min and
    // std::max give no useful answer against NaN. Without any ratio the sentence says "n/a".
    double decode_lo = NAN, decode_hi = NAN;
    for (const Input &in : inputs) {
        const double r = decoding_ratio(in);
        if (std::isnan(r)) continue;
        decode_lo = std::isnan(decode_lo) ? r : std::min(decode_lo, r);
        decode_hi = std::isnan(decode_hi) ? r : std::max(decode_hi, r);
    }
    md << "\n## Looking closer\n\n";
    md << "Decoding the same frames from the full queue costs the library " << fmt("%.2f", decode_lo) << " to "
       << fmt("%.2f", decode_hi)
       << " times ffmpeg's whole run (\"Decoding / ffmpeg\" in section 1); what a whole run costs beyond "
          "that is the download thread and the hand-offs between the threads. To see where it goes: "
          "`perf record -g build/bench/tonedeck_bench_child play FILE` (or `prefetch FILE 0`) and "
          "`perf report --sort dso,sym`, against `perf record -g` of the ffmpeg command of the same "
          "section. Callgrind counts instructions and runs one thread at a time, so it shows neither "
          "sleeps nor waits.\n";
}

// Micro-benchmarks.
void micro_section(std::ostream &md, const std::vector<MicroRow> &micro) {
    md << "\n## Micro-benchmarks (Google Benchmark)\n\n";
    md << "Queue: " << 138000 << " packets of 417-418 bytes, as an hour of 128 kbit/s MP3. The frame walk "
          "(`audio_handle`) and `cp` copy the long MP3 input.\n\n";
    md << "| Benchmark | Time | CPU | Throughput |\n|---|---:|---:|---:|\n";
    double walk_bps = NAN, cp_bps = NAN;
    for (const MicroRow &r : micro) {
        std::string through;
        // Bytes per second win over items per second when a benchmark reports both, and an error's
        // message replaces either.
        if (!std::isnan(r.bytes_per_second)) through = fmt("%.1f MB/s", r.bytes_per_second / 1e6);
        else if (!std::isnan(r.items_per_second)) through = fmt("%.3g per s", r.items_per_second);
        if (!r.error.empty()) through = "error: " + r.error;
        md << "| " << r.name << " | " << fmt("%.3f", r.real_time) << " " << r.unit << " | " << fmt("%.3f", r.cpu_time)
           << " " << r.unit << " | " << through << " |\n";
        // Matched by the start of the name, as Google Benchmark appends arguments and options to
        // it. Renaming either benchmark leaves the ratio below at "n/a".
        if (r.name.rfind("BM_scrambler_frame_walk", 0) == 0) walk_bps = r.bytes_per_second;
        if (r.name.rfind("BM_cp", 0) == 0) cp_bps = r.bytes_per_second;
    }
    md << "\nFrame walk against cp: " << fmt("%.1f", walk_bps / 1e6) << " MB/s against "
       << fmt("%.1f", cp_bps / 1e6) << " MB/s, ratio " << fmt("%.3f", walk_bps / cp_bps) << ".\n";
}

void payloads_section(std::ostream &md, const std::vector<PayloadRuns> &rows) {
    md << "\n## 9. Memory of a long track: the payloads out of memory (targets: at most 32 MB added, 48 MB for ten hours)\n\n";
    md << "Anonymous memory (RssAnon) the track added, against the process before `open_input`: once the whole "
          "input is in (`is_download_over`), and at its peak while the track then plays to its end as fast as it "
          "decodes (sampled every 2 ms). Local: the file by its path. Online: the file served by an HTTP server on "
          "127.0.0.1 as the service's, with auto download to a cache file. The payloads stay in the input's own "
          "file (the track, or the cache file being written) when they are a byte range of it, else go to the "
          "store file; the columns on the right say where they went, as shares of the payload bytes. Index: the "
          "queue's bytes per packet (its slabs of 24-byte entries and the few packets' extras). Store directory "
          "full: the file served without a cache file, its store directory a 1 MiB tmpfs that the track's kept "
          "bytes fill, so that its payloads stay in memory within their bound (8 MB); the download is held back "
          "by playback, and the first column is taken at the end of the track.\n\n";
    md << "| Input | Where | File MB | Packets | Added after prefetch MB | Peak while playing MB | Target | "
          "Index bytes per packet | In the track's file | In the store file | In memory |\n";
    md << "|---|---|---:|---:|---:|---:|---|---:|---:|---:|---:|\n";
    for (const PayloadRuns &p : rows) {
        const double added = median(p.added_mb), peak = median(p.peak_mb);
        // The verdict is on the worst single run of both columns, while the columns show medians.
        // A row can therefore miss its target with two figures that look within it.
        const double worst = std::max(max_of(p.added_mb), max_of(p.peak_mb));
        // The same order of tests as in payload_run, since the row with the full store directory
        // is marked online too.
        const char *where = p.full_store ? "online, store directory full" : p.online ? "online, cached" : "local";
        md << "| " << p.label << " | " << where << " | " << fmt("%.1f", mb(p.file_bytes))
           << " | " << fmt("%.0f", median(p.packets)) << " | " << fmt("%.1f", added) << " | " << fmt("%.1f", peak)
           << " | " << verdict(worst, p.limit_mb) << " (" << fmt("%.0f", p.limit_mb) << ") | "
           << fmt("%.1f", median(p.index_per_packet)) << " | " << fmt("%.3f", median(p.origin_share)) << " | "
           << fmt("%.3f", median(p.store_share)) << " | " << fmt("%.3f", median(p.memory_share)) << " |\n";
    }
    md << "\n";
}

// Puts the whole report together as one string and starts no measurement of its own. The vectors
// of sections that were not wanted may be empty or hold untouched cases; the tests below keep them
// out.
std::string write_report(const Options &o, std::vector<Input> &inputs, const StallRuns &stall,
                         const std::vector<TrackChanges> &changes, const std::vector<PayloadRuns> &payload_rows,
                         const std::vector<MicroRow> &micro, const std::vector<MovedSeeks> &moved,
                         const std::vector<MovedLandings> &landings, const std::vector<NetCase> &net,
                         const radiobench::RadioRuns &radio, const std::string &started, double total_s) {
    std::ostringstream md;
    utsname un{};
    uname(&un);
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    double load[3] = {0, 0, 0};
    // Read after the last run, so this is the load the benchmark leaves behind, to be set beside
    // the one taken before it began.
    getloadavg(load, 3);

    md << "# tonedeck benchmark report\n\n";
    md << "| | |\n|---|---|\n";
    md << "| Date | " << started << " |\n";
    md << "| Cores | " << cores << " (" << cpu_model() << ") |\n";
    md << "| Kernel | " << un.sysname << " " << un.release << " |\n";
    md << "| FFmpeg | " << first_line_of("ffmpeg -hide_banner -version") << " |\n";
    md << "| Build | " << TONEDECK_BENCH_BUILD_TYPE << " |\n";
    // The line on how often each thing was run names only the sections wanted, and takes its
    // numbers from the same functions that main's loops use, so the two cannot drift apart.
    std::vector<std::string> runs;
    if (wants_play_runs(o))
        runs.push_back(std::to_string(o.runs) + " of each playing figure, library and ffmpeg alternating");
    if (wants_prefetch_runs(o))
        runs.push_back(std::to_string(prefetch_runs(o)) +
                       " of each prefetch, memory and seek figure, each beside ffmpeg runs" +
                       (wants(o, "prefetch") && !o.smoke
                            ? ", and " + std::to_string(kExtraPrefetchPairs * prefetch_runs(o)) +
                                  " more of the prefetch alone, each beside `ffmpeg -c copy`"
                            : std::string()));
    if (wants(o, "seek"))
        runs.push_back(std::to_string(std::size(kFfSeekFractions)) +
                       " accurate seeks of the ffmpeg command beside each prefetch run of a long track");
    if (wants(o, "stall")) runs.push_back(std::to_string(stall_runs(o)) + " of the stalling server");
    if (wants(o, "track_change"))
        runs.push_back(std::to_string(o.runs) + " of " + std::to_string(changes_per_run(o)) +
                       " track changes per format");
    if (wants(o, "payloads")) runs.push_back(std::to_string(payload_runs(o)) + " of each payload memory figure (worst for the target)");
    if (wants(o, "net_change"))
        for (int d = 0; d < 2; d++)
            if (net_rounds(o, d) > 0)
                runs.push_back(std::to_string(net_rounds(o, d)) + " round(s) of " +
                               std::to_string(net_changes_per_run(o)) + " track changes, " +
                               std::to_string(net_prepared_per_run(o)) + " prepared ones and " +
                               std::to_string(net_seeks_per_run(o)) +
                               " seeks past the frontier per track and scheme over the relay at a " +
                               round_trip_label(d) + " round trip");
    if (wants(o, "moved_seek"))
        runs.push_back(std::to_string(moved_seek_runs(o)) +
                       " of each seek past the download frontier, evenly paced and in bursts; one landing of a VBR MP3 at "
                       "each of " + std::to_string(std::size(kLandingAt)) + " places");
    if (wants(o, "radio")) runs.push_back(radiobench::runs_text(radio));
    md << "| Runs | ";
    for (const std::string &r : runs) md << r << "; ";
    md << "medians |\n";
    md << "| Load average (1 min) at the start, at the end | " << fmt("%.2f", g_load_at_start) << ", "
       << fmt("%.2f", load[0]) << " |\n";
    md << "| Whole run | " << fmt("%.0f s", total_s) << " |\n\n";
    if (o.smoke) md << "**Smoke run: inputs of a few seconds, one run. These figures measure nothing.**\n\n";

    // Marks a partial report as such at its top, so that a file written with --only is not taken
    // for the full benchmark.
    if (!o.only.empty()) {
        std::string names;
        for (const std::string &n : o.only) names += (names.empty() ? "" : ", ") + n;
        md << "**A partial run (--only " << names << "): not a report of the whole benchmark.**\n\n";
    }
    // The order of these calls is the order in the report. Each section writes its own heading,
    // some with a fixed number in it, so moving a call does not renumber anything.
    if (wants(o, "cpu")) cpu_section(md, inputs);
    if (wants(o, "per_second")) per_second_section(md, inputs);
    if (wants(o, "memory")) memory_section(md, inputs);
    if (wants(o, "first_pcm")) first_pcm_section(md, inputs);
    if (wants(o, "seek")) seek_section(md, o, inputs);
    if (wants(o, "prefetch")) prefetch_section(md, inputs);
    if (wants(o, "stall")) stall_section(md, stall);
    if (wants(o, "track_change")) track_change_section(md, changes);
    if (wants(o, "payloads")) payloads_section(md, payload_rows);
    if (wants(o, "net_change")) net_section(md, net);
    if (wants(o, "radio")) radiobench::section(md, radio);
    if (wants(o, "micro")) micro_section(md, micro);
    if (wants(o, "moved_seek")) moved_seek_section(md, moved);
    if (wants(o, "moved_seek")) moved_landing_section(md, landings);
    if (wants(o, "cpu")) closer_section(md, inputs);

    // Failed runs of all kinds in one number. A section that was not wanted made no runs and adds
    // 0.
    int failures = 0;
    for (Input &in : inputs) failures += in.failures;
    for (const TrackChanges &t : changes) failures += t.failures;
    for (const PayloadRuns &p : payload_rows) failures += p.failures;
    for (const MovedSeeks &m : moved) failures += m.failures;
    for (const MovedLandings &l : landings) failures += l.failures;
    for (const NetCase &n : net) failures += n.failures;
    failures += stall.failures + radio.failures;
    if (failures > 0) md << "\n**" << failures << " run(s) failed; their figures are left out.**\n";
    return md.str();
}

// The comma-separated section names of --only; false, with a message, for a
// name that is not a section.
bool add_sections(const std::string &list, Options &o) {
    std::istringstream names(list);
    std::string name;
    while (std::getline(names, name, ',')) {
        if (name.empty()) continue;
        // Compares the text, because one side is a std::string, and not the pointers. Nothing is
        // inserted for an unknown name, but names before it in the list are in the set already;
        // the caller gives up on false.
        if (std::find(std::begin(kSections), std::end(kSections), name) == std::end(kSections)) {
            std::string known;
            for (const char *s : kSections) known += std::string(known.empty() ? "" : ", ") + s;
            std::fprintf(stderr, "--only: no section %s (the sections: %s)\n", name.c_str(), known.c_str());
            return false;
        }
        o.only.insert(name);
    }
    // A list of commas alone names nothing and is refused here, since an empty set would mean
    // every section. Repeated --only options add to the same set.
    return !o.only.empty();
}

// False means that the program should end; the message has been printed by then in most cases. The
// limits are checked after all options are read, so --short and --long may come in either order.
bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves the loop past it. When none is
        // left it returns false, the option matches no branch, and the usage text is printed.
        auto next = [&](std::string &dst) {
            if (i + 1 >= argc) return false;
            dst = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--out" && next(v)) o.out = v;
        else if (a == "--inputs" && next(v)) o.inputs = v;
        else if (a == "--runs" && next(v)) o.runs = std::max(1, std::atoi(v.c_str()));
        else if (a == "--short" && next(v)) o.short_s = std::atoi(v.c_str());
        else if (a == "--long" && next(v)) o.long_s = std::atoi(v.c_str());
        else if (a == "--smoke") o.smoke = true;
        else if (a == "--radio-minutes" && next(v)) o.radio_minutes = std::atof(v.c_str());
        else if (a == "--only" && next(v)) {
            if (!add_sections(v, o)) return false;
        }
        else {
            std::fprintf(stderr,
                         "usage: %s [--out FILE] [--runs N] [--inputs DIR] [--short SECONDS --long SECONDS] "
                         "[--only SECTION,...] [--smoke] [--radio-minutes M]\n",
                         argv[0]);
            return false;
        }
    }
    // Written as a negated >= so that NaN is refused as well, which a plain < 1.5 would let
    // through.
    if (!(o.radio_minutes >= 1.5)) {
        std::fprintf(stderr, "--radio-minutes: at least 1.5, for figures after the first minute\n");
        return false;
    }
    // Zero would be a divisor in the figures per second of audio, and the sections name the tracks
    // by these lengths, so the long one has to be longer. Text that atoi cannot read gives 0 and
    // ends here too.
    if (o.short_s <= 0 || o.long_s <= o.short_s) {
        std::fprintf(stderr, "--short and --long: 0 < short < long\n");
        return false;
    }
    return true;
}

// A line on stderr for each stage, after the time since the run began, so
// that a run's log shows where its minutes go.
Clock::time_point g_run_started = Clock::now();
// The attribute makes the compiler check the arguments against the format, as for printf. The time
// is counted from g_run_started, which main sets again to the moment it starts its total.
__attribute__((format(printf, 1, 2))) void progress(const char *format, ...) {
    std::fprintf(stderr, "%5.0f s  ", std::chrono::duration<double>(Clock::now() - g_run_started).count());
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

}  // namespace

// Makes the inputs, does each wanted section's rounds, writes the report, then judges the run. It
// returns 2 for a wrong command line, 1 for a missing input or a failed check, and 0 otherwise.
// The order of the stages matters little to the figures but the report must come after all of
// them.
int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) return 2;
    const std::string started = now_utc();
    double load[3] = {0, 0, 0};
    // Taken before anything is started, even the making of the inputs, so it shows what others
    // were doing on the machine.
    if (getloadavg(load, 3) > 0) g_load_at_start = load[0];
    const auto t0 = Clock::now();
    g_run_started = t0;

    // The script gets the directory and both lengths. Its stderr is left visible, because a
    // failure here ends the program and its message is the explanation.
    RunResult made = run({"sh", o.make_inputs, o.inputs, std::to_string(o.short_s), std::to_string(o.long_s)}, false,
                         false);
    if (!made.ok) {
        std::fprintf(stderr, "could not make the inputs in %s\n", o.inputs.c_str());
        return 1;
    }

    std::vector<Input> inputs;
    // Short tracks first, then long ones, each as MP3, AAC and FLAC. The tables list their rows in
    // this order.
    for (const char *kind : {"short", "long"}) {
        for (auto [format, ext] : {std::pair{"MP3", "mp3"}, {"AAC", "m4a"}, {"FLAC", "flac"}}) {
            Input in;
            in.format = format;
            in.kind = kind;
            std::string lower = format;
            for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // The names the script is expected to have written: mp3_short.mp3, aac_long.m4a,
            // flac_long.flac. AAC is the one whose ending differs from its format's name.
            in.path = o.inputs + "/" + lower + "_" + kind + "." + ext;
            in.seconds = std::strcmp(kind, "short") == 0 ? o.short_s : o.long_s;
            in.file_bytes = file_size(in.path);
            // Stops before the first measurement rather than after an hour of runs, and keeps a
            // size of 0 from becoming a divisor.
            if (in.file_bytes <= 0) {
                std::fprintf(stderr, "missing input %s\n", in.path.c_str());
                return 1;
            }
            inputs.push_back(in);
        }
    }

    // The test for the section stands in the loop's condition, so an unwanted section does no
    // round at all. Even rounds start with the library, odd ones with ffmpeg.
    for (int r = 0; wants_play_runs(o) && r < o.runs; r++) {
        progress("round %d of %d: playing", r + 1, o.runs);
        start_up_pair(o);
        for (Input &in : inputs) play_pair(o, in, r % 2 == 0);
    }
    for (int r = 0; wants_prefetch_runs(o) && r < prefetch_runs(o); r++) {
        progress("round %d of %d: prefetch, memory and seeks", r + 1, prefetch_runs(o));
        start_up_pair(o);
        for (Input &in : inputs)
            if (wants_prefetch_run(o, in.kind)) {
                prefetch_run(o, in, r % 2 == 0);
                // The extra pairs start opposite to the round's own run and alternate: in round 0
                // the library goes first, then ffmpeg, then the library; in round 1 it is the
                // reverse.
                for (int k = 0; wants(o, "prefetch") && !o.smoke && k < kExtraPrefetchPairs; k++)
                    prefetch_pair(o, in, (r + k) % 2 != 0);
            }
    }
    StallRuns stall;
    stall.path = o.inputs + "/mp3_stall.mp3";
    // The track's own byte rate is worked out from this length, so it has to agree with what the
    // input script makes of the long length it was given.
    stall.seconds = std::min(40, o.long_s);
    stall.file_bytes = file_size(stall.path);
    // Checked only when the section is wanted, so a partial run does not need this file.
    if (wants(o, "stall") && stall.file_bytes <= 0) {
        std::fprintf(stderr, "missing input %s\n", stall.path.c_str());
        return 1;
    }
    if (o.smoke) {
        // Proves the run works, in a second.
        stall.serve_factor = 20;
        stall.stall_ms = 200;
        stall.play_speed = 8;
    }
    for (int r = 0; wants(o, "stall") && r < stall_runs(o); r++) {
        progress("round %d of %d: a stalling server", r + 1, stall_runs(o));
        stall_run(o, stall);
    }
    std::vector<TrackChanges> changes;
    // The list is built whether or not the section is wanted, as it costs nothing; the loop after
    // it and the check at the end ask for the section.
    for (const char *format : {"MP3", "AAC", "FLAC"}) {
        TrackChanges t;
        t.format = format;
        for (const Input &in : inputs) {
            if (in.format != format) continue;
            (in.kind == "short" ? t.a : t.b) = in.path;
        }
        t.lengths = length_label(o.short_s) + " / " + length_label(o.long_s);
        changes.push_back(t);
    }
    for (int r = 0; wants(o, "track_change") && r < o.runs; r++) {
        progress("round %d of %d: track changes", r + 1, o.runs);
        for (TrackChanges &t : changes) track_change_run(o, t);
    }
    std::vector<NetCase> net;
    // One case for each short track, in the order of the inputs. Only the short ones are used,
    // since a change or a seek over a slow link does not need a long file.
    for (const Input &in : inputs) {
        if (in.kind != "short") continue;
        NetCase n;
        n.path = in.path;
        n.changes = true;
        if (in.format == "MP3") n.label = "MP3 (CBR)";
        if (in.format == "AAC") n.label = "AAC in MP4, its index after the audio";
        // Doubles the seek's allowance in the target. The first request goes to a byte guessed
        // from the average rate, and a second may be needed to correct it.
        if (in.format == "FLAC") {
            n.label = "FLAC, no seek table";
            n.seek_round_trips = 2;
        }
        net.push_back(n);
    }
    // The same music from libFLAC's encoder, with its seek table: the seek
    // alone, the change being the FLAC's above.
    if (wants(o, "net_change")) {
        // changes stays false, so the child is asked for 0 changes and 0 prepared ones. The final
        // check takes that into account and looks for the seeks alone.
        NetCase table;
        table.label = "FLAC, seek table";
        table.path = o.inputs + "/flac_table.flac";
        if (file_size(table.path) <= 0) {
            std::fprintf(stderr, "missing input %s\n", table.path.c_str());
            return 1;
        }
        net.push_back(table);
    }
    // All rounds of the short round trip come first. In a smoke run the second delay has no
    // rounds, and its figures stay empty.
    for (int d = 0; d < 2; d++)
        for (int r = 0; wants(o, "net_change") && r < net_rounds(o, d); r++) {
            progress("round %d of %d: track changes and seeks over a %s round trip", r + 1, net_rounds(o, d),
                     round_trip_label(d).c_str());
            for (NetCase &n : net) net_run(o, n, d);
        }
    std::vector<PayloadRuns> payload_rows;
    if (wants(o, "payloads")) {
        // The name of the track ten times as long: 3600 s give 36000 s, which is "10 h"; 30 s give
        // 300 s, which is no whole hour and becomes "5 min".
        const std::string ten_times = o.long_s * 10 % 3600 == 0 ? std::to_string(o.long_s * 10 / 3600) + " h"
                                                                 : length_label(o.long_s * 10);
        const struct {
            std::string label, file;
            double limit_mb;
        } tracks[] = {
            {"FLAC " + length_label(o.long_s), "flac_long.flac", 32},
            {"FLAC 24-bit 96 kHz " + length_label(o.short_s), "flac_hires.flac", 32},
            {"MP3 " + length_label(o.long_s), "mp3_long.mp3", 32},
            {"MP3 32 kbit/s " + ten_times, "mp3_10x.mp3", 48},
        };
        // Each track twice, local and online, next to each other in the table.
        for (const auto &t : tracks) {
            for (bool online : {false, true}) {
                PayloadRuns p;
                p.label = t.label;
                p.path = o.inputs + "/" + t.file;
                p.online = online;
                p.limit_mb = t.limit_mb;
                p.file_bytes = file_size(p.path);
                if (p.file_bytes <= 0) {
                    std::fprintf(stderr, "missing input %s\n", p.path.c_str());
                    return 1;
                }
                payload_rows.push_back(p);
            }
        }
        // The long FLAC again, its payloads held in memory alone.
        PayloadRuns full = payload_rows.front();
        full.online = true;
        full.full_store = true;
        full.limit_mb = 16;
        payload_rows.push_back(full);
    }
    // Each round goes through all rows before the next begins, so two runs of one row lie apart in
    // time and a short disturbance does not hit both.
    for (int r = 0; wants(o, "payloads") && r < payload_runs(o); r++) {
        progress("round %d of %d: payload memory", r + 1, payload_runs(o));
        for (PayloadRuns &p : payload_rows) payload_run(o, p);
    }
    std::vector<MicroRow> micro;
    if (wants(o, "micro")) {
        progress("micro-benchmarks");
        // The long MP3 is the file the frame walk and the copy work on; there is one such input,
        // so this runs the program once.
        for (Input &in : inputs)
            if (in.format == "MP3" && in.kind == "long") micro = run_micro(o, in.path);
    }

    std::vector<MovedSeeks> moved;
    if (wants(o, "moved_seek"))
        for (const char *format : {"MP3", "FLAC", "AAC"})
            for (const Input &in : inputs)
                if (in.format == format && in.kind == "short") {
                    MovedSeeks m;
                    // push_back copies the struct, so the same variable can be relabelled for the
                    // FLAC with a seek table and pushed again. Without that file the row is left
                    // out and the others still run.
                    m.format = format;
                    m.path = in.path;
                    moved.push_back(m);
                    // The same music from libFLAC's encoder, with its seek table.
                    if (m.format == "FLAC" && file_size(o.inputs + "/flac_table.flac") > 0) {
                        m.format = "FLAC, seek table";
                        m.path = o.inputs + "/flac_table.flac";
                        moved.push_back(m);
                    }
                }
    for (int r = 0; wants(o, "moved_seek") && r < moved_seek_runs(o); r++) {
        progress("round %d of %d: seeks past the download frontier", r + 1, moved_seek_runs(o));
        // The first round alone includes the run without a cache file, whose byte counts hardly
        // change between rounds.
        for (MovedSeeks &m : moved) moved_seek_run(o, m, r == 0);
    }
    std::vector<MovedLandings> landings;
    if (wants(o, "moved_seek")) {
        progress("where a VBR MP3's moved download lands");
        // Each name stands for two files the script made: the MP3 itself and, ending in .s16, the
        // raw decode that serves as the reference.
        for (const auto &[label, name] : {std::pair{"MP3 VBR, Xing table", "mp3_vbr"}, {"MP3 VBR, no table", "mp3_vbr_notable"}}) {
            MovedLandings l;
            l.label = label;
            l.path = o.inputs + "/" + name + ".mp3";
            l.ref = o.inputs + "/" + name + ".s16";
            moved_landing_runs(o, l);
            landings.push_back(l);
        }
    }

    // Made in any case, because write_report and the final check take it by reference; without the
    // section it stays without streams.
    radiobench::RadioRuns radio = radiobench::plan(o.smoke, o.radio_minutes);
    for (const std::string &kind : radiobench::kinds()) {
        if (!wants(o, "radio")) break;
        progress("radio: %s, %.0f min of stream", kind.c_str(), radio.stream_s / 60);
        const RunResult r = run(radiobench::child_args(o.child, radio, kind), true, false);
        // Handed over even when the run failed: take() is what counts the failure, and complete()
        // would otherwise only see a stream too few.
        radiobench::take(radio, kind, r.ok, r.values);
    }

    const double total_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::string md =
        write_report(o, inputs, stall, changes, payload_rows, micro, moved, landings, net, radio, started, total_s);
    // The report goes to stdout before the file is tried, so an --out path that cannot be written
    // does not lose the figures of a long run.
    std::fputs(md.c_str(), stdout);
    if (!o.out.empty()) {
        std::ofstream f(o.out);
        f << md;
        // One test for both cases: a file that could not be opened leaves the stream in a failed
        // state, and so does a failed write.
        if (!f) {
            std::fprintf(stderr, "cannot write %s\n", o.out.c_str());
            return 1;
        }
    }

    // Every run must have worked, and the library must have delivered the
    // whole track: its PCM length against the demuxer's duration, from the
    // playing runs or else from the prefetch runs' decode of the full queue.
    int bad = 0;
    // The checks come after the report is written, so a run that fails them still leaves its
    // figures to look at.
    for (Input &in : inputs) {
        const bool played = wants_play_runs(o), prefetched = wants_prefetch_run(o, in.kind);
        // An input also fails when it has no figure at all although its section was wanted, which
        // an empty failure count alone would not show.
        if (in.failures > 0 || (played && (in.lib_cpu.empty() || in.ff_cpu.empty())) ||
            (prefetched && in.mem_ratio.empty())) {
            std::fprintf(stderr, "%s: %d failed run(s)\n", name_of(in).c_str(), in.failures);
            bad++;
            continue;
        }
        // The playing runs' PCM length is preferred; without them it comes from decoding the full
        // queue in the prefetch runs, so a partial run is checked as well.
        const double audio = median(played ? in.lib_audio_s : in.decoded_audio_s);
        const double duration = median(in.duration_s);
        // The allowance is a tenth of a second and a thousandth of the length: 0.7 s for 600 s,
        // 3.7 s for 3600 s. The comparison is negated so that a missing length, NaN, fails instead
        // of passing.
        if ((played || prefetched) && !(std::fabs(audio - duration) <= 0.1 + duration * 0.001)) {
            std::fprintf(stderr, "%s: the library delivered %.3f s of a %.3f s track\n", name_of(in).c_str(), audio,
                         duration);
            bad++;
        }
    }
    if (wants(o, "stall")) {
        const double audio = median(stall.audio_s), duration = median(stall.duration_s);
        // The same allowance as above. It shows that the stall delayed the audio and did not make
        // the library drop any of it.
        if (stall.failures > 0 || stall.audio_s.empty() || !(std::fabs(audio - duration) <= 0.1 + duration * 0.001)) {
            std::fprintf(stderr, "the stalled track: %d failed run(s), %.3f s of a %.3f s track\n", stall.failures,
                         audio, duration);
            bad++;
        }
    }
    for (const TrackChanges &t : changes) {
        if (!wants(o, "track_change")) break;
        // Both kinds of change must have left figures, since the child prints them separately and
        // one could be missing from a run that exited with 0.
        if (t.failures > 0 || t.skip.total.empty() || t.end.total.empty()) {
            std::fprintf(stderr, "track changes of %s: %d failed run(s)\n", t.format.c_str(), t.failures);
            bad++;
        }
    }
    for (const NetCase &n : net) {
        if (!wants(o, "net_change")) break;
        // Only the short round trip is looked at, as a smoke run skips the long one. Seeks must be
        // there for all three schemes, prepared changes too for the cases that make any.
        if (n.failures > 0 || n.at[0][0].seek.empty() || n.at[0][1].seek.empty() || n.at[0][2].seek.empty() ||
            (n.changes && (n.at[0][0].prep.empty() || n.at[0][1].prep.empty() || n.at[0][2].prep.empty()))) {
            std::fprintf(stderr, "the network runs of %s: %d failed run(s)\n", n.label.c_str(), n.failures);
            bad++;
        }
    }
    for (const PayloadRuns &p : payload_rows) {
        if (p.failures > 0 || p.added_mb.empty()) {
            std::fprintf(stderr, "payload memory of %s: %d failed run(s)\n", p.label.c_str(), p.failures);
            bad++;
        }
    }
    // Asks for one success of each kind and no failure, so a stream that was never started is
    // noticed as well.
    if (wants(o, "radio") && !radiobench::complete(radio)) {
        std::fprintf(stderr, "the radio streams: %d failed run(s)\n", radio.failures);
        bad++;
    }
    // Too few rows mean that the program did not start or stopped early, which an empty list of
    // errors would not reveal. Removing benchmarks below this number means lowering it.
    bool micro_ok = micro.size() >= 9;
    for (const MicroRow &r : micro)
        if (!r.error.empty() || std::isnan(r.real_time)) micro_ok = false;
    if (wants(o, "micro") && !micro_ok) {
        std::fprintf(stderr, "the micro-benchmarks did not all run\n");
        bad++;
    }
    // Missed targets do not change the exit code; only failed or incomplete runs and a wrong PCM
    // length do.
    return bad == 0 ? 0 : 1;
}
