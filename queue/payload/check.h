// The check a payload read back from a file must pass: 16 bits of a hash of
// its size and of its bytes, all of them up to 128, else 16 words of 8 bytes
// spread evenly from its first to its last byte. It is taken once, when the
// packet is queued, and again from the bytes read back, so that a file
// rewritten under the player with other bytes at the packet's place is not
// decoded. Sampling keeps it cheap for a 10-hour track; frame headers and a
// frame's own checksum (FLAC's CRC-16 in its last bytes) are among the
// sampled bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace tonedeck::payload {

namespace detail {
inline uint64_t mix(uint64_t h, uint64_t word) {
    h ^= word;
    h *= 0x9e3779b97f4a7c15ull;
    return h ^ (h >> 29);
}
inline uint64_t word_at(const uint8_t *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);  // a fixed size: one load, no call
    return w;
}
inline uint64_t tail_at(const uint8_t *p, size_t n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    return w;
}
}  // namespace detail

inline uint16_t payload_check(std::span<const uint8_t> bytes) {
    constexpr size_t kAllBelow = 128;
    constexpr size_t kWords = 16;
    const size_t n = bytes.size();
    uint64_t h = detail::mix(0x243f6a8885a308d3ull, n);
    if (n <= kAllBelow) {
        size_t at = 0;
        for (; at + 8 <= n; at += 8) h = detail::mix(h, detail::word_at(bytes.data() + at));
        if (at < n) h = detail::mix(h, detail::tail_at(bytes.data() + at, n - at));
    } else {
        for (size_t k = 0; k < kWords; k++)
            h = detail::mix(h, detail::word_at(bytes.data() + k * (n - 8) / (kWords - 1)));
    }
    return static_cast<uint16_t>(h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48));
}

}  // namespace tonedeck::payload
