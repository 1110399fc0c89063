// zelmar_contract_records FILE: writes the records the interface decodes, in
// the JSON forms the back end sends, to FILE: a state snapshot, the payload of
// every event in the catalogue and the answers of the preview and media
// calls. Every member holds a value of its own (no zero, no empty text, no
// empty list), so the interface's test can tell a member it drops, or reads
// under another name, from one it decodes. A member added to a record here
// shows up in the file without any change to this program.
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "app/events.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_time.h"
#include "model/model.h"
#include "store/project_store.h"
#include "updates/controller.h"
#include "wire/wire.h"

namespace zelmar::app {
namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSequence : std::false_type {};
template <class T>
struct IsSequence<json::List<T>> : std::true_type {};
template <class T, class A>
struct IsSequence<std::vector<T, A>> : std::true_type {};

// Hands every member the next value of one counter, so no two members of
// the whole file hold the same number or text.
class Filler {
 public:
  template <class T>
  void Fill(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      v = true;
    } else if constexpr (std::is_integral_v<T>) {
      v = static_cast<T>(next_++);
    } else if constexpr (std::is_floating_point_v<T>) {
      v = static_cast<T>(next_++) + 0.25;
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = "text-" + std::to_string(next_++);
    } else if constexpr (std::is_same_v<T, Time>) {
      Result<Time> t = ParseRFC3339("2031-02-03T04:05:" + std::to_string(10 + next_++ % 50) + "Z");
      if (t) v = *t;
    } else if constexpr (IsOptional<T>::value) {
      v.emplace();
      Fill(*v);
    } else if constexpr (IsSequence<T>::value) {
      v.emplace_back();
      Fill(v.back());
    } else if constexpr (json::Record<T>) {
      std::apply([&](const auto&... field) { (Fill(v.*(field.member)), ...); }, T::JsonFields());
    } else {
      static_assert(json::internal::kAlwaysFalse<T>, "no filled value for this member type");
    }
  }

  template <class T>
  std::string Encoded() {
    T v{};
    Fill(v);
    return json::Encode(v);
  }

 private:
  int64_t next_ = 1;
};

using Payload = std::string (*)(Filler&);

template <class T>
std::string PayloadOf(Filler& f) {
  return f.Encoded<T>();
}

// The record each event of the catalogue carries.
const std::map<std::string_view, Payload> kPayloads = {
    {"update:changed", &PayloadOf<updates::Snapshot>},
    {"tool:ffmpeg", &PayloadOf<model::ToolchainSnapshot>},
    {"auth:changed", &PayloadOf<wire::SessionInfo>},
    {"project:updated", &PayloadOf<model::StateEvent<model::ProjectData>>},
    {"script:updated", &PayloadOf<model::StateEvent<model::Script>>},
    {"clips:updated", &PayloadOf<model::StateEvent<json::List<model::Clip>>>},
    {"job:progress", &PayloadOf<model::JobProgress>},
    {"job:done", &PayloadOf<model::JobTerminal>},
    {"job:cancelled", &PayloadOf<model::JobTerminal>},
    {"job:error", &PayloadOf<store::JobError>},
    {"workflow:updated", &PayloadOf<model::StateEvent<model::WorkflowState>>},
};

Result<std::string> Records() {
  Filler f;
  std::string out = "{\"snapshot\":" + f.Encoded<model::StateSnapshot>();
  out += ",\"events\":{";
  for (size_t i = 0; i < std::size(kEvents); ++i) {
    const EventSpec& e = kEvents[i];
    auto payload = kPayloads.find(e.Name);
    if (payload == kPayloads.end())
      return std::unexpected(Errorf("contract records: no payload for the event %q", e.Name));
    std::string text = payload->second(f);
    if (Error err = CheckEvent(e.Name, json::RawJSON{text}))
      return std::unexpected(Errorf("contract records: %w", err));
    if (i > 0) out += ",";
    json::AppendString(out, e.Name);
    out += ":" + text;
  }
  if (kPayloads.size() != std::size(kEvents)) {
    return std::unexpected(
        Error::New("contract records: a payload is listed for an event outside the catalogue"));
  }
  out += "},\"answers\":{\"mediaInfo\":" + f.Encoded<model::MediaInfo>();
  out += ",\"previewFrame\":" + f.Encoded<model::PreviewFrame>();
  out += ",\"translateTarget\":" + f.Encoded<model::TranslateTarget>();
  out += "}}\n";
  return out;
}

}  // namespace
}  // namespace zelmar::app

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelmar_contract_records FILE\n");
    return 2;
  }
  zelmar::Result<std::string> records = zelmar::app::Records();
  if (!records) {
    std::fprintf(stderr, "%s\n", records.error().Message().c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << *records;
  out.close();
  if (!out) {
    std::fprintf(stderr, "contract records: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
