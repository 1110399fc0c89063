/*
 * Turns the text of one bridge frame into its type, id and object, or a fault. The normal path is
 * a full parse under the depth limit. When that fails, the text is parsed again without a limit by
 * a scanner that builds no values and keeps just the type and id, so that the caller can still
 * answer a frame nested too deep by its id.
 */
#include "shell/internal/bridge_frame.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <limits>

namespace zelmar::shell::internal {
namespace {

using boost::system::error_code;
using sv = boost::json::string_view;

// Reads only the top-level "t" and "id" of a document of any depth, storing
// nothing else; the parser keeps its own stack, so depth costs no recursion.
class HeadScanner {
 public:
  // The parser requires these four limits of its handler; the maximum means the scanner adds no
  // size limit of its own.
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    if (depth_ == 0) topIsObject = true;
    return enter();
  }
  bool on_object_end(size_t, error_code&) { return leave(); }
  bool on_array_begin(error_code&) { return enter(); }
  bool on_array_end(size_t, error_code&) { return leave(); }
  // A key may arrive in pieces, the last one through on_key, so the name is compared only there.
  // Keys at depth 1 belong to the top-level object.
  bool on_key_part(sv s, size_t, error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, size_t, error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      member_ = key_ == "t" ? Member::kType : key_ == "id" ? Member::kID : Member::kOther;
      key_.clear();
    }
    return true;
  }
  bool on_string_part(sv s, size_t, error_code&) {
    if (atMember(Member::kType)) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, size_t, error_code&) {
    if (atMember(Member::kType)) {
      text_.append(s.data(), s.size());
      // The type is replaced only once the string is complete. The moved-from text_ has
      // unspecified contents, so it is cleared before the next use.
      type = std::move(text_);
      text_.clear();
    } else {
      value(Member::kOther);
    }
    return true;
  }
  bool on_number_part(sv, error_code&) { return true; }
  bool on_int64(int64_t v, sv, error_code&) {
    // The id must be stored before value() runs, because value() resets member_.
    if (atMember(Member::kID)) id = v;
    value(Member::kID);
    return true;
  }
  // Reached for integers above the int64_t range, which cannot be an id: 9223372036854775808
  // leaves id empty, as the full parse does.
  bool on_uint64(uint64_t, sv, error_code&) { return scalar(); }
  bool on_double(double, sv, error_code&) { return scalar(); }
  bool on_bool(bool, error_code&) { return scalar(); }
  bool on_null(error_code&) { return scalar(); }
  bool on_comment_part(sv, error_code&) { return true; }
  bool on_comment(sv, error_code&) { return true; }

  bool topIsObject = false;
  std::string type;
  std::optional<int64_t> id;

 private:
  enum class Member { kNone, kType, kID, kOther };

  bool atMember(Member m) const { return depth_ == 1 && member_ == m; }
  // A later member of the same name replaces an earlier one, as in the
  // parsed object.
  void value(Member m) {
    // Values inside nested containers do not touch the top-level members. At depth 1,
    // {"t":"call","t":5} first sets type to "call", and the 5 then clears it.
    if (depth_ != 1) return;
    if (member_ == Member::kType && m != Member::kType) type.clear();
    if (member_ == Member::kID && m != Member::kID) id.reset();
    member_ = Member::kNone;
  }
  bool scalar() {
    value(Member::kOther);
    return true;
  }
  bool enter() {
    // Must run before the depth grows, since the container itself is the member's value: in
    // {"id":[7]} the bracket resets id at depth 1, and the 7 at depth 2 is ignored.
    value(Member::kOther);
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  Member member_ = Member::kNone;
  std::string key_;
  std::string text_;
};

}  // namespace

BridgeFrame ReadBridgeFrame(std::string_view text) {
  BridgeFrame out;
  boost::json::parse_options options;
  options.max_depth = kFrameDepthLimit;
  error_code ec;
  boost::json::value v =
      boost::json::parse(sv(text.data(), text.size()), ec, boost::json::storage_ptr(), options);
  if (!ec) {
    if (!v.is_object()) {
      out.fault = "not a JSON object";
      return out;
    }
    boost::json::object& obj = v.get_object();
    // Type and id are copied out before obj is moved from below.
    if (const auto* t = obj.if_contains("t"); t && t->is_string()) out.type = t->get_string();
    if (const auto* id = obj.if_contains("id"); id && id->is_int64()) out.id = id->get_int64();
    out.object = std::move(obj);
    return out;
  }
  // Too deep, or not JSON at all: a second look without a depth limit tells
  // the two apart and still finds what to answer to.
  boost::json::parse_options unlimited;
  unlimited.max_depth = std::numeric_limits<size_t>::max();
  boost::json::basic_parser<HeadScanner> scanner(unlimited);
  // The false says that no more input follows, so a document cut short is an error instead of a
  // wait for the rest.
  scanner.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    out.fault = "not JSON";
    return out;
  }
  const HeadScanner& head = scanner.handler();
  if (!head.topIsObject) {
    out.fault = "not a JSON object";
    return out;
  }
  out.type = head.type;
  out.id = head.id;
  out.fault = "nested too deep";
  return out;
}

}  // namespace zelmar::shell::internal
