// The desktop shell on GTK 3 + WebKitGTK 4.1: the `main` window, its web view, the window
// commands, the tray's actions and the global shortcut.
#include <keybinder.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <future>
#include <iostream>
#include <thread>

#include "app/desktop/gtk_bits.h"
#include "app/desktop/shell.h"
#include "base/log.h"

namespace veltra::app::desktop {

void runOnGtk(std::function<void()> fn) {
  // The function moves to the heap for a one-shot idle source, and the destroy notify deletes it
  // once the source is gone, so each call frees its own copy.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

namespace {

class GtkShell final : public DesktopShell {
 public:
  GtkShell(bridge::EventHub& events, std::function<void()> onQuit)
      : events_(events), onQuit_(std::move(onQuit)) {}
  // Stopping here keeps the GTK thread from outliving the object it calls back into.
  ~GtkShell() override { stop(); }

  void start(ShellOptions options) override {
    options_ = std::move(options);
    std::promise<std::string> ready;
    auto started = ready.get_future();
    // `ready` is captured by reference; start blocks on the future until gtkMain sets it, and
    // gtkMain never touches it afterwards.
    thread_ = std::thread([this, &ready] { gtkMain(ready); });
    // An empty string means the loop is starting; on failure gtkMain has already returned, so the
    // join is immediate and the error reaches the caller.
    std::string error = started.get();
    if (!error.empty()) {
      thread_.join();
      throw base::Error(error);
    }
    running_ = true;
  }

  void stop() override {
    // A thread never started or already joined is not joinable, which makes a second stop, or the
    // destructor after stop, return here.
    if (!thread_.joinable()) return;
    // Cleared first so that new onWindow calls fail at once instead of posting to a loop that is
    // about to end.
    running_ = false;
    // gtk_main_quit must run on the GTK thread, so it is queued there; gtkMain then destroys the
    // window and returns.
    runOnGtk([] { gtk_main_quit(); });
    thread_.join();
  }

  base::Task<void> hide(bridge::Role window) override { co_await onWindow(window, false); }
  base::Task<void> showAndFocus(bridge::Role window) override { co_await onWindow(window, true); }

 private:
  // Runs the window step on the GTK thread and resumes the core with its outcome.
  base::Task<void> onWindow(bridge::Role window, bool show) {
    // Only the `main` window exists; any other role is refused before anything is posted.
    if (window != bridge::Role::Main)
      throw base::Error("The " + std::string(bridge::roleName(window)) + " window is not open");
    if (!running_) throw base::Error("The desktop window has closed");
    base::Promise<void> done;
    runOnGtk([this, show, done]() mutable {
      if (show)
        showWindow();
      else
        gtk_widget_hide(window_);
      // The promise is resolved from the core loop, so the awaiting coroutine resumes there and
      // not on the GTK thread.
      base::postToCore([done]() mutable { done.resolve(); });
    });
    co_await done.get();
  }

  void showWindow() {
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    // When called from the shortcut's handler this is the key event's time; otherwise it is 0 and
    // GDK_CURRENT_TIME is used instead.
    guint32 t = keybinder_get_current_event_time();
    gtk_window_present_with_time(GTK_WINDOW(window_), t ? t : GDK_CURRENT_TIME);
  }

  void toggleWindow() {
    if (gtk_widget_get_visible(window_))
      gtk_widget_hide(window_);
    else
      showWindow();
  }

  void gtkMain(std::promise<std::string>& ready) {
    if (!gtk_init_check(nullptr, nullptr)) {
      // gtk_init_check fails when no display opens; the message names DISPLAY when set, e.g.
      // "Cannot open the display :0: start Veltra…".
      ready.set_value(
          "Cannot open the display" +
          std::string(g_getenv("DISPLAY") ? std::string(" ") + g_getenv("DISPLAY") : "") +
          ": start Veltra in a desktop session, or run `veltra serve`.");
      return;
    }
    g_set_prgname("veltra");
    g_set_application_name("Veltra");
    buildWindow();
    buildTrayAndShortcut();
    // The window appears after a short delay, once the page has begun loading.
    g_timeout_add(
        kShowDelayMs,
        [](gpointer p) -> gboolean {
          static_cast<GtkShell*>(p)->showWindow();
          return G_SOURCE_REMOVE;
        },
        this);
    // Set only after the window and tray exist, so start returns once they are built.
    ready.set_value("");
    markShellGtkLoop(true);
    gtk_main();
    markShellGtkLoop(false);
    // The window is destroyed on this thread after the loop ends.
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
  }

  void buildWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kWindowTitle);
    gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    GdkPixbuf* icon = appIcon(128);
    gtk_window_set_default_icon(icon);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
    // Closing hides; the application ends through the tray's "Quit Veltra".
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(w);
                       // TRUE stops the default handler, so the window is only hidden and window_
                       // stays valid.
                       return TRUE;
                     }),
                     nullptr);

    // Nothing the page does is kept on disk by the web view: the app keeps its own data.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    // The view holds its own reference to the context, so dropping this one does not free it.
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    // Any value of VELTRA_DEVTOOLS, even an empty one, turns on the developer tools.
    webkit_settings_set_enable_developer_extras(settings, g_getenv("VELTRA_DEVTOOLS") != nullptr);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    attachFileDrops(view, events_);
    gtk_container_add(GTK_CONTAINER(window_), view);
    gtk_widget_show(view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options_.pageUrl.c_str());
  }

  bool ownOrigin(const char* uri) const {
    std::string u = uri ? uri : "";
    return u.rfind(options_.origin + "/", 0) == 0 || u == options_.origin;
  }

  // The window shows the app's own pages only. A link elsewhere that the user clicks opens in the
  // desktop's browser; every other navigation away is refused.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Decisions other than navigations and new windows, such as responses, get WebKit's default
    // handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only in-place navigations within the origin go ahead; new-window requests are always
    // refused, even for the app's own pages.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->ownOrigin(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    std::string u = uri ? uri : "";
    bool web = u.rfind("https://", 0) == 0 || u.rfind("http://", 0) == 0;
    // Only http(s) links outside the origin that come from a user gesture open in the browser;
    // other schemes and script-driven navigations are simply dropped.
    if (web && !self->ownOrigin(uri) && webkit_navigation_action_is_user_gesture(action))
      g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    return TRUE;
  }

  void buildTrayAndShortcut() {
    TrayActions actions;
    actions.show = [this] { showWindow(); };
    actions.newChat = [this] {
      showWindow();
      events_.emit("tray-new-chat", nullptr, bridge::Role::Main);
    };
    actions.settings = [this] {
      showWindow();
      events_.emit("tray-open-settings", nullptr, bridge::Role::Main);
    };
    actions.quit = [this] { onQuit_(); };
    std::string error;
    // A tray that cannot be built is reported, but the window still runs without it.
    if (!buildTray(actions, error)) std::cerr << "Failed to setup system tray: " << error << "\n";

    keybinder_init();
    if (!keybinder_bind(
            kToggleShortcut,
            [](const char*, void* p) { static_cast<GtkShell*>(p)->toggleWindow(); }, this))
      base::logWarn("[Shortcut] Failed to register hotkey CommandOrControl+Shift+Space");
  }

  bridge::EventHub& events_;
  std::function<void()> onQuit_;
  ShellOptions options_;
  std::thread thread_;
  // Atomic because onWindow reads it on the core thread while start and stop write it.
  std::atomic<bool> running_{false};
  GtkWidget* window_ = nullptr;  // GTK thread only
};

}  // namespace

std::unique_ptr<DesktopShell> createGtkShell(bridge::EventHub& events,
                                             std::function<void()> onQuit) {
  return std::make_unique<GtkShell>(events, std::move(onQuit));
}

}  // namespace veltra::app::desktop

// Default visibility keeps the entry point exported so that dlsym can find it; it returns a
// pointer to a function-local static table.
extern "C" __attribute__((visibility("default"))) const veltra::app::desktop::DesktopModule*
veltra_desktop_module() {
  using namespace veltra::app::desktop;
  static const DesktopModule module{createGtkShell, runFileDialog, stopFileDialogs};
  return &module;
}
