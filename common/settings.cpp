/*
 * Turns environment variables into typed values, each with a default. Texts go through setting;
 * numbers are parsed with strtol, checked against a range and replaced by the default, with a
 * warning, when they do not fit. The service domain and the referer host are kept in function
 * statics, so a later change of the environment does not reach them.
 */
#include "common/settings.h"

#include <cerrno>
#include <cstdlib>

#include "common/log.h"

namespace tonedeck::settings {

namespace {

// A variable set to an empty text counts as unset.
std::string setting(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

constexpr long kDefaultResumeSeconds = 60;

}  // namespace

const std::string &service_domain() {
    static const std::string value = setting("TONEDECK_SERVICE_DOMAIN", "lurok.fm");
    return value;
}

const std::string &referer_host() {
    static const std::string value = setting("TONEDECK_REFERER_HOST", "http://www.lurok.fm");
    return value;
}

std::string ca_file() { return setting("TONEDECK_CA_FILE", "/etc/ssl/certs/ca-certificates.crt"); }

uint64_t payload_memory_bytes() {
    constexpr long kDefaultMegabytes = 8;
    long megabytes = kDefaultMegabytes;
    if (const char *v = std::getenv("TONEDECK_PAYLOAD_MEMORY_MB"); v != nullptr && *v != '\0') {
        char *end = nullptr;
        // strtol tells an overflow through errno and does not clear it on success, so an older
        // error must be wiped first.
        errno = 0;
        const long parsed = std::strtol(v, &end, 10);
        // The whole text must be the number: "8MB" stops at the M and is refused.
        if (errno == 0 && *end == '\0' && parsed >= 1 && parsed <= 4096) {
            megabytes = parsed;
        } else {
            LOGW("TONEDECK_PAYLOAD_MEMORY_MB=%s is no number of megabytes; %ld used", v, megabytes);
        }
    }
    // Widened before the shift: 4096 megabytes are 2^32 bytes, too many for a 32-bit long. The
    // default 8 gives 8388608.
    return static_cast<uint64_t>(megabytes) << 20;
}

// NAME's seconds, from LEAST to a day; FALLBACK (with a warning) for
// anything else.
static long seconds_setting(const char *name, long fallback, long least) {
    long seconds = fallback;
    if (const char *v = std::getenv(name); v != nullptr && *v != '\0') {
        char *end = nullptr;
        errno = 0;
        const long parsed = std::strtol(v, &end, 10);
        if (errno == 0 && *end == '\0' && parsed >= least && parsed <= 24 * 3600) {
            seconds = parsed;
        } else {
            LOGW("%s=%s is no number of seconds; %ld used", name, v, seconds);
        }
    }
    return seconds;
}

std::chrono::milliseconds resume_limit() {
    // Zero is accepted here, unlike in the two buffers below; 60 seconds convert to 60000 ms.
    return std::chrono::seconds(seconds_setting("TONEDECK_RESUME_S", kDefaultResumeSeconds, 0));
}

std::chrono::seconds back_buffer() { return std::chrono::seconds(seconds_setting("TONEDECK_BACK_BUFFER_S", 300, 1)); }

std::chrono::seconds read_ahead() { return std::chrono::seconds(seconds_setting("TONEDECK_AHEAD_S", 60, 1)); }

}  // namespace tonedeck::settings
