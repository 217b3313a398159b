// What a container says of the samples that are not the track's own: the
// encoder's delay before them and its padding after them. iTunes writes
// both, with the track's own sample count, in its iTunSMPB tag (MP4's
// freeform "----:com.apple.iTunes:iTunSMPB", which FFmpeg gives as the
// file's "iTunSMPB" entry): " 00000000 00000840 000001CA 00000000003F31F6 ...",
// hexadecimal words of which the second is the delay, the third the padding
// and the fourth the count. Plain functions: no state, no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tonedeck::formats::gapless {

struct ItunesGapless {
    int64_t delay_samples = 0;
    int64_t padding_samples = 0;
    int64_t track_samples = 0;
};

// The words of an iTunSMPB value; nullopt for a value that does not hold
// them (fewer than four words, a word that is not hexadecimal, a count of 0).
std::optional<ItunesGapless> parse_itunsmpb(std::string_view value);

}  // namespace tonedeck::formats::gapless
