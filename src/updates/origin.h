// The one origin rule of the update downloads: which URLs the manifest, its
// redirects and the artifacts may come from.
#pragma once

#include <string_view>

namespace zelmar::updates {

// Whether plain http is allowed, on loopback hosts only: the insecure-local
// build of the developer's machine and the tests.
enum class Transport { kHTTPSOnly, kAllowLoopbackHTTP };

// True when `candidate` is https (or http on a loopback host under
// kAllowLoopbackHTTP), on exactly the host and port of `origin`, without
// user information, with a decoded path longer than 7 characters below
// "/update/", no ".." element and no backslash. The origin's path plays no
// part.
bool AllowedURL(std::string_view origin, std::string_view candidate,
                Transport transport = Transport::kHTTPSOnly);

}  // namespace zelmar::updates
