/*
 * Opens web addresses and local paths with the desktop's default handler through GIO. Each
 * blocking launch runs on a worker through base::offload. A failure becomes a base::Error carrying
 * GLib's message or a fallback text. opener() returns the replacement when one is set, else one
 * static DesktopOpener.
 */
#include <gio/gio.h>

#include "platform/opener.h"

namespace veltra::platform {

namespace {

// The message of a GError, freed.
std::string takeMessage(GError* error, const char* fallback) {
  std::string m = error && error->message ? error->message : fallback;
  // Takes ownership of the error. It is freed whether or not it held a message, so callers must
  // not touch it after this call.
  if (error) g_error_free(error);
  return m;
}

void launchDefault(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    throw base::Error(takeMessage(error, "No application is set to open this address"));
}

class DesktopOpener : public Opener {
 public:
  base::Task<void> openUri(std::string uri) override {
    std::function<void()> job = [uri] { launchDefault(uri); };
    co_await base::offload(std::move(job));
  }

  base::Task<void> openPath(std::string path) override {
    std::function<void()> job = [path] {
      GFile* file = g_file_new_for_path(path.c_str());
      char* uri = g_file_get_uri(file);
      std::string text = uri ? uri : "";
      g_free(uri);
      g_object_unref(file);
      // The existence check runs after the URI is built, so the GFile is already released when a
      // missing path throws before any launch.
      if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
        throw base::Error("No such file or folder: " + path);
      launchDefault(text);
    };
    co_await base::offload(std::move(job));
  }
};

Opener* replaced = nullptr;

}  // namespace

Opener& opener() {
  static DesktopOpener desktop;
  // A null replacement, which is the default or what setOpenerForTesting(nullptr) sets, falls back
  // to the desktop opener.
  return replaced ? *replaced : desktop;
}

void setOpenerForTesting(Opener* o) {
  replaced = o;
}

}  // namespace veltra::platform
