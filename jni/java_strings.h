// Strings between Java and the library. Java's are UTF-16; the library's
// (paths, URLs) are standard UTF-8, which is what the file system and the
// network are given. JNI's own UTF-8 calls (GetStringUTFChars, NewStringUTF)
// use "modified" UTF-8, which writes a character outside the Basic
// Multilingual Plane (an emoji) as two 3-byte halves: a path would name
// another file, and a URL made into Java text that way arrives garbled. So
// both directions go through UTF-16 here.
//
// Thread safety: pure functions, except that the JNIEnv must be the calling
// thread's.
#pragma once

#include <jni.h>

#include <string>
#include <string_view>

namespace tonedeck {

// UTF-16 (LENGTH units at IN) as standard UTF-8 into *OUT. False for a lone
// surrogate half or U+0000 (no path or URL holds one).
bool utf16_to_utf8(const jchar *in, jsize length, std::string *out);

// Standard UTF-8 as UTF-16; a byte that starts no valid sequence (or ends
// one too early, or encodes a surrogate or an overlong form) becomes U+FFFD,
// as Java's own decoder makes it.
std::u16string utf8_to_utf16(std::string_view in);

// A Java string of TEXT (standard UTF-8); null, with the exception cleared
// and logged, when the VM cannot make it.
jstring new_java_string(JNIEnv *env, std::string_view text);

}  // namespace tonedeck
