// Helpers for tests that run the real FFmpeg: locating the tools, making
// small test media with lavfi sources, reading stream facts with ffprobe and
// decoding frames to RGB for pixel checks. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "testsupport/test_folder.h"

namespace zelmar::ffmpeg::testing {

// ZELMAR_TEST_FFMPEG / ZELMAR_TEST_FFPROBE when set, else the tool on PATH.
inline std::string ToolPath(const char* envName, const char* name) {
  if (const char* v = std::getenv(envName); v && *v) return v;
  Result<std::string> found = platform::LookPath(name);
  return found ? *found : std::string(name);
}
inline std::string FFmpegPath() {
  return ToolPath("ZELMAR_TEST_FFMPEG", "ffmpeg");
}
inline std::string FFprobePath() {
  return ToolPath("ZELMAR_TEST_FFPROBE", "ffprobe");
}

// Runs a tool to its end; fails the test when it does not succeed.
inline std::string MustRun(const std::vector<std::string>& argv) {
  std::string errText;
  Result<platform::ProcessOutput> out = platform::RunProcessOutput(
      Context::Background(), {.Path = argv[0], .Args = {argv.begin() + 1, argv.end()}},
      [&](std::string_view chunk) { errText.append(chunk); });
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  if (!out) return {};
  EXPECT_TRUE(out->Status.Success()) << argv[0] << ": " << out->Status.String() << ": " << errText;
  return out->Stdout;
}

struct SourceOptions {
  int Width = 1920;
  int Height = 1080;
  double Seconds = 2;
  bool Audio = true;
  // A tone that stops before the picture does; 0: as long as the picture.
  double AudioSeconds = 0;
  int Fps = 25;
  // The opening seconds are black, as a film fading in.
  double BlackSeconds = 0;
};

// An H.264 test pattern (testsrc2) with a sine tone, written to `path`.
inline void MakeSource(const std::string& path, const SourceOptions& o) {
  std::vector<std::string> argv = {FFmpegPath(),
                                   "-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=" + std::to_string(o.Width) + "x" +
                                       std::to_string(o.Height) + ":rate=" + std::to_string(o.Fps) +
                                       ":duration=" + std::to_string(o.Seconds)};
  if (o.Audio) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=48000:duration=" +
                                 std::to_string(o.AudioSeconds > 0 ? o.AudioSeconds : o.Seconds)});
  }
  if (o.BlackSeconds > 0) {
    argv.insert(argv.end(), {"-vf", "drawbox=c=black:t=fill:enable='lt(t," +
                                        std::to_string(o.BlackSeconds) + ")'"});
  }
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (o.Audio) argv.insert(argv.end(), {"-c:a", "aac"});
  if (o.Audio && o.AudioSeconds <= 0) argv.push_back("-shortest");
  argv.push_back(path);
  MustRun(argv);
}

// A solid colour PNG ("red", "0x00ff00") of the given size.
inline void MakePNG(const std::string& path, const std::string& colour, int width, int height) {
  MustRun({FFmpegPath(), "-v", "error", "-y", "-f", "lavfi", "-i",
           "color=c=" + colour + ":size=" + std::to_string(width) + "x" + std::to_string(height),
           "-frames:v", "1", path});
}

// One value of ffprobe's "stream=..." or "format=..." entries, e.g.
// ProbeEntry(path, "v:0", "stream=width,height") gives "720,1280".
inline std::string ProbeEntry(const std::string& path, const std::string& streams,
                              const std::string& entries) {
  std::vector<std::string> argv = {FFprobePath(), "-v", "error"};
  if (!streams.empty()) argv.insert(argv.end(), {"-select_streams", streams});
  argv.insert(argv.end(), {"-show_entries", entries, "-of", "csv=p=0", path});
  std::string out = MustRun(argv);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ',')) {
    out.pop_back();
  }
  return out;
}

struct RGB {
  int R = 0, G = 0, B = 0;
};

// A decoded RGB frame.
struct Frame {
  int Width = 0;
  int Height = 0;
  std::string Pixels;  // rgb24, row by row

  // The mean colour of the (2r+1)² square around (x, y).
  RGB Around(int x, int y, int r = 4) const {
    int64_t sum[3] = {0, 0, 0};
    int n = 0;
    for (int yy = y - r; yy <= y + r; ++yy) {
      for (int xx = x - r; xx <= x + r; ++xx) {
        if (xx < 0 || yy < 0 || xx >= Width || yy >= Height) continue;
        size_t at = (static_cast<size_t>(yy) * Width + xx) * 3;
        for (int c = 0; c < 3; ++c) sum[c] += static_cast<unsigned char>(Pixels[at + c]);
        ++n;
      }
    }
    if (n == 0) return {};
    return {static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n),
            static_cast<int>(sum[2] / n)};
  }
};

// How many pixels of the (2r+1)² square around (x, y) differ between two
// frames of the same size by more than `threshold` (sum over the channels).
inline int ChangedPixels(const Frame& a, const Frame& b, int x, int y, int r, int threshold = 60) {
  int n = 0;
  for (int yy = y - r; yy <= y + r; ++yy) {
    for (int xx = x - r; xx <= x + r; ++xx) {
      if (xx < 0 || yy < 0 || xx >= a.Width || yy >= a.Height) continue;
      size_t at = (static_cast<size_t>(yy) * a.Width + xx) * 3;
      int d = 0;
      for (int c = 0; c < 3; ++c) {
        d += std::abs(static_cast<unsigned char>(a.Pixels[at + c]) -
                      static_cast<unsigned char>(b.Pixels[at + c]));
      }
      if (d > threshold) ++n;
    }
  }
  return n;
}

inline bool IsRed(const RGB& c) {
  return c.R > 200 && c.G < 60 && c.B < 60;
}

// The frame at `seconds` of a video or the single image in a JPEG file.
inline Frame DecodeFrame(const std::string& path, int width, int height, double seconds = 0) {
  std::vector<std::string> argv = {FFmpegPath(), "-v", "error"};
  if (seconds > 0) argv.insert(argv.end(), {"-ss", std::to_string(seconds)});
  argv.insert(argv.end(),
              {"-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  Frame f{width, height, MustRun(argv)};
  EXPECT_EQ(f.Pixels.size(), static_cast<size_t>(width) * height * 3) << path;
  if (f.Pixels.size() != static_cast<size_t>(width) * height * 3)
    f.Pixels.assign(static_cast<size_t>(width) * height * 3, '\0');
  return f;
}

using TempDir = testsupport::TestFolder;

}  // namespace zelmar::ffmpeg::testing
