/*
 * Masks the credentials in a URL's authority part and copies the rest unchanged.
 */
#include "common/url_text.h"

namespace tonedeck {

std::string url_for_log(std::string_view url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const size_t authority = scheme_end + 3;
    size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    // Searching backwards from the authority's last byte hides a password that itself holds an
    // '@', and keeps an '@' in the path or query from being taken for the separator.
    const size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at == std::string_view::npos || at < authority) return std::string(url);
    const std::string_view userinfo = url.substr(authority, at - authority);
    const size_t colon = userinfo.find(':');
    // "user:pw@host" becomes "user:***@host", and "token@host" becomes "***@host".
    std::string out(url.substr(0, authority));
    // "user:password" keeps the user; a lone token may be the secret itself.
    out += colon == std::string_view::npos ? std::string_view("***") : userinfo.substr(0, colon + 1);
    if (colon != std::string_view::npos) out += "***";
    out += url.substr(at);
    return out;
}

}  // namespace tonedeck
