#include "formats/gapless.h"

#include <array>

namespace tonedeck::formats::gapless {

namespace {

// The next hexadecimal word of TEXT from AT on (spaces before it skipped),
// at most 16 digits; nullopt when there is none.
std::optional<uint64_t> next_word(std::string_view text, size_t *at) {
    while (*at < text.size() && (text[*at] == ' ' || text[*at] == '\t')) ++*at;
    uint64_t value = 0;
    size_t digits = 0;
    for (; *at < text.size() && text[*at] != ' ' && text[*at] != '\t'; ++*at, ++digits) {
        const char c = text[*at];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0 || digits >= 16) return std::nullopt;
        value = value << 4 | static_cast<uint64_t>(d);
    }
    if (digits == 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ItunesGapless> parse_itunsmpb(std::string_view value) {
    std::array<uint64_t, 4> words{};
    size_t at = 0;
    for (uint64_t &word : words) {
        const std::optional<uint64_t> w = next_word(value, &at);
        if (!w) return std::nullopt;
        word = *w;
    }
    // Samples of one track fit in far fewer bits; more is not such a tag.
    constexpr uint64_t kMaxSamples = uint64_t{1} << 40;
    if (words[3] == 0 || words[1] >= kMaxSamples || words[2] >= kMaxSamples || words[3] >= kMaxSamples)
        return std::nullopt;
    return ItunesGapless{static_cast<int64_t>(words[1]), static_cast<int64_t>(words[2]), static_cast<int64_t>(words[3])};
}

}  // namespace tonedeck::formats::gapless
