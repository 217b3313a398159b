#include "mix_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "mix/scrambler.h"

namespace fs = std::filesystem;

namespace mixtest {

Bytes bytes(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) b.push_back(static_cast<uint8_t>(v));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

std::string hex(const Bytes &b, size_t max_bytes) {
    std::string s;
    char tmp[4];
    for (size_t i = 0; i < b.size() && i < max_bytes; i++) {
        std::snprintf(tmp, sizeof tmp, "%02X ", b[i]);
        s += tmp;
    }
    if (b.size() > max_bytes) s += "... (" + std::to_string(b.size()) + " bytes)";
    return s;
}

// --- ReaderRig -----------------------------------------------------------

ReaderRig::ReaderRig(const Bytes &input) {
    init_stream_struc(&s_);
    s_.in_file = std::tmpfile();
    s_.out_file = std::tmpfile();
    if (s_.in_file == nullptr || s_.out_file == nullptr) {
        ADD_FAILURE() << "tmpfile failed";
        return;
    }
    if (!input.empty()) std::fwrite(input.data(), 1, input.size(), s_.in_file);
    std::rewind(s_.in_file);
}

ReaderRig::~ReaderRig() {
    if (s_.in_file) std::fclose(s_.in_file);
    if (s_.out_file) std::fclose(s_.out_file);
}

Bytes ReaderRig::written() {
    std::fflush(s_.out_file);
    long end = std::ftell(s_.out_file);
    Bytes b(static_cast<size_t>(end));
    std::rewind(s_.out_file);
    size_t got = b.empty() ? 0 : std::fread(b.data(), 1, b.size(), s_.out_file);
    b.resize(got);
    std::fseek(s_.out_file, 0, SEEK_END);
    return b;
}

long ReaderRig::consumed_bytes() { return std::ftell(s_.in_file); }

// --- Model ---------------------------------------------------------------

int model_frame_length(uint8_t byte1, uint8_t byte2) {
    // kbit/s. ISO/IEC 11172-3: Layers I, II, III.
    static const int kMpeg1[3][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    };
    // ISO/IEC 13818-3: Layer I, Layers II and III.
    static const int kMpeg2[2][15] = {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    };
    static const int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

    const int version = (byte1 >> 3) & 3;  // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
    const int layer_bits = (byte1 >> 1) & 3;  // 1 Layer III, 2 Layer II, 3 Layer I
    const int bitrate_index = byte2 >> 4;
    const int rate_index = (byte2 >> 2) & 3;
    const int padding = (byte2 >> 1) & 1;
    if (layer_bits == 0) return padding;  // no samples per frame

    const int layer = 4 - layer_bits;  // 1, 2 or 3
    int kbps = 0;
    if (bitrate_index < 15) kbps = version == 3 ? kMpeg1[layer - 1][bitrate_index]
                                                : kMpeg2[layer == 1 ? 0 : 1][bitrate_index];
    const int bps = kbps * 1000;
    const int rate = (version == 1 || rate_index == 3) ? -1 : kRates[version][rate_index];

    int len;
    if (layer == 1) {
        len = (12 * bps / rate + padding) * 4;
    } else {
        int bytes_per_bit_rate = 144;                        // 1152 samples / 8
        if (version == 1) bytes_per_bit_rate = 0;            // reserved version: no samples
        else if (layer == 3 && version != 3) bytes_per_bit_rate = 72;  // 576 samples
        len = bytes_per_bit_rate * bps / rate + padding;
    }
    return len < 0 ? 0 : len;
}

ModelMix model_mix(const Bytes &x) {
    ModelMix m;
    const size_t n = x.size();
    size_t i = 0;
    if (n < 10) {
        m.output = x;
        return m;
    }
    size_t lead = 10;
    if (x[0] == 'I' && x[1] == 'D' && x[2] == '3') {
        uint64_t size = ((uint64_t{x[6]} * 128 + x[7]) * 128 + x[8]) * 128 + x[9];
        lead = static_cast<size_t>(std::min<uint64_t>(n, 10 + size));
    }
    m.output.assign(x.begin(), x.begin() + static_cast<long>(lead));
    i = lead;

    bool first = true;
    while (i < n) {
        if (x[i] != 0xFF) {
            m.output.push_back(x[i++]);
            continue;
        }
        if (i + 1 == n || x[i + 1] < 0xE0) {
            size_t k = std::min(n, i + 2);
            m.output.insert(m.output.end(), x.begin() + static_cast<long>(i), x.begin() + static_cast<long>(k));
            i = k;
            continue;
        }
        if (n - i < 4) {  // ends inside the header: all of it is kept
            m.output.insert(m.output.end(), x.begin() + static_cast<long>(i), x.end());
            break;
        }
        const int len = model_frame_length(x[i + 1], x[i + 2]);
        const size_t take = len > 4 ? std::min(static_cast<size_t>(len), n - i) : 4;
        const size_t at = m.output.size();
        m.output.insert(m.output.end(), x.begin() + static_cast<long>(i), x.begin() + static_cast<long>(i + take));
        if (take > 4) {
            if (first) {
                first = false;
            } else {
                m.output[at + 4] = replace(m.output[at + 4]);
                m.offsets.push_back(static_cast<int64_t>(at + 4));
            }
        }
        i += take;
    }
    if (!m.offsets.empty()) {
        m.result = 1;
        m.output.insert(m.output.end(), {'O', 'O', 'X', 'X'});
    }
    return m;
}

// --- Checks --------------------------------------------------------------

namespace {

::testing::AssertionResult same_bytes(const Bytes &actual, const Bytes &expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) i++;
    auto around = [i](const Bytes &b) {
        size_t from = i < 8 ? 0 : i - 8;
        return hex(Bytes(b.begin() + static_cast<long>(std::min(from, b.size())),
                         b.begin() + static_cast<long>(std::min(i + 8, b.size()))));
    };
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " vs " << expected.size()
                                         << ", first difference at " << i << ": actual ..." << around(actual)
                                         << " expected ..." << around(expected);
}

}  // namespace

Bytes expect_mix_round_trip(const Bytes &input, const tdtest::TempDir &dir, std::mt19937 &rng) {
    const fs::path src = dir / "in.mp3";
    const fs::path dst = dir / "out.mp3";
    tdtest::write_file(src, input);
    const int result = audio_handle(src.c_str(), dst.c_str());
    const Bytes out = tdtest::read_file(dst);
    const ModelMix model = model_mix(input);

    EXPECT_EQ(result, model.result);
    EXPECT_TRUE(same_bytes(out, model.output));

    if (result != 1) {
        EXPECT_TRUE(same_bytes(out, input)) << "a copy without substitution must equal its input";
        return out;
    }
    EXPECT_EQ(out.size(), input.size() + 4);
    EXPECT_TRUE(out.size() >= 4 && std::equal(out.end() - 4, out.end(), "OOXX"));

    tonedeck::UnmixPlan plan;
    EXPECT_TRUE(tonedeck::build_unmix_plan(dst.c_str(), &plan));
    EXPECT_EQ(plan.content_bytes, static_cast<int64_t>(input.size()));
    EXPECT_EQ(plan.mixed_offsets, model.offsets);

    // The copy differs from its input exactly where the plan says.
    std::vector<int64_t> differing;
    for (size_t i = 0; i < input.size() && i < out.size(); i++)
        if (out[i] != input[i]) differing.push_back(static_cast<int64_t>(i));
    EXPECT_EQ(differing, plan.mixed_offsets);

    expect_unmixed_view(dst, plan, input, rng);
    return out;
}

void expect_unmixed_view(const fs::path &mixed_path, const tonedeck::UnmixPlan &plan, const Bytes &original,
                         std::mt19937 &rng) {
    ASSERT_EQ(plan.content_bytes, static_cast<int64_t>(original.size()));
    int fd = open(mixed_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << mixed_path;
    const size_t size = original.size();
    Bytes buf;
    auto check_window = [&](size_t off, size_t len) {
        buf.assign(len, 0);
        ssize_t got = pread(fd, buf.data(), len, static_cast<off_t>(off));
        if (got != static_cast<ssize_t>(len)) {
            ADD_FAILURE() << "short read at " << off;
            return false;
        }
        tonedeck::apply_unmix(plan, static_cast<int64_t>(off), buf.data(), len);
        if (std::memcmp(buf.data(), original.data() + off, len) != 0) {
            ADD_FAILURE() << "window [" << off << ", " << off + len << ") does not match the original";
            return false;
        }
        return true;
    };
    if (size > 0) {
        for (int k = 0; k < 64; k++) {
            size_t off = std::uniform_int_distribution<size_t>(0, size - 1)(rng);
            size_t max_len = std::min<size_t>(size - off, k % 8 == 0 ? 70000 : 700);
            size_t len = std::uniform_int_distribution<size_t>(1, max_len)(rng);
            if (!check_window(off, len)) break;
        }
        for (size_t off = 0; off < size;) {
            size_t len = std::min(size - off, std::uniform_int_distribution<size_t>(1, 5000)(rng));
            if (!check_window(off, len)) break;
            off += len;
        }
    }
    close(fd);
}

// --- Fixtures ------------------------------------------------------------

namespace {

std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the ffmpeg command into a temporary name and renames it into place,
// so that tests running at once never see half a file.
bool run_ffmpeg(const std::string &inputs_and_args, const fs::path &out, const char *format) {
    const fs::path tmp = out.string() + ".tmp" + std::to_string(getpid());
    const std::string cmd = quoted(TONEDECK_FFMPEG) + " -hide_banner -loglevel error -nostdin -y " +
                            inputs_and_args + " -bitexact -f " + format + " " + quoted(tmp.string());
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "ffmpeg failed: " << cmd;
        return false;
    }
    std::error_code ec;
    fs::rename(tmp, out, ec);
    if (ec) ADD_FAILURE() << "cannot rename " << tmp << ": " << ec.message();
    return !ec;
}

std::string name_with_hash(const std::string &name, const std::string &recipe, const char *ext) {
    char h[20];
    std::snprintf(h, sizeof h, "%016zx", std::hash<std::string>{}(recipe));
    return name + "-" + h + ext;
}

}  // namespace

fs::path make_mp3(const Mp3Fixture &fixture) {
    const fs::path dir = TONEDECK_MIX_FIXTURES;
    fs::create_directories(dir);

    std::string inputs = "-f lavfi -i sine=frequency=440:duration=2:sample_rate=48000";
    if (fixture.cover_art) {
        // A busy picture, so that its compressed bytes hold syncs inside the tag.
        const std::string cover_recipe = "-f lavfi -i mandelbrot=size=96x96:rate=1 -frames:v 1";
        const fs::path cover = dir / name_with_hash("cover", cover_recipe, ".png");
        if (!fs::exists(cover) && !run_ffmpeg(cover_recipe, cover, "image2")) return {};
        inputs += " -i " + quoted(cover.string()) + " -map 0 -map 1 -c:v png -disposition:v attached_pic";
    }
    const std::string recipe = inputs + " -c:a libmp3lame " + fixture.ffmpeg_args;
    const fs::path out = dir / name_with_hash(fixture.name, recipe, ".mp3");
    if (!fs::exists(out) && !run_ffmpeg(recipe, out, "mp3")) return {};
    return out;
}

std::vector<int64_t> demuxer_packet_offsets(const fs::path &path) {
    const std::string cmd = quoted(TONEDECK_FFPROBE) +
                            " -v error -select_streams a:0 -show_entries packet=pos -of csv=p=0 " +
                            quoted(path.string());
    std::vector<int64_t> offsets;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run " << cmd;
        return offsets;
    }
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr)
        if (line[0] >= '0' && line[0] <= '9') offsets.push_back(std::strtoll(line, nullptr, 10));
    EXPECT_EQ(pclose(p), 0) << cmd;
    return offsets;
}

}  // namespace mixtest
