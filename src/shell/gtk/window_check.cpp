// Window mode for real: an X server of its own (Xvfb), a minimal window
// manager answering the EWMH requests that the window buttons make, and the
// WebKitGTK window loading the interface through the launch token and
// calling the bridge.
#include <cairo.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "media/handler.h"
#include "platform/process.h"
#include "shell/application.h"
#include "shell/gtk/miniwm.h"
#include "shell/internal/window.h"
#include "shell/testing/client.h"
#include "shell/testing/xserver.h"
#include "testsupport/session_bus.h"
#include "testsupport/test_folder.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// GTK, WebKit, D-Bus and fontconfig keep their caches until exit; they are
// not ours to free. Leaks in our own code are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libcairo.so\n"
         "leak:libpango\nleak:libharfbuzz\nleak:libX11.so\nleak:libxcb.so\nleak:libEGL\n"
         "leak:libGL\nleak:libgbm\nleak:libwayland\n";
}
// The GTK and WebKit stack is not built for the thread sanitizer, which then
// mistakes its own synchronisation for races; our code is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libgio-2.0.so\n"
         "race:libfontconfig.so\nrace:libjavascriptcoregtk-4.1.so\nrace:libwebkit2gtk-4.1.so\n"
         "race:libgtk-3.so\nrace:libgdk-3.so\nrace:libcairo.so\nrace:libpango\n"
         "race:libharfbuzz\nrace:libX11.so\nrace:libxcb.so\n";
}

namespace zelmar::shell {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1200;

// The page: a red drag bar over the window colour; its title reports the
// answer of a bridge call.
constexpr Asset kAssets[] = {{"index.html", R"HTML(<!doctype html>
<html><head><title>loading</title>
<style>html,body{margin:0;height:100%;background:#171717}#bar{height:60px;background:#ff0000;--zelmar-drag:drag}</style>
</head><body><div id="bar"></div><script>
const ws = new WebSocket(`ws://${location.host}/bridge`);
ws.onopen = () => ws.send(JSON.stringify({t: 'call', id: 1, service: 'Probe', method: 'Hello', args: ['window']}));
ws.onmessage = (e) => {
  const f = JSON.parse(e.data);
  if (f.t === 'result') document.title = f.ok ? 'bridge:' + f.value : 'error:' + f.error;
};
</script></body></html>)HTML"}};

// One X server and window manager for the whole run, set up before the
// first test and torn down after the last (GTK stays on the display it first
// opened, so every repetition shares them).
class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    x = std::make_unique<testing::XServer>(XVFB_PROGRAM, kScreenWidth, kScreenHeight);
    if (x->display().empty()) return;
    setenv("DISPLAY", x->display().c_str(), 1);
    // Root in a container: the web process runs without a sandbox of its own.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    // GTK reaches for the session bus: never the user's, nor one that D-Bus
    // would autolaunch on this display.
    setenv(testsupport::kSessionBusVariable,
           testsupport::NoSessionBusAddress(::testing::TempDir()).c_str(), 1);
    wm = std::make_unique<testing::MiniWM>(x->display(), kScreenWidth, kScreenHeight);
  }
  void TearDown() override {
    wm.reset();
    x.reset();
  }
  bool ok() const { return x && !x->display().empty() && wm && wm->ok(); }

  std::unique_ptr<testing::XServer> x;
  std::unique_ptr<testing::MiniWM> wm;
};

XEnvironment* const gX =
    static_cast<XEnvironment*>(::testing::AddGlobalTestEnvironment(new XEnvironment));

// Waits until `pred` holds, within a bound; for state that another process
// (the X server, the web process) changes.
template <class Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The colour of one pixel of a PNG as 0xRRGGBB.
uint32_t PixelAt(const std::string& png, int x, int y) {
  struct Reader {
    const std::string* data;
    size_t pos = 0;
  } reader{&png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int n) {
        auto* r = static_cast<Reader*>(closure);
        if (r->pos + n > r->data->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->pos, n);
        r->pos += n;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  uint32_t pixel = 0xffffffff;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    pixel = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xffffff;
  }
  cairo_surface_destroy(s);
  return pixel;
}

std::string ReadFirstLine(const std::string& path) {
  std::string line;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[512];
    if (std::fgets(buf, sizeof buf, f)) line = buf;
    std::fclose(f);
  }
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// A PNG of one colour, as an application icon.
std::string SolidPNG(int size, double r, double g, double b) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(
      s,
      [](void* closure, const unsigned char* bytes, unsigned int n) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(s);
  return png;
}

// What other programs (the desktop's panel, xprop) read from the X window.
struct XWindowProperties {
  std::string ClassInstance, ClassName;  // WM_CLASS
  std::string Role;                      // WM_WINDOW_ROLE
  std::string Name;                      // _NET_WM_NAME
  std::map<int, uint32_t> IconCentre;    // _NET_WM_ICON: size -> ARGB of its centre pixel
};

XWindowProperties ReadXProperties(const std::string& display, unsigned long xid) {
  XWindowProperties out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  auto read = [&](const char* name, Atom type) {
    std::vector<unsigned char> bytes;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, xid, XInternAtom(d, name, False), 0, 1 << 24, False, type, &actual,
                           &format, &count, &after, &data) == Success &&
        data) {
      // Xlib hands 32-bit items over as longs.
      size_t unit = format == 32 ? sizeof(long) : format / 8;
      bytes.assign(data, data + count * unit);
      XFree(data);
    }
    return bytes;
  };
  std::vector<unsigned char> cls = read("WM_CLASS", XA_STRING);
  std::string both(cls.begin(), cls.end());
  out.ClassInstance = both.substr(0, both.find('\0'));
  if (both.find('\0') != std::string::npos) {
    std::string rest = both.substr(both.find('\0') + 1);
    out.ClassName = rest.substr(0, rest.find('\0'));
  }
  std::vector<unsigned char> role = read("WM_WINDOW_ROLE", XA_STRING);
  out.Role.assign(role.begin(), role.end());
  std::vector<unsigned char> name = read("_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
  out.Name.assign(name.begin(), name.end());
  std::vector<unsigned char> icon = read("_NET_WM_ICON", XA_CARDINAL);
  const long* v = reinterpret_cast<const long*>(icon.data());
  size_t n = icon.size() / sizeof(long);
  for (size_t i = 0; i + 2 <= n;) {
    long w = v[i], h = v[i + 1];
    if (w <= 0 || h <= 0 || i + 2 + static_cast<size_t>(w * h) > n) break;
    out.IconCentre[static_cast<int>(w)] =
        static_cast<uint32_t>(v[i + 2 + static_cast<size_t>(h / 2 * w + w / 2)]);
    i += 2 + static_cast<size_t>(w * h);
  }
  XCloseDisplay(d);
  return out;
}

TEST(WindowMode, ShowsTheInterfaceAndObeysTheWindowButtons) {
  ASSERT_TRUE(gX->ok()) << "Xvfb or the window manager did not start";
  testing::MiniWM& wm = *gX->wm;
  const int movesBefore = wm.Moves();

  std::promise<void> shown;
  testsupport::TestFolder dir("zelmar-window");
  const std::string icon = SolidPNG(300, 1, 0, 0);
  const std::string urlFile = dir / "url";
  Application app(Options{.ApplicationID = "org.zelmar.Zelmar",
                          .Icon = icon,
                          .Mode = ShellMode::kWindow,
                          .Assets = kAssets,
                          .URLFile = urlFile,
                          .OnStarted = [&] { shown.set_value(); }});
  app.Register(Service{"Probe", {{"Hello", Op([](std::string who) { return "hello " + who; })}}});
  bool hookRan = false;
  app.OnShutdown([&] { hookRan = true; });
  EXPECT_EQ(app.Platform(), "linux");

  std::string failure;
  std::thread checker([&] {
    auto fail = [&](std::string what) {
      failure = std::move(what);
      app.Quit();
    };
    if (shown.get_future().wait_for(60s) != std::future_status::ready) {
      return fail("the window did not open within 60 s");
    }
    internal::Window* w = internal::WindowOf(app);
    if (!w) return fail("no window");
    if (!Eventually([&] { return w->State().PageTitle == "bridge:hello window"; })) {
      return fail("the page never answered through the bridge: " + w->State().PageTitle);
    }
    internal::WindowState st = w->State();
    if (st.Decorated) return fail("the window has a frame");
    if (st.Width != 1200 || st.Height != 920) {
      return fail("size " + std::to_string(st.Width) + "x" + std::to_string(st.Height));
    }
    if (st.Title != "Zelmar") return fail("title " + st.Title);
    // What the desktop sees of the application.
    XWindowProperties props = ReadXProperties(gX->x->display(), st.XID);
    if (props.ClassInstance != "org.zelmar.Zelmar" || props.ClassName != "Zelmar") {
      return fail("WM_CLASS " + props.ClassInstance + "," + props.ClassName);
    }
    if (props.Role != "main") return fail("role " + props.Role);
    if (props.Name != "Zelmar") return fail("_NET_WM_NAME " + props.Name);
    for (int size : {16, 32, 48, 256}) {
      auto it = props.IconCentre.find(size);
      if (it == props.IconCentre.end()) return fail("no icon of " + std::to_string(size));
      if (it->second != 0xffff0000) return fail("icon colour " + std::to_string(it->second));
    }
    // The URL file lets one more interface join the window's session, once.
    std::string second = ReadFirstLine(urlFile);
    if (!second.starts_with("http://127.0.0.1:" + std::to_string(app.Port()) + "/?token=")) {
      return fail("URL file: " + second);
    }
    std::string cookie = testing::RedeemCookie(app.Port(), second);
    testing::BridgeClient joined(app.Port(), cookie);
    joined.Send(R"({"t":"call","id":7,"service":"Probe","method":"Hello","args":["browser"]})");
    if (std::string answer = joined.Read(); answer.find("hello browser") == std::string::npos) {
      return fail("the joined interface got " + answer);
    }
    joined.Close();
    std::string again =
        testing::RawExchange(app.Port(), testing::Request("GET", second.substr(second.find('/', 7)),
                                                          {testing::HostHeader(app.Port())}))
            .header("set-cookie");
    if (!again.empty()) return fail("the URL file's token bought a second cookie");
    Result<std::string> png = w->Snapshot();
    if (!png) return fail(png.error().Message());
    if (uint32_t top = PixelAt(*png, 10, 10); top != 0xff0000) {
      return fail("the drag bar is not shown: " + std::to_string(top));
    }
    if (uint32_t body = PixelAt(*png, 10, 500); body != 0x171717) {
      return fail("the background is not 0x171717: " + std::to_string(body));
    }

    // A press on the marked bar moves the window; one below it does not.
    wm.Click(st.X + 600, st.Y + 500);
    wm.Click(st.X + 600, st.Y + 20);
    if (!Eventually([&] { return wm.Moves() > movesBefore; }))
      return fail("the drag bar did not move the window");
    if (wm.Moves() != movesBefore + 1) return fail("moves: " + std::to_string(wm.Moves()));

    app.Maximise();
    // The state flag can arrive before the new size.
    if (!Eventually([&] { return w->State().Maximised; })) return fail("not maximised");
    if (!Eventually([&] { return w->State().Width == kScreenWidth; })) {
      return fail("maximised but " + std::to_string(w->State().Width) + " wide");
    }
    app.Maximise();  // the same button restores
    if (!Eventually([&] { return !w->State().Maximised; })) return fail("not restored");
    app.Minimise();
    if (!Eventually([&] { return w->State().Minimised; })) return fail("not minimised");
    app.Close();
  });
  Error err = app.Run();
  checker.join();
  EXPECT_EQ(failure, "");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(hookRan);
  // After the window closed the buttons do nothing and return.
  app.Minimise();
  app.Maximise();
  app.Close();
}

// Runs a window on `assets` until `check` (on a thread of its own, once the
// window is up) returns; the answer is what it found wrong, or empty.
std::string WithWindow(Options options,
                       const std::function<std::string(Application&, internal::Window&)>& check,
                       const std::function<void(Application&)>& setUp = {}) {
  std::promise<void> shown;
  options.Mode = ShellMode::kWindow;
  options.OnStarted = [&] { shown.set_value(); };
  Application app(std::move(options));
  if (setUp) setUp(app);
  std::string failure;
  std::thread checker([&] {
    internal::Window* w = nullptr;
    if (shown.get_future().wait_for(60s) != std::future_status::ready) {
      failure = "the window did not open within 60 s";
    } else {
      w = internal::WindowOf(app);
      failure = w ? check(app, *w) : "no window";
    }
    app.Quit();
  });
  Error err = app.Run();
  checker.join();
  if (err && failure.empty()) failure = err.Message();
  return failure;
}

TEST(WindowMode, FirstSizeFitsTheMonitorsWorkArea) {
  ASSERT_TRUE(gX->ok()) << "Xvfb or the window manager did not start";
  struct AreaCase {
    int areaWidth, areaHeight;
    int wantWidth, wantHeight;
  };
  const AreaCase kCases[] = {
      {kScreenWidth, 860, 1200, 860},  // a 900-pixel screen less its panel
      {1000, 700, 1000, 700},          // smaller than the minimum size too
  };
  for (const AreaCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.areaWidth) + "x" + std::to_string(c.areaHeight));
    gX->wm->SetWorkArea(c.areaWidth, c.areaHeight);
    std::string failure =
        WithWindow(Options{.Assets = kAssets}, [&](Application&, internal::Window& w) {
          if (!Eventually([&] { return w.State().Visible; })) return std::string("not shown");
          internal::WindowState st = w.State();
          if (st.Width != c.wantWidth || st.Height != c.wantHeight) {
            return "size " + std::to_string(st.Width) + "x" + std::to_string(st.Height);
          }
          return std::string();
        });
    EXPECT_EQ(failure, "");
  }
  gX->wm->SetWorkArea(kScreenWidth, kScreenHeight);
}

TEST(WindowSize, NeverLargerThanTheWorkArea) {
  struct FitCase {
    int areaWidth, areaHeight;
    internal::WindowSize want;
  };
  const FitCase kCases[] = {
      {1920, 1050, {1200, 920, 1024, 740}},  // room enough: as asked
      {1440, 860, {1200, 860, 1024, 740}},
      {1000, 700, {1000, 700, 1000, 700}},
      {0, 0, {1200, 920, 1024, 740}},  // no work area known
  };
  for (const FitCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.areaWidth) + "x" + std::to_string(c.areaHeight));
    internal::WindowSize got = internal::FitToWorkArea(WindowOptions{}, c.areaWidth, c.areaHeight);
    EXPECT_EQ(got.Width, c.want.Width);
    EXPECT_EQ(got.Height, c.want.Height);
    EXPECT_EQ(got.MinWidth, c.want.MinWidth);
    EXPECT_EQ(got.MinHeight, c.want.MinHeight);
  }
}

TEST(WindowMode, PlaysAnH264ClipWithAACSoundFromTheMediaHandler) {
  ASSERT_TRUE(gX->ok()) << "Xvfb or the window manager did not start";
  testsupport::TestFolder root("zelmar-window-media");
  // What the renderer writes: H.264 in yuv420p with AAC sound, index first.
  const std::string clip = root / "clip.mp4";
  std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
      "sine=frequency=440:sample_rate=44100 -t 4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
      "-c:a aac -movflags +faststart -shortest " +
      clip;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  media::Handler handler([&] { return root.path(); }, [] { return std::vector<std::string>(); });
  const std::string url = media::MediaURL(root.path(), {}, clip);
  ASSERT_FALSE(url.empty());

  // The page plays the clip muted and reports its position in its title.
  const std::string page =
      "<!doctype html><html><head><title>loading</title></head><body>"
      "<video id=\"v\" muted playsinline src=\"" +
      url +
      "\"></video><script>"
      "const v = document.getElementById('v');"
      "v.addEventListener('timeupdate', () => { document.title = 'time:' + v.currentTime; });"
      "v.addEventListener('error', () => { document.title = 'error:' + v.error.code; });"
      "v.play().catch((e) => { document.title = 'refused:' + e.name; });"
      "</script></body></html>";
  const Asset assets[] = {{"index.html", page}};

  std::string failure = WithWindow(
      Options{.Assets = assets},
      [&](Application&, internal::Window& w) {
        std::string title;
        auto played = [&] {
          return title.starts_with("time:") && std::atof(title.c_str() + 5) > 1.0;
        };
        Eventually([&] {
          title = w.State().PageTitle;
          return played() || title.starts_with("error:") || title.starts_with("refused:");
        });
        return played() ? std::string() : "the clip did not play: " + title;
      },
      [&](Application& app) {
        app.Handle("/media/", [&](const serve::HttpRequest& r) { return handler.ServeHTTP(r); });
      });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace zelmar::shell
