// The frame reader and the scrambler over arbitrary bytes, and the unmixed
// view of the copy: audio_handle() mixes the input, and the unmix plan built
// on the mixed file must give back the input exactly, read in windows of any
// size. Our own code from end to end, so coverage guides the search.
#include <cstring>

#include "fuzz_common.h"
#include "mix/scrambler.h"
#include "mix/unmix_plan.h"

namespace {
// The walk is linear; larger inputs only repeat what smaller ones reach.
constexpr size_t kMaxInputBytes = 256 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInputBytes) return 0;
    fuzz::MemFile source(data, size);
    fuzz::MemFile target;
    const int result = audio_handle(source.path().c_str(), target.path().c_str());
    FUZZ_CHECK(result == 0 || result == 1);
    const std::vector<uint8_t> mixed = target.contents();

    if (result == 0) {
        // Nothing substituted: a plain copy without a trailer.
        FUZZ_CHECK(mixed.size() == size);
        FUZZ_CHECK(size == 0 || std::memcmp(mixed.data(), data, size) == 0);
        return 0;
    }
    FUZZ_CHECK(mixed.size() == size + MIX_TRAILER_BYTES);
    FUZZ_CHECK(std::memcmp(mixed.data() + size, MIX_TRAILER, MIX_TRAILER_BYTES) == 0);

    tonedeck::UnmixPlan plan;
    FUZZ_CHECK(tonedeck::build_unmix_plan(target.path().c_str(), &plan));
    FUZZ_CHECK(plan.content_bytes == static_cast<int64_t>(size));
    FUZZ_CHECK(!plan.mixed_offsets.empty());

    // Whole, and in windows whose sizes follow from the input.
    std::vector<uint8_t> view(mixed.begin(), mixed.begin() + static_cast<std::ptrdiff_t>(size));
    tonedeck::apply_unmix(plan, 0, view.data(), view.size());
    FUZZ_CHECK(std::memcmp(view.data(), data, size) == 0);

    uint64_t h = fuzz::hash_bytes(data, size);
    std::vector<uint8_t> windowed(mixed.begin(), mixed.begin() + static_cast<std::ptrdiff_t>(size));
    for (size_t at = 0; at < size;) {
        h = h * 6364136223846793005ull + 1442695040888963407ull;
        size_t n = 1 + static_cast<size_t>((h >> 33) % 4096);
        if (n > size - at) n = size - at;
        tonedeck::apply_unmix(plan, static_cast<int64_t>(at), windowed.data() + at, n);
        at += n;
    }
    FUZZ_CHECK(std::memcmp(windowed.data(), data, size) == 0);

    // Every planned byte lies inside the input and holds the table's entry
    // for the original there.
    for (int64_t off : plan.mixed_offsets) {
        FUZZ_CHECK(off >= 0 && off < static_cast<int64_t>(size));
        FUZZ_CHECK(mixed[static_cast<size_t>(off)] == replace(data[off]));
    }
    return 0;
}
