// The track change and the seek past the download frontier over a link of a
// phone's delay (bench_child's net-change): see net_change.cpp.
#pragma once

// Serves FILE from the tests' server over http and over https, each behind a
// relay that holds every chunk DELAY_MS each way, paced as a phone's link
// (kLinkBytesPerSec in net_change.cpp). On each: COUNT track changes (close,
// init, open, pull until the first PCM), then SEEKS opens that pull a little
// and seek to AT (a share of the duration), far past what has come, and pull
// until the first PCM of the target. Prints per scheme the time of each
// change and of each seek, the connections and requests each made, and the
// bytes the server sent twice for the same offsets within each. 0 on
// success.
int net_change(const char *file, int count, int delay_ms, int seeks, double at);
