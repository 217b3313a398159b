#include "common/input_url.h"

#include <cstring>

namespace tonedeck {

bool is_https_url(const char *path) { return std::strncmp(path, "https://", 8) == 0; }

bool is_http_url(const char *path) { return std::strncmp(path, "http://", 7) == 0 || is_https_url(path); }

bool is_network_url(const char *path) {
    return std::strncmp(path, "file:", 5) != 0 && std::strstr(path, "://") != nullptr;
}

}  // namespace tonedeck
