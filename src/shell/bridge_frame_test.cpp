// The walk that reads a frame too deep for the parser must find the same "t"
// and "id" the parser finds, and refuse what the parser refuses.
#include "shell/internal/bridge_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace zelmar::shell::internal {
namespace {

// The frame `object` with a member nested past the limit put first, so that
// only the walk can read it.
std::string TooDeep(std::string_view object) {
  // Two hundred arrays exceed the limit of 64 levels. The opening brace comes from here, so the
  // one in `object` is dropped below: {"id":7} becomes {"deep":[...],"id":7}.
  std::string deep = R"({"deep":)" + std::string(200, '[') + std::string(200, ']');
  std::string_view rest = object.substr(object.find('{') + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
  // An empty object leaves just its closing brace, and a comma before that would make the frame
  // invalid.
  return deep + (rest.starts_with('}') ? "" : ",") + std::string(rest);
}

// The parser's own reading serves as the expected value. The frames cover escaped keys, both ends
// of the 64-bit range and one past it, ids that are not integers, repeated members, and inner "t"
// and "id" members that must not be taken for the frame's own.
TEST(ReadBridgeFrame, TheWalkReadsWhatTheParserReads) {
  const std::string_view kObjects[] = {
      R"({"t":"call","id":7})",
      R"({"id":7,"t":"call"})",
      R"( { "t" : "call" , "id" : -12 } )",
      R"({"\u0074":"c\u0061ll","\u0069d":8})",
      R"({"t":"a\"b\\c\/d\b\f\n\r\t\u00e9","id":9})",
      R"({"t":"call","id":9223372036854775807})",
      R"({"t":"call","id":-9223372036854775808})",
      R"({"t":"call","id":9223372036854775808})",
      R"({"t":"call","id":1.0})",
      R"({"t":"call","id":1e2})",
      R"({"t":"call","id":-0})",
      R"({"t":"call","id":"7"})",
      R"({"t":7,"id":7})",
      R"({"t":"call","id":7,"t":"cancel"})",
      R"({"t":"call","id":7,"id":8})",
      R"({"t":"call","id":7,"id":null})",
      R"({"t":"call","t":["x"],"id":7})",
      R"({"t":"call","id":{"id":3}})",
      R"({"x":{"t":"inner","id":1},"y":[{"id":2}],"t":"outer","id":3})",
      R"({"s":"]}{[\"","t":"call","id":4})",
      R"({"a":[true,false,null,0,-1.5e-3,"",{}],"id":5})",
      R"({})",
  };
  for (std::string_view object : kObjects) {
    SCOPED_TRACE(object);
    BridgeFrame parsed = ReadBridgeFrame(object);
    // Without this, two failed readings could agree and the comparison would prove nothing.
    ASSERT_TRUE(parsed.object.has_value()) << parsed.fault;
    BridgeFrame walked = ReadBridgeFrame(TooDeep(object));
    EXPECT_FALSE(walked.object.has_value());
    EXPECT_EQ(walked.fault, "nested too deep");
    EXPECT_EQ(walked.type, parsed.type);
    EXPECT_EQ(walked.id, parsed.id);
  }
}

// Each text is read twice, as it is and behind the deep member, which leaves the broken part
// untouched and so puts the walk in front of the same mistake.
TEST(ReadBridgeFrame, TheWalkRefusesWhatIsNotJSON) {
  const std::string_view kBroken[] = {
      R"({"t":"call","id":7)",           R"({"t":"call","id":7}})",
      R"({"t":"call","id":7} x)",        R"({"t":"call" "id":7})",
      R"({"t":"call",,"id":7})",         R"({"t":"call","id":7,})",
      R"({"t":"call","id":07})",         R"({"t":"call","id":+7})",
      R"({"t":"call","id":1.})",         R"({"t":"call","id":1e})",
      R"({"t":"call","id":-})",          R"({"t":"ca\xll","id":7})",
      R"({"t":"ca\u12","id":7})",        "{\"t\":\"ca\nll\",\"id\":7}",
      R"({"t":"call","id":tru})",        R"({"t":"call","id":nul})",
      R"({'t':"call","id":7})",          R"({t:"call","id":7})",
      R"({"t":"call","id":7,"a":[1,2})", R"({"t":"call","id":7,"a":{"b"}})",
  };
  for (std::string_view broken : kBroken) {
    SCOPED_TRACE(broken);
    EXPECT_EQ(ReadBridgeFrame(broken).fault, "not JSON");
    BridgeFrame walked = ReadBridgeFrame(TooDeep(broken));
    EXPECT_EQ(walked.fault, "not JSON");
    // The walk may have passed a good id before it met the mistake, as in {"t":"call","id":7} x,
    // and must still not report it.
    EXPECT_FALSE(walked.id.has_value());
  }
  // Balanced arrays are valid JSON, so the fault here is the kind of value, not the syntax. Blank
  // text holds no value and counts as not JSON.
  EXPECT_EQ(ReadBridgeFrame(std::string(1'000'000, '[') + std::string(1'000'000, ']')).fault,
            "not a JSON object");
  EXPECT_EQ(ReadBridgeFrame("").fault, "not JSON");
  EXPECT_EQ(ReadBridgeFrame("   ").fault, "not JSON");
}

}  // namespace
}  // namespace zelmar::shell::internal
