// The scrambler over hand-made files: which bytes it substitutes, its trailer,
// its results and its log lines.
#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "mix/scrambler.h"
#include "mix/unmix_plan.h"
#include "mix_test_util.h"

namespace fs = std::filesystem;
using mixtest::Bytes;
using mixtest::bytes;
using mixtest::cat;
using mixtest::hex;
using tdtest::LogCapture;
using tdtest::read_file;
using tdtest::TempDir;
using tdtest::write_file;

namespace {

// The tag of the library's log lines.
constexpr const char *kTag = "NativeDecoder";

// Four bytes, which is why a mixed copy of an input of n bytes is n + 4 long.
const Bytes kTrailer = bytes({'O', 'O', 'X', 'X'});

// A whole frame: the header, then `first_data` and a body without 0xFF.
Bytes frame(uint8_t byte1, uint8_t byte2, size_t len, uint8_t first_data = 0x21) {
    // The data byte that follows the four header bytes sits at offset 4 of the frame, the one the
    // scrambler substitutes. A len of 4 or less gives the bare header, without first_data.
    Bytes f = bytes({0xFF, byte1, byte2, 0x44});
    if (len > 4) f.push_back(first_data);
    // The filler runs from 0x10 to 0x6F, so the body holds no byte that could start a false sync.
    // Only first_data can bring in a 0xFF.
    for (size_t i = f.size(); i < len; i++) f.push_back(static_cast<uint8_t>(0x10 + i % 0x60));
    return f;
}
// 144 * 128000 / 44100 is 417.96, cut to 417 because the padding bit in 0x90 is clear.
Bytes mp3_frame(uint8_t first_data = 0x21) { return frame(0xFB, 0x90, 417, first_data); }  // MPEG-1 L3 128k
// The first 10 bytes of a file without an ID3v2 tag never hold a frame.
const Bytes kLead = bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
// Both 0xFF bytes here are near misses: a sync needs the top three bits of the next byte set, and
// neither 0xD9 nor 0x00 has them. The reader has to pass over all five bytes and still find the
// frame behind them.
const Bytes kGap = bytes({0x33, 0xFF, 0xD9, 0xFF, 0x00});

// n must not exceed the size of b, as the end iterator is not checked.
Bytes prefix(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// The offsets count from the start of the input and hold for the copy too, since bytes are changed
// in place and the trailer comes after them. An empty list also means result 0 and no trailer.
struct MixCase {
    std::string name;
    Bytes input;
    std::vector<int64_t> substituted;  // offsets of the bytes that must change
};

// The expected copy: the input with replace() at the given offsets and, when
// there are any, the trailer.
Bytes expected_copy(const MixCase &c) {
    // replace() is the library's own, so the cases settle which offsets change; the table itself
    // has its test further down.
    Bytes out = c.input;
    for (int64_t o : c.substituted) out[static_cast<size_t>(o)] = replace(out[static_cast<size_t>(o)]);
    if (!c.substituted.empty()) out.insert(out.end(), kTrailer.begin(), kTrailer.end());
    return out;
}

// Each call overwrites src.mp3 and dst.mp3 in dir, so a test can mix case after case in one
// directory, and dst.mp3 stays there for building a plan from the latest copy.
int mix_file(const TempDir &dir, const Bytes &input, Bytes *out) {
    write_file(dir / "src.mp3", input);
    int r = audio_handle((dir / "src.mp3").c_str(), (dir / "dst.mp3").c_str());
    *out = read_file(dir / "dst.mp3");
    return r;
}

std::vector<MixCase> mix_cases() {
    const Bytes f = mp3_frame();
    const size_t F = f.size();
    // The tag's size field says 30, the 5 + 25 bytes that follow its 10-byte header, so T is 40
    // and the first real frame starts there. Were the tag's content scanned, the sync at offset 10
    // would pass for the first frame and shift the count.
    const Bytes id3 = cat({bytes({'I', 'D', '3', 3, 0, 0, 0, 0, 0, 30}),
                           // a sync and a whole small frame inside the tag
                           bytes({0xFF, 0xFB, 0x90, 0x00, 0xAB}), frame(0xE3, 0x18, 25)});
    const size_t T = id3.size();
    const Bytes layer1 = frame(0xFF, 0x10, 32, 0x99);   // MPEG-1 Layer I 32k 44100
    const Bytes mpeg25 = frame(0xE3, 0x18, 72, 0x98);   // MPEG-2.5 Layer III 8k 8000
    const Bytes mpeg2 = frame(0xF3, 0x80, 208, 0xFF);   // MPEG-2 Layer III 64k 22050, data byte 0xFF
    // Bitrate index 0 gives no length to jump by, so such a header is not treated as a frame.
    const Bytes free_format = frame(0xFB, 0x00, 40);    // its body is ordinary bytes
    const Bytes reserved_layer = frame(0xF9, 0x90, 40);

    // Each expected offset is the frame's start plus 4. With F = 417, "two frames" has its second
    // frame at 10 + 417 = 427 and its substituted byte at 431. Without kLead the frame at 0 is
    // lost to the 10 bytes read as a possible tag header, so the frame at 417 counts as the first
    // and stays as it is; only a third one, at 834, is changed, at 838. A cut frame counts only if
    // its byte at offset 4 is still there.
    return {
        {"empty input", {}, {}},
        {"no sync", Bytes(2000, 0x7E), {}},
        {"one frame", cat({kLead, f}), {}},
        {"two frames", cat({kLead, f, f}), {int64_t(10 + F + 4)}},
        {"three frames with bytes between",
         cat({kLead, f, kGap, f, f}),
         {int64_t(10 + F + kGap.size() + 4), int64_t(10 + 2 * F + kGap.size() + 4)}},
        {"a frame in the first 10 bytes is not seen", cat({f, f}), {}},
        {"a frame in the first 10 bytes is not counted", cat({f, f, f}), {int64_t(2 * F + 4)}},
        {"later frames free format", cat({kLead, f, free_format, free_format}), {}},
        {"reserved layer between frames", cat({kLead, f, reserved_layer, f}),
         {int64_t(10 + F + reserved_layer.size() + 4)}},
        {"Layer I, MPEG-2.5 and MPEG-2 frames", cat({kLead, layer1, mpeg25, mpeg2, layer1}),
         {int64_t(10 + 32 + 4), int64_t(10 + 32 + 72 + 4), int64_t(10 + 32 + 72 + 208 + 4)}},
        {"last frame cut after one data byte", cat({kLead, f, prefix(f, 5)}), {int64_t(10 + F + 4)}},
        {"last frame cut after its header", cat({kLead, f, f, prefix(f, 4)}), {int64_t(10 + F + 4)}},
        {"only a cut header after the first frame", cat({kLead, f, prefix(f, 4)}), {}},
        {"input ends after the sync", cat({kLead, f, f, prefix(f, 2)}), {int64_t(10 + F + 4)}},
        {"input ends after header byte 2", cat({kLead, f, f, prefix(f, 3)}), {int64_t(10 + F + 4)}},
        {"input ends inside a header, nothing substituted", cat({kLead, f, prefix(f, 3)}), {}},
        {"input ends in 0xFF", cat({kLead, f, f, bytes({0xFF})}), {int64_t(10 + F + 4)}},
        {"ID3v2 tag hiding a sync", cat({id3, f, f}), {int64_t(T + F + 4)}},
        {"ID3v2 tag of size 0 then frames", cat({bytes({'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0}), f, f}),
         {int64_t(10 + F + 4)}},
    };
}

TEST(Scrambler, SubstitutesOffset4OfEveryFrameAfterTheFirst) {
    TempDir dir;
    for (const MixCase &c : mix_cases()) {
        SCOPED_TRACE(c.name);
        Bytes out;
        const int r = mix_file(dir, c.input, &out);
        // The result tells whether anything was substituted, not whether frames were found: a file
        // with a single frame gives 0.
        EXPECT_EQ(r, c.substituted.empty() ? 0 : 1);
        const Bytes expected = expected_copy(c);
        EXPECT_EQ(out, expected) << "got " << hex(out) << "\nwanted " << hex(expected);
    }
}

TEST(Scrambler, PlanOfEachCopyNamesTheSubstitutedBytes) {
    TempDir dir;
    for (const MixCase &c : mix_cases()) {
        // Copies without a substitution carry no trailer, so there is no plan to check.
        if (c.substituted.empty()) continue;
        SCOPED_TRACE(c.name);
        Bytes out;
        ASSERT_EQ(mix_file(dir, c.input, &out), 1);
        tonedeck::UnmixPlan plan;
        ASSERT_TRUE(tonedeck::build_unmix_plan((dir / "dst.mp3").c_str(), &plan));
        // The content ends where the trailer begins, so its length is that of the input.
        EXPECT_EQ(plan.content_bytes, static_cast<int64_t>(c.input.size()));
        EXPECT_EQ(plan.mixed_offsets, c.substituted);
        tonedeck::apply_unmix(plan, 0, out.data(), c.input.size());
        EXPECT_EQ(prefix(out, c.input.size()), c.input);
    }
}

// The second pass takes the first trailer for ordinary content. Header bytes are left alone by the
// first pass, so the second finds the same frames and substitutes the same offsets again.
TEST(Scrambler, MixingAMixedFileAddsASecondTrailer) {
    TempDir dir;
    const Bytes f = mp3_frame(0x40);
    const Bytes x = cat({kLead, f, f, f});
    Bytes once, twice;
    ASSERT_EQ(mix_file(dir, x, &once), 1);
    ASSERT_EQ(mix_file(dir, once, &twice), 1);

    ASSERT_EQ(twice.size(), x.size() + 8);
    EXPECT_EQ(Bytes(twice.end() - 8, twice.end()), cat({kTrailer, kTrailer}));
    // With frames of 417 bytes these are 431 and 848, in the second and third frame.
    const std::set<size_t> substituted = {10 + f.size() + 4, 10 + 2 * f.size() + 4};
    for (size_t i = 0; i < x.size(); i++) {
        const uint8_t want = substituted.count(i) ? replace(replace(x[i])) : x[i];
        ASSERT_EQ(twice[i], want) << "offset " << i;
    }
    // One layer of un-mixing gives back the once-mixed file, its trailer included.
    tonedeck::UnmixPlan plan;
    write_file(dir / "twice.mp3", twice);
    ASSERT_TRUE(tonedeck::build_unmix_plan((dir / "twice.mp3").c_str(), &plan));
    // The plan undoes one replace() at each offset. The comparison stops at once.size(), which
    // leaves the outer trailer out and keeps the inner one in.
    tonedeck::apply_unmix(plan, 0, twice.data(), twice.size());
    EXPECT_EQ(prefix(twice, once.size()), once);
}

// --- Results and log lines -----------------------------------------------

TEST(AudioHandle, ResultsAndLogLines) {
    TempDir dir;
    const Bytes mixable = cat({kLead, mp3_frame(), mp3_frame()});
    const Bytes plain = cat({kLead, mp3_frame()});
    write_file(dir / "mixable.mp3", mixable);
    write_file(dir / "plain.mp3", plain);
    fs::create_directory(dir / "a_dir");

    // A std::string cannot hold a null pointer, so the two flags tell the loop to pass nullptr in
    // place of the path.
    struct Case {
        std::string name;
        std::string src, dst;
        bool null_src = false, null_dst = false;
        int result;
        const char *error_line;  // nullptr: none expected
        // Whether dst exists after the call, which for "output is a directory" is true because
        // a_dir was there before.
        bool dst_created;
    };
    const std::string missing = (dir / "missing.mp3").string();
    const std::string in_missing_dir = (dir / "no_such_dir" / "out.mp3").string();
    // Every case that could create a file has an output name of its own, so a file left by one
    // case cannot satisfy or spoil the existence check of another.
    const std::vector<Case> cases = {
        {"mixed copy", (dir / "mixable.mp3").string(), (dir / "o1.mp3").string(), false, false, 1, nullptr, true},
        {"plain copy", (dir / "plain.mp3").string(), (dir / "o2.mp3").string(), false, false, 0, nullptr, true},
        {"input missing", missing, (dir / "o3.mp3").string(), false, false, -1, "Could not open input mp3", false},
        {"input is a directory", (dir / "a_dir").string(), (dir / "o4.mp3").string(), false, false, -1,
         "Could not open input mp3", false},
        {"output in a missing directory", (dir / "mixable.mp3").string(), in_missing_dir, false, false, -1,
         "Could not open output mp3", false},
        {"output is a directory", (dir / "mixable.mp3").string(), (dir / "a_dir").string(), false, false, -1,
         "Could not open output mp3", true},
        {"null input", "", (dir / "o5.mp3").string(), true, false, -1, "Could not open input mp3", false},
        {"null output", (dir / "mixable.mp3").string(), "", false, true, -1, "Could not open output mp3", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A capture for each case, because the checks for absent lines must not see what an
        // earlier case logged.
        LogCapture log;
        const int r = audio_handle(c.null_src ? nullptr : c.src.c_str(), c.null_dst ? nullptr : c.dst.c_str());
        EXPECT_EQ(r, c.result);
        // The start line comes before either file is opened, so it is expected on failures and
        // null paths as well.
        EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, kTag, "start mixing mp3!!!")) << log.dump();
        if (c.error_line != nullptr) {
            EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, kTag, c.error_line)) << log.dump();
            EXPECT_FALSE(log.contains(ANDROID_LOG_DEBUG, kTag, "end mixing mp3!!!")) << log.dump();
        } else {
            EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, kTag, "end mixing mp3!!!")) << log.dump();
            EXPECT_FALSE(log.contains(ANDROID_LOG_ERROR, kTag, "Could not open input mp3")) << log.dump();
            EXPECT_FALSE(log.contains(ANDROID_LOG_ERROR, kTag, "Could not open output mp3")) << log.dump();
        }
        // Where the input cannot be opened this also shows that no empty output is left behind.
        if (!c.null_dst) {
            EXPECT_EQ(fs::exists(c.dst), c.dst_created);
        }
    }
    // The sources are never touched.
    EXPECT_EQ(read_file(dir / "mixable.mp3"), mixable);
    EXPECT_EQ(read_file(dir / "plain.mp3"), plain);
}

TEST(AudioHandle, RefusesToWriteOverItsOwnSource) {
    TempDir dir;
    const Bytes x = cat({kLead, mp3_frame(), mp3_frame()});
    write_file(dir / "song.mp3", x);
    // The hard link has another name but the same inode, so comparing the paths would not reveal
    // that source and output are one file.
    ASSERT_EQ(link((dir / "song.mp3").c_str(), (dir / "hardlink.mp3").c_str()), 0);
    for (const char *dst : {"song.mp3", "hardlink.mp3"}) {
        SCOPED_TRACE(dst);
        LogCapture log;
        EXPECT_EQ(audio_handle((dir / "song.mp3").c_str(), (dir / dst).c_str()), -1);
        EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, kTag, "Could not open output mp3")) << log.dump();
        // Opening the output for writing with truncation would already have emptied the song, so
        // the refusal has to come before that.
        EXPECT_EQ(read_file(dir / "song.mp3"), x);
    }
}

TEST(AudioHandle, ReplacesAnExistingOutput) {
    TempDir dir;
    const Bytes x = cat({kLead, mp3_frame(), mp3_frame()});
    write_file(dir / "src.mp3", x);
    // Far longer than the copy, which is 10 + 2 * 417 + 4 = 848 bytes: if the old file were not
    // truncated, its tail would remain and the size would stay 100000.
    write_file(dir / "dst.mp3", Bytes(100000, 0x11));
    ASSERT_EQ(audio_handle((dir / "src.mp3").c_str(), (dir / "dst.mp3").c_str()), 1);
    EXPECT_EQ(read_file(dir / "dst.mp3").size(), x.size() + 4);
}

// --- The table -------------------------------------------------------------

TEST(SubstitutionTable, PermutationWithoutFixedPointAndItsInverse) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int v = 0; v < 256; v++) {
        SCOPED_TRACE(v);
        const uint8_t b = static_cast<uint8_t>(v);
        // A fixed point would leave a substituted byte looking untouched.
        EXPECT_NE(replace(b), b);
        EXPECT_EQ(tonedeck::unreplace(replace(b)), b);
        // Checked in both directions over all 256 values, so neither function maps two bytes to
        // one.
        EXPECT_EQ(replace(tonedeck::unreplace(b)), b);
    }
}

TEST(AffixMixFlag, WritesTheTrailerOnlyWhenMixed) {
    for (int mixed : {0, 1}) {
        SCOPED_TRACE(mixed);
        mixtest::ReaderRig rig({});
        // The flag is set by hand, without running a reader step, so the trailer can depend on
        // nothing but it.
        rig.stream()->mixed = mixed;
        affix_mix_flag(rig.stream());
        EXPECT_EQ(rig.written(), mixed ? kTrailer : Bytes{});
    }
    // A null stream must be accepted; the check is that the call returns.
    affix_mix_flag(nullptr);
}

TEST(ProcessLoop, RunsToTheEndAndGivesMinusOne) {
    const Bytes f = mp3_frame();
    // The loop runs here without the step that takes the first 10 bytes, so the frame at offset 0
    // counts as the first and the one at 417 is substituted, at 421. The two bytes at the end
    // break off inside a header.
    mixtest::ReaderRig rig(cat({f, f, bytes({0xFF, 0xFB})}));
    // -1 is how the loop reports the end of the input, not an error; whether anything was
    // substituted is read from the mixed field.
    EXPECT_EQ(process_loop(rig.stream()), -1);
    EXPECT_EQ(rig.stream()->mixed, 1);
    Bytes want = cat({f, f, bytes({0xFF, 0xFB})});
    want[f.size() + 4] = replace(want[f.size() + 4]);
    // The unfinished header is copied too, and no trailer follows, since affix_mix_flag writes
    // that in a step of its own.
    EXPECT_EQ(rig.written(), want);
    EXPECT_EQ(process_loop(nullptr), -1);
}

}  // namespace
