// What zelmar-cli shows while it works: the events of the store and the
// toolchain as progress bars (on a terminal), plain lines (elsewhere),
// nothing (--quiet), or one JSON event per line (--json) with the event's
// catalogue name and its payload exactly as the bridge carries it:
//   {"name":"job:progress","data":{"jobID":"…","runID":"…",…}}
// Results go to the same writer, errors to their own.
//
// Thread safety: every operation may be called from any thread; lines are
// written whole and in the order the calls were made.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/emitter.h"
#include "cli/args.h"

namespace zelmar::cli {

enum class Style { kBars, kLines, kQuiet, kJSON };

// The style for an output mode on a terminal (`terminal`) or elsewhere.
Style StyleFor(OutputMode mode, bool terminal);

class Output final : public Emitter {
 public:
  using Writer = std::function<void(std::string_view text)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `out` receives progress and results, `err` error lines.
  Output(Style style, Writer out, Writer err, Clock clock = nullptr);

  Style style() const { return style_; }

  void Emit(std::string_view name, const json::RawJSON& payload) override;
  // A passing word on the work in progress (a wait): the bar's message, a
  // line of its own, or {"name":"cli:notice","data":{"message":"…"}}.
  void Notice(std::string_view message);
  // Draws the open bar again, so that its elapsed time counts every second
  // while no event comes (a long transcription); main calls it each second.
  void Tick();

  // A result line (a project folder, a clip file), shown unless JSON, --quiet
  // included; with JSON it goes into the final event.
  void Line(std::string_view line);
  // An error line, always shown, on the error writer.
  void Failure(std::string_view line);
  // A warning about a result that stands (cues left untranslated), always
  // shown on the error writer; with JSON also as
  //   {"name":"cli:warning","data":{"message":"…"}}.
  void Warning(std::string_view line);
  // A project folder or a clip file the command made or found, for the
  // final event.
  void NoteProject(std::string_view folder);
  void NoteFile(std::string_view path);
  // The command's end with its exit status. With JSON one final event,
  //   {"name":"cli:end","data":{"outcome":"done"|"failed"|"cancelled",
  //    "exitStatus":N,"message":"…","projects":[…],"files":[…],"lines":[…]}}
  // where the message is the failures' lines (empty when done); nothing in
  // the other styles.
  void End(int exitStatus);

 private:
  struct Bar {
    std::string jobID;
    std::string stage;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point drawn;
    double pct = 0;
    // When the current step (its message) began, and the share it began at.
    std::chrono::steady_clock::time_point stepStarted;
    double stepFrom = 0;
    std::string message;
    int64_t clipIndex = -1;
    bool open = false;  // a bar line is on screen without its line feed
  };

  void progressLocked(std::string_view payload);
  void terminalLocked(std::string_view name, std::string_view payload);
  void drawLocked(bool force);
  void closeBarLocked();

  const Style style_;
  const Writer out_;
  const Writer err_;
  const Clock clock_;
  std::mutex mu_;
  Bar bar_;  // guarded by mu_
  // What the final event tells; guarded by mu_.
  std::vector<std::string> lines_, failures_, projects_, files_;
};

// A failure's text as the user reads it. One that ran out of disk space
// says which folder is full, `projectFolder`'s rendered clips or the
// project folder itself, instead of the temporary file it failed on.
std::string FailureText(std::string_view message, const std::string& projectFolder);

// "1:05" for 65 s; "1:02:03" from an hour on.
std::string FormatDuration(std::chrono::steady_clock::duration d);

}  // namespace zelmar::cli
