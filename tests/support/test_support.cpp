/*
 * Gives the tests their fixtures, temporary directories, subprocesses and reference audio.
 * run_command() is the base: probe() and the reference decode start ffprobe and ffmpeg through it
 * and read their output. A reference is decoded once per format and path, trimmed to the length
 * that an MP4 declares, and kept in a cache shared by all threads. The temporary directory is also
 * shared state, tied to the process that made it, so that a forked child neither uses nor removes
 * its parent's. Most helpers report trouble as a non-fatal test failure and return an empty or
 * default value.
 */
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include "test_support.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

extern char **environ;

namespace fs = std::filesystem;

// The build passes the absolute fixtures directory; a build without it looks
// beside the working directory.
#ifndef TONEDECK_FIXTURE_DIR
#define TONEDECK_FIXTURE_DIR "fixtures"
#endif
#ifndef TONEDECK_REFERENCE_FFMPEG
#define TONEDECK_REFERENCE_FFMPEG "ffmpeg"
#endif
#ifndef TONEDECK_TARGET_RUNNER
#define TONEDECK_TARGET_RUNNER ""
#endif

namespace tdtest {

namespace {

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept {
        // Closes the descriptor held so far before taking the other one. The self check matters
        // because reset() would otherwise close the very descriptor being moved.
        if (this != &o) { reset(); fd_ = o.release(); }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset() { if (fd_ >= 0) ::close(fd_); fd_ = -1; }

private:
    int fd_ = -1;
};

// With O_CLOEXEC the child inherits just the copies that dup2 makes. If it also kept the write end
// of its own stdin, it would never see the end of its input.
bool make_pipe(Fd &read_end, Fd &write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return true;
}

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Writing to a child that has already exited raises SIGPIPE, and the library
// under test installs a crash handler for it. Keep it blocked on this thread
// while feeding the child and swallow one that became pending.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // Remembers a SIGPIPE that was waiting before this object existed, so the destructor
        // leaves that one for its owner.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeBlock() {
        if (!was_pending_) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            const timespec zero{0, 0};
            // The zero timeout takes what is pending and returns at once. It has to run before the
            // old mask comes back, since unblocking would deliver the signal.
            while (sigtimedwait(&set, nullptr, &zero) > 0) {}
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
    bool was_pending_ = false;
};

std::string env_or(const char *name, const std::string &fallback) {
    const char *v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

// The per-process temporary directory, removed at exit by the process that
// made it only: a forked child (a death test) that exits must not take it away.
struct ProcessTempDir {
    std::mutex mutex;  // guards path
    std::string path;
    // 0 until a directory has been made; temp_dir() uses that to register the exit handler once.
    pid_t owner = 0;
};

ProcessTempDir &temp_state() {
    static ProcessTempDir *state = new ProcessTempDir;  // never destroyed; see remove_temp_dir
    return *state;
}

void remove_temp_dir() {
    ProcessTempDir &t = temp_state();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.path.empty() || t.owner != ::getpid()) return;
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in an exit handler.
    fs::remove_all(t.path, ec);
    t.path.clear();
}

struct ReferenceCache {
    std::mutex mutex;  // guards by_key
    std::map<std::string, std::vector<uint8_t>> by_key;
};

ReferenceCache &reference_cache() {
    static ReferenceCache *cache = new ReferenceCache;
    return *cache;
}

// ffprobe's "key=value" lines as a map (the first of each key).
std::map<std::string, std::string> probe_values(const std::vector<std::string> &argv) {
    std::map<std::string, std::string> values;
    const CommandResult r = run_command(argv);
    if (r.exit_code != 0) return values;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        // Splits at the first '=', so a value may contain more of them. emplace leaves an existing
        // key alone, which is how the first one wins.
        if (eq != std::string::npos) values.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return values;
}

}  // namespace

// The samples of PATH's decode that are the track's own, as its container
// declares them, or -1 for all: an MP4's edit list (or media duration) ends
// the audio, and where no edit list moved the start, iTunes' iTunSMPB count
// after its delay when that ends sooner; an end further than four AAC
// frames before the decode's is not taken for padding. DECODED_SAMPLES: the
// decode's length.
int64_t declared_samples(const std::string &path, int64_t decoded_samples) {
    auto v = probe_values({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                           "format=format_name:stream=start_pts,duration_ts,time_base,sample_rate:format_tags=iTunSMPB",
                           "-of", "default=nw=1", path});
    // FFmpeg names this demuxer with a list that begins "mov,mp4". Looking up a missing key yields
    // an empty string, so a failed ffprobe also ends here with -1.
    if (v["format_name"].rfind("mov,", 0) != 0) return -1;
    int num = 0, den = 0;
    if (std::sscanf(v["time_base"].c_str(), "%d/%d", &num, &den) != 2 || num <= 0 || den <= 0) return -1;
    const long long rate = std::atoll(v["sample_rate"].c_str());
    const long long start = v["start_pts"] == "N/A" ? 0 : std::atoll(v["start_pts"].c_str());
    const long long duration = std::atoll(v["duration_ts"].c_str());
    if (rate <= 0 || duration <= 0) return -1;
    // Turns time base ticks into samples: 500 ticks of 1/1000 at 44100 Hz are 22050. Rounding to
    // nearest absorbs time bases that do not divide the rate.
    const auto samples = [&](long long ts) {
        return static_cast<int64_t>(std::llround(static_cast<double>(ts) * num * rate / den));
    };
    int64_t end = samples(start + duration);
    // The first packet's time: before 0 where an edit list trimmed the delay.
    auto first = probe_values({"ffprobe", "-v", "error", "-select_streams", "a:0", "-read_intervals", "%+#1",
                               "-show_entries", "packet=pts", "-of", "default=nw=1", path});
    const long long first_pts = std::atoll(first["pts"].c_str());
    unsigned long long words[4] = {0, 0, 0, 0};
    const std::string smpb = v["TAG:iTunSMPB"];
    // words[1] is the encoder delay and words[3] the count of real samples. With a delay of 2112,
    // a count of 132300 and a first packet at 0, the audio ends at 134412 unless the container
    // ends it sooner.
    if (first_pts >= 0 && !smpb.empty() &&
        std::sscanf(smpb.c_str(), "%llx %llx %llx %llx", &words[0], &words[1], &words[2], &words[3]) == 4 &&
        words[3] > 0)
        end = std::min<int64_t>(end, samples(first_pts) + static_cast<int64_t>(words[1] + words[3]));
    // The decode begins at the first sample after what an edit list trims.
    const int64_t kept = end - std::max<int64_t>(0, samples(start));
    // Nothing is cut when the container declares as much as was decoded or more. A decode of
    // 133120 samples with 132300 to keep loses 820; a gap above 4096 leaves the decode whole.
    if (kept <= 0 || kept >= decoded_samples || decoded_samples - kept > 4 * 1024) return -1;
    return kept;
}

namespace {

std::vector<uint8_t> reference_decode(const std::string &path, const char *format, const char *codec) {
    // The format is part of the key, as the same path has a 16-bit and a float decode.
    const std::string key = std::string(format) + '\n' + path;
    ReferenceCache &cache = reference_cache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.by_key.find(key);
        if (it != cache.by_key.end()) return it->second;
    }
    // Decoded outside the lock: two threads asking for the same file both
    // decode it once, which is cheaper than serialising all decodes.
    std::vector<std::string> argv = reference_ffmpeg();
    argv.insert(argv.end(), {"-v", "error", "-nostdin", "-i", path, "-f", format, "-acodec", codec, "-"});
    CommandResult r = run_command(argv);
    // A failure returns before anything is stored, so a later call for the same file tries again.
    if (r.exit_code != 0) {
        ADD_FAILURE() << "ffmpeg could not decode " << path << " (exit " << r.exit_code << "): " << r.err;
        return {};
    }
    std::vector<uint8_t> pcm(r.out.begin(), r.out.end());
    // The padding its container declares is not the track's: the library
    // leaves it out, and so does the reference.
    const ProbeInfo info = probe(path);
    // When probe() finds no channels this is 0, and the decode stays untrimmed instead of dividing
    // by zero.
    const size_t frame_bytes = static_cast<size_t>(info.channels) * (std::strcmp(format, "f32le") == 0 ? 4 : 2);
    if (frame_bytes > 0) {
        const int64_t kept = declared_samples(path, static_cast<int64_t>(pcm.size() / frame_bytes));
        if (kept > 0) pcm.resize(static_cast<size_t>(kept) * frame_bytes);
    }
    std::lock_guard<std::mutex> lock(cache.mutex);
    // If another thread stored the same key meanwhile, emplace keeps its entry and this decode is
    // dropped. The copy for the caller is made while the lock is still held.
    return cache.by_key.emplace(key, std::move(pcm)).first->second;
}

// Splits at whitespace with no notion of quotes, so a path containing a space comes out as several
// words.
std::vector<std::string> split_words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// "4.048980" -> 4048980, without going through a double.
int64_t seconds_to_us(const std::string &s) {
    // Without a dot the whole text is the integer part. A sign is not a digit, so a negative
    // duration gives -1 just as "N/A" would.
    size_t dot = s.find('.');
    std::string whole = s.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
    if (whole.empty() && frac.empty()) return -1;
    for (char c : whole + frac)
        if (c < '0' || c > '9') return -1;
    // Pads or cuts the fraction to microseconds: "5.04" has the fraction "04", which becomes
    // "040000" and gives 5040000.
    frac.resize(6, '0');
    int64_t us = (whole.empty() ? 0 : std::stoll(whole)) * 1000000 + std::stoll(frac.substr(0, 6));
    return us;
}

}  // namespace

std::string fixture_dir() {
    std::string dir = env_or("TONEDECK_FIXTURES", TONEDECK_FIXTURE_DIR);
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    return ec ? dir : abs.lexically_normal().string();
}

// Returns the path even when the file is missing, so the test goes on after the recorded failure
// and must cope with that.
std::string fixture(const std::string &name) {
    std::string path = (fs::path(fixture_dir()) / name).string();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        ADD_FAILURE() << "missing fixture " << path << " (build the 'fixtures' target or set TONEDECK_FIXTURES)";
    return path;
}

std::string temp_dir() {
    ProcessTempDir &t = temp_state();
    std::lock_guard<std::mutex> lock(t.mutex);
    // A forked child inherits the path but not the pid, so it falls through and makes a directory
    // of its own.
    if (!t.path.empty() && t.owner == ::getpid()) return t.path;
    std::string base = env_or("TMPDIR", "/tmp");
    std::string templ = base + "/tonedeck-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary directory under " << base << ": " << std::strerror(errno);
        // Returned without being stored, so remove_temp_dir() cannot delete the shared base
        // directory.
        return base;
    }
    // A forked child inherits the registered handler together with a non-zero owner, so it does
    // not register the handler a second time.
    const bool first = t.owner == 0;
    t.path = buf.data();
    t.owner = ::getpid();
    if (first) std::atexit(remove_temp_dir);
    return t.path;
}

TempDir::TempDir() {
    std::string templ = temp_dir() + "/dir-XXXXXX";
    // mkdtemp replaces the X's in place. On failure path_ stays empty, and the destructor then
    // removes nothing.
    if (::mkdtemp(templ.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary directory " << templ << ": " << std::strerror(errno);
        return;
    }
    path_ = templ;
    owner_ = ::getpid();
}

TempDir::~TempDir() {
    // A forked child that destroys its copy of the object must leave the parent's directory alone.
    if (path_.empty() || owner_ != ::getpid()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) ADD_FAILURE() << "read error on " << path;
    return bytes;
}

void write_file(const std::string &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
        return;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may fail only when they reach the file, so the stream is flushed before its
    // state is checked.
    out.flush();
    if (!out) ADD_FAILURE() << "write error on " << path;
}

namespace {

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

namespace {

// Whether the descriptor that /proc's FDINFO file describes may write.
bool open_for_writing(const std::string &fdinfo) {
    std::ifstream in(fdinfo);
    std::string key;
    while (in >> key) {
        if (key == "flags:") {
            std::string octal;
            in >> octal;
            // The kernel prints the flags in octal. For 0100001 the access bits are 1, write-only,
            // so the result is true; 0100000 is read-only and gives false.
            return (std::stoul(octal, nullptr, 8) & O_ACCMODE) != O_RDONLY;
        }
        // Skips the rest of a line whose key is not wanted; `key` is mere scratch space here.
        std::getline(in, key);
    }
    return true;  // unknown: counted, as before
}

}  // namespace

// Finds a download in progress from outside the player, through the open descriptors that /proc
// lists for the process (0 means this one). The result is the size of the largest regular file
// open for writing directly in the cache file's directory, the cache file itself excepted, or -1
// if there is none.
long long download_file_bytes(const std::string &cache_path, pid_t pid) {
    const std::string fds = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/fd";
    // The links in /proc hold resolved paths, so symbolic links are resolved here as well; the
    // weak form accepts a file that does not exist yet. The closing slash keeps "/a/cache2" from
    // matching "/a/cache".
    const std::string dir = std::filesystem::weakly_canonical(directory_of(cache_path)).string() + "/";
    const std::string cache = std::filesystem::weakly_canonical(cache_path).string();
    long long largest = -1;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(fds, ec)) {
        char target[PATH_MAX + 32];
        // readlink adds no terminator, so one byte is held back for it.
        const ssize_t n = readlink(entry.path().c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        const std::string t = target;
        if (t.compare(0, dir.size(), dir) != 0 || t == cache || t.find('/', dir.size()) != std::string::npos) continue;
        struct stat st {};
        // Following the /proc link reaches the open file itself, so the size is right even after
        // its name has been removed.
        if (stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Only a file open for writing is being written: the player may keep
        // the saved bytes open for reading (the track's payloads are read back
        // from them) after the download has been kept or removed.
        if (!open_for_writing(fds + "/../fdinfo/" + entry.path().filename().string())) continue;
        largest = std::max<long long>(largest, st.st_size);
    }
    return largest;
}

bool serve_tests_as_the_service() {
    // The final 0 keeps a value that the environment already has.
    setenv("TONEDECK_SERVICE_DOMAIN", "127.0.0.1", 0);
    return true;
}

std::vector<std::string> temporaries_beside(const std::string &cache_path) {
    // With no slash, rfind gives npos, and adding one wraps it to 0, so the whole string is the
    // name.
    const std::string base = cache_path.substr(cache_path.rfind('/') + 1);
    // The name may be cut to fit NAME_MAX; its start stays.
    const std::string start = base.substr(0, std::min<size_t>(base.size(), 64));
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(directory_of(cache_path), ec)) {
        const std::string name = entry.path().filename().string();
        // For "song.mp3" this accepts "song.mp3.x.part" but neither the cache file itself nor
        // another track's temporary. A directory that cannot be read gives an empty list.
        if (name != base && name.compare(0, start.size(), start) == 0 && name.size() > 5 &&
            name.compare(name.size() - 5, 5, ".part") == 0)
            out.push_back(name);
    }
    return out;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

std::vector<std::string> reference_ffmpeg() {
    std::vector<std::string> argv = split_words(env_or("TONEDECK_REFERENCE_FFMPEG", TONEDECK_REFERENCE_FFMPEG));
    // Reached when the setting holds nothing but spaces, so callers can rely on a first word.
    if (argv.empty()) argv.push_back("ffmpeg");
    return argv;
}

std::vector<std::string> self_command() {
    std::vector<std::string> argv = split_words(TONEDECK_TARGET_RUNNER);
    std::error_code ec;
    // Names the running test binary whatever the working directory or argv[0]. Runner words, if
    // there are any, come before it.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) ADD_FAILURE() << "cannot read /proc/self/exe: " << ec.message();
    argv.push_back(self.string());
    return argv;
}

// Starts the tests selected by the filter in a new process and returns without waiting, so the
// caller has to reap the pid. -1 means that it did not start.
pid_t spawn_self(const std::string &gtest_filter, const std::vector<std::string> &added_env) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) env.emplace_back(*e);
    env.insert(env.end(), added_env.begin(), added_env.end());
    std::vector<char *> envp;
    // The pointers are taken only once the vector is complete, because growing it could move the
    // strings they point into.
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = self_command();
    words.push_back("--gtest_filter=" + gtest_filter);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
}

std::vector<uint8_t> reference_pcm(const std::string &path) {
    return reference_decode(path, "s16le", "pcm_s16le");
}

std::vector<uint8_t> reference_f32(const std::string &path) {
    return reference_decode(path, "f32le", "pcm_f32le");
}

ProbeInfo probe(const std::string &path) {
    ProbeInfo info;
    CommandResult r = run_command({"ffprobe", "-v", "error", "-select_streams", "a:0", "-count_packets",
                                   "-show_entries", "stream=sample_rate,channels,nb_read_packets:format=duration",
                                   "-of", "default=nw=1", path});
    if (r.exit_code != 0) {
        ADD_FAILURE() << "ffprobe failed on " << path << " (exit " << r.exit_code << "): " << r.err;
        return info;
    }
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        // A field that ffprobe does not know keeps its default from ProbeInfo.
        if (value.empty() || value == "N/A") continue;
        char *end = nullptr;
        long n = std::strtol(value.c_str(), &end, 10);
        // True only when the whole value was a number. The duration has a fraction and goes
        // through seconds_to_us() instead.
        const bool is_int = end != nullptr && *end == '\0';
        if (key == "sample_rate" && is_int) info.sample_rate = static_cast<int>(n);
        else if (key == "channels" && is_int) info.channels = static_cast<int>(n);
        else if (key == "nb_read_packets" && is_int) info.audio_packets = static_cast<int>(n);
        else if (key == "duration") info.duration_us = seconds_to_us(value);
    }
    return info;
}

// Connects three pipes to the child, serves them from one poll loop until they are all closed, and
// then reaps the child. Failing to start is reported in the result as exit code 127 with the
// reason in `err`, not as a test failure.
CommandResult run_command(const std::vector<std::string> &argv, const std::string &stdin_data) {
    CommandResult result;
    if (argv.empty()) {
        result.exit_code = 127;
        result.err = "run_command: empty argv";
        return result;
    }
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
        result.exit_code = 127;
        result.err = std::string("run_command: pipe: ") + std::strerror(errno);
        return result;
    }
    SpawnActions fa;
    // The copies made by dup2 do not carry the close-on-exec flag, so they are what survives into
    // the program.
    posix_spawn_file_actions_adddup2(&fa.actions, in_r.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa.actions, out_w.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa.actions, err_w.get(), STDERR_FILENO);

    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn reports a failed exec only where the child shares the
    // parent's memory until then; qemu-user forks instead, and the child just
    // exits with 127. A program named by its path is checked first, so the
    // reason is the same on every machine.
    int rc = argv[0].find('/') != std::string::npos && ::access(args[0], X_OK) != 0 ? errno : 0;
    if (rc == 0) rc = posix_spawnp(&pid, args[0], &fa.actions, nullptr, args.data(), environ);
    if (rc != 0) {
        result.exit_code = 127;
        result.err = "run_command: cannot start " + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    // The parent must drop its copies of the child's ends. While it held a write end itself,
    // reading the child's output would never reach the end.
    in_r.reset();
    out_w.reset();
    err_w.reset();

    SigpipeBlock no_sigpipe;
    size_t in_off = 0;
    // Closing at once gives the child an immediate end of input. Otherwise the pipe is made
    // non-blocking, since a blocking write of a large input would stop the loop from draining the
    // child's output.
    if (stdin_data.empty()) in_w.reset();
    else ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);

    // Feed and drain at once: a child that fills its stdout pipe while we
    // still write its stdin would otherwise deadlock with us.
    while (out_r.get() >= 0 || err_r.get() >= 0 || in_w.get() >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        // A stream's place in `fds` depends on which others are still open; -1 marks one that is
        // closed.
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_r.get() >= 0) { out_i = static_cast<int>(n); fds[n++] = {out_r.get(), POLLIN, 0}; }
        if (err_r.get() >= 0) { err_i = static_cast<int>(n); fds[n++] = {err_r.get(), POLLIN, 0}; }
        if (in_w.get() >= 0) { in_i = static_cast<int>(n); fds[n++] = {in_w.get(), POLLOUT, 0}; }
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buf[65536];
        auto drain = [&](int i, Fd &fd, std::string &sink) {
            // Reacts to whatever event poll reports, including a hang-up: the read then returns
            // the remaining bytes first and 0 after them, which closes the stream.
            if (i < 0 || fds[i].revents == 0) return;
            ssize_t got = ::read(fd.get(), buf, sizeof buf);
            if (got > 0) sink.append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
        };
        drain(out_i, out_r, result.out);
        drain(err_i, err_r, result.err);
        if (in_i >= 0 && fds[in_i].revents != 0) {
            ssize_t put = ::write(in_w.get(), stdin_data.data() + in_off, stdin_data.size() - in_off);
            // A write may take just part of the data, so the offset moves by what was accepted and
            // the next round continues there.
            if (put > 0) in_off += static_cast<size_t>(put);
            else if (put < 0 && errno != EINTR && errno != EAGAIN) in_w.reset();  // child closed stdin
            if (in_off == stdin_data.size()) in_w.reset();
        }
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.exit_code = 127;
            result.err += std::string("run_command: waitpid: ") + std::strerror(errno);
            return result;
        }
    }
    // A child ended by a signal has no exit status of its own, so SIGKILL, number 9, is reported
    // as 137.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
    return result;
}

::testing::AssertionResult pcm_equal(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want) {
    const size_t common = std::min(got.size(), want.size());
    // Starts at the common length, which no compared index can reach, and so doubles as "no
    // difference found yet".
    size_t first = common;
    size_t differing = 0;
    for (size_t i = 0; i < common; ++i) {
        if (got[i] != want[i]) {
            if (first == common) first = i;
            ++differing;
        }
    }
    if (got.size() == want.size() && differing == 0) return ::testing::AssertionSuccess();

    auto sample_at = [](const std::vector<uint8_t> &v, size_t byte) {
        // Clears the lowest bit to find where the sample begins: a difference at byte 7 shows the
        // sample at bytes 6 and 7. Where the buffer ends before the sample does, "-" is shown
        // instead.
        size_t s = byte & ~size_t{1};
        if (s + 1 >= v.size()) return std::string("-");
        return std::to_string(static_cast<int16_t>(static_cast<uint16_t>(v[s] | (v[s + 1] << 8))));
    };
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    r << "PCM differs: got " << got.size() << " bytes, want " << want.size() << " bytes";
    // Equal buffers have already returned, so with no differing byte the lengths must differ.
    if (differing == 0) {
        r << "; the first " << common << " bytes are equal";
    } else {
        r << "; first difference at byte " << first << " (16-bit sample " << first / 2 << ": got "
          << sample_at(got, first) << ", want " << sample_at(want, first) << "); " << differing << " of the "
          << common << " common bytes differ";
    }
    return r;
}

}  // namespace tdtest
