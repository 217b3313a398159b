// A long listening session of an endless radio stream (bench_child's
// radio): see radio.cpp. The report's side of it is radio_section.h.
#pragma once

// Serves an endless stream from the tests' server, KIND "mp3" (128 kbit/s
// with ICY titles every 16000 audio bytes, a station's name and genre) or
// "ogg" (a chained Ogg Vorbis stream, a link and its title per song), paced
// at FACTOR times real time, and pulls it as fast as it decodes until
// STREAM_S seconds of it have played, with the library's window settings as
// the environment has them. Prints radio_* lines: the process's anonymous
// memory, the store file's bytes on the disk, the position and the titles
// told, sampled as it plays; the titles the server sent; the close's time.
// 0 when the stream played to STREAM_S and closed.
int radio(const char *kind, double stream_s, double factor);
