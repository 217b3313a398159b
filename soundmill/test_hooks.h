// libsoundmill's test hooks: built and exported only with the CMake option
// TONEDECK_TEST_HOOKS (on for a desktop build with tests, never on Android),
// so a product library has neither the code nor the symbol.
//
// Thread safety: may be called from any thread, with or without the engine's
// locks (the state is atomic).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The next `count` calls of sm_read_frame() fail with `error` (a negative
// AVERROR) without reading; 0 ends an injection that is still running.
void sm_test_inject_read_errors(int count, int error);

// 0: the cache files of the downloads from now on get temporary names, as on
// a file system without unnamed files (O_TMPFILE); 1 (the default): unnamed
// where the file system has them.
void sm_test_allow_unnamed_cache_files(int allowed);

// The bytes the open input's readers have taken from the network or the
// file, each time they came (sm_bytes_delivered() counts each byte once).
int64_t sm_test_bytes_received(void);

// Forgets how much of their end the opens so far read (the next track of a
// kind asks for that much beside its first request): a reference play
// teaches nothing to the play a test looks at.
void sm_test_forget_end_reads(void);

#ifdef __cplusplus
}
#endif
