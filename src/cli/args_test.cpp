/*
 * Checks the command line parser as pure text: each test writes a command as one string, splits it
 * into words and inspects the outcome, so the paths named need not exist. Refused lines sit in a
 * table that one test walks, comparing the error message. Accepted lines are written out in the
 * other tests and compared field by field with the parsed result. The lines pass through one
 * helper with a shared word buffer, which each call overwrites.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelmar::cli {
namespace {

// Splits on whitespace alone, with no shell quoting, so no argument here can contain a space or be
// empty. An empty line gives no arguments at all.
Result<Invocation> ParseLine(std::string_view line) {
  static std::vector<std::string> words;  // outlives the views for one call
  words.clear();
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  // Built only after the last push_back: a growing vector moves its strings, and views taken
  // earlier could point at freed text.
  std::vector<std::string_view> views(words.begin(), words.end());
  return Parse(views);
}

struct BadCase {
  std::string_view line;
  std::string_view message;  // after "zelmar-cli: ", before the help hint
};

// Messages are matched as beginnings, so "--translate needs one of " holds whatever list of
// languages follows. The two repeated aspects differ: 1:1 twice repeats a further canvas, 9:16
// twice repeats the main one.
constexpr BadCase kBadCases[] = {
    {"frobnicate", "unknown command \"frobnicate\""},
    {"clip", "clip needs at least one video"},
    {"clip a.mp4 --bogus", "unknown option --bogus"},
    {"clip a.mp4 -x", "unknown option -x"},
    {"clip a.mp4 --target", "--target needs a value"},
    {"clip a.mp4 --target 0", "--target needs a length in seconds above 0, not \"0\""},
    {"clip a.mp4 --target ten", "--target needs a length in seconds above 0, not \"ten\""},
    {"clip a.mp4 --target inf", "--target needs a length in seconds above 0, not \"inf\""},
    {"clip a.mp4 --aspect 9x16",
     "--aspect needs W:H with whole numbers from 1 to 100, not \"9x16\""},
    {"clip a.mp4 --aspect 0:16",
     "--aspect needs W:H with whole numbers from 1 to 100, not \"0:16\""},
    {"clip a.mp4 --aspect 9:", "--aspect needs W:H with whole numbers from 1 to 100, not \"9:\""},
    {"clip a.mp4 --aspect 9:16 --aspect 1:1 --aspect 1:1", "--aspect 1:1 is given twice"},
    {"clip a.mp4 --aspect 9:16 --aspect 9:16", "--aspect 9:16 is given twice"},
    {"clip a.mp4 --size 0", "--size needs a whole number from 8 to 200, not \"0\""},
    {"clip a.mp4 --size 7", "--size needs a whole number from 8 to 200, not \"7\""},
    {"clip a.mp4 --size 201", "--size needs a whole number from 8 to 200, not \"201\""},
    {"clip a.mp4 --size big", "--size needs a whole number from 8 to 200, not \"big\""},
    {"clip a.mp4 --jobs -1", "--jobs needs a whole number of at least 1, not \"-1\""},
    {"clip a.mp4 --translate xx", "--translate needs one of "},
    {"clip a.mp4 b.mp4 --project /p", "--project names the folder of one video's project"},
    {"clip a.mp4 --project /p --out /o", "--project and --out exclude each other"},
    {"clip a.mp4 --clip 1", "--clip does not go with clip"},
    {"render", "render needs one project folder"},
    {"render /p /q", "render needs one project folder"},
    {"render /p --clip x", "--clip needs a whole number of at least 0, not \"x\""},
    {"render /p --clip -2", "--clip needs a whole number of at least 0, not \"-2\""},
    {"render /p --target 3", "--target does not go with render"},
    {"status", "status needs one project folder"},
    {"status /p --force", "--force does not go with status"},
    {"login extra", "login takes no arguments"},
    {"logout --user me", "--user does not go with logout"},
    {"status /p --quiet --json", "--quiet and --json exclude each other"},
    {"status /p --json=yes", "--json takes no value"},
    {"login --credentials", "--credentials needs a value"},
    {"login --credentials=", "--credentials needs a file"},
};

TEST(Args, BadArgumentsAreOneLineNamingTheProblem) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.line);
    Result<Invocation> inv = ParseLine(c.line);
    // An accepted line has no error to read, so the test ends here and the rows after it do not
    // run.
    ASSERT_FALSE(inv);
    const std::string& m = inv.error().Message();
    EXPECT_TRUE(m.starts_with("zelmar-cli: " + std::string(c.message))) << m;
    EXPECT_TRUE(m.ends_with(" (see zelmar-cli --help)")) << m;
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
  }
}

// Options stand before the command, between the two videos and after them, and values come both as
// --target=20.5 and as --aspect 1:1.
TEST(Args, ClipTakesItsSettingsInEitherForm) {
  Result<Invocation> inv = ParseLine(
      "--json clip a.mp4 --target=20.5 --aspect 1:1 --translate nb --banner b.png --font Inter "
      "--size 40 --out /o --jobs 3 b.mp4 --log /tmp/l");
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->command, Command::kClip);
  EXPECT_EQ(inv->output, OutputMode::kJSON);
  EXPECT_EQ(inv->clip.Videos, (std::vector<std::string>{"a.mp4", "b.mp4"}));
  // Exact comparison works because 20.5 is 41/2, which a double holds without rounding.
  EXPECT_EQ(inv->clip.TargetSec, 20.5);
  EXPECT_EQ(inv->clip.Aspect, (model::Aspect{1, 1}));
  EXPECT_TRUE(inv->clip.ExtraAspects.empty());
  EXPECT_EQ(inv->clip.TranslateTo, "nb");
  EXPECT_EQ(inv->clip.Banner, "b.png");
  EXPECT_EQ(inv->clip.Font, "Inter");
  EXPECT_EQ(inv->clip.SizePx, 40);
  // Both ends of the range must be accepted; the table of bad lines refuses 7 and 201, one step
  // outside the 8 to 200 its messages state.
  for (int64_t px : {model::kMinFontSizePx, model::kMaxFontSizePx}) {
    // This call overwrites the shared words, yet inv can still be checked below because its fields
    // are strings of their own.
    Result<Invocation> edge = ParseLine("clip a.mp4 --size " + std::to_string(px));
    ASSERT_TRUE(edge) << edge.error().Message();
    EXPECT_EQ(edge->clip.SizePx, px);
  }
  EXPECT_EQ(inv->clip.Out, "/o");
  // Absent by necessity: --out is given, and the two exclude each other.
  EXPECT_FALSE(inv->clip.Project);
  EXPECT_EQ(inv->jobs, 3);
  EXPECT_EQ(inv->logFile, "/tmp/l");

  // The first --aspect is the main canvas, the others follow in order.
  inv = ParseLine("clip a.mp4 --aspect 9:16 --aspect=1:1 --aspect 16:9");
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->clip.Aspect, (model::Aspect{9, 16}));
  EXPECT_EQ(inv->clip.ExtraAspects, (std::vector<model::Aspect>{{1, 1}, {16, 9}}));

  // Settings not given stay absent, so that a project keeps its own.
  inv = ParseLine("clip -- --odd-name.mp4");
  ASSERT_TRUE(inv) << inv.error().Message();
  // After a bare --, a word with leading dashes is a video and not an unknown option.
  EXPECT_EQ(inv->clip.Videos, (std::vector<std::string>{"--odd-name.mp4"}));
  // Tests presence, not value: a setting stored as 0 or as empty text would fail here too.
  EXPECT_FALSE(inv->clip.TargetSec || inv->clip.Aspect || inv->clip.TranslateTo || inv->clip.Font ||
               inv->clip.SizePx);
  EXPECT_EQ(inv->output, OutputMode::kAuto);
}

TEST(Args, RenderStatusAndTheRest) {
  Result<Invocation> inv = ParseLine("render /p --clip 3 --clip 0 --force --quiet");
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->command, Command::kRender);
  EXPECT_EQ(inv->render.Project, "/p");
  // Clips keep the order given, unsorted, and 0 is a valid clip number.
  EXPECT_EQ(inv->render.Clips, (std::vector<int64_t>{3, 0}));
  EXPECT_TRUE(inv->render.Force);
  EXPECT_EQ(inv->output, OutputMode::kQuiet);

  inv = ParseLine("status /p --json");
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->command, Command::kStatus);
  // The folder for status lands in the invocation itself, while render's goes into its own
  // arguments.
  EXPECT_EQ(inv->project, "/p");

  inv = ParseLine("login --user dev");
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->user, "dev");
  EXPECT_EQ(inv->credentials, std::nullopt);

  // Any command takes the credentials file: each may need the sign-in.
  inv = ParseLine("clip a.mp4 --credentials /home/ada/login.json");
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->credentials, "/home/ada/login.json");

  // Help wins over missing operands: "clip --help" parses, though "clip" alone is refused for lack
  // of a video. No arguments at all also parse as help.
  for (std::string_view help : {"", "help", "--help", "clip --help", "render /p --help"}) {
    SCOPED_TRACE(help);
    inv = ParseLine(help);
    ASSERT_TRUE(inv) << inv.error().Message();
    EXPECT_EQ(inv->command, Command::kHelp);
  }
  inv = ParseLine("--version");
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->command, Command::kVersion);
}

}  // namespace
}  // namespace zelmar::cli
