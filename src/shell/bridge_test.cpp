// The /bridge protocol with a real WebSocket client: dispatch, framing,
// cancellation and ordering.
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "shell/application.h"
#include "shell/testing/client.h"

namespace zelmar::shell {
namespace {

using namespace std::chrono_literals;
using testing::BridgeClient;
namespace websocket = boost::beast::websocket;

// A struct that crosses the bridge as a JSON object, with JsonFields giving the key for each
// member: Left travels as "left".
struct Pair {
  int64_t Left = 0;
  std::string Right;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("left", &Pair::Left), json::F("right", &Pair::Right)};
  }
};

// Member functions, as services are registered in the application.
class Greeter {
 public:
  // Const and without a context, where Rename is neither, so that Op is tried on both kinds of
  // member function.
  std::string Greet(const std::string& who) const { return prefix_ + who; }
  // The context is supplied by the bridge and not counted as an argument: a frame calls this with
  // one string. The Error it returns becomes null when empty.
  Error Rename(const Context& ctx, std::string prefix) {
    if (ctx.Done()) return ctx.Err();
    prefix_ = std::move(prefix);
    return {};
  }

 private:
  std::string prefix_ = "hello ";
};

// A bound on every wait, so a lost cancellation fails instead of hanging.
constexpr auto kGuard = 30s;

// Gives each test a server of its own on a free port, with two services and a session cookie. Run
// is not called; Start alone is enough for clients to connect and make calls.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Between them these operations cover the return kinds Op has to encode: plain values, a
    // struct, void, Error and Result.
    app_.Register(Service{
        "Calc",
        {
            {"Add", Op([](int64_t a, int64_t b) { return a + b; })},
            {"Swap",
             Op([](const Pair& p) { return Pair{.Left = -p.Left, .Right = p.Right + "!"}; })},
            {"Fail", Op([]() { return Error::New("calc: broken \"badly\"\n"); })},
            {"Nothing", Op([] {})},
            {"Echo", Op([](std::vector<double> v) { return v; })},
            {"Maybe", Op([](bool ok) -> Result<std::string> {
               if (ok) return std::string("yes");
               return Fail(Error::New("calc: no"));
             })},
            {"Wait", Op([this](const Context& ctx) -> Error {
               // Tells the test that the call is running, so that a cancel sent afterwards meets a
               // live context.
               started_.count_down();
               // True when the context ended first, false when the guard ran out.
               bool ended = ctx.WaitFor(kGuard);
               // Stored before the operation returns, and so before its result frame: a test that
               // has read the result may check the flag.
               cancelled_ = ended;
               // A promise takes one value and throws on a second, so a test may call Wait once.
               finished_.set_value();
               return ctx.Err();
             })},
            {"Burst", Op([this](int64_t n, std::string tag) {
               // Publishes before it returns, so the events are produced ahead of the result. With
               // n = 2 and the tag "c3-" the data are "c3-0" and "c3-1".
               for (int64_t i = 0; i < n; ++i) {
                 app_.Publish("burst", json::RawJSON{json::Encode(tag + std::to_string(i))});
               }
               return tag;
             })},
        },
    });
    app_.Register(Service{
        "Greeter",
        {{"Greet", Op(&greeter_, &Greeter::Greet)}, {"Rename", Op(&greeter_, &Greeter::Rename)}}});
    // An Error converts to true when it holds a failure, so false means the server is up.
    ASSERT_FALSE(app_.Start());
    // The launch token can be redeemed once, so the cookie is fetched here and shared by all
    // connections of the test.
    cookie_ = testing::RedeemCookie(app_.Port(), app_.LaunchURL());
  }

  std::unique_ptr<BridgeClient> Connect() {
    auto c = std::make_unique<BridgeClient>(app_.Port(), cookie_);
    // EXPECT and not ASSERT, because a fatal assertion returns void and cannot stand in a function
    // that returns a value.
    EXPECT_FALSE(c->HandshakeError()) << c->HandshakeError().message();
    return c;
  }

  // Declared before app_ and so destroyed after it: the registered operations keep this object's
  // address.
  Greeter greeter_;
  Application app_{Options{}};
  std::string cookie_;
  std::latch started_{1};
  std::atomic<bool> cancelled_{false};
  std::promise<void> finished_;
};

TEST_F(BridgeTest, CallsAnswerResultFramesExactly) {
  auto c = Connect();
  struct CallCase {
    std::string frame;
    std::string want;
  };
  const CallCase kCases[] = {
      {R"({"t":"call","id":1,"service":"Calc","method":"Add","args":[2,3]})",
       R"({"t":"result","id":1,"ok":true,"value":5})"},
      {R"({"t":"call","id":2,"service":"Calc","method":"Swap","args":[{"left":4,"right":"a<b"}]})",
       R"({"t":"result","id":2,"ok":true,"value":{"left":-4,"right":"a\u003cb!"}})"},
      {R"({"t":"call","id":3,"service":"Calc","method":"Fail","args":[]})",
       R"({"t":"result","id":3,"ok":false,"error":"calc: broken \"badly\"\n"})"},
      {R"({"t":"call","id":4,"service":"Calc","method":"Nothing","args":[]})",
       R"({"t":"result","id":4,"ok":true,"value":null})"},
      {R"({"t":"call","id":5,"service":"Calc","method":"Maybe","args":[true]})",
       R"({"t":"result","id":5,"ok":true,"value":"yes"})"},
      {R"({"t":"call","id":6,"service":"Calc","method":"Maybe","args":[false]})",
       R"({"t":"result","id":6,"ok":false,"error":"calc: no"})"},
      {R"({"t":"call","id":7,"service":"Calc","method":"Nothing"})",
       R"({"t":"result","id":7,"ok":true,"value":null})"},
      {R"({"t":"call","id":8,"service":"Calc","method":"Nope","args":[]})",
       R"({"t":"result","id":8,"ok":false,"error":"shell: unknown operation Calc.Nope"})"},
      {R"({"t":"call","id":9,"service":"Other","method":"Add","args":[1,2]})",
       R"({"t":"result","id":9,"ok":false,"error":"shell: unknown operation Other.Add"})"},
      {R"({"t":"call","id":10,"service":"Calc","method":"Add","args":[1]})",
       R"({"t":"result","id":10,"ok":false,"error":"shell: want 2 arguments, got 1"})"},
      {R"({"t":"call","id":11,"service":"Calc","method":"Add","args":[1,"x"]})",
       R"({"t":"result","id":11,"ok":false,"error":"shell: argument 2: json: cannot read string as integer"})"},
      {R"({"t":"call","id":13,"service":"Greeter","method":"Greet","args":["Ada"]})",
       R"({"t":"result","id":13,"ok":true,"value":"hello Ada"})"},
      {R"({"t":"call","id":14,"service":"Greeter","method":"Rename","args":["hi "]})",
       R"({"t":"result","id":14,"ok":true,"value":null})"},
      {R"({"t":"call","id":15,"service":"Greeter","method":"Greet","args":["Bo"]})",
       R"({"t":"result","id":15,"ok":true,"value":"hi Bo"})"},
  };
  // One read for each send, so that every answer is matched with the frame that asked for it.
  for (const CallCase& k : kCases) {
    SCOPED_TRACE(k.frame);
    c->Send(k.frame);
    EXPECT_EQ(c->Read(), k.want);
  }
}

TEST_F(BridgeTest, NumbersArriveAsSentAndGoBackTheSame) {
  // Values a parser that is not correctly rounded reads one unit in the last
  // place off, with easy ones around them.
  const std::string numbers =
      "[15.749409514016243,0.1,2.2250738585072014e-308,1.7976931348623157e+308,"
      "9007199254740993,0.30000000000000004,123456.789e-3,-0.0,5e-324]";
  // Equal as doubles, not as text. 9007199254740993 is 2^53 + 1, which no double holds, so it
  // rounds to the even neighbour ending in 992; 123456.789e-3 comes back as 123.456789, and -0.0
  // keeps its sign as -0.
  const std::string want =
      "[15.749409514016243,0.1,2.2250738585072014e-308,"
      "1.7976931348623157e+308,9007199254740992,0.30000000000000004,"
      "123.456789,-0,5e-324]";
  auto c = Connect();
  c->Send(R"({"t":"call","id":1,"service":"Calc","method":"Echo","args":[)" + numbers + "]}");
  EXPECT_EQ(c->Read(), R"({"t":"result","id":1,"ok":true,"value":)" + want + "}");
  // Beyond the range of a double: refused where an argument takes it, and
  // ignored in a member nothing reads.
  c->Send(R"({"t":"call","id":2,"service":"Calc","method":"Echo","args":[[1,-1e999]]})");
  // The two positions count differently: "argument 1" is the first argument, counted from one,
  // while [1] is the second element of that array, counted from zero.
  EXPECT_EQ(
      c->Read(),
      R"({"t":"result","id":2,"ok":false,"error":"shell: argument 1: json: number beyond the range of a double in [1]"})");
  c->Send(R"({"t":"call","id":3,"service":"Calc","method":"Echo","args":[[1]],"x":1e999})");
  EXPECT_EQ(c->Read(), R"({"t":"result","id":3,"ok":true,"value":[1]})");
}

// `depth` arrays, one inside the other, around `inner`.
std::string Nested(int depth, std::string_view inner) {
  // Nested(2, "1") is [[1]]; with an empty `inner` the innermost array is empty.
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// `depth` objects, one inside the other: {"a":{"a":...1}}.
std::string NestedObjects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"a":)";
  return s + "1" + std::string(depth, '}');
}

TEST_F(BridgeTest, EveryFrameWithAReadableIdIsAnsweredAndAnyOtherEndsTheConnection) {
  // The object is one level, "args" another: arguments may hold 62 more.
  const std::string deepest = Nested(62, "1");
  // One level more than fits: the frame's object, the "args" array and 63 arrays make 65.
  const std::string tooDeep = Nested(63, "1");
  // Starts at the comma after the id, so that each case puts its own id in front. The raw string
  // needs the delimiter x because its text contains a parenthesis followed by a quote, which would
  // end it early.
  const std::string tooDeepAnswer =
      R"x(,"ok":false,"error":"shell: bridge frame nested too deep (limit 64 levels)"})x";
  struct FrameCase {
    std::string name;
    std::string frame;
    std::string want;  // empty: the server closes the connection instead
  };
  // The case at the limit is accepted as a frame and fails later, when Add decodes an array as an
  // integer; its error text shows the difference. Where an id is repeated the last one counts: "x"
  // and then 24 is answered under 24.
  const FrameCase kCases[] = {
      {"at the depth limit",
       R"({"t":"call","id":20,"service":"Calc","method":"Add","args":[)" + deepest + R"(,1]})",
       R"({"t":"result","id":20,"ok":false,"error":"shell: argument 1: json: cannot read array as integer"})"},
      {"one level too deep",
       R"({"t":"call","id":21,"service":"Calc","method":"Add","args":[)" + tooDeep + R"(,1]})",
       R"({"t":"result","id":21)" + tooDeepAnswer},
      {"a thousand levels deep",
       R"({"t":"call","id":22,"service":"Calc","method":"Add","args":)" + Nested(1000, "") + "}",
       R"({"t":"result","id":22)" + tooDeepAnswer},
      {"deep, with the id after the depth",
       R"({"t":"call","args":)" + Nested(1000, "{}") + R"(,"service":"Calc","id":23})",
       R"({"t":"result","id":23)" + tooDeepAnswer},
      {"deep, with a repeated id",
       R"({"t":"call","id":"x","args":)" + Nested(100, "") + R"(,"id":24})",
       R"({"t":"result","id":24)" + tooDeepAnswer},
      // No depth costs the reader a stack frame.
      {"a million arrays deep",
       R"({"t":"call","id":30,"args":)" + Nested(1'000'000, "") + R"(,"method":"Add"})",
       R"({"t":"result","id":30)" + tooDeepAnswer},
      {"a million objects deep, the id last",
       R"({"t":"call","args":)" + NestedObjects(1'000'000) + R"(,"id":31})",
       R"({"t":"result","id":31)" + tooDeepAnswer},
      {"an unknown type", R"({"t":"ping","id":25})",
       R"({"t":"result","id":25,"ok":false,"error":"shell: unknown frame type"})"},
      {"no type", R"({"id":26,"service":"Calc","method":"Add","args":[1,2]})",
       R"({"t":"result","id":26,"ok":false,"error":"shell: unknown frame type"})"},
      {"a call without a method", R"({"t":"call","id":27,"service":"Calc"})",
       R"({"t":"result","id":27,"ok":false,"error":"shell: malformed call"})"},
      {"not JSON", "not json", ""},
      {"not an object", "[1,2]", ""},
      {"a text id", R"({"t":"call","id":"28","service":"Calc","method":"Add","args":[1,2]})", ""},
      {"a fractional id", R"({"t":"call","id":1.5,"service":"Calc","method":"Add","args":[1,2]})",
       ""},
      {"an id beyond 64 bits",
       R"({"t":"call","id":18446744073709551615,"service":"Calc","method":"Nothing"})", ""},
      {"no id", R"({"t":"call","service":"Calc","method":"Add","args":[1,2]})", ""},
      {"deep and broken", R"({"t":"call","id":29,"args":)" + std::string(1000, '['), ""},
      {"a million levels deep and broken",
       R"({"t":"call","id":33,"args":)" + std::string(1'000'000, '['), ""},
      {"deep, with an id that is an array", R"({"t":"call","id":)" + Nested(100, "1") + "}", ""},
  };
  for (const FrameCase& k : kCases) {
    SCOPED_TRACE(k.name);
    // A new connection for each case, since a frame without a readable id ends the one it came on.
    auto c = Connect();
    c->Send(k.frame);
    if (k.want.empty()) {
      // Read gives an empty string once the connection is closed; the close code then tells a
      // refusal by the server, 1008, from other endings.
      EXPECT_EQ(c->Read(), "");
      EXPECT_EQ(c->CloseCode(), static_cast<int>(websocket::close_code::policy_error));
      continue;
    }
    EXPECT_EQ(c->Read(), k.want);
    // The connection still serves.
    c->Send(R"({"t":"call","id":12,"service":"Calc","method":"Add","args":[20,22]})");
    EXPECT_EQ(c->Read(), R"({"t":"result","id":12,"ok":true,"value":42})");
  }
}

TEST_F(BridgeTest, CancelFrameCancelsTheCallsContext) {
  auto c = Connect();
  c->Send(R"({"t":"call","id":7,"service":"Calc","method":"Wait","args":[]})");
  // Without this wait the cancel could be sent before the operation has begun to run.
  started_.wait();
  // However deep, a cancel is read.
  c->Send(R"({"t":"cancel","x":)" + Nested(1'000'000, "") + R"(,"id":7})");
  // The cancel itself gets no frame; the one that arrives is the result of the call it ended.
  EXPECT_EQ(c->Read(), R"({"t":"result","id":7,"ok":false,"error":"context canceled"})");
  EXPECT_TRUE(cancelled_);
}

TEST_F(BridgeTest, ClosedConnectionCancelsItsCalls) {
  struct CloseCase {
    const char* name;
    bool handshake;  // a close handshake, else the socket just goes away
  };
  const CloseCase kCases[] = {{"close frame", true}, {"dropped socket", false}};
  for (const CloseCase& k : kCases) {
    SCOPED_TRACE(k.name);
    // New for every round, as neither a latch nor a promise can be used again.
    std::latch started(1);
    std::promise<bool> ended;
    app_.Register(Service{"Hold", {{"Wait", Op([&](const Context& ctx) {
                                      started.count_down();
                                      // Hands the test the reason the wait ended: true for a
                                      // cancelled context, false for the guard.
                                      ended.set_value(ctx.WaitFor(kGuard));
                                    })}}});
    auto c = Connect();
    c->Send(R"({"t":"call","id":1,"service":"Hold","method":"Wait","args":[]})");
    started.wait();
    if (k.handshake) {
      c->Close();
    } else {
      // Destroys the client without a close frame, so the server has to notice the lost socket.
      c.reset();
    }
    // Blocks until the operation has ended. No result frame can be read here, because the
    // connection is gone, so the operation reports through the promise.
    EXPECT_TRUE(ended.get_future().get());
  }
}

// Counts the operation's starts and ends from outside, since a refused call must leave no start
// and a call whose connection is gone can send no answer.
TEST_F(BridgeTest, ASecondCallUnderALiveIdIsRefusedAndEveryCallEndsWithItsConnection) {
  std::atomic<int> started = 0;
  std::atomic<int> ended = 0;
  // Whether `n` is reached within `limit`.
  auto reaches = [](const std::atomic<int>& n, int want, std::chrono::milliseconds limit) {
    // Polls up to a deadline, so that a count that is never reached yields false and not a hang.
    auto until = std::chrono::steady_clock::now() + limit;
    while (n < want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return n >= want;
  };
  app_.Register(Service{"Hold", {{"Wait", Op([&](const Context& ctx) -> Error {
                                    ++started;
                                    ctx.WaitFor(kGuard);
                                    ++ended;
                                    return ctx.Err();
                                  })}}});
  auto c = Connect();
  c->Send(R"({"t":"call","id":1,"service":"Hold","method":"Wait","args":[]})");
  c->Send(R"({"t":"call","id":1,"service":"Hold","method":"Wait","args":[]})");
  // The first call is still waiting, so the refusal of the second is the frame that arrives, and
  // it carries the id both calls share.
  EXPECT_EQ(c->Read(),
            R"({"t":"result","id":1,"ok":false,"error":"shell: call id 1 is already in use"})");
  c->Send(R"({"t":"call","id":2,"service":"Hold","method":"Wait","args":[]})");
  // Two starts: the first call under id 1 and the one under id 2. The connection must not drop
  // before both are running.
  ASSERT_TRUE(reaches(started, 2, kGuard));
  // Once a call has answered, its id may be used again.
  c->Send(R"({"t":"cancel","id":2})");
  EXPECT_EQ(c->Read(), R"({"t":"result","id":2,"ok":false,"error":"context canceled"})");
  c->Send(R"({"t":"call","id":2,"service":"Calc","method":"Add","args":[1,2]})");
  EXPECT_EQ(c->Read(), R"({"t":"result","id":2,"ok":true,"value":3})");
  // The connection's end ends every call still running.
  c.reset();
  // Well before the calls' own end.
  EXPECT_TRUE(reaches(ended, started, 10s));
  // Three Wait frames were sent but two ran, which shows that the refused one never reached the
  // operation.
  EXPECT_EQ(started, 2);
}

TEST_F(BridgeTest, EventsReachEveryConnectionInOrder) {
  std::vector<std::unique_ptr<BridgeClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect());
    // A round trip: the connection is registered for events once it answers.
    clients.back()->Send(R"({"t":"call","id":1,"service":"Calc","method":"Nothing","args":[]})");
    ASSERT_EQ(clients.back()->Read(), R"({"t":"result","id":1,"ok":true,"value":null})");
  }
  constexpr int kEvents = 200;
  // A single publisher fixes the order from 0 to 199. The clients are read one after another, so
  // frames for the later ones have to be kept until their turn.
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i) app_.Publish("tick", json::RawJSON{std::to_string(i)});
  });
  for (auto& c : clients) {
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_EQ(c->Read(), R"({"t":"event","name":"tick","data":)" + std::to_string(i) + "}");
    }
  }
  // Joined before the next Publish, so that the event with empty data follows every tick.
  publisher.join();
  // Empty data is null.
  app_.Publish("x:y", json::RawJSON{});
  EXPECT_EQ(clients[0]->Read(), R"({"t":"event","name":"x:y","data":null})");
}

TEST_F(BridgeTest, FramesOfOneConnectionLeaveInTheOrderProduced) {
  auto c = Connect();
  // Several calls at once, each publishing before it answers: per call, every
  // event comes before its result, and the events of one call keep their order.
  constexpr int kCalls = 8;
  // Eight calls of 50 events give 400 events and 8 results on one connection, interleaved between
  // calls in whatever way the threads happen to run.
  constexpr int kEvents = 50;
  for (int i = 0; i < kCalls; ++i) {
    // Call 3 gets the tag "c3-", so each event names the call it belongs to and its place there,
    // from "c3-0" to "c3-49".
    c->Send(R"({"t":"call","id":)" + std::to_string(i) +
            R"(,"service":"Calc","method":"Burst","args":[)" + std::to_string(kEvents) + R"(,"c)" +
            std::to_string(i) + R"(-"]})");
  }
  // The index expected next from each call, which is also the number of its events seen so far.
  std::vector<int> next(kCalls, 0);
  int results = 0;
  // Counting results is enough to end the loop, because each result is accepted only after all 50
  // events of its call.
  while (results < kCalls) {
    std::string frame = c->Read();
    // An empty frame means the connection has closed and no more will come.
    ASSERT_FALSE(frame.empty());
    Result<boost::json::value> v = json::Parse(frame);
    ASSERT_TRUE(v) << frame;
    const auto& obj = v->get_object();
    if (obj.at("t") == "event") {
      std::string data(obj.at("data").get_string());
      // For "c3-17" the dash is at position 2, so the one character after the c gives call 3 and
      // the text after the dash gives index 17.
      int call = std::stoi(data.substr(1, data.find('-') - 1));
      int index = std::stoi(data.substr(data.find('-') + 1));
      // Events of other calls may come in between; within one call a gap, a repeat or a swap shows
      // up as a wrong index.
      ASSERT_EQ(index, next[call]) << frame;
      ++next[call];
    } else {
      int call = static_cast<int>(obj.at("id").get_int64());
      ASSERT_EQ(next[call], kEvents) << "result before its events: " << frame;
      ++results;
    }
  }
}

}  // namespace
}  // namespace zelmar::shell
