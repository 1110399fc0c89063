// The command line of zelmar-cli: its commands, their options and the
// checks that need nothing but the text (files and folders are looked at
// when the command runs).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/model.h"

namespace zelmar::cli {

enum class Command { kHelp, kVersion, kLogin, kLogout, kClip, kRender, kStatus };

// How progress is shown: bars on a terminal and plain lines elsewhere
// (kAuto), nothing (kQuiet), or one JSON event per line (kJSON).
enum class OutputMode { kAuto, kQuiet, kJSON };

struct ClipArgs {
  std::vector<std::string> Videos;
  // Settings; absent ones keep what a project has, or the defaults of a
  // new project.
  std::optional<double> TargetSec;
  std::optional<model::Aspect> Aspect;      // the first --aspect: the main canvas
  std::vector<model::Aspect> ExtraAspects;  // the further ones, in their order
  std::optional<std::string> TranslateTo;
  std::optional<std::string> Banner;
  std::optional<std::string> Font;
  std::optional<int64_t> SizePx;
  // The folder new projects are made in, instead of the projects folder.
  std::optional<std::string> Out;
  // The project folder itself; only with one video.
  std::optional<std::string> Project;
  // Stop once the clips are split, leaving the rendering to `render`.
  bool NoRender = false;
};

struct RenderArgs {
  std::string Project;
  std::vector<int64_t> Clips;  // empty for every clip
  bool Force = false;          // render current clips again too
};

struct Invocation {
  Command command = Command::kHelp;
  OutputMode output = OutputMode::kAuto;
  std::string logFile;              // where the log goes; empty for nowhere
  std::optional<int64_t> jobs;      // clips rendered at once
  std::optional<std::string> user;  // login
  // The file the sign-in is kept in instead of the keychain (--credentials).
  std::optional<std::string> credentials;
  ClipArgs clip;
  RenderArgs render;
  std::string project;  // status
};

// Parses the arguments after the program name. A failure's message is the
// one line to show, beginning with "zelmar-cli: ".
Result<Invocation> Parse(std::span<const std::string_view> args);

// The help text.
std::string_view Usage();

}  // namespace zelmar::cli
