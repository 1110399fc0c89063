// JSON forms of records, driven by one field table per record.
//
// A record lists its members once:
//
//   struct Aspect {
//     int64_t Width = 0;
//     int64_t Height = 0;
//     static constexpr auto JsonFields() {
//       return std::tuple{json::F("width", &Aspect::Width), json::F("height", &Aspect::Height)};
//     }
//   };
//
// and both directions work from that table. The writer produces one exact
// encoding, so equal records always give equal bytes (and digests): compact,
// members in table order, the shortest round-trip form of doubles, <, >, &,
// U+2028 and U+2029 escaped, other text as UTF-8, a list that was never
// allocated as null. The reader takes null or [] for lists, ignores unknown
// members, leaves missing members as they were (so decoding over defaults
// keeps them), and reports a member of the wrong JSON type as an error.
//
// Thread safety: the functions here hold no state.
#pragma once

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/numfmt.h"

namespace zelmar::json {

// A vector that remembers whether it was ever allocated, because the stored
// files and digests tell a list that never held anything (null) from an
// empty one ([]). Default construction gives the never-allocated list; every
// other constructor, and Empty(), an allocated one.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() noexcept : allocated_(false) {}
  List(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: implicit on purpose

  static List Empty() {
    List l;
    l.allocated_ = true;
    return l;
  }
  // Written as null: never allocated and holding nothing.
  bool IsNil() const { return !allocated_ && this->empty(); }
  void SetNil() {
    this->clear();
    allocated_ = false;
  }

 private:
  bool allocated_ = true;
};

// Pre-encoded JSON, copied verbatim; empty text is written as null.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

enum class Omit { kNever, kEmpty };

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  Omit omit;
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view name, M C::*member, Omit omit = Omit::kNever) {
  return Field<C, M>{name, member, omit};
}

template <class T>
concept Record = requires {
  T::JsonFields();
};

// Types outside this file take part by specialising Codec with
//   static void Append(std::string& out, const T& v);
//   static Error Read(const boost::json::value& v, T& out, const ReadOptions& opts, Path& path);
//   static bool IsEmpty(const T& v);
template <class T>
struct Codec;

template <class T>
concept HasCodec = requires {
  Codec<T>::IsEmpty;
};

struct ReadOptions {
  // Match member names without regard to ASCII letter case when no member
  // has the exact name (wire records).
  bool foldNames = false;
};

// Where the reader is, for error messages ("banner.widthPct", "clips[3].index").
class Path {
 public:
  void PushMember(std::string_view name);
  void PushIndex(size_t index);
  void Pop();
  std::string String() const;

 private:
  std::vector<std::pair<std::string_view, size_t>> parts_;  // index npos for members
};

// ---------------------------------------------------------------------------
// Writing

void AppendString(std::string& out, std::string_view s);

template <class T>
void Append(std::string& out, const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return v.text.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (HasCodec<T>) {
    return Codec<T>::IsEmpty(v);
  } else {
    return false;  // records are never left out
  }
}

namespace internal {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
inline constexpr bool kAlwaysFalse = false;
}  // namespace internal

template <class T>
void Append(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(res.ptr - buf));
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendJSONDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out += v.text.empty() ? std::string_view("null") : std::string_view(v.text);
  } else if constexpr (internal::IsOptional<T>::value) {
    if (v) {
      Append(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (internal::IsList<T>::value || internal::IsVector<T>::value) {
    if constexpr (internal::IsList<T>::value) {
      if (v.IsNil()) {
        out += "null";
        return;
      }
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      Append(out, e);
    }
    out += ']';
  } else if constexpr (internal::IsStringMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      AppendString(out, k);
      out += ':';
      Append(out, e);
    }
    out += '}';
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& member = v.*(field.member);
                if (field.omit == Omit::kEmpty && IsEmpty(member)) return;
                if (!first) out += ',';
                first = false;
                out += '"';
                out += field.name;
                out += "\":";
                Append(out, member);
              }(),
              ...);
        },
        T::JsonFields());
    out += '}';
  } else if constexpr (HasCodec<T>) {
    Codec<T>::Append(out, v);
  } else {
    static_assert(internal::kAlwaysFalse<T>, "type has no JSON form");
  }
}

// One buffer for the whole encoding; `sizeHint` (the size of an earlier
// encoding of the same value, say) saves its regrowth.
template <class T>
std::string Encode(const T& v, size_t sizeHint = 0) {
  std::string out;
  out.reserve(sizeHint > 0 ? sizeHint + sizeHint / 8 : 256);
  Append(out, v);
  return out;
}

// Whether `a` and `b` encode to the same bytes, found without encoding
// either: unlike ==, it tells a never-allocated list from an empty one, and
// compares doubles by their bits (so 0 and -0 differ; two NaNs that differ
// in their bits count as different, which only ever costs an encoding).
template <class T>
bool SameJSON(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, std::string_view> || std::is_same_v<T, RawJSON>) {
    return a == b;
  } else if constexpr (internal::IsOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || SameJSON(*a, *b));
  } else if constexpr (internal::IsList<T>::value || internal::IsVector<T>::value) {
    if constexpr (internal::IsList<T>::value) {
      if (a.IsNil() != b.IsNil()) return false;
    }
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameJSON(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (internal::IsStringMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !SameJSON(ia->second, ib->second)) return false;
    }
    return true;
  } else if constexpr (Record<T>) {
    return std::apply(
        [&](const auto&... field) {
          return (SameJSON(a.*(field.member), b.*(field.member)) && ...);
        },
        T::JsonFields());
  } else {
    return Encode(a) == Encode(b);
  }
}

// ---------------------------------------------------------------------------
// Reading

// Parses one JSON document (nothing but white space may follow it), arrays
// and objects nested at most `maxDepth` levels.
Result<boost::json::value> Parse(std::string_view text, size_t maxDepth = 256);

// Parse for reading a record: a number beyond the range of a double reads
// as an infinity of its sign instead of refusing the document, and Read
// refuses it only where a member takes it, so that a member the record does
// not know is ignored whatever it holds. Nesting as for Parse.
Result<boost::json::value> ParseRecord(std::string_view text, size_t maxDepth = 256);

// Whether `v` or anything inside it is such an infinity.
bool HoldsInfinity(const boost::json::value& v);

// "json: number beyond the range of a double in <path>".
Error OutOfRange(const Path& path);

// The JSON type of a value, as the reader's messages name it.
std::string_view KindName(const boost::json::value& v);

Error TypeMismatch(const boost::json::value& v, std::string_view want, const Path& path);

// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view s);

// Member names compared without regard to ASCII letter case.
bool EqualFoldNames(std::string_view a, std::string_view b);

template <class T>
Error Read(const boost::json::value& v, T& out, const ReadOptions& opts, Path& path);

namespace internal {

template <class T>
Error ReadInteger(const boost::json::value& v, T& out, const Path& path) {
  if (v.is_int64()) {
    int64_t n = v.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (n >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
          n <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(n);
        return {};
      }
    } else {
      if (n >= 0 && static_cast<uint64_t>(n) <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(n);
        return {};
      }
    }
    return TypeMismatch(v, "integer in range", path);
  }
  if (v.is_uint64()) {
    uint64_t n = v.get_uint64();
    if (n <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(n);
      return {};
    }
    return TypeMismatch(v, "integer in range", path);
  }
  if (v.is_double() && v.get_double() == 0 && std::signbit(v.get_double())) {
    out = 0;  // "-0"
    return {};
  }
  if (v.is_double() && std::isinf(v.get_double())) return OutOfRange(path);
  return TypeMismatch(v, "integer", path);
}

}  // namespace internal

template <class T>
Error Read(const boost::json::value& v, T& out, const ReadOptions& opts, Path& path) {
  if constexpr (std::is_same_v<T, RawJSON>) {
    // Kept as text, an infinity would not be JSON.
    if (HoldsInfinity(v)) return OutOfRange(path);
    out.text = boost::json::serialize(v);
    return {};
  } else if constexpr (internal::IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Read(v, *out, opts, path);
  } else {
    // null leaves every other kind of member as it was.
    if (v.is_null()) {
      if constexpr (internal::IsList<T>::value) out.SetNil();
      if constexpr (internal::IsVector<T>::value || internal::IsStringMap<T>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return TypeMismatch(v, "boolean", path);
      out = v.get_bool();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return internal::ReadInteger(v, out, path);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (v.is_double()) {
        if (std::isinf(v.get_double())) return OutOfRange(path);
        out = static_cast<T>(v.get_double());
      } else if (v.is_int64()) {
        out = static_cast<T>(v.get_int64());
      } else if (v.is_uint64()) {
        out = static_cast<T>(v.get_uint64());
      } else {
        return TypeMismatch(v, "number", path);
      }
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeMismatch(v, "string", path);
      out = SanitizeUTF8(std::string_view(v.get_string()));
      return {};
    } else if constexpr (internal::IsList<T>::value || internal::IsVector<T>::value) {
      if (!v.is_array()) return TypeMismatch(v, "array", path);
      const boost::json::array& arr = v.get_array();
      T result;
      if constexpr (internal::IsList<T>::value) result = T::Empty();
      result.reserve(arr.size());
      for (size_t i = 0; i < arr.size(); ++i) {
        path.PushIndex(i);
        typename T::value_type element{};
        Error err = Read(arr[i], element, opts, path);
        path.Pop();
        if (err) return err;
        result.push_back(std::move(element));
      }
      out = std::move(result);
      return {};
    } else if constexpr (internal::IsStringMap<T>::value) {
      if (!v.is_object()) return TypeMismatch(v, "object", path);
      T result;
      for (const auto& member : v.get_object()) {
        path.PushMember(member.key());
        typename T::mapped_type element{};
        Error err = Read(member.value(), element, opts, path);
        path.Pop();
        if (err) return err;
        result[SanitizeUTF8(std::string_view(member.key()))] = std::move(element);
      }
      out = std::move(result);
      return {};
    } else if constexpr (Record<T>) {
      if (!v.is_object()) return TypeMismatch(v, "object", path);
      constexpr auto fields = T::JsonFields();
      constexpr size_t count = std::tuple_size_v<decltype(fields)>;
      // Members in document order, so a later duplicate wins, as it would
      // for a streaming reader.
      for (const auto& member : v.get_object()) {
        std::string_view key = member.key();
        size_t index = count;
        size_t folded = count;
        size_t i = 0;
        std::apply(
            [&](const auto&... field) {
              (
                  [&] {
                    if (index == count && field.name == key) index = i;
                    if (folded == count && opts.foldNames && EqualFoldNames(field.name, key))
                      folded = i;
                    ++i;
                  }(),
                  ...);
            },
            fields);
        if (index == count) index = folded;
        if (index == count) continue;
        Error err;
        i = 0;
        std::apply(
            [&](const auto&... field) {
              (
                  [&] {
                    if (i++ != index) return;
                    path.PushMember(field.name);
                    err = Read(member.value(), out.*(field.member), opts, path);
                    path.Pop();
                  }(),
                  ...);
            },
            fields);
        if (err) return err;
      }
      return {};
    } else if constexpr (HasCodec<T>) {
      return Codec<T>::Read(v, out, opts, path);
    } else {
      static_assert(internal::kAlwaysFalse<T>, "type has no JSON form");
    }
  }
}

template <class T>
Error FromValue(const boost::json::value& v, T& out, const ReadOptions& opts = {}) {
  Path path;
  return Read(v, out, opts, path);
}

// Decodes `text` over `out`: members present in the text replace what `out`
// holds, the rest stay.
template <class T>
Error Decode(std::string_view text, T& out, const ReadOptions& opts = {}) {
  Result<boost::json::value> v = ParseRecord(text);
  if (!v) return v.error();
  return FromValue(*v, out, opts);
}

}  // namespace zelmar::json
