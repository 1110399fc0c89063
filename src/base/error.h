// Error values: the one way failures travel between packages.
//
// An Error is a cheap, immutable, shareable value. The empty Error means
// success. A failed Error holds a message, the causes it wraps (Errorf's %w,
// Join), and optionally a typed payload (a RunError, an APIError, ...) that
// callers find again with As<T>. Fixed error values are compared by identity
// with Is, through any number of wrappings.
//
// An Error cannot be dropped silently: a call whose Error goes unused, or a
// variable holding one that is never read, does not compile (with -Werror).
// A caller that means to ignore a failure says so with IgnoreError().
//
// Thread safety: Error values may be copied and read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zelmar {

class [[nodiscard]] [[gnu::warn_unused]] Error {
 public:
  // Success.
  Error() = default;

  // A new error with its own identity; use it for fixed error values.
  static Error New(std::string message);

  // An error whose payload is `payload`; its message is payload.Message().
  // The payload wraps `cause` when one is given, so Is and As see through it.
  template <class T>
  static Error Of(T payload, Error cause = {});

  // An operating-system failure in Go's form "op path: text"; ENOENT and
  // EACCES/EPERM also match ErrNotExist() and ErrPermission() through Is.
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);

  // True when this holds a failure.
  explicit operator bool() const { return impl_ != nullptr; }
  // Drops the error on purpose; the call site says why.
  void IgnoreError() const {}
  bool Ok() const { return impl_ == nullptr; }

  // The message; empty for success.
  const std::string& Message() const;

  // The causes this error wraps directly (none for a leaf).
  std::span<const Error> Causes() const;

  // Identity: true when both are the very same error value (or both success).
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

  // Builds an error with the given message wrapping `causes`. Used by Errorf.
  static Error Wrapping(std::string message, std::vector<Error> causes);
  // Used by Join; the message is the parts' messages, one per line.
  static Error Joined(std::vector<Error> parts);

 private:
  struct Impl {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
    // Another identity this error also matches under Is (errno families).
    const Impl* alias = nullptr;
  };

  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  template <class T>
  friend const T* As(const Error& err);
  friend bool Is(const Error& err, const Error& target);

  std::shared_ptr<const Impl> impl_;
};

// A value or the Error that kept it from being made; dropped no more silently
// than an Error.
template <class T>
class [[nodiscard]] [[gnu::warn_unused]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;

  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Drops the result on purpose; the call site says why.
  void IgnoreError() const {}
};

// The failure of a Result, for `return Fail(err);` in functions returning Result<T>.
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// True when `err`, or any error it wraps or joins, is `target` by identity.
// A success target matches only a success err.
bool Is(const Error& err, const Error& target);

// The first payload of type T in err's chain (depth first), or null.
template <class T>
const T* As(const Error& err) {
  if (!err.impl_) return nullptr;
  if (err.impl_->payloadType && *err.impl_->payloadType == typeid(T)) {
    return static_cast<const T*>(err.impl_->payload.get());
  }
  for (const Error& cause : err.impl_->causes) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

// Keeps every failure of `errs` (successes are dropped); success when none failed.
Error Join(std::vector<Error> errs);

// Fixed errors of the file system, matched by Error::FromErrno failures.
const Error& ErrNotExist();    // "file does not exist"
const Error& ErrPermission();  // "permission denied"
const Error& ErrExist();       // "file already exists"

// The errno recorded by FromErrno, or 0.
struct ErrnoPayload {
  int errnum = 0;
  std::string message;
  const std::string& Message() const { return message; }
};
int ErrnoOf(const Error& err);

// ---------------------------------------------------------------------------
// Go-style formatting.
//
// Verbs: %s (text), %d (decimal integer), %q (quoted text, Go's escapes),
// %v (the value's text; shortest form for doubles), %w (an Error's message;
// the error stays attached as a cause), %x (lowercase hexadecimal), %f
// (fixed, precision 6 unless given), %%. Flags '0' and '-' with a width, and
// a precision, are understood for %d, %s, %x and %f.

class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kDouble, kBool, kError };

  FormatArg(std::string_view v) : kind_(Kind::kText), text_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kText), text_(v) {}
  FormatArg(const char* v) : kind_(Kind::kText), text_(v ? v : "") {}
  FormatArg(bool v) : kind_(Kind::kBool), unsigned_(v) {}
  FormatArg(double v) : kind_(Kind::kDouble), double_(v) {}
  FormatArg(float v) : kind_(Kind::kDouble), double_(v) {}
  template <class I>
  requires(std::is_integral_v<I>&& std::is_signed_v<I> && !std::is_same_v<I, bool> &&
           !std::is_same_v<I, char>) FormatArg(I v)
      : kind_(Kind::kSigned), signed_(v) {}
  template <class I>
  requires(std::is_integral_v<I>&& std::is_unsigned_v<I> && !std::is_same_v<I, bool>) FormatArg(I v)
      : kind_(Kind::kUnsigned), unsigned_(v) {}
  FormatArg(const Error& v) : kind_(Kind::kError), error_(&v) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t asSigned() const { return signed_; }
  uint64_t asUnsigned() const { return unsigned_; }
  double asDouble() const { return double_; }
  const Error& error() const { return *error_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double double_ = 0;
  const Error* error_ = nullptr;
};

// Formats `format` with `args`; appends the %w operands to `wrapped` when given.
std::string FormatArgs(std::string_view format, std::span<const FormatArg> args,
                       std::vector<Error>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return FormatArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// An error with the formatted message; every %w operand that failed is
// attached as a cause, so Is and As still find it.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  std::vector<Error> wrapped;
  std::string message =
      FormatArgs(format, std::span<const FormatArg>(list, sizeof...(Args)), &wrapped);
  return Error::Wrapping(std::move(message), std::move(wrapped));
}

template <class T>
Error Error::Of(T payload, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::string(payload.Message());
  impl->payload = std::make_shared<const T>(std::move(payload));
  impl->payloadType = &typeid(T);
  if (cause) impl->causes.push_back(std::move(cause));
  return Error(std::move(impl));
}

}  // namespace zelmar
