/*
 * Classifies a parsed URL's host by its kind, comparing names as text and addresses by their
 * bytes.
 */
#include "platform/loopback.h"

namespace zelmar::platform {

bool IsLoopbackHost(const boost::urls::url_view& u, MappedIPv4 mapped) {
  switch (u.host_type()) {
    case boost::urls::host_type::name:
      return u.host() == "localhost";
    case boost::urls::host_type::ipv4:
      return (u.host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6: {
      boost::urls::ipv6_address a = u.host_ipv6_address();
      if (a.is_loopback()) return true;
      // The IPv4 address fills bytes 12 to 15, so byte 12 is its first octet.
      return mapped == MappedIPv4::kAccept && a.is_v4_mapped() && a.to_bytes()[12] == 127;
    }
    default:
      return false;
  }
}

}  // namespace zelmar::platform
