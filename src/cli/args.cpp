/*
 * Turns the argument list of the command line into one Invocation, or into a single-line error for
 * the user. Parse works in two passes: the first sorts the arguments into a command, options and
 * positional words, the second checks each option against the command and stores its value, and
 * the positional words are checked last. A static option table drives both passes, and small value
 * parsers report bad input by way of usageError. The first error ends the parse, so no partly
 * filled Invocation reaches the caller. The help text at the end is kept by hand beside the table.
 */
#include "cli/args.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace zelmar::cli {
namespace {

// Adds the program name in front and the pointer to --help behind, so callers pass just the middle
// part of the message.
Error usageError(std::string_view text) {
  return Error::New("zelmar-cli: " + std::string(text) + " (see zelmar-cli --help)");
}

// The whole text must be one decimal number. from_chars stops at the first foreign character, so
// "12x" is caught by comparing the end pointer; a value past 64 bits comes back as an error code.
// A leading minus is accepted, a leading plus or space is not, so callers check the range
// themselves.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> parseNumber(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan" as doubles, which isfinite turns away; without it "inf"
  // would pass a check for a value above 0.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// Despite the name, the lowest accepted value is the caller's `min`: --jobs passes 1, --clip
// passes 0. The same number appears in the message.
Result<int64_t> positiveInt(std::string_view option, std::string_view value, int64_t min) {
  std::optional<int64_t> v = parseInt(value);
  if (!v || *v < min) {
    return Fail(
        usageError(Sprintf("%s needs a whole number of at least %d, not %q", option, min, value)));
  }
  return *v;
}

Result<model::Aspect> parseAspect(std::string_view value) {
  size_t colon = value.find(':');
  // Splits at the first colon, so "16:9" gives 16 and 9, while "16:9:1" fails because "9:1" is not
  // a whole number. The numbers are kept as typed, not reduced: "18:32" stays 18 and 32. A missing
  // colon falls through to the same error as a bad number.
  if (colon != std::string_view::npos) {
    std::optional<int64_t> w = parseInt(value.substr(0, colon));
    std::optional<int64_t> h = parseInt(value.substr(colon + 1));
    if (w && h && *w > 0 && *h > 0 && *w <= 100 && *h <= 100) return model::Aspect{*w, *h};
  }
  return Fail(
      usageError(Sprintf("--aspect needs W:H with whole numbers from 1 to 100, not %q", value)));
}

// The match is exact, case included. On failure the message lists the codes from the same table
// that was searched, so it stays right when a language is added.
Result<std::string> translateCode(std::string_view value) {
  for (const model::TranslateTarget& t : model::TranslateTargets()) {
    if (t.Code == value) return t.Code;
  }
  std::string codes;
  for (const model::TranslateTarget& t : model::TranslateTargets()) {
    codes += (codes.empty() ? "" : ", ") + t.Code;
  }
  return Fail(usageError(Sprintf("--translate needs one of %s, not %q", codes, value)));
}

// Which options each command takes; global options are taken by all.
enum Takes : unsigned {
  kGlobal = 0,
  kForClip = 1,
  kForRender = 2,
  kForLogin = 4,
};

// `hasValue` decides whether the first pass of Parse takes a value, possibly the next argument;
// `commands` is tested in the second pass, once the command is known.
struct OptionSpec {
  std::string_view name;
  bool hasValue;
  unsigned commands;  // Takes bits; kGlobal for every command
};

// A new entry needs its own branch in apply, which returns success without storing anything for a
// name it does not handle, and a line in Usage.
constexpr OptionSpec kOptions[] = {
    {"--quiet", false, kGlobal},
    {"--json", false, kGlobal},
    {"--log", true, kGlobal},
    {"--credentials", true, kGlobal},  // the sign-in's file, instead of the keychain
    {"--help", false, kGlobal},
    {"--jobs", true, kForClip | kForRender},
    {"--target", true, kForClip},
    {"--aspect", true, kForClip},
    {"--translate", true, kForClip},
    {"--banner", true, kForClip},
    {"--font", true, kForClip},
    {"--size", true, kForClip},
    {"--out", true, kForClip},
    {"--project", true, kForClip},
    {"--no-render", false, kForClip},
    {"--clip", true, kForRender},
    {"--force", false, kForRender},
    {"--user", true, kForLogin},
};

const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Commands without options of their own give 0, which shares no bit with any entry, so they accept
// global options only.
unsigned takesOf(Command c) {
  switch (c) {
    case Command::kClip:
      return kForClip;
    case Command::kRender:
      return kForRender;
    case Command::kLogin:
      return kForLogin;
    default:
      return 0;
  }
}

std::string_view commandName(Command c) {
  switch (c) {
    case Command::kLogin:
      return "login";
    case Command::kLogout:
      return "logout";
    case Command::kClip:
      return "clip";
    case Command::kRender:
      return "render";
    case Command::kStatus:
      return "status";
    case Command::kHelp:
      return "help";
    case Command::kVersion:
      return "version";
  }
  return "";
}

// Stores one option in `inv`; Parse calls it in command-line order. For a single-valued option
// such as --target a repeat replaces the earlier value, while --aspect and --clip collect theirs.
Error apply(Invocation& inv, std::string_view name, std::string_view value) {
  if (name == "--quiet" || name == "--json") {
    OutputMode mode = name == "--quiet" ? OutputMode::kQuiet : OutputMode::kJSON;
    // Repeating the same mode is harmless; only a different mode already chosen is refused.
    if (inv.output != OutputMode::kAuto && inv.output != mode) {
      return usageError("--quiet and --json exclude each other");
    }
    inv.output = mode;
  } else if (name == "--log") {
    inv.logFile = value;
  } else if (name == "--credentials") {
    if (value.empty()) return usageError("--credentials needs a file");
    inv.credentials = value;
  } else if (name == "--help") {
    inv.command = Command::kHelp;
  } else if (name == "--jobs") {
    Result<int64_t> v = positiveInt(name, value, 1);
    if (!v) return v.error();
    inv.jobs = *v;
  } else if (name == "--target") {
    std::optional<double> v = parseNumber(value);
    if (!v || *v <= 0) {
      return usageError(Sprintf("--target needs a length in seconds above 0, not %q", value));
    }
    inv.clip.TargetSec = *v;
  } else if (name == "--aspect") {
    Result<model::Aspect> v = parseAspect(value);
    if (!v) return v.error();
    // The first --aspect becomes the main canvas and later ones are appended in order. A ratio
    // equal to the main one or to an earlier extra is refused: 9:16, 1:1, 9:16 fails at the third.
    if (!inv.clip.Aspect) {
      inv.clip.Aspect = *v;
    } else {
      if (*v == *inv.clip.Aspect ||
          std::find(inv.clip.ExtraAspects.begin(), inv.clip.ExtraAspects.end(), *v) !=
              inv.clip.ExtraAspects.end()) {
        return usageError(Sprintf("--aspect %s is given twice", value));
      }
      inv.clip.ExtraAspects.push_back(*v);
    }
  } else if (name == "--translate") {
    Result<std::string> v = translateCode(value);
    if (!v) return v.error();
    inv.clip.TranslateTo = *v;
  } else if (name == "--banner") {
    inv.clip.Banner = value;
  } else if (name == "--font") {
    if (value.empty()) return usageError("--font needs a font family");
    inv.clip.Font = value;
  } else if (name == "--size") {
    std::optional<int64_t> v = parseInt(value);
    if (!v || *v < model::kMinFontSizePx || *v > model::kMaxFontSizePx) {
      return usageError(Sprintf("--size needs a whole number from %d to %d, not %q",
                                model::kMinFontSizePx, model::kMaxFontSizePx, value));
    }
    inv.clip.SizePx = *v;
  } else if (name == "--out") {
    inv.clip.Out = value;
  } else if (name == "--project") {
    inv.clip.Project = value;
  } else if (name == "--no-render") {
    inv.clip.NoRender = true;
  } else if (name == "--clip") {
    Result<int64_t> v = positiveInt(name, value, 0);
    if (!v) return v.error();
    inv.render.Clips.push_back(*v);
  } else if (name == "--force") {
    inv.render.Force = true;
  } else if (name == "--user") {
    inv.user = value;
  }
  return {};
}

}  // namespace

Result<Invocation> Parse(std::span<const std::string_view> args) {
  Invocation inv;
  std::optional<Command> command;
  std::vector<std::string_view> positional;
  struct Pending {
    std::string_view name, value;
  };
  // Options may come before the command, as in "--jobs 2 clip a.mp4", so they wait here until the
  // command is known.
  std::vector<Pending> options;
  bool onlyPositional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Only the first "--" is a separator; after it a word such as "--a.mp4" counts as positional,
    // and so does a second "--".
    if (!onlyPositional && a == "--") {
      onlyPositional = true;
      continue;
    }
    if (!onlyPositional && a.starts_with("--")) {
      // Splits at the first "=", so "--out=a=b" gives the value "a=b". Without "=", find returns
      // npos and substr keeps the whole argument as the name.
      size_t eq = a.find('=');
      std::string_view name = a.substr(0, eq);
      if (name == "--version" && args.size() == 1) {
        inv.command = Command::kVersion;
        return inv;
      }
      const OptionSpec* option = findOption(name);
      if (!option) return Fail(usageError(Sprintf("unknown option %s", name)));
      std::string_view value;
      if (option->hasValue) {
        if (eq != std::string_view::npos) {
          value = a.substr(eq + 1);
        } else if (i + 1 < args.size()) {
          // Takes the next argument whatever it looks like, so a value may begin with "-";
          // advancing `i` keeps it from being read again as an option or word.
          value = args[++i];
        } else {
          return Fail(usageError(Sprintf("%s needs a value", name)));
        }
      } else if (eq != std::string_view::npos) {
        return Fail(usageError(Sprintf("%s takes no value", name)));
      }
      options.push_back({name, value});
      continue;
    }
    // A lone "-" is let through as an ordinary word; longer words with one dash are refused, since
    // there are no short options.
    if (!onlyPositional && a.size() > 1 && a.starts_with('-')) {
      return Fail(usageError(Sprintf("unknown option %s", a)));
    }
    if (!command) {
      static const std::map<std::string_view, Command> kCommands = {
          {"login", Command::kLogin},   {"logout", Command::kLogout}, {"clip", Command::kClip},
          {"render", Command::kRender}, {"status", Command::kStatus}, {"help", Command::kHelp},
      };
      auto it = kCommands.find(a);
      if (it == kCommands.end()) return Fail(usageError(Sprintf("unknown command %q", a)));
      command = it->second;
      continue;
    }
    positional.push_back(a);
  }
  inv.command = command.value_or(Command::kHelp);

  // Computed before the loop because --help changes inv.command: in "clip --help --target 30" the
  // --target is still checked against clip.
  const unsigned takes = takesOf(inv.command);
  for (const Pending& o : options) {
    const OptionSpec* option = findOption(o.name);
    // For example --jobs carries 1 | 2 = 3: render (2) shares a bit and passes, login (4) shares
    // none and is refused.
    if (option->commands != kGlobal && !(option->commands & takes)) {
      return Fail(usageError(Sprintf("%s does not go with %s", o.name, commandName(inv.command))));
    }
    if (Error err = apply(inv, o.name, o.value)) return Fail(err);
  }
  // Help leaves before the positional checks, so "clip --help" works without a video.
  if (inv.command == Command::kHelp) return inv;

  switch (inv.command) {
    case Command::kLogin:
    case Command::kLogout:
      if (!positional.empty()) {
        return Fail(usageError(Sprintf("%s takes no arguments", commandName(inv.command))));
      }
      break;
    case Command::kClip:
      if (positional.empty()) return Fail(usageError("clip needs at least one video"));
      for (std::string_view v : positional) inv.clip.Videos.emplace_back(v);
      if (inv.clip.Project && inv.clip.Videos.size() > 1) {
        return Fail(usageError("--project names the folder of one video's project"));
      }
      if (inv.clip.Project && inv.clip.Out) {
        return Fail(usageError("--project and --out exclude each other"));
      }
      break;
    case Command::kRender:
    case Command::kStatus:
      if (positional.size() != 1) {
        return Fail(usageError(Sprintf("%s needs one project folder", commandName(inv.command))));
      }
      if (inv.command == Command::kRender) {
        inv.render.Project = positional[0];
      } else {
        inv.project = positional[0];
      }
      break;
    default:
      break;
  }
  return inv;
}

std::string_view Usage() {
  // A raw string is printed as laid out here, line breaks and indents included, and ends at the
  // first closing parenthesis followed by a double quote, so the text must not contain that pair.
  return R"(Usage: zelmar-cli COMMAND [OPTIONS]

Commands:
  login [--user NAME]     sign in to the speech service and keep the credentials;
                          the password is read from standard input: on a terminal
                          it is asked for, otherwise it is the first line of input,
                          or the second when the first is the user name (no --user)
  logout                  sign out and forget the credentials
  clip VIDEO...           make a project per video and run every stage; a second
                          run resumes where work is needed and renders nothing current
      --target SECONDS    target clip length
      --aspect W:H        canvas aspect ratio (9:16 by default); given again, a further
                          canvas the clips are also rendered on (rendered/WxH/)
      --translate CODE    translate the subtitles (en, nb, ru, ...)
      --banner IMAGE      banner image laid over the clips
      --font FAMILY       subtitle font family
      --size PX           subtitle font size in pixels of the canvas
      --out DIR           make the projects in DIR instead of the projects folder
      --project DIR       the project folder itself (one video only)
      --no-render         stop once the clips are split (render them with render)
      --jobs K            clips rendered at once
  render PROJECT          render the clips of a project that need it
      --clip N            only clip N (may be given again); safe to run for
                          different clips of one project from several processes
      --force             render current clips again too
      --jobs K            clips rendered at once
  status PROJECT          the workflow state and the clips that need rendering

Options for every command:
  --quiet                 no progress output; the project folders and clip files
                          made are still printed
  --json                  one JSON event per line: {"name":...,"data":...}; the last
                          is {"name":"cli:end","data":{"outcome":"done"|"failed"|
                          "cancelled","exitStatus":N,"message":...,"projects":[...],
                          "files":[...],"lines":[...]}}
  --log FILE              append the log to FILE
  --credentials FILE      keep the sign-in in FILE (readable by its owner only, mode
                          0600) instead of the system keyring, for machines without
                          a Secret Service; ZELMAR_CREDENTIALS_FILE names it too
  --help                  this text; --version prints the version

Environment:
  ZELMAR_RENDER_JOBS=K    clips rendered at once; it wins over --jobs
  ZELMAR_FFMPEG_THREADS=N threads of each clip's FFmpeg (by default FFmpeg sizes them
                          by the cores the process may use): a cluster task's share

Exit status: 0 done, 1 a stage or the service failed, 2 bad arguments or input,
130 interrupted (the running job is cancelled and the project saved).
)";
}

}  // namespace zelmar::cli
