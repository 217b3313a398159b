// amrnb_gen IN.raw OUT.amr: encodes raw s16le mono 8000 Hz samples into an
// AMR-NB storage-format file ("#!AMR\n" and one 12.2 kbit/s frame per 160
// samples). FFmpeg on Debian decodes AMR-NB but cannot encode it, so the test
// fixture is made here. A short last frame is padded with silence.
#include <opencore-amrnb/interf_enc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kFrameSamples = 160;
constexpr size_t kMaxFrameBytes = 32;  // 12.2 kbit/s frames are 32 bytes with their header

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct EncoderCloser {
    void operator()(void *state) const { Encoder_Interface_exit(state); }
};
using Encoder = std::unique_ptr<void, EncoderCloser>;

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN.raw OUT.amr\n", argv[0]);
        return 2;
    }
    File in(std::fopen(argv[1], "rb"));
    if (!in) {
        std::fprintf(stderr, "amrnb_gen: cannot read %s\n", argv[1]);
        return 1;
    }
    File out(std::fopen(argv[2], "wb"));
    if (!out) {
        std::fprintf(stderr, "amrnb_gen: cannot write %s\n", argv[2]);
        return 1;
    }
    Encoder enc(Encoder_Interface_init(0));
    if (!enc) {
        std::fprintf(stderr, "amrnb_gen: encoder init failed\n");
        return 1;
    }

    static constexpr char kMagic[] = "#!AMR\n";
    std::fwrite(kMagic, 1, sizeof kMagic - 1, out.get());

    // The input is little-endian on disk; decode it byte-wise so the tool
    // gives the same file on any host.
    uint8_t bytes[kFrameSamples * 2];
    short speech[kFrameSamples];
    unsigned char frame[kMaxFrameBytes + 8];
    size_t frames = 0;
    for (;;) {
        size_t got_bytes = std::fread(bytes, 1, sizeof bytes, in.get());
        if (got_bytes == 0) break;
        std::memset(bytes + got_bytes, 0, sizeof bytes - got_bytes);
        for (size_t i = 0; i < kFrameSamples; ++i)
            speech[i] = static_cast<short>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        int frame_bytes = Encoder_Interface_Encode(enc.get(), MR122, speech, frame, 0);
        if (frame_bytes <= 0 || static_cast<size_t>(frame_bytes) > sizeof frame) {
            std::fprintf(stderr, "amrnb_gen: encoding frame %zu failed (%d)\n", frames, frame_bytes);
            return 1;
        }
        std::fwrite(frame, 1, static_cast<size_t>(frame_bytes), out.get());
        ++frames;
        if (got_bytes < sizeof bytes) break;
    }
    if (std::ferror(in.get())) {
        std::fprintf(stderr, "amrnb_gen: read error on %s\n", argv[1]);
        return 1;
    }
    if (std::fflush(out.get()) != 0 || std::ferror(out.get())) {
        std::fprintf(stderr, "amrnb_gen: write error on %s\n", argv[2]);
        return 1;
    }
    if (frames == 0) {
        std::fprintf(stderr, "amrnb_gen: %s holds no samples\n", argv[1]);
        return 1;
    }
    return 0;
}
