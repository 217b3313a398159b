// The frame reader's single steps over real files: frame lengths, the ID3v2
// pass-through, the sync search and the ends of input.
#include <gtest/gtest.h>

#include <cstring>

#include "mix/mp3_stream.h"
#include "mix_test_util.h"

using mixtest::Bytes;
using mixtest::bytes;
using mixtest::cat;
using mixtest::hex;
using mixtest::ReaderRig;

namespace {

// A body without any 0xFF, so that nothing in it can look like a sync.
Bytes body(size_t n, uint8_t fill = 0x55) { return Bytes(n, fill); }

struct FrameCase {
    const char *name;
    uint8_t byte1, byte2;
    int frame_len;  // the computed length
};

// Finds the sync at the start of `input` and reads its frame; checks the
// length, the result, how far the input was read and that the header is kept
// in file order.
void expect_frame(const FrameCase &c, size_t body_bytes) {
    const Bytes header = bytes({0xFF, c.byte1, c.byte2, 0xC4});
    ReaderRig rig(cat({header, body(body_bytes)}));
    Mp3Stream *s = rig.stream();
    ASSERT_EQ(find_frame_sync_head(s), 1);
    const int n = get_one_frame(s);

    const int data_wanted = c.frame_len > 4 ? c.frame_len - 4 : 0;
    const int data_read = std::min<int>(data_wanted, static_cast<int>(body_bytes));
    EXPECT_EQ(s->frame_len, c.frame_len);
    EXPECT_EQ(n, 4 + data_read);
    EXPECT_EQ(rig.consumed_bytes(), 4 + data_read) << "read past the frame";
    uint8_t in_memory[4];
    std::memcpy(in_memory, &s->header, 4);
    EXPECT_EQ(Bytes(in_memory, in_memory + 4), header);
    EXPECT_EQ(Bytes(s->frame_buf, s->frame_buf + 4), header);
    EXPECT_TRUE(rig.written().empty()) << "the frame is the caller's to write";
}

// Byte 1: 111 VV LL P (version, layer, protection). Byte 2: BBBB SS P R
// (bitrate index, sample-rate index, padding, private).
const FrameCase kFrameCases[] = {
    {"MPEG-1 L3 128k 44100", 0xFB, 0x90, 417},
    {"MPEG-1 L3 128k 44100 padded", 0xFB, 0x92, 418},
    {"MPEG-1 L3 128k 44100 CRC and private bit", 0xFA, 0x91, 417},
    {"MPEG-1 L3 320k 48000", 0xFB, 0xE4, 960},
    {"MPEG-1 L3 32k 32000 padded", 0xFB, 0x1A, 145},
    {"MPEG-1 L2 384k 32000 padded", 0xFD, 0xEA, 1729},
    {"MPEG-1 L1 32k 44100", 0xFF, 0x10, 32},
    {"MPEG-1 L1 32k 44100 padded", 0xFF, 0x12, 36},
    {"MPEG-1 L1 448k 32000 padded", 0xFF, 0xEA, 676},
    {"MPEG-2 L3 64k 22050", 0xF3, 0x80, 208},
    {"MPEG-2 L3 160k 16000 padded", 0xF3, 0xEA, 721},
    {"MPEG-2 L2 64k 24000", 0xF5, 0x84, 384},
    {"MPEG-2 L1 256k 16000", 0xF7, 0xE8, 768},
    {"MPEG-2.5 L3 8k 8000", 0xE3, 0x18, 72},
    {"MPEG-2.5 L3 64k 11025", 0xE3, 0x80, 417},
    {"MPEG-2.5 L2 160k 8000 padded (longest)", 0xE4, 0xEA, 2881},
    {"MPEG-2.5 L1 32k 12000", 0xE7, 0x14, 128},
    // Headers that give no frame: 4 bytes or less, only the header is taken.
    {"free format", 0xFB, 0x00, 0},
    {"free format padded", 0xFB, 0x02, 1},
    {"free format Layer I padded", 0xFF, 0x02, 4},
    {"bitrate index 15", 0xFB, 0xF0, 0},
    {"bitrate index 15 padded", 0xFB, 0xF2, 1},
    {"sample-rate index 3", 0xFB, 0x9C, 0},
    {"sample-rate index 3 padded", 0xFB, 0x9E, 0},
    {"sample-rate index 3 Layer I", 0xFF, 0x1C, 0},
    {"reserved layer", 0xF9, 0x90, 0},
    {"reserved layer padded", 0xF9, 0x92, 1},
    {"reserved version", 0xEB, 0x90, 0},
    {"reserved version padded", 0xEB, 0x92, 1},
    {"reserved version Layer I", 0xEF, 0x90, 0},
    {"header byte 1 0xFF 0xFF: MPEG-1 Layer I", 0xFF, 0xF0, 0},
};

TEST(FrameLength, WholeFramesFromTheirHeaders) {
    for (const FrameCase &c : kFrameCases) {
        SCOPED_TRACE(c.name);
        expect_frame(c, 3000);
    }
}

TEST(FrameLength, FrameCutShortCountsTheBytesThatCame) {
    for (const FrameCase &c : kFrameCases) {
        if (c.frame_len <= 5) continue;
        for (size_t body_bytes : {size_t{0}, size_t{1}, static_cast<size_t>(c.frame_len - 5)}) {
            SCOPED_TRACE(std::string(c.name) + ", body " + std::to_string(body_bytes));
            expect_frame(c, body_bytes);
        }
    }
}

TEST(FrameLength, InputEndingInsideTheHeaderGivesBackItsBytes) {
    struct Case {
        const char *name;
        Bytes input;
        int result;
    };
    const Case cases[] = {
        {"after the sync", bytes({0xFF, 0xFB}), 2},
        {"after header byte 2", bytes({0xFF, 0xFB, 0x92}), 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReaderRig rig(c.input);
        Mp3Stream *s = rig.stream();
        ASSERT_EQ(find_frame_sync_head(s), 1);
        EXPECT_EQ(get_one_frame(s), c.result);
        EXPECT_EQ(s->frame_len, 0);
        EXPECT_EQ(Bytes(s->frame_buf, s->frame_buf + c.result), c.input);
        EXPECT_EQ(find_frame_sync_head(s), -1);
    }
}

// --- ID3v2 pass-through ----------------------------------------------------

Bytes id3_header(int b6, int b7, int b8, int b9) { return bytes({'I', 'D', '3', 4, 0, 0, b6, b7, b8, b9}); }

TEST(Id3v2Match, CopiesTagsAndLeavesTheRest) {
    const Bytes after = bytes({0xFF, 0xFB, 0x92, 0x00, 1, 2, 3});
    struct Case {
        const char *name;
        Bytes input;
        int result;
        size_t copied;  // bytes written and consumed
    };
    const Case cases[] = {
        {"empty input", {}, 0, 0},
        {"1 byte", bytes({0xFF}), 0, 1},
        {"3 bytes ID3", bytes({'I', 'D', '3'}), 0, 3},
        {"9 bytes of a tag header", bytes({'I', 'D', '3', 4, 0, 0, 0, 0, 0}), 0, 9},
        {"9 bytes holding a sync", bytes({1, 0xFF, 0xFB, 0x92, 0, 0xFF, 0xE0, 7, 8}), 0, 9},
        {"ID3 of size 0", id3_header(0, 0, 0, 0), 1, 10},
        {"ID3 of size 0 then a frame", cat({id3_header(0, 0, 0, 0), after}), 1, 10},
        {"ID3 of size 3", cat({id3_header(0, 0, 0, 3), bytes({'a', 'b', 'c'}), after}), 1, 13},
        {"size bytes taken with all 8 bits", cat({id3_header(0, 0, 1, 0x80), body(256), after}), 1, 266},
        {"tag larger than one chunk", cat({id3_header(0, 0, 0x28, 0x0A), body(5130, 0xFF), after}), 1, 5140},
        {"tag larger than the file", cat({id3_header(0, 0, 0x7F, 0x7F), after}), 1, 10 + after.size()},
        {"no tag: 10 bytes pass", cat({bytes({'I', 'D', '4', 4, 0, 0, 0, 0, 0, 0}), after}), 0, 10},
        {"no tag, sync in the first 10 bytes", cat({after, after}), 0, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReaderRig rig(c.input);
        EXPECT_EQ(id3v2_match(rig.stream()), c.result);
        const Bytes expected(c.input.begin(), c.input.begin() + static_cast<long>(c.copied));
        const Bytes written = rig.written();
        EXPECT_EQ(written, expected) << hex(written);
        EXPECT_EQ(rig.consumed_bytes(), static_cast<long>(c.copied));
    }
}

TEST(Id3v2Match, EmptyInputEndsTheSyncSearchAtOnce) {
    ReaderRig rig({});
    EXPECT_EQ(id3v2_match(rig.stream()), 0);
    EXPECT_EQ(find_frame_sync_head(rig.stream()), -1);
    EXPECT_TRUE(rig.written().empty());
}

TEST(Id3HeadMatch, OnlyTheThreeLettersCount) {
    EXPECT_EQ(id3_head_match(reinterpret_cast<const uint8_t *>("ID3\x04")), 1);
    EXPECT_EQ(id3_head_match(reinterpret_cast<const uint8_t *>("ID3")), 1);
    EXPECT_EQ(id3_head_match(reinterpret_cast<const uint8_t *>("id3")), 0);
    EXPECT_EQ(id3_head_match(reinterpret_cast<const uint8_t *>("3DI")), 0);
    EXPECT_EQ(id3_head_match(reinterpret_cast<const uint8_t *>("IDv")), 0);
}

// --- Sync search -----------------------------------------------------------

TEST(FindFrameSyncHead, CopiesWhatComesBeforeASync) {
    struct Case {
        const char *name;
        Bytes input;
        int result;
        Bytes written;
        long consumed;
    };
    const Case cases[] = {
        {"empty", {}, -1, {}, 0},
        {"sync at once", bytes({0xFF, 0xE0, 1}), 1, {}, 2},
        {"0xFF 0xFF is a sync", bytes({0xFF, 0xFF, 0xFF}), 1, {}, 2},
        {"bytes before a sync", bytes({0x00, 0x11, 0x22, 0xFF, 0xFB, 0x90}), 1, bytes({0x00, 0x11, 0x22}), 5},
        {"0xFF 0xD9 is copied", bytes({0xFF, 0xD9, 0x22, 0xFF, 0xE0}), 1, bytes({0xFF, 0xD9, 0x22}), 5},
        {"0xFF 0xDF then a sync", bytes({0xFF, 0xDF, 0xFF, 0xE3}), 1, bytes({0xFF, 0xDF}), 4},
        {"the byte after 0xFF 0xD9 is not a sync start", bytes({0xFF, 0xD9, 0xE0, 0xFF, 0xF3}), 1,
         bytes({0xFF, 0xD9, 0xE0}), 5},
        {"0xFF 0x7F at the end", bytes({0xFF, 0x7F}), -1, bytes({0xFF, 0x7F}), 2},
        {"a trailing 0xFF is written", bytes({0x12, 0xFF}), -1, bytes({0x12, 0xFF}), 2},
        {"0xFF 0xD9 0xFF at the end", bytes({0xFF, 0xD9, 0xFF}), -1, bytes({0xFF, 0xD9, 0xFF}), 3},
        {"no sync at all", bytes({0xE0, 0xFE, 0xFF, 0x00, 0xF0}), -1, bytes({0xE0, 0xFE, 0xFF, 0x00, 0xF0}), 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReaderRig rig(c.input);
        Mp3Stream *s = rig.stream();
        EXPECT_EQ(find_frame_sync_head(s), c.result);
        EXPECT_EQ(rig.written(), c.written) << hex(rig.written());
        EXPECT_EQ(rig.consumed_bytes(), c.consumed);
        if (c.result == 1) {
            EXPECT_EQ(Bytes(s->frame_buf, s->frame_buf + 2), Bytes(c.input.begin() + c.consumed - 2,
                                                                 c.input.begin() + c.consumed));
        }
    }
}

// --- Helpers ---------------------------------------------------------------

TEST(StreamHelpers, CountsAndTheLow8Bits) {
    ReaderRig rig(bytes({1, 2, 3}));
    Mp3Stream *s = rig.stream();
    uint8_t buf[8] = {0};
    EXPECT_EQ(read_bytes(buf, 0, s->in_file), 0);
    EXPECT_EQ(read_bytes(buf, -5, s->in_file), 0);
    EXPECT_EQ(read_1_byte(buf, s->in_file), 1);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(read_bytes(buf, 8, s->in_file), 2);
    EXPECT_EQ(read_1_byte(buf, s->in_file), 0);

    EXPECT_EQ(write_1_byte(0x1AB, s->out_file), 1);
    const uint8_t src[2] = {7, 8};
    EXPECT_EQ(write_bytes(src, 0, s->out_file), 0);
    EXPECT_EQ(write_bytes(src, -1, s->out_file), 0);
    EXPECT_EQ(write_bytes(src, 2, s->out_file), 2);
    EXPECT_EQ(rig.written(), bytes({0xAB, 7, 8}));
}

TEST(StreamHelpers, RecordStartsCleared) {
    Mp3Stream s;
    std::memset(&s, 0x5A, sizeof s);
    init_stream_struc(&s);
    EXPECT_EQ(s.in_file, nullptr);
    EXPECT_EQ(s.out_file, nullptr);
    EXPECT_EQ(s.header, 0u);
    EXPECT_EQ(s.frame_len, 0);
    EXPECT_EQ(s.mixed, 0);
    EXPECT_EQ(Bytes(s.frame_buf, s.frame_buf + sizeof s.frame_buf), Bytes(sizeof s.frame_buf, 0));

    set_str_header(&s, 0x01020304u);
    EXPECT_EQ(s.header, 0x01020304u);
    const uint32_t probe = 0x01;
    EXPECT_EQ(check_end(), *reinterpret_cast<const uint8_t *>(&probe) == 1 ? 0 : 1);
    EXPECT_EQ(util_get_time(), 0);
}

TEST(StreamHelpers, NullRecordOrStreamsDoNothing) {
    uint8_t b = 0;
    EXPECT_EQ(read_1_byte(&b, nullptr), 0);
    EXPECT_EQ(read_bytes(&b, 1, nullptr), 0);
    EXPECT_EQ(write_1_byte(1, nullptr), 0);
    EXPECT_EQ(write_bytes(&b, 1, nullptr), 0);
    EXPECT_EQ(id3v2_match(nullptr), 0);
    EXPECT_EQ(find_frame_sync_head(nullptr), -1);
    EXPECT_EQ(get_one_frame(nullptr), -1);
    init_stream_struc(nullptr);

    Mp3Stream s;
    init_stream_struc(&s);  // both handles null: an empty input
    EXPECT_EQ(id3v2_match(&s), 0);
    EXPECT_EQ(find_frame_sync_head(&s), -1);
}

}  // namespace
