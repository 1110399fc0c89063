// Runs a function when the scope ends, on every way out.
#pragma once

#include <utility>

namespace zelmar {

template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (armed_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  // Keeps the function from running.
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace zelmar
