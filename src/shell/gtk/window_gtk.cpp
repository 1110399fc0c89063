// The WebKitGTK window of window mode.
//
// Every GTK call happens on the thread that runs Run. Other threads hand
// work to it through `onMain`, which waits for the answer; work that is
// still waiting when the main loop ends is answered with an error, so no
// caller waits forever on a window that is gone.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <future>
#include <list>
#include <mutex>

#include "logging/logger.h"
#include "shell/internal/window.h"

// Last: Xlib's macros would clash with the headers above.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace zelmar::shell::internal {
namespace {

using Answer = Result<std::string>;
using Done = std::function<void(Answer)>;

// Marks drag regions: an element whose computed `--zelmar-drag` is "drag"
// (the custom property inherits, "no-drag" turns it off below) starts a
// window move on a primary press, and maximises on a double press. Controls
// never drag.
constexpr const char* kChromeScript = R"JS((() => {
  const controls = 'button,input,select,textarea,a,[role="button"],[contenteditable]';
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || e.target.closest(controls)) return;
    if (getComputedStyle(e.target).getPropertyValue('--zelmar-drag').trim() !== 'drag') return;
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers) return;
    if (e.detail === 2) {
      handlers.zelmarMaximise.postMessage('');
    } else {
      handlers.zelmarDrag.postMessage('');
    }
  }, true);
})();)JS";

// One handed-over call. The waiting caller, the queue, the outstanding list and the Done callback
// share it, so it outlives whichever of them lets go first. `settled` matters because setting a
// promise twice throws.
struct Pending {
  std::promise<Answer> promise;
  bool settled = false;  // guarded by WebWindow::mu_
};

// `running_` is true from just before the main loop starts until just after it ends. Calls outside
// that span are refused with an error or, for Quit, remembered in a flag.
class WebWindow final : public Window {
 public:
  // Blocks the calling thread until the loop ends. The one error it returns is a display that
  // can't be opened; a closed window, Quit or a signal is a normal end.
  Error Run(const Options& options, const std::string& url, std::function<void()> onShown) override;
  void Quit() override {
    {
      // The lock is released before onMain, which takes the same non-recursive mutex.
      std::lock_guard lock(mu_);
      if (!running_) {
        quitEarly_ = true;
        return;
      }
    }
    // Here and below: without a window ("shell: no window") there is nothing
    // left to act on.
    onMain([](WebWindow&, Done done) {
      // This asks the loop to return once control gets back to it, so the answer below still
      // reaches the caller.
      gtk_main_quit();
      done(std::string());
    }).IgnoreError();
  }
  void Minimise() override {
    onMain([](WebWindow& w, Done done) {
      if (w.window_) gtk_window_iconify(GTK_WINDOW(w.window_));
      done(std::string());
    }).IgnoreError();
  }
  void Maximise() override {
    onMain([](WebWindow& w, Done done) {
      w.toggleMaximised();
      done(std::string());
    }).IgnoreError();
  }
  void Close() override {
    onMain([](WebWindow& w, Done done) {
      // Acts like the title bar's close button: the window goes through delete-event and is
      // destroyed later, so the caller may be answered while it still exists. The destroy handler
      // in Run then ends the loop.
      if (w.window_) gtk_window_close(GTK_WINDOW(w.window_));
      done(std::string());
    }).IgnoreError();
  }
  Result<std::string> Dialog(const system::DialogRequest& request) override {
    // The caller's thread waits here until the user has answered the dialog. An empty string means
    // cancelled.
    return onMain([request](WebWindow& w, Done done) { done(w.dialog(request)); });
  }
  WindowState State() override;
  Result<std::string> Snapshot() override;
  Result<std::string> Evaluate(const std::string& script) override;

 private:
  using Work = std::function<void(WebWindow&, Done)>;

  // Runs `work` on the main loop and waits until it calls its Done.
  Answer onMain(Work work);
  void settle(const std::shared_ptr<Pending>& p, Answer answer);
  static gboolean drain(gpointer self);

  void toggleMaximised() {
    if (!window_) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(window_));
    }
  }
  Answer dialog(const system::DialogRequest& request);

  // Must not be held while a piece of work runs: its Done goes through settle, which locks it
  // again.
  std::mutex mu_;
  bool running_ = false;                                        // guarded by mu_
  bool quitEarly_ = false;                                      // guarded by mu_
  // Work that has not started yet; drain removes an entry before running it.
  std::list<std::pair<Work, std::shared_ptr<Pending>>> queue_;  // guarded by mu_
  // Calls without an answer, started or not. Async work has left `queue_` but stays here until
  // settled, which lets Run fail it when the loop ends.
  std::list<std::shared_ptr<Pending>> outstanding_;             // guarded by mu_

  // Main thread only.
  GtkWidget* window_ = nullptr;
  // Child of `window_` and owned by it, so both are cleared together in the destroy handler.
  WebKitWebView* view_ = nullptr;
  std::function<void()> onShown_;
  // The latest button press on the view. GTK needs the button, root coordinates and event time to
  // start a move, and the page's drag message carries none of them. Button 0 means no press yet.
  struct Press {
    guint button = 0;
    gdouble x = 0, y = 0;
    guint32 time = 0;
  } lastPress_;
};

Answer WebWindow::onMain(Work work) {
  auto pending = std::make_shared<Pending>();
  std::future<Answer> answer = pending->promise.get_future();
  {
    std::lock_guard lock(mu_);
    // Checking and queueing under one lock leaves no gap: a call is either refused here or listed
    // in `outstanding_` before Run clears `running_`, and so gets its answer there.
    if (!running_) return Fail(Error::New("shell: no window"));
    queue_.emplace_back(std::move(work), pending);
    outstanding_.push_back(pending);
  }
  // Outside the lock, because on the loop's own thread this runs drain at once, and drain locks
  // `mu_`. From other threads it attaches a one-shot source that the loop picks up.
  g_main_context_invoke(nullptr, &WebWindow::drain, this);
  return answer.get();
}

// The first answer wins and later ones are dropped, as when a snapshot finishes after Run has
// already failed it. Callers pass a shared pointer of their own, not the list's entry, so the
// removal below can't free `p`.
void WebWindow::settle(const std::shared_ptr<Pending>& p, Answer answer) {
  std::lock_guard lock(mu_);
  if (p->settled) return;
  p->settled = true;
  outstanding_.remove(p);
  p->promise.set_value(std::move(answer));
}

// Empties the whole queue, not just one item. With three calls queued, the first source may serve
// all three, and the other two then find nothing and return.
gboolean WebWindow::drain(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  for (;;) {
    std::pair<Work, std::shared_ptr<Pending>> item;
    {
      std::lock_guard lock(self->mu_);
      if (self->queue_.empty()) break;
      // Taken out under the lock but run without it, since work may settle at once or, as a dialog
      // does, spin a nested loop in which drain is entered again.
      item = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    std::shared_ptr<Pending> p = item.second;
    // The callback holds its own reference to the Pending, so async work can keep it after this
    // iteration ends.
    item.first(*self, [self, p](Answer a) { self->settle(p, std::move(a)); });
  }
  return G_SOURCE_REMOVE;
}

Answer WebWindow::dialog(const system::DialogRequest& request) {
  // Folders are picked only when files are not wanted too: with both flags set, the chooser opens
  // in file mode.
  bool folders = request.Folders && !request.Files;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      request.Title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
      folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
      "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, FALSE);
  gtk_file_chooser_set_create_folders(fc, TRUE);
  if (!request.StartDir.empty()) gtk_file_chooser_set_current_folder(fc, request.StartDir.c_str());
  for (const system::DialogFilter& f : request.Filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.DisplayName.c_str());
    size_t start = 0;
    // Splits on semicolons. "*.png;*.jpg" gives "*.png" from 0 to 5, then "*.jpg" from 6 to the
    // end. With "*.png;" the second round starts at 6, equal to the size, where substr is still
    // valid and returns an empty piece that is skipped.
    while (start <= f.Pattern.size()) {
      size_t semi = f.Pattern.find(';', start);
      std::string pattern =
          f.Pattern.substr(start, semi == std::string::npos ? semi : semi - start);
      if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }
  std::string chosen;
  // Runs a nested main loop until the user answers, so the page and other threads' work carry on
  // meanwhile.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(fc)) {
      chosen = name;
      g_free(name);
    }
  }
  // A native chooser is not a widget owned by GTK, so the reference from its creation is released
  // here.
  g_object_unref(chooser);
  return chosen;
}

WindowState WebWindow::State() {
  WindowState out;
  // Capturing `out` by reference works because the lambda fills it before calling `done`, and this
  // function waits for that answer. If the call is refused, `out` stays as constructed.
  Answer a = onMain([&out](WebWindow& w, Done done) {
    if (w.window_) {
      WebWindow* self = &w;
      GtkWidget* win = self->window_;
      out.Exists = true;
      out.Visible = gtk_widget_get_mapped(win);
      // Null until the window is realized; state then reads as no flags, and position and XID keep
      // their initial values.
      GdkWindow* gdk = gtk_widget_get_window(win);
      GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
      out.Minimised = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
      out.Maximised = gtk_window_is_maximized(GTK_WINDOW(win));
      out.Decorated = gtk_window_get_decorated(GTK_WINDOW(win));
      gtk_window_get_size(GTK_WINDOW(win), &out.Width, &out.Height);
      if (gdk) gdk_window_get_origin(gdk, &out.X, &out.Y);
#ifdef GDK_WINDOWING_X11
      // Checked at run time as well, because a build with X11 support can also run on Wayland,
      // where there is no XID.
      if (gdk && GDK_IS_X11_WINDOW(gdk)) out.XID = gdk_x11_window_get_xid(gdk);
#endif
      if (const gchar* t = gtk_window_get_title(GTK_WINDOW(win))) out.Title = t;
      if (const gchar* t = webkit_web_view_get_title(self->view_)) out.PageTitle = t;
    }
    done(std::string());
  });
  (void)a;
  return out;
}

// Call it from a thread other than the loop's: the result arrives through the loop, which a wait
// on that thread would block.
Result<std::string> WebWindow::Snapshot() {
  return onMain([](WebWindow& w, Done done) {
    if (!w.view_) {
      done(Fail(Error::New("shell: no window")));
      return;
    }
    // The C callback carries a single pointer, so the Done moves to the heap; the unique_ptr in
    // the callback frees it on both the error and the success path.
    auto* heap = new Done(std::move(done));
    webkit_web_view_get_snapshot(
        w.view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (!surface) {
            std::string msg = error ? error->message : "unknown";
            if (error) g_error_free(error);
            (*done)(Fail(Errorf("shell: snapshot: %s", msg)));
            return;
          }
          std::string png;
          cairo_surface_write_to_png_stream(
              surface,
              [](void* closure, const unsigned char* bytes, unsigned int n) {
                // Cairo delivers the PNG in several chunks, so each is appended; `closure` is the
                // `png` string passed below.
                static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), n);
                return CAIRO_STATUS_SUCCESS;
              },
              &png);
          cairo_surface_destroy(surface);
          (*done)(std::move(png));
        },
        heap);
  });
}

// Like Snapshot, this needs a caller off the loop's thread. The script is copied into the work.
Result<std::string> WebWindow::Evaluate(const std::string& script) {
  return onMain([script](WebWindow& w, Done done) {
    if (!w.view_) {
      done(Fail(Error::New("shell: no window")));
      return;
    }
    auto* heap = new Done(std::move(done));
    // Length -1 makes WebKit read up to the terminating NUL, so a NUL inside the script would end
    // it early.
    webkit_web_view_evaluate_javascript(
        w.view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          // No value means the script threw or could not be run; the message comes from the
          // GError.
          if (!value) {
            std::string msg = error ? error->message : "unknown";
            if (error) g_error_free(error);
            (*done)(Fail(Errorf("shell: script: %s", msg)));
            return;
          }
          // Plain JavaScript string conversion: 1 + 1 gives "2", while an object gives "[object
          // Object]". A script that returns structure has to turn it into a string itself.
          gchar* text = jsc_value_to_string(value);
          std::string out = text ? text : "";
          g_free(text);
          g_object_unref(value);
          (*done)(std::move(out));
        },
        heap);
  });
}

// The icon at the sizes window managers and task bars ask for, scaled
// from the one large PNG; empty when the bytes are no image.
GList* iconList(std::string_view png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    nullptr);
  // The loader must be closed even after a failed write, so the close stands first, where `&&`
  // can't skip it.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  // Borrowed from the loader, so the scaling has to be done before the loader is released.
  GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  GList* list = nullptr;
  if (full) {
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
      // Each scaled copy is a new reference owned by the list, which the caller frees. Width and
      // height are forced equal, so an image that isn't square is stretched.
      list = g_list_append(list, gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER));
    }
  }
  g_object_unref(loader);
  return list;
}

// The work area of the monitor the window will open on (the primary one,
// else the first), or 0 x 0 when the display names none.
std::pair<int, int> workArea() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {0, 0};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some displays, Wayland ones among them, report no primary monitor.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (!monitor) return {0, 0};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

Error WebWindow::Run(const Options& app, const std::string& url, std::function<void()> onShown) {
  const WindowOptions& options = app.Window;
  // Before GTK starts: the program name becomes the X11 class instance and
  // the Wayland app id, which desktops match with the desktop entry.
  if (!app.ApplicationID.empty()) g_set_prgname(app.ApplicationID.c_str());
  // GLib keeps the first name; a later window of this process has the same.
  static std::once_flag named;
  std::call_once(named, [&] { g_set_application_name(app.Name.c_str()); });
  if (!gtk_init_check(nullptr, nullptr)) return Error::New("shell: cannot open the display");
  // After GTK's start, which sets the class from the program name; windows
  // created from here on carry this one.
  if (!app.Name.empty()) gdk_set_program_class(app.Name.c_str());
  if (GList* icons = iconList(app.Icon)) {
    gtk_window_set_default_icon_list(icons);
    // GTK keeps its own references to the icons, so the list and ours can go.
    g_list_free_full(icons, g_object_unref);
  }
  // Stored before the window is shown, as the map-event handler takes it from here.
  onShown_ = std::move(onShown);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebWindow* self = this;
  gtk_widget_set_name(window_, options.Name.c_str());
  gtk_window_set_role(GTK_WINDOW(window_), options.Name.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), options.Title.c_str());
  if (AtkObject* a11y = gtk_widget_get_accessible(window_)) {
    atk_object_set_description(a11y, app.Description.c_str());
  }
  auto [areaWidth, areaHeight] = workArea();
  WindowSize size = FitToWorkArea(options, areaWidth, areaHeight);
  gtk_window_set_default_size(GTK_WINDOW(window_), size.Width, size.Height);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  GdkGeometry hints{};
  hints.min_width = size.MinWidth;
  hints.min_height = size.MinHeight;
  // Only the minimum size is flagged, so the other fields of `hints` are ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window_), options.Frameless ? FALSE : TRUE);

  // 0xAABBGGRR
  GdkRGBA background{
      (options.Background & 0xff) / 255.0, ((options.Background >> 8) & 0xff) / 255.0,
      ((options.Background >> 16) & 0xff) / 255.0, ((options.Background >> 24) & 0xff) / 255.0};
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = BackgroundCSS(options.Background);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  // Added to this window's own style context, so the rule doesn't reach its children; the view
  // gets its colour separately below.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The part after "::" must match the name registered below and the one used in kChromeScript.
  // Handlers are connected before registration so that no message can arrive unheard. The unary
  // plus turns the lambda into a plain function pointer, which rules out captures, hence `self` as
  // data.
  g_signal_connect(content, "script-message-received::zelmarDrag",
                   G_CALLBACK((+[](WebKitUserContentManager*, gpointer, gpointer data) {
                     auto* w = static_cast<WebWindow*>(data);
                     if (w->window_ && w->lastPress_.button != 0) {
                       gtk_window_begin_move_drag(GTK_WINDOW(w->window_), w->lastPress_.button,
                                                  static_cast<gint>(w->lastPress_.x),
                                                  static_cast<gint>(w->lastPress_.y),
                                                  w->lastPress_.time);
                     }
                   })),
                   self);
  g_signal_connect(content, "script-message-received::zelmarMaximise",
                   G_CALLBACK((+[](WebKitUserContentManager*, gpointer, gpointer data) {
                     static_cast<WebWindow*>(data)->toggleMaximised();
                   })),
                   self);
  webkit_user_content_manager_register_script_message_handler(content, "zelmarDrag");
  webkit_user_content_manager_register_script_message_handler(content, "zelmarMaximise");
  // Injected into the top frame at document start, on all pages since both URL lists are null.
  // Drag regions inside iframes therefore have no effect.
  WebKitUserScript* script =
      webkit_user_script_new(kChromeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  // Worked example for the colour: 0xFF332211 has red 0x11, green 0x22 and blue 0x33, so about
  // 0.07, 0.13 and 0.2, with alpha 1.
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "button-press-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                     auto* w = static_cast<WebWindow*>(data);
                     // Runs ahead of the view's own handling, so the press is on record before the
                     // page can answer it with a drag message. Returning FALSE lets the page still
                     // get the click.
                     w->lastPress_ = {e->button, e->x_root, e->y_root, e->time};
                     return FALSE;
                   })),
                   self);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "map-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* w = static_cast<WebWindow*>(data);
                     // The exchange empties `onShown_`, so mapping the window again, for example
                     // after it was minimised, doesn't report it a second time.
                     if (auto shown = std::exchange(w->onShown_, nullptr)) shown();
                     return FALSE;
                   })),
                   self);
  g_signal_connect(window_, "destroy", G_CALLBACK((+[](GtkWidget*, gpointer data) {
                     auto* w = static_cast<WebWindow*>(data);
                     // Cleared first, so that work run after this point sees null and doesn't
                     // touch freed widgets.
                     w->window_ = nullptr;
                     w->view_ = nullptr;
                     // The level is 0 when Run itself destroys the window after the loop, and
                     // there gtk_main_quit would have no loop to end.
                     if (gtk_main_level() > 0) gtk_main_quit();
                   })),
                   self);

  // SIGINT and SIGTERM end the loop as closing the window does, so the
  // application's shutdown runs and the process ends normally.
  auto interrupted = +[](gpointer signal) -> gboolean {
    // GLib calls this from the main loop rather than inside the signal handler, so logging and GTK
    // calls are allowed.
    logging::Info("shell: interrupted", {{"signal", GPOINTER_TO_INT(signal)}});
    if (gtk_main_level() > 0) gtk_main_quit();
    // Keeps the source attached, so its id is still valid when Run removes it after the loop.
    return G_SOURCE_CONTINUE;
  };
  guint onInt = g_unix_signal_add_full(G_PRIORITY_HIGH, SIGINT, interrupted,
                                       GINT_TO_POINTER(SIGINT), nullptr);
  guint onTerm = g_unix_signal_add_full(G_PRIORITY_HIGH, SIGTERM, interrupted,
                                        GINT_TO_POINTER(SIGTERM), nullptr);

  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show_all(window_);
  bool quit;
  {
    // Setting `running_` and reading `quitEarly_` under one lock means a concurrent Quit either
    // left its flag in time or goes through the queue.
    std::lock_guard lock(mu_);
    running_ = true;
    quit = quitEarly_;
  }
  if (!quit) gtk_main();
  g_source_remove(onInt);
  g_source_remove(onTerm);
  {
    std::lock_guard lock(mu_);
    // Cleared before the leftovers are answered, so no new call can join them and keep the loop
    // below going.
    running_ = false;
  }
  // Work handed over too late, or async work the loop no longer finishes.
  for (;;) {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mu_);
      // Drops work that has not started without running it; its callers are still in
      // `outstanding_`. A drain source left over finds the queue empty.
      queue_.clear();
      if (outstanding_.empty()) break;
      // Copied out so the lock can be released before settle takes it. Settling removes the entry,
      // so each round shortens the list.
      p = outstanding_.front();
    }
    settle(p, Fail(Error::New("shell: the window closed")));
  }
  // Still set after Quit or a signal; already null when closing the window ended the loop.
  if (window_) gtk_widget_destroy(window_);
  // Let GTK finish the destruction it queued.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  logging::Info("shell: window closed");
  return {};
}

}  // namespace

// Makes no GTK call: the toolkit is started and the window built in Run, so this may be called
// before there is a display.
std::unique_ptr<Window> NewWindow() {
  return std::make_unique<WebWindow>();
}

}  // namespace zelmar::shell::internal
