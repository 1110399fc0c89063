/*
 * Turns named events with JSON payloads, and the lines a command reports, into one of four kinds
 * of text. A progress event updates the single bar_ and then redraws it or writes a plain line; a
 * terminal event for the same job finishes it. A drawn bar stays on its line without a line feed,
 * so result, error and warning lines close it first. The public calls that touch this state take
 * mu_, and the helpers named Locked expect it to be held. The gathered lists are written out only
 * by End, which therefore comes last.
 */
#include "cli/output.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cmath>
#include <optional>

#include "base/json.h"

namespace zelmar::cli {
namespace {

using std::chrono::steady_clock;

constexpr int kBarWidth = 24;
// A bar is drawn again at most this often, unless its message changed.
constexpr auto kRedraw = std::chrono::milliseconds(100);

std::string text(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Gives 0 for a missing or non-numeric member, so a payload without clipIndex counts as clip 0,
// not as no clip.
double number(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_number() ? v->to_number<double>() : 0;
}

// Rounds down so that 100% appears only when the work is complete: 0.999 gives 99.
int percent(double fraction) {
  return static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100));
}

}  // namespace

Style StyleFor(OutputMode mode, bool terminal) {
  switch (mode) {
    case OutputMode::kQuiet:
      return Style::kQuiet;
    case OutputMode::kJSON:
      return Style::kJSON;
    case OutputMode::kAuto:
      break;
  }
  return terminal ? Style::kBars : Style::kLines;
}

std::string FormatDuration(steady_clock::duration d) {
  // Part seconds are cut off, and a negative span counts as zero. 3723 s gives 3723 / 3600 = 1 h,
  // 62 % 60 = 2 min and 3 s.
  int64_t s = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (s >= 3600) return Sprintf("%d:%02d:%02d", s / 3600, (s / 60) % 60, s % 60);
  return Sprintf("%d:%02d", s / 60, s % 60);
}

Output::Output(Style style, Writer out, Writer err, Clock clock)
    : style_(style),
      out_(std::move(out)),
      err_(std::move(err)),
      clock_(clock ? std::move(clock) : [] { return steady_clock::now(); }) {}

void Output::Emit(std::string_view name, const json::RawJSON& payload) {
  // The writers run while mu_ is held, which keeps lines whole and in order. A writer must
  // therefore not call back into this object, as mu_ is not recursive.
  std::lock_guard lock(mu_);
  switch (style_) {
    case Style::kQuiet:
      return;
    case Style::kJSON: {
      // The payload is written as it came, so that it is byte for byte
      // what the bridge would carry.
      std::string line =
          "{\"name\":" + json::Encode(std::string(name)) + ",\"data\":" + payload.text + "}\n";
      out_(line);
      return;
    }
    case Style::kBars:
    case Style::kLines:
      if (name == "job:progress") {
        progressLocked(payload.text);
      } else if (name == "job:done" || name == "job:cancelled" || name == "job:error") {
        terminalLocked(name, payload.text);
      }
      return;
  }
}

void Output::progressLocked(std::string_view payload) {
  Result<boost::json::value> v = json::Parse(payload);
  if (!v || !v->is_object()) return;
  const boost::json::object& p = v->get_object();
  const std::string jobID = text(p, "jobID");
  const std::string stage = text(p, "stage");
  const steady_clock::time_point now = clock_();
  if (!bar_.open || bar_.jobID != jobID) {
    closeBarLocked();
    // open stays false until the first line or draw, which makes changed true below. The values
    // follow the order of Bar's fields, so the two must be edited together.
    bar_ = Bar{jobID, stage, now, {}, 0, now, 0, "", -1, false};
  }
  std::string message = text(p, "message");
  // The start and end events carry the stage's name as their message.
  if (message == stage) message.clear();
  const int64_t clip = static_cast<int64_t>(number(p, "clipIndex"));
  // Compared before bar_ takes the new message and clip; afterwards no change would show.
  const bool changed = !bar_.open || (!message.empty() && message != bar_.message) ||
                       (stage == model::kStageRendering && clip != bar_.clipIndex);
  // The share does not fall: an event with a lower pct keeps the higher one.
  bar_.pct = std::max(bar_.pct, number(p, "pct"));
  // A new message starts a new step. Its rate is measured from the share reached at this moment,
  // so pct has to be updated first.
  if (!message.empty() && message != bar_.message) {
    bar_.stepStarted = now;
    bar_.stepFrom = bar_.pct;
  }
  if (!message.empty()) bar_.message = message;
  bar_.clipIndex = clip;
  if (style_ == Style::kLines) {
    if (changed && !bar_.message.empty()) {
      std::string line = stage + ": " + bar_.message;
      if (stage == model::kStageRendering && clip >= 0) line += Sprintf(" (clip %d)", clip);
      out_(line + Sprintf(" %d%%\n", percent(bar_.pct)));
    }
    // No draw happens in this style, so the flag is set here. Left false, the next event would
    // start a new Bar and repeat its line.
    bar_.open = true;
    return;
  }
  drawLocked(changed);
}

void Output::drawLocked(bool force) {
  const steady_clock::time_point now = clock_();
  // A skipped draw loses nothing: bar_ already holds the new values and the next draw shows them.
  if (!force && bar_.open && now - bar_.drawn < kRedraw) return;
  bar_.drawn = now;
  bar_.open = true;
  // Rounded to the nearest cell: 0.45 * 24 = 10.8 fills 11. The clamp also keeps the count of
  // empty cells below from going negative.
  const int filled = static_cast<int>(std::round(std::clamp(bar_.pct, 0.0, 1.0) * kBarWidth));
  const steady_clock::duration elapsed = now - bar_.started;
  std::string left = "--:--";
  if (bar_.pct >= 1) {
    left = "0:00";
  } else {
    // The current step's own rate once it has one: the steps of a stage go
    // at very different speeds (the audio in seconds, its transcription in
    // minutes). A step that has not moved for a second has no estimate.
    const steady_clock::duration inStep = now - bar_.stepStarted;
    const double stepDone = bar_.pct - bar_.stepFrom;
    std::optional<steady_clock::duration> estimate;
    // With 0.2 done in 50 s and 0.35 to go this gives 50 * 0.35 / 0.2 = 87.5 s, shown as 1:28. The
    // lower limit keeps the divisor away from zero.
    if (stepDone >= 0.01) {
      estimate =
          std::chrono::duration_cast<steady_clock::duration>(inStep * ((1 - bar_.pct) / stepDone));
    } else if (inStep < std::chrono::seconds(1) && bar_.pct >= 0.01) {
      // A step younger than a second borrows the rate of the whole stage: 25% after 10 s leaves 10
      // * 0.75 / 0.25 = 30 s.
      estimate =
          std::chrono::duration_cast<steady_clock::duration>(elapsed * ((1 - bar_.pct) / bar_.pct));
    }
    // Work remains, so never "0:00": whole seconds rounded up.
    if (estimate) {
      left = FormatDuration(std::max<steady_clock::duration>(
          std::chrono::ceil<std::chrono::seconds>(*estimate), std::chrono::seconds(1)));
    }
  }
  std::string line = Sprintf("\r%-10s [%s%s] %3d%%  %s elapsed  %s left", bar_.stage,
                             std::string(static_cast<size_t>(filled), '#'),
                             std::string(static_cast<size_t>(kBarWidth - filled), '-'),
                             percent(bar_.pct), FormatDuration(elapsed), left);
  if (!bar_.message.empty()) {
    line += "  " + bar_.message;
    if (bar_.stage == model::kStageRendering && bar_.clipIndex >= 0) {
      line += Sprintf(" (clip %d)", bar_.clipIndex);
    }
  }
  // Clears what a longer earlier line left on the right.
  out_(line + "\x1b[K");
}

void Output::Notice(std::string_view message) {
  std::lock_guard lock(mu_);
  switch (style_) {
    case Style::kQuiet:
      return;
    case Style::kJSON:
      out_("{\"name\":\"cli:notice\",\"data\":{\"message\":" + json::Encode(std::string(message)) +
           "}}\n");
      return;
    case Style::kLines:
      out_(std::string(message) + "\n");
      return;
    case Style::kBars:
      if (!bar_.open) {
        out_(std::string(message) + "\n");
        return;
      }
      // The step's start is kept. The next progress event with another message counts as a new
      // step, since it is compared with this text.
      bar_.message = message;
      drawLocked(true);
      return;
  }
}

void Output::Tick() {
  std::lock_guard lock(mu_);
  // open is also true in the plain line style, which has no bar to redraw, hence the check of the
  // style.
  if (style_ == Style::kBars && bar_.open) drawLocked(true);
}

void Output::terminalLocked(std::string_view name, std::string_view payload) {
  Result<boost::json::value> v = json::Parse(payload);
  if (!v || !v->is_object()) return;
  const boost::json::object& t = v->get_object();
  const std::string jobID = text(t, "jobID");
  const std::string stage = text(t, "stage");
  // A presented stage that a cancellation ends gets a second terminal
  // event, long after its bar was closed: the stage's work stands.
  if (!(bar_.open && bar_.jobID == jobID)) return;
  const steady_clock::duration elapsed = clock_() - bar_.started;
  if (name == "job:done") {
    // Full share and no message give a last draw of 100% and 0:00, after which the word done lands
    // on the same line.
    bar_.pct = 1;
    bar_.message.clear();
    if (style_ == Style::kBars) drawLocked(true);
    out_(style_ == Style::kBars ? Sprintf("  done\n")
                                : Sprintf("%s: done in %s\n", stage, FormatDuration(elapsed)));
  } else if (name == "job:cancelled") {
    out_(style_ == Style::kBars ? std::string("  cancelled\n") : stage + ": cancelled\n");
  } else {
    out_(style_ == Style::kBars ? std::string("  failed\n") : stage + ": failed\n");
  }
  // Cleared last because drawLocked sets it again.
  bar_.open = false;
}

void Output::closeBarLocked() {
  // Only a bar leaves its line unfinished; in the other styles nothing but the flag changes.
  if (bar_.open && style_ == Style::kBars) out_("\n");
  bar_.open = false;
}

void Output::Line(std::string_view line) {
  std::lock_guard lock(mu_);
  if (style_ == Style::kJSON) {
    lines_.emplace_back(line);
    return;
  }
  closeBarLocked();
  out_(std::string(line) + "\n");
}

void Output::Failure(std::string_view line) {
  std::lock_guard lock(mu_);
  closeBarLocked();
  failures_.emplace_back(line);
  err_(std::string(line) + "\n");
}

void Output::Warning(std::string_view line) {
  std::lock_guard lock(mu_);
  closeBarLocked();
  if (style_ == Style::kJSON) {
    out_("{\"name\":\"cli:warning\",\"data\":{\"message\":" + json::Encode(std::string(line)) +
         "}}\n");
  }
  err_(std::string(line) + "\n");
}

void Output::NoteProject(std::string_view folder) {
  std::lock_guard lock(mu_);
  if (std::find(projects_.begin(), projects_.end(), folder) == projects_.end()) {
    projects_.emplace_back(folder);
  }
}

void Output::NoteFile(std::string_view path) {
  std::lock_guard lock(mu_);
  if (!path.empty() && std::find(files_.begin(), files_.end(), path) == files_.end()) {
    files_.emplace_back(path);
  }
}

void Output::End(int exitStatus) {
  std::lock_guard lock(mu_);
  if (style_ != Style::kJSON) return;
  auto array = [](const std::vector<std::string>& items) {
    boost::json::array a;
    for (const std::string& i : items) a.emplace_back(i);
    return a;
  };
  std::string message;
  for (const std::string& f : failures_) {
    std::string_view line = f;
    // The two must change together: the prefix is exactly 12 characters long.
    if (line.starts_with("zelmar-cli: ")) line.remove_prefix(12);
    if (!message.empty()) message += '\n';
    message += line;
  }
  const char* outcome = exitStatus == 0 ? "done" : exitStatus == 130 ? "cancelled" : "failed";
  boost::json::object data{{"outcome", outcome},     {"exitStatus", exitStatus},
                           {"message", message},     {"projects", array(projects_)},
                           {"files", array(files_)}, {"lines", array(lines_)}};
  out_(R"({"name":"cli:end","data":)" + boost::json::serialize(data) + "}\n");
}

std::string FailureText(std::string_view message, const std::string& projectFolder) {
  std::string lower(message);
  // The cast is needed because std::tolower is undefined for negative values other than EOF, and
  // bytes of UTF-8 text can be negative as char. Only the copy is lowered; the message keeps its
  // own case.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool full = lower.find("no space left on device") != std::string::npos ||
                    lower.find("disk quota exceeded") != std::string::npos;
  if (!full || projectFolder.empty()) return std::string(message);
  // Clips are rendered into temporary folders beside their files; the
  // project's own files are written through temporary files in the folder.
  const bool rendering =
      message.find("/.render-") != std::string_view::npos || message.starts_with("renderer:");
  // For the project folder /p, a full disk reported with a leading renderer: names /p/rendered;
  // one with neither mark names /p.
  const std::string folder = rendering ? projectFolder + "/rendered" : projectFolder;
  return "the disk is full: no space left for " + folder;
}

}  // namespace zelmar::cli
