/*
 * Converts text between UTF-16 and standard UTF-8 one code point at a time, each direction pairing
 * a decoding step with an appending one. Bad input is treated differently: towards UTF-8 the
 * conversion stops and reports false, towards UTF-16 it puts in U+FFFD and goes on. Java strings
 * are built from the UTF-16 result, with an explicit length.
 */
#include "jni/java_strings.h"

#include <cstdint>

#include "jni/java_exception.h"

namespace tonedeck {

namespace {

void append_utf8(uint32_t c, std::string *out) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void append_utf16(uint32_t c, std::u16string *out) {
    if (c < 0x10000) {
        out->push_back(static_cast<char16_t>(c));
        return;
    }
    // U+1F600 leaves 0xF600: the upper bits, 0x3D, give 0xD83D and the low ten, 0x200, give
    // 0xDE00.
    c -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

constexpr uint32_t kReplacement = 0xFFFD;

// The code point of the sequence at IN[*i], moving *i past it; a byte that
// begins no valid sequence is replaced and skipped alone.
uint32_t decode_one(std::string_view in, size_t *i) {
    const auto lead = static_cast<uint8_t>(in[*i]);
    (*i)++;
    if (lead < 0x80) return lead;
    int extra = 0;
    uint32_t c = 0, least = 0;
    // 0xC0 and 0xC1 could begin only overlong forms of ASCII, hence the start at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, c = lead & 0x07, least = 0x10000;
    } else {
        return kReplacement;
    }
    // The caller's index passes the continuation bytes only on success, so after a failure they
    // are examined afresh: E2 82 41 yields U+FFFD twice, then 'A'.
    size_t j = *i;
    for (int k = 0; k < extra; k++, j++) {
        if (j >= in.size() || (static_cast<uint8_t>(in[j]) & 0xC0) != 0x80) return kReplacement;
        c = (c << 6) | (static_cast<uint8_t>(in[j]) & 0x3F);
    }
    // E0 80 80, for one, decodes to 0, below the least value of 0x800 for three bytes.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
    *i = j;
    return c;
}

}  // namespace

bool utf16_to_utf8(const jchar *in, jsize length, std::string *out) {
    // Three bytes per unit is the upper bound, as a surrogate pair takes four for its two units.
    out->reserve(static_cast<size_t>(length) * 3);
    for (jsize i = 0; i < length; i++) {
        uint32_t c = in[i];
        if (c == 0) return false;
        if (c >= 0xD800 && c <= 0xDFFF) {
            const bool pair = c <= 0xDBFF && i + 1 < length && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF;
            // *out keeps what was converted before the failure.
            if (!pair) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
        }
        append_utf8(c, out);
    }
    return true;
}

std::u16string utf8_to_utf16(std::string_view in) {
    std::u16string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) append_utf16(decode_one(in, &i), &out);
    return out;
}

jstring new_java_string(JNIEnv *env, std::string_view text) {
    const std::u16string units = utf8_to_utf16(text);
    jstring s = env->NewString(reinterpret_cast<const jchar *>(units.data()), static_cast<jsize>(units.size()));
    if (s == nullptr) clear_java_exception(env, "NewString");
    return s;
}

}  // namespace tonedeck
