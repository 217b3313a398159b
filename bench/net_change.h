// The track change over a link of a phone's delay (bench_child's
// net-change): see net_change.cpp.
#pragma once

// Serves FILE from the tests' server over http and over https, each behind a
// relay that holds every chunk DELAY_MS each way, and changes tracks COUNT
// times on each: close, init, open, pull until the first PCM. Prints per
// scheme the time of each change and the connections and requests each open
// made. 0 on success.
int net_change(const char *file, int count, int delay_ms);
