/*
 * Shows desktop notifications through libnotify. Each send runs showNotification off the core loop
 * through base::offload. That call initialises libnotify the first time it is needed, holding a
 * single process-wide mutex, and turns any failure into a base::Error. Permission is always
 * reported as granted, and notifier() hands out a test override when one is set, else one static
 * desktop instance.
 */
#include <libnotify/notify.h>

#include <mutex>

#include "platform/desktop_services.h"

namespace veltra::platform {

namespace {

// A function-local static, so the mutex exists before its first use whichever thread gets there
// first.
std::mutex& notifyMutex() {
  static std::mutex m;
  return m;
}

// Shows one notification; libnotify is not thread-safe, so calls are serialised.
void showNotification(const std::string& title, const std::string& body) {
  std::lock_guard lock(notifyMutex());
  if (!notify_is_initted() && !notify_init("Veltra"))
    throw base::Error("Notifications not available");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  // The notification object is unreferenced right after showing, on success or failure; only the
  // GError outlives it, and it is freed once its message is copied.
  bool ok = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!ok) {
    std::string m = error && error->message ? error->message : "The notification was not shown";
    if (error) g_error_free(error);
    throw base::Error(m);
  }
}

class DesktopNotifier : public Notifier {
 public:
  // Both permission calls answer "granted" without asking the desktop anything.
  base::Task<std::string> permission() override { co_return "granted"; }
  base::Task<std::string> requestPermission() override { co_return "granted"; }
  base::Task<void> send(std::string title, std::string body) override {
    std::function<void()> job = [title, body] { showNotification(title, body); };
    co_await base::offload(std::move(job));
  }
};

Notifier* testNotifier = nullptr;

}  // namespace

Notifier* notifier() {
  if (testNotifier) return testNotifier;
  // Built on the first call that finds no test notifier, and reused after that.
  static DesktopNotifier desktop;
  return &desktop;
}

void setNotifierForTesting(Notifier* n) {
  testNotifier = n;
}

}  // namespace veltra::platform
