// The track change and the seek past the download frontier over a link of a
// phone's delay (bench_child's net-change): see net_change.cpp.
#pragma once

// Serves FILE from the tests' server over http and over https, each behind a
// relay that holds every chunk DELAY_MS each way, paced as a phone's link
// (kLinkBytesPerSec in net_link.h). On each: COUNT track changes (close,
// init, open, pull until the first PCM); then PREPARED changes to the same
// file under a second name, prepared while the playing one plays
// (net_prepared.h); then SEEKS opens that pull a little and seek to AT (a
// share of the duration), far past what has come, and pull until the first
// PCM of the target. Prints per scheme the time of each change and of each
// seek, the connections and requests each made, and the bytes the server
// sent twice for the same offsets within each; of the prepared changes,
// their times, requests and connections, and the next track's bytes sent
// while the playing one downloaded. 0 on success.
int net_change(const char *file, int count, int delay_ms, int seeks, double at, int prepared);
