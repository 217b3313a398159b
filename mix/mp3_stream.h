// The MPEG audio frame reader: walks an MP3 file from its first byte to its
// last while copying it to a second stream, one ID3v2 tag, one sync search and
// one frame at a time. It decodes no audio; it only knows where each frame
// begins and how long it is (ISO/IEC 11172-3, ISO/IEC 13818-3, MPEG-2.5).
//
// Ownership and lifetime: the caller owns the Mp3Stream record (one per copy,
// about 6 KB, usually on its stack) and both stream handles; it opens them,
// sets them after init_stream_struc() and closes them afterwards. Nothing here
// allocates, opens or closes anything.
//
// Locking: none. The functions touch no global state; a record belongs to one
// thread for the duration of its copy, and any number of copies may run at
// once on different records.
//
// Invariant: every byte read from in_file is written to out_file exactly once,
// in order (frame bytes by the caller, after it has looked at the frame).
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// The longest frame the tables allow is 2881 bytes (MPEG-2.5 Layer II,
// 160 kbit/s, 8000 Hz, padded); the ID3v2 copy uses the first 4096 bytes.
#define MP3_FRAME_BUF_BYTES 6000
#define MP3_ID3_CHUNK_BYTES 4096
#define MP3_HEADER_BYTES 4

typedef struct Mp3Stream {
    FILE *in_file;   // the input MP3, binary reading; not closed here
    FILE *out_file;  // the copy, binary writing; not closed here
    // The 4 header bytes of the current frame; in memory its bytes are the
    // header bytes in file order, whatever the host's byte order.
    uint32_t header;
    int32_t frame_len;  // length of the current frame, header included; never negative
    int32_t mixed;      // 1 once a byte has been substituted
    // 0-3: the current frame's header (0 and 1 are also the sync window);
    // 4 on: the frame's data.
    uint8_t frame_buf[MP3_FRAME_BUF_BYTES];
} Mp3Stream;

// Clears the record: null handles, zero fields, a zeroed frame buffer.
void init_stream_struc(Mp3Stream *s);

// Host byte order: 0 little-endian, non-zero big-endian.
int check_end(void);

// Kept for the export list; always 0.
long util_get_time(void);

// Byte and block helpers over a buffered stream. Read errors count as the end
// of the input. A null stream or buffer reads or writes nothing.
int read_1_byte(uint8_t *dst, FILE *stream);                   // 1, or 0 at end
int read_bytes(uint8_t *dst, int count_bytes, FILE *stream);    // bytes read; 0 when count < 1
int write_1_byte(int value, FILE *stream);                      // writes the low 8 bits; bytes written
int write_bytes(const uint8_t *src, int count_bytes, FILE *stream);  // bytes written; 0 when count < 1

// 1 when the block starts with "ID3", else 0. The block must hold 3 bytes.
int id3_head_match(const uint8_t *block);

// Copies a leading ID3v2 tag unchanged. Reads up to 10 bytes; without a tag
// they are written unchanged and the sync search goes on after them.
// 1 when a tag was found and copied, 0 otherwise.
int id3v2_match(Mp3Stream *s);

// Copies every byte in front of the next sync (0xFF, then a byte >= 0xE0) and
// leaves the sync's two bytes, unwritten, in frame_buf[0..1]. 1 when a sync is
// found, -1 at the end of the input (after writing a pending 0xFF).
int find_frame_sync_head(Mp3Stream *s);

// Stores the header word.
void set_str_header(Mp3Stream *s, uint32_t word);

// Reads the rest of the frame whose sync was just found. Gives the number of
// valid bytes in frame_buf, header included, none of them written yet:
//   - a whole frame, or a frame cut short by the end of the input: 4 plus the
//     data bytes that came;
//   - a reserved or free-format header (length 4 or less): 4, nothing read
//     past the header;
//   - an input ending inside the header: 2 or 3 (the bytes that came), so
//     that the caller can still write them. frame_len is then 0.
// Never negative for a valid record; -1 for a null record.
int get_one_frame(Mp3Stream *s);

#ifdef __cplusplus
}
#endif
