// URLs as log lines show them: the credentials a URL may carry in its
// userinfo ("user:password@host") never reach the log.
#pragma once

#include <string>
#include <string_view>

namespace tonedeck {

// `url` with its userinfo's password (or the whole userinfo, when it is a
// single token) replaced by "***"; anything that is no URL as it is.
std::string url_for_log(std::string_view url);

}  // namespace tonedeck
