// Reading one text frame that the interface sent on /bridge.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelmar::shell::internal {

// A frame larger than this ends the connection.
inline constexpr size_t kFrameSizeLimit = 64 << 20;
// Arrays and objects nested deeper than this are refused; the records the
// interface sends need fewer than ten levels.
inline constexpr int kFrameDepthLimit = 64;

struct BridgeFrame {
  // The top-level "t" member; empty when absent or not a string.
  std::string type;
  // The top-level "id" member when it is an integer that fits 64 bits.
  std::optional<int64_t> id;
  // The whole frame, when it is a JSON object within the depth limit.
  std::optional<boost::json::object> object;
  // Why `object` is absent: "not JSON", "not a JSON object", "nested too
  // deep" or "unreadable" (then `type` and `id` are still read).
  std::string_view fault;
  // For "unreadable": the reader's message.
  std::string reason;
};

BridgeFrame ReadBridgeFrame(std::string_view text);

}  // namespace zelmar::shell::internal
