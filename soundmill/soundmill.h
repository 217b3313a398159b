// libsoundmill: the media library the engine links against, on the desktop
// and on the phone alike: FFmpeg as it comes (the distribution's, or the
// phone's build of it) with a layer of I/O of its own between the demuxer and
// the resource, the three extension operations of the phone's media library
// (auto download and the mix switch), and the calls the engine makes of that
// layer (sm_*). An input opened with sm_open_input() is
// read through an AVIOContext of the layer's (AVFMT_FLAG_CUSTOM_IO) over a
// chain of sources (source/source.h): the file or FFmpeg's protocol, the
// unmixing of a mixed MP3, and the saved bytes, which tee what is read into
// the auto-download cache file and serve it again; a second reader of the
// same input serves a download moved elsewhere (sm_open_side_input), and a
// demuxer's nested opens (an HLS playlist's segments) read through chains of
// their own.
//
// A read that fails in the middle of an online resource whose server
// announced its size and gives byte ranges does not reach the demuxer: the
// layer opens the resource again at the next byte (with the same options, so
// the same headers, and If-Range with the first response's validator), with
// growing pauses, for at least TONEDECK_RESUME_S seconds (60 unless set; read
// at each open), or until the format context's interrupt callback asks it to
// stop. Past that it is a read error, and the input stays cut: every later
// read fails at once. A resource that has changed meanwhile ends it at once
// (SM_ERROR_RESOURCE_CHANGED): nothing of another file is spliced on.
//
// Redirects are followed by the layer, one request at a time, and never from
// https to anything else (SM_ERROR_INSECURE_REDIRECT). FFmpeg's protocol
// makes one attempt per connection; the layer decides what is retried.
//
// Ownership and lifetime: the layer owns one current input at a time, from a
// successful sm_open_input() to sm_close_input() (or the next open), and
// beside it the inputs of the next tracks (sm_open_next_input()) until each
// is adopted as the current one or closed. A failed
// open frees everything it made, including the format context, as
// avformat_open_input() does. Closing an input that is still saving finishes
// the cache file as ffclose_save_http_file() does.
//
// Locking: sm_open_input, sm_read_frame and sm_close_input must be called by
// the owner of the format context (the engine holds g_ffmpeg_mutex).
// The three extensions may be called from any thread, with or without that
// lock (the crash handler holds none); the layer serialises them internally.
#pragma once

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#include <libavutil/error.h>

struct AVFormatContext;
struct AVPacket;
struct AVDictionary;

// The demuxer needs bytes again that the input cannot give once more: the
// server ignores ranges (or encodes the body), and the data lies behind what
// was read (an MP4 whose index comes after its samples). No retry mends it.
// A tag of its own, as FFmpeg's own errors are: no errno (a failed resume
// gives AVERROR(ESPIPE)) can be taken for it.
#define SM_ERROR_NEEDS_RANGES FFERRTAG('N', 'R', 'N', 'G')

// An https resource redirected to plain http (or another scheme): refused
// before any request goes there. The same value as AVERROR(EACCES).
#define SM_ERROR_INSECURE_REDIRECT (-EACCES)

// The resource is no longer the one the download began with: a resume was
// answered with the whole resource instead of the range asked for (If-Range
// with the first response's ETag, else its Last-Modified, did not match), or
// with another ETag, Last-Modified or total length. Nothing of it is
// delivered; the input stays cut. The same value as AVERROR(ESTALE).
#define SM_ERROR_RESOURCE_CHANGED (-ESTALE)

// --- The media library's own extensions ---------------------------------

// From now until ffclose_save_http_file(), every byte of the open online
// input is written at its own offset in the resource to a file of this
// download's own beside `cache_path` (unnamed where the file system allows,
// else a temporary name with a token of its own; see cache_file.h for what a
// killed process leaves). Bytes that were read before the call (the
// probe) are written at once; they are kept only for the length of
// sm_open_input(), so the call belongs right after it. A body that the server
// encodes although asked for identity is not saved at all.
void ffopen_save_http_file(const char *cache_path);

// Ends the saving. When the file holds the whole resource (every byte up to
// the size the server announced), it is renamed onto the cache path in one
// step; otherwise it is dropped. So the cache path holds a whole
// file or what was there before, never a part. Harmless when repeated or
// when nothing is saved.
void ffclose_save_http_file(void);

// Process-wide switch, read at the next open: 1 = the local input is a mixed
// MP3 and is served as its unmixed original, 0 = plain.
void av_codec_set_mix_audio(int mixed);

// --- What the desktop layer adds to FFmpeg's interface ------------------

// avformat_open_input() through the layer's I/O. *ps must be an allocated
// context (its interrupt callback is used for the protocol); `options` carries
// the protocol options (headers, reconnect) as for avformat_open_input().
// Returns 0 or a negative AVERROR; on failure *ps is freed and set to NULL.
// SM_ERROR_NEEDS_RANGES when the demuxer's index puts the data behind what
// the server, which gives no ranges, has sent already.
int sm_open_input(struct AVFormatContext **ps, const char *url, struct AVDictionary **options);

// av_read_frame() on an input opened with sm_open_input(). After a failed read
// that was not the end of input, the next call reads again instead of
// repeating the error (FFmpeg's I/O context keeps an error sticky). An online
// input that ends short of the size its server announced (a cut the protocol
// could not resume) fails with AVERROR(EIO); it never reads as the end. A
// read that failed because the demuxer had to go back where the input cannot
// fails with SM_ERROR_NEEDS_RANGES.
int sm_read_frame(struct AVFormatContext *s, struct AVPacket *pkt);

// While the first reader of an online input waits for the network (a read,
// a connection being made, a resume), the engine may have other work for
// the same thread: a seek that moves the download elsewhere must not wait
// for a stalled connection. WANTED says whether there is such work; it is
// called often, from within the wait, and must be cheap and never block.
// When it says 1, the wait gives up its connection (what came is kept),
// SERVE runs on that thread, and the read then goes on at the same byte, so
// that the demuxer it reads for sees one unbroken read. The second reader
// never yields. Null hooks: no yielding. Set by the engine once.
void sm_set_read_yield(int (*wanted)(void), void (*serve)(void));

// Whether a read of S's input was given up at its interrupt callback (a
// stop, a close): every read after it fails too. During an open, the probe
// (avformat_find_stream_info()) then ended where the read stopped, and its
// last frame with it.
int sm_read_interrupted(const struct AVFormatContext *s);

// avformat_close_input() plus the layer's own I/O. Safe on NULL.
void sm_close_input(struct AVFormatContext **ps);

// 1 when the cache file of the last saving held the whole resource when it
// was closed, 0 otherwise. The engine reports a completed auto download only
// then.
int sm_saved_file_complete(void);

// Closes the connections that the HTTP client keeps open for later
// requests (an app going to the background; a test that counts its
// descriptors), and starts the client if it has not started yet. 1 when
// done, 0 when a request is still alive (nothing is closed then). Any
// thread; waits for the client, at most 2 s.
int sm_http_drop_idle_connections(void);

// Wakes every read that waits for the network, so that one whose interrupt
// now says stop gives up at once rather than at its next look. Any thread.
void sm_wake_reads(void);

// --- Radio -----------------------------------------------------------------

// Whether S's input is a radio stream: no size, a server that speaks ICY
// (icy-metaint, icy-name or icy-genre). Such a stream has no end: a dropped
// connection is taken up at the live point (a new request, with the
// resume's pauses for TONEDECK_RESUME_S), its audio read on after what came.
// Every input's first request asks for the titles ("Icy-MetaData: 1"); the
// metadata blocks are taken out of the audio.
int sm_input_is_live(const struct AVFormatContext *s);
// The station's name and genre (icy-name, icy-genre) in UTF-8, "" for none;
// valid while S is open. The owner of S.
const char *sm_station_name(const struct AVFormatContext *s);
const char *sm_station_genre(const struct AVFormatContext *s);
// Who hears each title (StreamTitle, UTF-8) of the current input's
// metadata, on the thread that reads it, while it reads; null for nobody.
// Set by the engine once.
void sm_set_stream_title_listener(void (*listener)(const char *title));

// --- An input opened beside the current one: the next track ------------

// sm_open_input()'s open of URL, except that the input does not become the
// layer's current one, and that until it does (or sm_fetch_rest()) each
// request of a resource that gives ranges asks for a bounded stretch, so
// that no more comes than its reads take: the current input plays on untouched, and the calls
// without a context above and below (the saving, the counts, the second
// reader) go on meaning it. The bytes the new input reads are counted on
// their own. SAVE_PATH (not null or empty): they are saved for that cache
// path from the start, as after ffopen_save_http_file(), when the server
// announced a size; else KEEP_DIR: kept
// as by sm_keep_input_bytes(). MIXED: a local file is served as the
// original of a mixed MP3 (the mix switch is not read). Any thread that
// owns the new format context; inputs opened so may be several.
int sm_open_next_input(struct AVFormatContext **ps, const char *url, struct AVDictionary **options, int mixed,
                       const char *save_path, const char *keep_dir);

// The input of S, opened by sm_open_next_input(), becomes the current one,
// with its counts and its saving (which then ends as any current input's
// does). The current input must have been closed. 0, or AVERROR(EINVAL)
// when S reads no such input. The owner of S.
int sm_adopt_next_input(const struct AVFormatContext *s);

// Closes S and its input, opened by sm_open_next_input() and not adopted:
// its saving is dropped, whatever it holds, and nothing is left at its cache
// path. Safe on NULL.
void sm_close_next_input(struct AVFormatContext **ps);

// 1 when S's input (the current one or another) can be read from any byte
// at any time, as sm_input_can_move() says of the current one.
int sm_can_move(const struct AVFormatContext *s);

// Asks for the rest of S's input, every byte that nobody holds or has asked
// for, in bounded requests into the file that saves or keeps its bytes,
// after closing its reader's connection (the reader then reads what they
// bring, or opens a connection where they have not come). For a next track
// once the playing one has nothing more to download. The number of
// requests; 0 for a local file, an input that cannot be read at any byte,
// or one without such a file.
int sm_fetch_rest(const struct AVFormatContext *s);

// --- A second reader, for a download that goes on elsewhere ------------

// 1 when the open input can be read from any byte at any time: a local
// file, or an online resource whose server announced its size, gives ranges
// and sends the bytes as they are. Only then is there a second reader.
int sm_input_can_move(void);

// Opens a second demuxer on the open input into *ps (an allocated context,
// whose interrupt callback its protocol uses), with the input's URL and
// protocol options, reading through the layer as the first does: what it
// reads is saved and counted with the first reader's bytes, and bytes that
// the cache file holds already are read from there, never from the network.
// Its connection opens at the first byte it needs from the server. 0 or a
// negative AVERROR (SM_ERROR_NEEDS_RANGES when the input cannot be read
// elsewhere); on failure *ps is freed and set to NULL. One at a time: an
// earlier second reader's context must be closed first. It must be closed
// (sm_close_side_input) before the first input is.
int sm_open_side_input(struct AVFormatContext **ps);
void sm_close_side_input(struct AVFormatContext **ps);

// Closes the connection of the reader that feeds S while the other one
// downloads, so that the server sends nothing to a reader that waits; its
// next read that needs the server opens a connection at that byte. Nothing
// for a local file.
void sm_drop_connection(const struct AVFormatContext *s);

// Moves the reader of S to byte POS for a read far from where it reads:
// bytes its buffer still holds are read from there; otherwise its connection
// goes and the next one opens at POS, instead of reading on to it at the
// server's pace (FFmpeg reads on to a target within its buffer's reach).
// POS or a negative AVERROR; an avio_seek() for a context the layer did
// not open.
int64_t sm_seek_anew(struct AVFormatContext *s, int64_t pos);

// Asks for the bytes [FROM, TO) of the open online input that nobody holds
// or has asked for, in about COUNT bounded range requests at once, each over
// a connection of its own, into the file that saves or keeps the input's
// bytes; returns at once. A reader of either demuxer that comes to a byte on
// its way waits for it instead of asking for it again, and asks for the rest
// where a request fails. For a reader about to look near a guess: a guess a
// few frames off then costs no further round trip. The number of requests
// made; 0 for a local file, an input that cannot move, one without a file
// for its bytes, or when S reads no input of the layer. The requests end
// with the input (sm_close_input) at the latest.
int sm_fetch_pieces(const struct AVFormatContext *s, int64_t from, int64_t to, int count);

// Bytes of the current input that the protocol has delivered, each byte of
// the resource counted once wherever the demuxer read it. Any thread.
int64_t sm_bytes_delivered(void);

// Where no cache file was asked for, right after sm_open_input(): keeps
// the bytes of a movable online input in an unnamed file of DIR, read back
// as a cache file's are (a seek past the download frontier and the gap
// filled afterwards then fetch no byte twice), never renamed, gone at the
// close and with the process. 1 when it keeps them, 0 when the input is
// not such an input or DIR cannot take the file (an info line says so).
int sm_keep_input_bytes(const char *dir);

// A new descriptor, for reading only, of the file that the open input is
// being saved to or kept in (the bytes at their offsets in the resource), or
// -1 when there is none. The caller owns it; it stays valid whatever
// becomes of the file (kept at the cache path or removed). Any thread.
int sm_open_saved_file(void);

#ifdef __cplusplus
}
#endif
