// What kind of input a path names, decided here for every layer: the media
// layer (whether to resume and save it) and the engine (whether a failed
// read is worth a pause, which options go with the open) ask the same
// question and must get the same answer.
#pragma once

namespace tonedeck {

bool is_https_url(const char *path);
// http:// or https://.
bool is_http_url(const char *path);
// Anything that names a protocol ("scheme://") other than a local file
// ("file:", with or without slashes): it comes over the network.
bool is_network_url(const char *path);

}  // namespace tonedeck
