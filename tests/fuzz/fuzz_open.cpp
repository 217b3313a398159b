// Arbitrary bytes as a local file through the whole engine: init, open,
// prefetch, pulls (with a guard zone behind the buffer), seeks, pulls again,
// close. Debian's FFmpeg is not instrumented, so coverage guidance sees only
// our side: this target proves that the engine copes with whatever FFmpeg
// makes of the bytes; the valgrind run of the damaged inputs looks inside
// FFmpeg too.
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "fuzz_common.h"
#include "player/player.h"

namespace {

// As FFmpeg's own fuzzers do: bounded input, bounded output, bounded time.
constexpr size_t kMaxInputBytes = 256 * 1024;
constexpr int kMaxPulls = 400;
constexpr int64_t kMaxPcmBytes = 16 * 1024 * 1024;
constexpr auto kMaxDownloadWait = std::chrono::seconds(2);
constexpr size_t kGuardBytes = 64;

// One pull into a buffer with a guard zone; the engine must never write past
// the capacity it was given.
int pull(int request, int capacity) {
    std::vector<uint8_t> buf(static_cast<size_t>(capacity) + kGuardBytes, 0xA5);
    const int n = tonedeck::pull_pcm(request, buf.data(), capacity);
    FUZZ_CHECK(n <= capacity);
    for (size_t i = static_cast<size_t>(capacity); i < buf.size(); i++) FUZZ_CHECK(buf[i] == 0xA5);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInputBytes) return 0;
    fuzz::MemFile file(data, size);
    uint64_t h = fuzz::hash_bytes(data, size);
    auto next = [&h] {
        h = h * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(h >> 33);
    };

    FUZZ_CHECK(init_audioplayer() == 1);
    const int code = open_input(file.path().c_str(), 0);
    FUZZ_CHECK(code <= 0);
    if (code == 0) {
        // The harness waits for the prefetch itself; the engine's first-pull
        // pause would only slow the search down.
        g_first_read = 0;
        const auto give_up = std::chrono::steady_clock::now() + kMaxDownloadWait;
        while (is_download_over() == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(200));

        FUZZ_CHECK(get_cache_percent() == 100);
        FUZZ_CHECK(get_audioformat() == 16);
        int64_t pcm = 0;
        int zeros = 0;
        for (int i = 0; i < kMaxPulls && zeros < 2 && pcm < kMaxPcmBytes; i++) {
            const int request = static_cast<int>(next() % 20000) + 1;
            const int n = pull(request, request + static_cast<int>(next() % 9000));
            if (n < 0) break;
            pcm += n;
            zeros = n == 0 ? zeros + 1 : 0;
            FUZZ_CHECK(get_current_position() >= 0.0);
        }
        const int64_t duration = get_duration();
        for (int i = 0; i < 4; i++) {
            int target = static_cast<int>(next());
            if (i == 1 && duration > 0) target = static_cast<int>(duration / 2);
            seek_to(target);
            pull(4096, 4096 + 4608 * 4);
        }
    }
    FUZZ_CHECK(close_audioplayer() == 1);
    return 0;
}
