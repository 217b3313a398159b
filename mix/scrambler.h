// The scrambler: writes the mixed copy of an MP3 file.
//
// Mixed-file layout, in file order:
//   1. the leading ID3v2 tag, if any, unchanged;
//   2. the rest of the input, unchanged except that, in every frame after the
//      first (frames of which only the header could be read do not count),
//      the byte at frame offset 4 holds replace() of the input's byte;
//   3. when at least one byte was substituted, the trailer "OOXX".
// Every input byte is in the copy, also when the input ends inside a frame
// header, so the copy without its trailer is exactly as long as the input.
//
// Ownership and lifetime: audio_handle() opens and closes both files itself;
// process_loop() and affix_mix_flag() work on a record whose streams the
// caller owns (see mp3_stream.h). A partly written output is left in place.
//
// Locking: none. No global state; mixes may run at once on different paths,
// also while a file plays. Two mixes writing the same destination interleave.
#pragma once

#include <stdint.h>

#include "mix/mp3_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MIX_TRAILER "OOXX"
#define MIX_TRAILER_BYTES 4

// Mixes src_path into a new file at dst_path (both UTF-8, zero-terminated).
// 1 when a byte was substituted (the copy carries the trailer), 0 when the copy
// was made without substitution, -1 when a file cannot be opened (also when
// dst_path names the source itself, which opening it would destroy).
int audio_handle(const char *src_path, const char *dst_path);

// The frame loop over an initialised record whose ID3v2 tag has been passed.
// Runs until the end of the input; gives -1 then.
int process_loop(Mp3Stream *s);

// The substitution table: a fixed permutation of the 256 byte values in
// which no value maps onto itself.
uint8_t replace(uint8_t b);

// Writes the trailer to the output when the record's mixed flag is 1.
void affix_mix_flag(Mp3Stream *s);

#ifdef __cplusplus
}
#endif
