#include "app/events.h"

#include <boost/json.hpp>

namespace zelmar::app {

namespace internal {

// A record's default encoding names every member it always writes; members
// left out when empty are absent there and so not required.
Error checkMembers(const json::RawJSON& payload, std::string_view defaultEncoding) {
  Result<boost::json::value> got = json::Parse(payload.text);
  if (!got) return got.error();
  Result<boost::json::value> want = json::Parse(defaultEncoding);
  if (!want || !want->is_object()) return {};
  if (!got->is_object()) return Error::New("event: payload must be a JSON object");
  for (const auto& member : want->get_object()) {
    if (!got->get_object().contains(member.key())) {
      return Errorf("event: payload lacks %q", std::string_view(member.key()));
    }
  }
  return {};
}

}  // namespace internal

const EventSpec* FindEvent(std::string_view name) {
  for (const EventSpec& e : kEvents) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

Error CheckEvent(std::string_view name, const json::RawJSON& payload) {
  const EventSpec* e = FindEvent(name);
  if (!e) return Errorf("event: unknown event %q", name);
  if (Error err = e->Check(payload)) return Errorf("event: %s: %w", name, err);
  return {};
}

}  // namespace zelmar::app
