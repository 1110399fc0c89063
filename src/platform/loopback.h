// Whether a URL's host is this machine: the one test behind every
// plain-http exception (the insecure-local build and the tests).
#pragma once

#include <boost/url/url_view.hpp>

namespace zelmar::platform {

// Whether an IPv4 address written as IPv6 (::ffff:127.0.0.1) counts.
enum class MappedIPv4 { kRefuse, kAccept };

// True for the name "localhost" (exactly), any 127.0.0.0/8 address, ::1,
// and under MappedIPv4::kAccept ::ffff:127.0.0.0/104.
bool IsLoopbackHost(const boost::urls::url_view& u, MappedIPv4 mapped);

}  // namespace zelmar::platform
