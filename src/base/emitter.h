// The one way back-end components publish named events to the interface.
#pragma once

#include <string_view>

#include "base/json.h"

namespace zelmar {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Publishes the event `name` with one data value, already in its JSON
  // form. May be called from any thread.
  virtual void Emit(std::string_view name, const json::RawJSON& payload) = 0;
};

// Publishes `payload` in its JSON form; does nothing without an emitter.
template <class T>
void EmitRecord(Emitter* emitter, std::string_view name, const T& payload) {
  if (!emitter) return;
  emitter->Emit(name, json::RawJSON{json::Encode(payload)});
}

}  // namespace zelmar
