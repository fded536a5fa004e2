/*
 * Loads the desktop library the first time it is needed and keeps its function table in an atomic
 * pointer. A mutex makes concurrent first callers share one dlopen. installFileDialogs sends every
 * file dialog through the module, loading it at the first dialog, and stopFileDialogs acts only
 * when the module is already loaded, so shutdown never loads it.
 */
#include "app/desktop_module.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "base/errors.h"

namespace veltra::app {

namespace {

std::atomic<const desktop::DesktopModule*> loaded{nullptr};

std::string modulePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // For example, a program at /opt/veltra/bin/veltra loads /opt/veltra/bin/libveltra_desktop.so;
  // when the link cannot be read, the current folder is used.
  return (ec ? std::filesystem::path(".") : exe.parent_path()) / "libveltra_desktop.so";
}

}  // namespace

const desktop::DesktopModule& desktopModule() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto* m = loaded.load()) return *m;
  const std::string path = modulePath();
  // Kept for the life of the process: GTK cannot be unloaded.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    throw base::Error("The desktop module cannot be loaded (" + path + "): " +
                      (why ? why : "unknown error"));
  }
  using Entry = const desktop::DesktopModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "veltra_desktop_module"));
  if (!entry) throw base::Error("The desktop module " + path + " has no entry point");
  // A failed load throws before this point and leaves `loaded` null, so the next call tries again.
  loaded = entry();
  return *loaded.load();
}

void installFileDialogs() {
  tools::setFileDialogRunner(
      [](tools::FileDialogRequest request, base::SignalPtr signal)
          -> tools::FileDialogRunner::result_type {
        const auto& module = desktopModule();  // throws when the desktop libraries are missing
        co_return co_await module.runFileDialog(std::move(request), std::move(signal));
      });
}

void stopFileDialogs() {
  if (auto* m = loaded.load()) m->stopFileDialogs();
}

}  // namespace veltra::app
