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

#include "platform/process.h"
#include "shell/application.h"
#include "shell/gtk/miniwm.h"
#include "shell/internal/window.h"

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

// Xvfb on a display it picks itself.
class XServer {
 public:
  XServer() {
    std::promise<std::string> display;
    std::future<std::string> named = display.get_future();
    thread_ = std::thread([this, p = std::move(display)]() mutable {
      bool told = false;
      std::string out;
      (void)platform::RunProcess(
          cc_.ctx,
          {.Path = XVFB_PROGRAM,
           .Args = {"-displayfd", "1", "-screen", "0",
                    std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                    "-nolisten", "tcp"}},
          [&](std::string_view chunk) {
            out.append(chunk);
            if (!told && out.find('\n') != std::string::npos) {
              told = true;
              p.set_value(":" + out.substr(0, out.find('\n')));
            }
          },
          {});
      if (!told) p.set_value("");
    });
    display_ = named.get();
  }
  ~XServer() {
    cc_.cancel();
    thread_.join();
  }
  const std::string& display() const { return display_; }

 private:
  CancelableContext cc_ = WithCancel(Context::Background());
  std::thread thread_;
  std::string display_;
};

// One X server and window manager for the whole run, set up before the
// first test and torn down after the last (GTK stays on the display it first
// opened, so every repetition shares them).
class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    x = std::make_unique<XServer>();
    if (x->display().empty()) return;
    setenv("DISPLAY", x->display().c_str(), 1);
    // Root in a container: the web process runs without a sandbox of its own.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    wm = std::make_unique<testing::MiniWM>(x->display(), kScreenWidth, kScreenHeight);
  }
  void TearDown() override {
    wm.reset();
    x.reset();
  }
  bool ok() const { return x && !x->display().empty() && wm && wm->ok(); }

  std::unique_ptr<XServer> x;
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

TEST(WindowMode, ShowsTheInterfaceAndObeysTheWindowButtons) {
  ASSERT_TRUE(gX->ok()) << "Xvfb or the window manager did not start";
  testing::MiniWM& wm = *gX->wm;
  const int movesBefore = wm.Moves();

  std::promise<void> shown;
  Application app(Options{
      .Mode = ShellMode::kWindow, .Assets = kAssets, .OnStarted = [&] { shown.set_value(); }});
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
    shown.get_future().wait();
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
    if (!Eventually([&] { return w->State().Maximised; })) return fail("not maximised");
    if (w->State().Width != kScreenWidth) return fail("maximised but not screen wide");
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

}  // namespace
}  // namespace zelmar::shell
