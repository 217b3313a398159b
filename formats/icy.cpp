/*
 * Splits an ICY response body into audio and titles. IcyStream::filter runs as a small state
 * machine over audio, length byte and block text, and its counters carry over between calls, so a
 * block may be cut at any byte. The reader must pass the body's bytes in order and once each, or
 * the count slips and text lands in the audio. Finished blocks go to stream_title_of, which
 * returns UTF-8.
 */
#include "formats/icy.h"

#include <cstring>

namespace tonedeck::formats::icy {

// With an interval of 4, seven bytes made of 4 audio, a zero length and 2 audio return 6, with 2
// audio bytes left to go. A result of 0 can mean that the buffer held metadata alone, not that the
// body ended. *TITLE is left untouched when no title is found.
int IcyStream::filter(uint8_t *buf, int n, std::optional<std::string> *title) {
    int out = 0;
    for (int i = 0; i < n;) {
        if (audio_left_ > 0) {
            const int run = static_cast<int>(std::min<int64_t>(audio_left_, n - i));
            // Source and target may overlap once a block has been cut out, so memmove is needed.
            if (out != i) std::memmove(buf + out, buf + i, static_cast<size_t>(run));
            out += run;
            i += run;
            audio_left_ -= run;
        } else if (block_left_ < 0) {
            block_left_ = buf[i++] * 16;
            block_.clear();
        } else {
            const int run = std::min(block_left_, n - i);
            block_.append(reinterpret_cast<const char *>(buf + i), static_cast<size_t>(run));
            i += run;
            block_left_ -= run;
        }
        // While the length byte is awaited block_left_ is -1, so this holds only after a block is
        // complete, including one of length 0.
        if (audio_left_ == 0 && block_left_ == 0) {
            // An empty block (L = 0) says the title has not changed.
            if (!block_.empty())
                if (std::optional<std::string> t = stream_title_of(block_)) *title = std::move(t);
            block_left_ = -1;
            audio_left_ = metaint_bytes_;
        }
    }
    return out;
}

std::optional<std::string> stream_title_of(std::string_view block) {
    // Up to the first zero byte: the rest pads the block.
    block = block.substr(0, block.find('\0'));
    constexpr std::string_view kKey = "StreamTitle='";
    const size_t at = block.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t from = at + kKey.size();
    // The value ends at "';" (a title may hold a quote of its own), else at
    // the block's last quote.
    size_t end = block.find("';", from);
    if (end == std::string_view::npos) end = block.rfind('\'');
    // Without a closing quote, rfind lands on the key's own opening quote, just before FROM, and
    // the block is refused.
    if (end == std::string_view::npos || end < from) return std::nullopt;
    return utf8_or_latin1(block.substr(from, end - from));
}

namespace {

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        // The mask keeps the lead byte's payload: 5, 4 or 3 bits for lengths 2, 3 and 4.
        uint32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (size_t k = 1; k < len; k++) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Overlong forms, surrogates and what lies past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            return false;
        i += len;
    }
    return true;
}

}  // namespace

std::string utf8_or_latin1(std::string_view text) {
    if (valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() * 2);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            // Latin-1 values equal their code points, so two bytes suffice: E9 becomes C3 A9.
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

}  // namespace tonedeck::formats::icy
