// Where the queue's payloads go and how they come back: the store file and
// its directory, the memory chunks, the input's own file with the check made
// as a packet is queued, and the window that reads them back, against real
// files (a 1 MiB tmpfs and a read-only one in a mount namespace of a child's
// own).
#include <gtest/gtest.h>

#include <android/log.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

#include "queue/packet_store.h"
#include "queue/payload/check.h"
#include "queue/payload/memory_log.h"
#include "queue/payload/origin_file.h"
#include "queue/payload/packet_index.h"
#include "queue/payload/payload_window.h"
#include "queue/payload/payloads.h"
#include "queue/payload/store_file.h"
#include "queue_packets.h"
#include "test_support.h"

namespace {

using namespace tonedeck::payload;

// Bytes that differ from packet to packet and from place to place.
std::vector<uint8_t> pattern(size_t size_bytes, uint32_t seed) {
    std::vector<uint8_t> v(size_bytes);
    // The seed fixes the content: the same size and seed give the same bytes on each run, so a
    // failure can be repeated. Callers pass a loop index as the seed to keep payloads distinct, so
    // one read from the wrong place shows up as a mismatch.
    std::mt19937 rng(seed);
    for (uint8_t &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// The span borrows the vector's bytes. A call such as place(span_of(slice(...)), ...) works
// because the temporary vector lives until the end of the full expression; a span kept beyond that
// would dangle.
std::span<const uint8_t> span_of(const std::vector<uint8_t> &v) { return {v.data(), v.size()}; }

// The names in DIR but "." and "..".
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives an empty list, the same answer as a directory with
    // nothing in it.
    if (d == nullptr) return names;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

// Reads back a placed payload and compares it with what was placed.
void expect_reads_back(const Payloads &payloads, const Place &place, const std::vector<uint8_t> &want) {
    // The buffer is sized from the expected payload before the read, since a span cannot grow. A
    // zero-byte payload goes through the same path with an empty buffer.
    std::vector<uint8_t> got(want.size());
    // A failed ASSERT returns from this helper only; the calling test goes on with its next
    // statement.
    ASSERT_EQ(payloads.read_payload(place, got), ReadError::kNone);
    // The vectors are compared inside EXPECT_TRUE so that a mismatch prints this sentence and not
    // thousands of byte values.
    EXPECT_TRUE(got == want) << "the payload read back is not the one placed";
}

// Runs FN in a child with a mount namespace of its own, where a tmpfs of
// SIZE_BYTES (read-only if asked) covers DIR; FN's failures (an empty text
// for none) come back to the test. Skipped where the namespace cannot be
// had (not root).
void in_private_tmpfs(const std::string &dir, size_t size_bytes, bool read_only, const std::function<std::string()> &fn) {
    // The pipe is the only way back for FN's verdict: after the fork the child has its own copy of
    // gtest's state, so a failure recorded there would not reach the parent.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        std::string result;
        const std::string options = "size=" + std::to_string(size_bytes);
        // The order matters. The second call runs only once unshare has succeeded, so it changes
        // the child's mounts and not the parent's. Making the whole tree private then keeps the
        // tmpfs from propagating back to the namespace the child came from.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            result = std::string("SKIP no mount namespace: ") + std::strerror(errno);
        } else if (mount("tmpfs", dir.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) != 0) {
            result = std::string("SKIP no tmpfs: ") + std::strerror(errno);
        } else {
            result = fn();
        }
        // An empty result writes zero bytes and returns 0, which counts as success; the parent
        // then reads end of file at once and sees an empty text.
        if (write(fds[1], result.data(), result.size()) < 0) _exit(2);
        // _exit ends the child without running exit handlers or the destructors of objects copied
        // from the parent by fork, which belong to the parent's run of the test.
        _exit(0);
    }
    // The parent must close its own write end first, or the read loop below would never see end of
    // file.
    close(fds[1]);
    std::string result;
    char buf[4096];
    // The pipe is drained before waitpid. A log dump larger than the pipe's buffer would otherwise
    // block the child in write while the parent waited for it to exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // The prefix tells a missing privilege from a real failure, so a text from FN must not begin
    // with "SKIP " unless it means that. The macro returns from this helper only, so a test should
    // make this call its last statement.
    if (result.rfind("SKIP ", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// ------------------------------------------------------------ the store file

TEST(StoreFile, LeavesNoNameInItsDirectoryAndReadsBackWhatWasAppended) {
    tdtest::TempDir dir;
    // Starts at a value that is not success, so the check for 0 below proves that create wrote it.
    int error = 1;
    std::unique_ptr<StoreFile> f = StoreFile::create(dir.path(), &error);
    ASSERT_NE(f, nullptr) << std::strerror(-error);
    EXPECT_EQ(error, 0);
    std::vector<std::vector<uint8_t>> written;
    std::vector<int64_t> offsets;
    for (uint32_t i = 0; i < 50; i++) {
        // Sizes run 1, 998, 1995 and so on up to 48854, so the offsets fall on uneven boundaries.
        written.push_back(pattern(1 + i * 997, i));
        offsets.push_back(f->append(span_of(written.back())));
        ASSERT_GE(offsets.back(), 0);
        // Checked after each append while the file is still open: the file must be nameless
        // throughout its use, not just once it is closed.
        EXPECT_TRUE(entries(dir.path()).empty()) << "the store file has a name in " << dir.path();
    }
    for (size_t i = 0; i < written.size(); i++) {
        SCOPED_TRACE("append " + std::to_string(i));
        if (i > 0) {
            // Appends lie end to end with no padding: with sizes 1 and 998, the second starts one
            // byte after the first and the third 998 bytes after that.
            EXPECT_EQ(offsets[i], offsets[i - 1] + static_cast<int64_t>(written[i - 1].size()));
        }
        std::vector<uint8_t> back(written[i].size());
        ASSERT_EQ(f->read(static_cast<uint64_t>(offsets[i]), back), 0);
        EXPECT_TRUE(back == written[i]);
    }
    std::vector<uint8_t> past(10);
    // Only 5 of the 10 bytes asked for exist. The answer must be an error and not a partial count,
    // so a caller that gets 0 can rely on a full buffer.
    EXPECT_EQ(f->read(f->size_bytes() - 5, past), -EIO) << "a read past the end is short";
}

TEST(StoreFile, ADirectoryThatCannotTakeItIsRefusedWithTheReason) {
    tdtest::TempDir dir;
    // The plain file serves two cases: as the directory itself and as a parent in the path. Both
    // give ENOTDIR, while a name that does not exist gives ENOENT. Errors are negative errno
    // values, hence the sign change before strerror.
    tdtest::write_file((dir / "plain").string(), std::string_view("a file, not a directory"));
    struct Case {
        const char *name;
        std::string dir;
        int error;
    } cases[] = {
        {"missing", (dir / "missing").string(), -ENOENT},
        {"a file", (dir / "plain").string(), -ENOTDIR},
        {"under a file", (dir / "plain" / "sub").string(), -ENOTDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int error = 0;
        EXPECT_EQ(StoreFile::create(c.dir, &error), nullptr);
        EXPECT_EQ(error, c.error) << std::strerror(-error);
    }
}

TEST(StoreFile, TheDirectoryComesFromTheSettingThenTmpdirThenTmp) {
    const char *saved_store = getenv("TONEDECK_STORE_DIR");
    const char *saved_tmp = getenv("TMPDIR");
    // The values are copied because setenv and unsetenv may invalidate the pointers from getenv.
    // After this the pointers are used only as null tests, which tell a variable that was unset
    // from one that was set but empty.
    const std::string keep_store = saved_store ? saved_store : "", keep_tmp = saved_tmp ? saved_tmp : "";
    struct Case {
        const char *store_dir;  // null: unset
        const char *tmpdir;
        const char *want;
    } cases[] = {
        {"/data/app/cache", "/var/tmp", "/data/app/cache"},
        {nullptr, "/var/tmp", "/var/tmp"},
        {"", "/var/tmp", "/var/tmp"},
        {nullptr, nullptr, "/tmp"},
        {"", "", "/tmp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("TONEDECK_STORE_DIR=") + (c.store_dir ? c.store_dir : "(unset)") +
                     " TMPDIR=" + (c.tmpdir ? c.tmpdir : "(unset)"));
        // An empty value must count as unset, which is why the cases have both a null and an empty
        // string; with both variables empty the answer is /tmp.
        c.store_dir ? setenv("TONEDECK_STORE_DIR", c.store_dir, 1) : unsetenv("TONEDECK_STORE_DIR");
        c.tmpdir ? setenv("TMPDIR", c.tmpdir, 1) : unsetenv("TMPDIR");
        // EXPECT and not ASSERT: an early return here would skip the two restoring lines below and
        // leave the changed environment to later tests in the process.
        EXPECT_EQ(store_directory(), c.want);
    }
    saved_store ? setenv("TONEDECK_STORE_DIR", keep_store.c_str(), 1) : unsetenv("TONEDECK_STORE_DIR");
    saved_tmp ? setenv("TMPDIR", keep_tmp.c_str(), 1) : unsetenv("TMPDIR");
}

// -------------------------------------------------------------- the memory

TEST(MemoryLog, PayloadsAcrossChunksReadBackWhole) {
    MemoryLog log;
    // Small ones, one that crosses a chunk's end, and one of several chunks.
    const std::vector<size_t> sizes = {1, 100, MemoryLog::kChunkBytes - 150, 400, 3 * MemoryLog::kChunkBytes + 7, 5};
    std::vector<std::vector<uint8_t>> written;
    std::vector<int64_t> offsets;
    for (size_t i = 0; i < sizes.size(); i++) {
        // With C bytes in a chunk, the third payload ends at C - 49, so the 400 bytes after it run
        // from there to C + 351. The next one ends at 4C + 358 and the last at 4C + 363.
        written.push_back(pattern(sizes[i], static_cast<uint32_t>(i)));
        offsets.push_back(log.append(span_of(written.back())));
        ASSERT_GE(offsets.back(), 0);
    }
    uint64_t total = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        SCOPED_TRACE("payload " + std::to_string(i));
        // Offsets count payload bytes alone; a chunk boundary adds no gap. The running total is
        // therefore the expected offset of each payload.
        EXPECT_EQ(static_cast<uint64_t>(offsets[i]), total);
        total += sizes[i];
        std::vector<uint8_t> back(sizes[i]);
        log.read(static_cast<uint64_t>(offsets[i]), back);
        EXPECT_TRUE(back == written[i]);
    }
    EXPECT_EQ(log.size_bytes(), total);
    // Memory is held in whole chunks, so the total is rounded up: 4C + 363 bytes take five chunks
    // of C, given that a chunk holds at least 363 bytes.
    EXPECT_EQ(log.held_bytes(), (total + MemoryLog::kChunkBytes - 1) / MemoryLog::kChunkBytes * MemoryLog::kChunkBytes);
}

// ---------------------------------------------------- the input's own file

class OriginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 600 KiB, 614400 bytes, is enough for the tests to cross the 256 KiB mark, check a 400
        // KiB payload and cut the file well before byte 200000.
        bytes_ = pattern(600 * 1024, 99);
        path_ = (dir_ / "track.bin").string();
        tdtest::write_file(path_, bytes_);
    }
    std::vector<uint8_t> slice(size_t at, size_t n) const {
        // The range must lie inside the file's bytes: at + n may equal the size but not pass it,
        // since the iterators are not checked.
        return std::vector<uint8_t>(bytes_.begin() + static_cast<long>(at), bytes_.begin() + static_cast<long>(at + n));
    }

    tdtest::TempDir dir_;
    std::string path_;
    std::vector<uint8_t> bytes_;
};

TEST_F(OriginTest, OnlyARegularFileIsAnOrigin) {
    const std::string fifo = (dir_ / "fifo").string();
    // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the
    // test here instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *name;
        std::string path;
        bool origin;
    } cases[] = {
        {"a file", path_, true},     {"a FIFO", fifo, false},           {"a directory", dir_.path(), false},
        {"missing", path_ + ".no", false}, {"a device", "/dev/zero", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OriginFile::open_local(c.path) != nullptr, c.origin);
    }
}

TEST_F(OriginTest, APacketIsAByteRangeOnlyWhereItsBytesAre) {
    std::unique_ptr<OriginFile> origin = OriginFile::open_local(path_);
    ASSERT_NE(origin, nullptr);
    const std::vector<uint8_t> other = pattern(300, 5);
    struct Case {
        const char *name;
        uint64_t pos;
        std::vector<uint8_t> payload;
        bool same;
    } cases[] = {
        {"at its place", 1000, slice(1000, 417), true},
        {"further on, read ahead", 1417, slice(1417, 418), true},
        {"across the read-ahead's end", 256 * 1024 - 100, slice(256 * 1024 - 100, 300), true},
        {"back at the start", 0, slice(0, 64), true},
        {"one byte off", 1001, slice(1000, 417), false},
        {"other bytes", 5000, other, false},
        {"larger than the read-ahead", 10, slice(10, 400 * 1024), true},
        {"past the end", bytes_.size() - 10, slice(bytes_.size() - 20, 20), false},
    };
    // One checker serves all the cases, so whatever it read ahead for one is still there for the
    // next. The order is part of the test: forward, over the 256 KiB mark, back to 0, then a
    // payload too large for the read-ahead.
    SameBytes same(*origin);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // For the case past the end, the position is 614390 and the payload has 20 bytes, so only
        // 10 bytes of the file are there to compare with. That must answer false and not match on
        // a part.
        EXPECT_EQ(same.at(c.pos, span_of(c.payload)), c.same);
    }
}

TEST_F(OriginTest, AGrowingFileIsCheckedAgainstWhatItHoldsByNow) {
    // O_TRUNC empties the file that SetUp filled, so it starts at zero bytes and grows only by the
    // pwrite calls below.
    const int fd = open(path_.c_str(), O_RDWR | O_TRUNC);
    ASSERT_GE(fd, 0);
    // The origin gets a duplicate, so the test can go on writing through its own descriptor and
    // close it at the end. Both share one file position, which pwrite leaves alone.
    std::unique_ptr<OriginFile> origin = OriginFile::adopt_growing(dup(fd), path_);
    ASSERT_NE(origin, nullptr);
    SameBytes same(*origin);
    // Packets come as their bytes are saved, each one checked right after.
    for (size_t at = 0; at < 200 * 1024; at += 4000) {
        SCOPED_TRACE("packet at " + std::to_string(at));
        const std::vector<uint8_t> packet = slice(at, 4000);
        // Asking before the bytes exist is deliberate: the short or empty read behind this answer
        // must not be remembered, or the same question after the write would still be answered
        // false.
        EXPECT_FALSE(same.at(at, span_of(packet))) << "not saved yet";
        ASSERT_EQ(pwrite(fd, packet.data(), packet.size(), static_cast<off_t>(at)), 4000);
        EXPECT_TRUE(same.at(at, span_of(packet)));
    }
    close(fd);
}

// ------------------------------------------------------------- placement

TEST_F(OriginTest, EachPayloadGoesWhereItCanBeReadBack) {
    tdtest::TempDir store_dir;
    // The store directory is declared before the payloads, so it is destroyed after them.
    Payloads payloads(store_dir.path());
    payloads.set_origin(OriginFile::open_local(path_));
    struct Case {
        const char *name;
        std::vector<uint8_t> payload;
        int64_t pos;
        Source where;
    } cases[] = {
        {"a byte range of the file", slice(2000, 1000), 2000, Source::kOrigin},
        {"transformed bytes", pattern(1000, 7), 3000, Source::kStore},
        {"no position", slice(2000, 1000), -1, Source::kStore},
        {"a position past the end", slice(0, 100), static_cast<int64_t>(bytes_.size()), Source::kStore},
        {"empty", {}, 10, Source::kNone},
    };
    // The expected sums come from the cases: 1000 bytes in the origin and 1000 + 1000 + 100 = 2100
    // in the store. The empty payload falls on the store's side below but adds 0.
    uint64_t origin_bytes = 0, store_bytes = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Place place;
        // A position is only a hint. The transformed bytes come with a valid one, 3000, yet go to
        // the store because the file holds other bytes there; without a position, even bytes that
        // are in the file go to the store.
        ASSERT_TRUE(payloads.place(span_of(c.payload), c.pos, &place));
        EXPECT_EQ(place.source, c.where);
        expect_reads_back(payloads, place, c.payload);
        (c.where == Source::kOrigin ? origin_bytes : store_bytes) += c.payload.size();
    }
    const Payloads::Counts counts = payloads.counts();
    EXPECT_EQ(counts.origin_bytes, origin_bytes);
    EXPECT_EQ(counts.store_bytes, store_bytes);
    EXPECT_EQ(counts.memory_bytes, 0u);
    EXPECT_TRUE(entries(store_dir.path()).empty()) << "the store file has a name";
}

TEST(Placement, NoStoreFileKeepsThePayloadsInMemoryWithOneWarningNamingTheDirectory) {
    tdtest::TempDir dir;
    const std::string missing = (dir / "no-such-dir").string();
    // Capturing starts before the payloads are constructed, so the warning is counted whether it
    // comes from the constructor or from the first placement.
    tdtest::LogCapture log;
    Payloads payloads(missing);
    std::vector<std::vector<uint8_t>> placed;
    std::vector<Place> places;
    for (uint32_t i = 0; i < 20; i++) {
        placed.push_back(pattern(5000, i));
        places.emplace_back();
        // The pointer into the vector is good for this call only, as the next emplace_back may
        // move the elements.
        ASSERT_TRUE(payloads.place(span_of(placed.back()), -1, &places.back()));
        EXPECT_EQ(places.back().source, Source::kMemory);
    }
    for (size_t i = 0; i < placed.size(); i++) expect_reads_back(payloads, places[i], placed[i]);
    int warnings = 0;
    for (const tdtest::LogLine &l : log.lines())
        if (l.prio == ANDROID_LOG_WARN && l.text.find(missing) != std::string::npos) warnings++;
    EXPECT_EQ(warnings, 1) << log.dump();
    EXPECT_TRUE(log.contains(ANDROID_LOG_WARN, "store directory " + missing +
                                                   " cannot take the store file (No such file or directory): this "
                                                   "track's payloads stay in memory"))
        << log.dump();
}

TEST(Placement, ADiskThatFillsUpMovesTheRestToMemoryAndLosesNothing) {
    tdtest::TempDir dir;
    const std::string store_dir = dir.path();
    in_private_tmpfs(store_dir, 1024 * 1024, false, [&]() -> std::string {
        tdtest::LogCapture log;
        // Built inside the child, once the tmpfs covers the directory. Made before the fork, the
        // store file would lie in the file system underneath and never fill up.
        Payloads payloads(store_dir);
        std::vector<std::vector<uint8_t>> placed;
        std::vector<Place> places;
        // 3 MiB of payloads into a 1 MiB file system.
        for (uint32_t i = 0; i < 96; i++) {
            // The extra i bytes give each payload its own size, so they do not line up with pages
            // and the space need not run out between two payloads.
            placed.push_back(pattern(32 * 1024 + i, i));
            places.emplace_back();
            if (!payloads.place(span_of(placed.back()), -1, &places.back())) return "payload " + std::to_string(i) + " lost";
        }
        size_t in_store = 0;
        for (size_t i = 0; i < places.size(); i++) {
            const bool store = places[i].source == Source::kStore;
            // in_store counts the store payloads seen so far, so it equals i until the first one
            // in memory. With 0 to 2 in the store and 3 in memory it stays at 3, and a store
            // payload at 4 gives 4 > 3: the switch to memory must be final.
            if (store && i > in_store) return "a payload after the first in memory went to the store file";
            if (store) in_store++;
            std::vector<uint8_t> back(placed[i].size());
            // This includes the payload whose write failed: it must be whole in memory, whatever
            // part of it had reached the file.
            if (payloads.read_payload(places[i], back) != ReadError::kNone || back != placed[i])
                return "payload " + std::to_string(i) + " does not read back";
        }
        if (in_store == 0 || in_store == places.size())
            return "expected the store file to take the first payloads only, it took " + std::to_string(in_store);
        const Payloads::Counts c = payloads.counts();
        if (c.memory_bytes == 0 || c.store_bytes == 0) return "counts do not show both places";
        int warnings = 0;
        for (const tdtest::LogLine &l : log.lines())
            if (l.prio == ANDROID_LOG_WARN && l.text.find("store file in " + store_dir + ": a write failed (No space left on device)") == 0)
                warnings++;
        if (warnings != 1) return "expected one warning of the full disk:\n" + log.dump();
        if (!entries(store_dir).empty()) return "the store file has a name";
        return "";
    });
}

TEST(Placement, AReadOnlyDirectoryKeepsThePayloadsInMemory) {
    tdtest::TempDir dir;
    const std::string store_dir = dir.path();
    // The directory is made read-only by its mount and not by its mode bits, since the test needs
    // root for the mount and root is not held back by mode bits.
    in_private_tmpfs(store_dir, 1024 * 1024, true, [&]() -> std::string {
        tdtest::LogCapture log;
        Payloads payloads(store_dir);
        const std::vector<uint8_t> bytes = pattern(4000, 1);
        Place place;
        if (!payloads.place(span_of(bytes), -1, &place)) return "payload lost";
        if (place.source != Source::kMemory) return "not in memory";
        std::vector<uint8_t> back(bytes.size());
        if (payloads.read_payload(place, back) != ReadError::kNone || back != bytes) return "does not read back";
        if (!log.contains(ANDROID_LOG_WARN, "store directory " + store_dir +
                                                " cannot take the store file (Read-only file system): this track's "
                                                "payloads stay in memory"))
            return "no warning naming the directory:\n" + log.dump();
        return "";
    });
}

// ----------------------------------------------------------- read back

TEST_F(OriginTest, AFileCutOrRewrittenUnderThePlayerIsNoticedAndLoggedOnce) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> change;
        ReadError answer;
        const char *log_prefix;
    };
    const std::vector<Case> cases = {
        {"cut short", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 100 * 1024), 0); }, ReadError::kCut,
         " was cut short under the player: the packet of 1000 bytes at byte 200000 is gone"},
        {"rewritten", [](const std::string &p) { tdtest::write_file(p, pattern(600 * 1024, 1234)); },
         ReadError::kChanged, " was changed under the player: the 1000 bytes at byte 200000 are no longer the packet's"},
        {"rewritten in place", [this](const std::string &p) {
             // XOR with a nonzero value changes each of the 1000 bytes while the file keeps its
             // length, so only a check of the content can notice it.
             std::vector<uint8_t> b = bytes_;
             for (size_t i = 200000; i < 201000; i++) b[i] ^= 0x5a;
             const int fd = open(p.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, b.data() + 200000, 1000, 200000), 1000);
             close(fd);
         },
         ReadError::kChanged, " was changed under the player: the 1000 bytes at byte 200000 are no longer the packet's"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the original bytes, as the case before it has changed the file.
        tdtest::write_file(path_, bytes_);
        // With a directory that does not exist there is no store file, so the origin is the only
        // file these payloads can be read from.
        Payloads payloads("/nonexistent");
        payloads.set_origin(OriginFile::open_local(path_));
        Place place;
        ASSERT_TRUE(payloads.place(span_of(slice(200000, 1000)), 200000, &place));
        ASSERT_EQ(place.source, Source::kOrigin);
        // Lies at bytes 1000 to 1999, before the cut at 102400, while the packet at 200000 lies
        // after it. Both are placed while the file is still intact.
        Place early;
        ASSERT_TRUE(payloads.place(span_of(slice(1000, 1000)), 1000, &early));
        c.change(path_);
        tdtest::LogCapture log;
        std::vector<uint8_t> back(1000);
        EXPECT_EQ(payloads.read_payload(place, back), c.answer);
        // The second read must repeat the answer without a second log line; the count of error
        // lines below covers both reads.
        EXPECT_EQ(payloads.read_payload(place, back), c.answer) << "the same answer every time";
        EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, path_ + c.log_prefix)) << log.dump();
        int errors = 0;
        for (const tdtest::LogLine &l : log.lines()) errors += l.prio == ANDROID_LOG_ERROR;
        EXPECT_EQ(errors, 1) << "logged once at error level\n" << log.dump();
        // A cut costs only the packets beyond it. This is checked for the cut alone, because the
        // full rewrite replaces the early bytes as well.
        if (c.answer == ReadError::kCut) expect_reads_back(payloads, early, slice(1000, 1000));
    }
}

// --------------------------------------------------------------- the index

TEST(PacketIndex, KeepsEveryFieldInTwentyFourBytesAPacketAndFindsOffsetsAcrossSlabs) {
    PacketIndex index;
    // Three full slabs and 17 entries of a fourth, so the lookups below cover slab edges and a
    // slab that is partly filled.
    constexpr int kPackets = 3 * PacketIndex::kSlabEntries + 17;
    for (int i = 0; i < kPackets; i++) {
        tdtest::PacketPtr p = tdtest::make_packet(i, 0);
        p->pts = 1152LL * i - 576;
        p->dts = p->pts;
        p->duration = 1152;
        p->flags = AV_PKT_FLAG_KEY;
        // The packet was made with no payload and its size is set by hand: the index is given
        // numbers to keep, and the payload's bytes play no part in this test.
        p->size = 417 + i % 2;
        p->stream_index = 1;
        // The packet's own pos is left at its default, so the position a view shows below comes
        // from this Place.
        ASSERT_TRUE(index.append(p.get(), Place{Source::kOrigin, 1000 + 418ull * i, static_cast<uint16_t>(i)}));
    }
    EXPECT_EQ(index.count(), kPackets);
    // 24 bytes an entry, a slab at a time, and a running byte count (8
    // bytes) every 64 entries for the lookups by offset.
    const size_t slabs = kPackets / PacketIndex::kSlabEntries + 1;
    // The 64.0 keeps the division in floating point, giving 24.125 bytes an entry; in integers, 8
    // / 64 would be 0.
    EXPECT_LE(index.memory_bytes(), slabs * PacketIndex::kSlabEntries * (24 + 8 / 64.0));
    EXPECT_GE(index.memory_bytes(), static_cast<size_t>(kPackets) * 24);
    for (int i : {0, 1, PacketIndex::kSlabEntries - 1, PacketIndex::kSlabEntries, kPackets - 1}) {
        SCOPED_TRACE("packet " + std::to_string(i));
        tdtest::PacketPtr view(av_packet_alloc());
        index.fill(i, view.get());
        EXPECT_EQ(view->pts, 1152LL * i - 576);
        EXPECT_EQ(view->dts, view->pts);
        EXPECT_EQ(view->duration, 1152);
        EXPECT_EQ(view->flags, AV_PKT_FLAG_KEY);
        EXPECT_EQ(view->size, 417 + i % 2);
        EXPECT_EQ(view->stream_index, 1);
        EXPECT_EQ(view->pos, 1000 + 418LL * i);
        // The index fills in the fields but no payload pointer; the bytes are found through the
        // packet's Place.
        EXPECT_EQ(view->data, nullptr);
        const Place p = index.place(i);
        EXPECT_EQ(p.source, Source::kOrigin);
        EXPECT_EQ(p.offset, 1000 + 418ull * i);
        EXPECT_EQ(p.check, static_cast<uint16_t>(i));
    }
    // Payload sizes 417, 418, 417, ...: packet i ends at byte
    // 418 * (i + 1) - (i + 2) / 2, after (i + 2) / 2 packets of 417 bytes.
    auto end_of = [](int i) { return 418LL * (i + 1) - (i + 2) / 2; };
    // 63, 64 and 65 stand on both sides of a running byte count, and the slab size and the one
    // before it on both sides of a slab's edge.
    for (int i : {0, 1, 63, 64, 65, PacketIndex::kSlabEntries - 1, PacketIndex::kSlabEntries, kPackets - 1}) {
        SCOPED_TRACE("offsets around packet " + std::to_string(i));
        // A packet answers for the offsets after its predecessor's end up to and including its own
        // end. With sizes 417 and 418, offset 417 gives packet 0, while 418 to 835 give packet 1.
        EXPECT_EQ(index.find_offset(end_of(i)), i) << "its last byte";
        EXPECT_EQ(index.find_offset(end_of(i) - 1), i);
        if (i + 1 < kPackets) {
            EXPECT_EQ(index.find_offset(end_of(i) + 1), i + 1) << "the next one's first byte";
        }
    }
    // Offset 0 belongs to no packet's range by that rule and is given to the first one.
    EXPECT_EQ(index.find_offset(0), 0);
    EXPECT_EQ(index.find_offset(end_of(kPackets - 1) + 1), -1);
}

TEST(PacketIndex, WhatFewPacketsHaveComesBackToo) {
    struct Case {
        const char *name;
        std::function<void(AVPacket *)> make;
        std::function<void(const AVPacket &)> expect;
    };
    const std::vector<Case> cases = {
        {"side data", [](AVPacket *p) { av_packet_new_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, 10)[0] = 0x42; },
         [](const AVPacket &v) {
             size_t n = 0;
             const uint8_t *sd = av_packet_get_side_data(&v, AV_PKT_DATA_SKIP_SAMPLES, &n);
             ASSERT_NE(sd, nullptr);
             EXPECT_EQ(n, 10u);
             EXPECT_EQ(sd[0], 0x42);
         }},
        {"a dts before the pts", [](AVPacket *p) { p->dts = p->pts - 2048; }, [](const AVPacket &v) { EXPECT_EQ(v.dts, v.pts - 2048); }},
        {"a long duration", [](AVPacket *p) { p->duration = INT64_C(1) << 40; },
         [](const AVPacket &v) { EXPECT_EQ(v.duration, INT64_C(1) << 40); }},
        {"another stream", [](AVPacket *p) { p->stream_index = 3; }, [](const AVPacket &v) { EXPECT_EQ(v.stream_index, 3); }},
        {"a timestamp unknown", [](AVPacket *p) { p->pts = p->dts = AV_NOPTS_VALUE; },
         [](const AVPacket &v) { EXPECT_EQ(v.pts, AV_NOPTS_VALUE); EXPECT_EQ(v.dts, AV_NOPTS_VALUE); }},
        {"every flag kept", [](AVPacket *p) { p->flags = 0x1f; }, [](const AVPacket &v) { EXPECT_EQ(v.flags, 0x1f); }},
    };
    PacketIndex index;
    // A plain packet between each of them, which must stay plain.
    for (const Case &c : cases) {
        // Plain packets get the even numbers and special ones the odd, so case i is at 2 * i + 1
        // with its plain neighbour at 2 * i.
        tdtest::PacketPtr plain = tdtest::make_packet(index.count(), 10);
        ASSERT_TRUE(index.append(plain.get(), Place{}));
        tdtest::PacketPtr p = tdtest::make_packet(index.count(), 10);
        c.make(p.get());
        ASSERT_TRUE(index.append(p.get(), Place{}));
        // Ownership moves on append: with the pointer cleared, freeing the caller's packet cannot
        // free what the index now holds.
        EXPECT_EQ(p->side_data, nullptr) << "the index took the side data";
    }
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        tdtest::PacketPtr view(av_packet_alloc());
        index.fill(static_cast<int>(2 * i), view.get());
        EXPECT_EQ(view->side_data_elems, 0);
        EXPECT_EQ(view->dts, view->pts);
        EXPECT_EQ(view->stream_index, 0);
        // The same view is filled again, so the special packet's fields must replace those of the
        // plain one.
        index.fill(static_cast<int>(2 * i + 1), view.get());
        cases[i].expect(*view);
        // The view only borrows the side data. It is detached before av_packet_free runs, which
        // would otherwise free it under the index. A failed ASSERT inside expect leaves only that
        // lambda, so this still runs.
        view->side_data = nullptr;
        view->side_data_elems = 0;
    }
}

// -------------------------------------------------------------- the window

// A queue of packets whose payloads lie one after another in a file, as an
// MP3's frames do, with some in the store file in between (as a damaged frame
// that a parser rebuilt).
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        bytes_ = pattern(6 * 1024 * 1024, 3);
        path_ = (dir_ / "track.bin").string();
        tdtest::write_file(path_, bytes_);
        auto payloads = std::make_shared<Payloads>(store_dir_.path());
        payloads->set_origin(OriginFile::open_local(path_));
        // A plain pointer: the local shared_ptr ends with SetUp, so the tests rely on the store's
        // share to keep the payloads alive until it is released.
        payloads_ = payloads.get();
        generation_ = store_.begin_input();
        store_.reset(payloads);
        std::mt19937 rng(11);
        for (size_t at = 0; at < bytes_.size();) {
            // Sizes run from 300 to 5299 bytes; the last packet takes whatever is left, which may
            // be less than 300.
            const size_t n = std::min<size_t>(300 + rng() % 5000, bytes_.size() - at);
            std::vector<uint8_t> payload(bytes_.begin() + static_cast<long>(at), bytes_.begin() + static_cast<long>(at + n));
            // Packets 7, 57, 107 and so on, one in fifty. The test of the cut file uses the same
            // rule to step over them, so the two must change together.
            const bool transformed = packets_.size() % 50 == 7;
            // Only the copy is changed. The packet keeps its position, but its first byte no
            // longer matches the file, which sends it to the store file.
            if (transformed) payload[0] ^= 0xff;
            tdtest::PacketPtr p(av_packet_alloc());
            ASSERT_EQ(av_new_packet(p.get(), static_cast<int>(n)), 0);
            std::memcpy(p->data, payload.data(), n);
            p->pts = static_cast<int64_t>(packets_.size());
            p->pos = static_cast<int64_t>(at);
            ASSERT_TRUE(store_.append_if_current(generation_, p.get(), [] {}));
            packets_.push_back(std::move(payload));
            // Moves on by the packet's size for transformed packets too, so each position still
            // matches the file's layout.
            at += n;
        }
    }
    void TearDown() override { store_.release(); }

    // Gets packet INDEX from the window and checks it against what was queued.
    void expect_packet(PayloadWindow &w, int index) {
        SCOPED_TRACE("packet " + std::to_string(index));
        std::span<const uint8_t> got;
        bool queued = false;
        ASSERT_EQ(w.get(index, payloads_, places_, &got, &queued), ReadError::kNone);
        ASSERT_TRUE(queued);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), packets_[static_cast<size_t>(index)].begin(),
                               packets_[static_cast<size_t>(index)].end()));
        EXPECT_LE(w.held_bytes(), PayloadWindow::kMaxBytes);
        // Capacity is bounded as well as content, so a buffer that grew for one batch and stayed
        // large would be caught.
        EXPECT_LE(w.capacity_bytes(), PayloadWindow::kMaxBytes);
    }

    tdtest::TempDir dir_, store_dir_;
    std::string path_;
    std::vector<uint8_t> bytes_;
    std::vector<std::vector<uint8_t>> packets_;
    const Payloads *payloads_ = nullptr;
    unsigned generation_ = 0;
    tonedeck::PacketStore store_;
    // Built from store_, so it must be declared after it: members are constructed in this order
    // and destroyed in reverse.
    tonedeck::PacketStore::Places places_{store_};
};

TEST_F(WindowTest, PlaysThroughWithinItsMemoryAndJumpsWithASmallBatch) {
    const Payloads::Counts counts = payloads_->counts();
    // With one packet in fifty in the store file, the origin should hold about 49 times as many
    // bytes; a factor of 10 leaves room for uneven sizes.
    EXPECT_GT(counts.origin_bytes, counts.store_bytes * 10);
    EXPECT_GT(counts.store_bytes, 0u);
    EXPECT_EQ(counts.memory_bytes, 0u);
    PayloadWindow w;
    for (int i = 0; i < static_cast<int>(packets_.size()); i++) expect_packet(w, i);
    std::span<const uint8_t> got;
    bool queued = true;
    // Asking for the packet after the last is no error: the answer is kNone with queued set to
    // false. The flag starts as true to show that get wrote it.
    EXPECT_EQ(w.get(static_cast<int>(packets_.size()), payloads_, places_, &got, &queued), ReadError::kNone);
    EXPECT_FALSE(queued) << "a packet not queued yet";
    // Jumps, as seeks make them: the first batch after one is small.
    std::mt19937 rng(5);
    for (int n = 0; n < 50; n++) {
        const int at = static_cast<int>(rng() % packets_.size());
        PayloadWindow fresh;
        expect_packet(fresh, at);
        // The largest packet has 5299 bytes, so the margin lets a batch pass its target by one
        // packet at most.
        EXPECT_LE(fresh.held_bytes(), PayloadWindow::kFirstBatchBytes + 5300) << "the batch after a jump";
        // The same jump with the long-used window, whose leftover content must not be mistaken for
        // the new place; the following packet then checks that playing on from there works.
        expect_packet(w, at);
        if (at + 1 < static_cast<int>(packets_.size())) expect_packet(w, at + 1);
    }
}

TEST_F(WindowTest, APayloadThatIsGoneFailsWhenPlaybackReachesItNotBefore) {
    PayloadWindow w;
    expect_packet(w, 0);
    // Cut the file in the middle of what the next batches will read.
    const size_t cut_at = 3 * 1024 * 1024;
    // The window already holds a first batch read from the whole file; what it reads from here on
    // comes from the shortened one.
    ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(cut_at)), 0);
    tdtest::LogCapture log;
    int i = 1;
    size_t end = packets_[0].size();
    // Goes on while the next packet ends at or before the cut. Batches read ahead, so some reach
    // past the cut during this loop, yet each packet that is still whole must come back without an
    // error.
    for (; end + packets_[static_cast<size_t>(i)].size() <= cut_at; end += packets_[static_cast<size_t>(i++)].size())
        expect_packet(w, i);
    std::span<const uint8_t> got;
    bool queued = true;
    // The first packet that reaches past the cut, unless it is in the store file.
    while (i % 50 == 7) i++;
    // If the packet at the cut is in the store file, it is still readable, so the loop above moves
    // on to the next one, which lies wholly past the cut.
    EXPECT_EQ(w.get(i, payloads_, places_, &got, &queued), ReadError::kCut) << "packet " << i;
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(log.contains_prefix(ANDROID_LOG_ERROR, path_ + " was cut short under the player")) << log.dump();
}

}  // namespace
