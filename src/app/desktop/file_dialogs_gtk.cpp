// The file dialog tools on the desktop's GTK file chooser. The dialogs run on the GTK thread: the
// desktop window's when it is open, else one started for them on the first dialog (`veltra tool`
// and the other commands in a desktop session).
#include <atomic>
#include <cctype>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/desktop/gtk_bits.h"
#include "base/errors.h"
#include "tools/file_dialogs.h"

namespace veltra::app::desktop {

namespace {

namespace fs = std::filesystem;
using Chosen = std::optional<std::vector<std::string>>;

std::atomic<bool>& shellLoopRunning() {
  static std::atomic<bool> running{false};
  return running;
}

// The GTK thread started for the dialogs when the window is not open.
struct DialogLoop {
  std::mutex mu;
  std::thread thread;
  bool started = false;
  std::string error;  // why GTK could not start; empty when it runs
};

DialogLoop& dialogLoop() {
  static DialogLoop* loop = new DialogLoop();  // ended by stopFileDialogs
  return *loop;
}

// Starts the dialogs' GTK thread once; returns why it cannot run (empty when it runs).
std::string ensureGtkLoop() {
  if (shellLoopRunning()) return {};
  DialogLoop& loop = dialogLoop();
  std::lock_guard lock(loop.mu);
  if (loop.started) return loop.error;
  loop.started = true;
  std::promise<std::string> ready;
  auto result = ready.get_future();
  loop.thread = std::thread([&ready] {
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = g_getenv("DISPLAY");
      ready.set_value(std::string("Cannot open the display") + (display ? std::string(" ") + display : "") +
                      " for the file dialog");
      return;
    }
    g_set_prgname("veltra");
    ready.set_value("");
    gtk_main();
  });
  loop.error = result.get();
  if (!loop.error.empty()) loop.thread.join();
  return loop.error;
}

// "*.png" matching any case: "*.[pP][nN][gG]"; "*" matches every file.
std::string anyCasePattern(const std::string& ext) {
  if (ext == "*") return "*";
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

// What one dialog shares between the core and the GTK thread. `dialog` is touched on the GTK
// thread only; `result` is settled on the core loop.
struct Dialog {
  GtkWidget* dialog = nullptr;
  bool closed = false;
  base::Promise<Chosen> result;
};

void finish(const std::shared_ptr<Dialog>& d, Chosen chosen) {
  if (d->closed) return;
  d->closed = true;
  if (d->dialog) gtk_widget_destroy(d->dialog);
  d->dialog = nullptr;
  base::postToCore([d, chosen = std::move(chosen)]() mutable { d->result.resolve(std::move(chosen)); });
}

void onResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto d = *static_cast<std::shared_ptr<Dialog>*>(data);
  if (response != GTK_RESPONSE_ACCEPT) return finish(d, std::nullopt);
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  for (GSList* it = files; it; it = it->next) {
    paths.emplace_back(static_cast<char*>(it->data));
    g_free(it->data);
  }
  g_slist_free(files);
  if (paths.empty()) return finish(d, std::nullopt);
  finish(d, std::move(paths));
}

void proposeSavePath(GtkFileChooser* chooser, const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::path p(path);
  if (fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
}

void openOnGtk(const std::shared_ptr<Dialog>& d, const tools::FileDialogRequest& req) {
  if (d->closed) return;  // stopped before it opened
  const GtkFileChooserAction action = req.save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : req.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* w = gtk_file_chooser_dialog_new(
      req.title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
      req.save ? "_Save" : req.folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(w);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
  if (req.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    proposeSavePath(chooser, req.defaultPath);
  } else {
    // The home folder rather than "Recent", where a folder cannot be chosen or a path typed.
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    if (!req.folder) gtk_file_chooser_set_select_multiple(chooser, req.multiple);
  }
  for (const auto& f : req.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions)
      gtk_file_filter_add_pattern(filter, anyCasePattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  d->dialog = w;
  g_signal_connect_data(w, "response", G_CALLBACK(onResponse), new std::shared_ptr<Dialog>(d),
                        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Dialog>*>(p); },
                        GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(w));
}

}  // namespace

base::Task<Chosen> runFileDialog(tools::FileDialogRequest req, base::SignalPtr signal) {
  if (signal && signal->aborted()) co_return std::nullopt;
  if (std::string error = ensureGtkLoop(); !error.empty()) throw base::Error(error);
  auto d = std::make_shared<Dialog>();
  auto result = d->result;
  runOnGtk([d, req = std::move(req)] { openOnGtk(d, req); });
  base::AbortSignal::ListenerId listener = 0;
  if (signal)
    listener = signal->onAbort([d] {
      runOnGtk([d] { finish(d, std::nullopt); });
    });
  Chosen chosen = co_await result.get();
  if (signal && listener) signal->removeListener(listener);
  co_return chosen;
}

void markShellGtkLoop(bool running) { shellLoopRunning() = running; }

void stopFileDialogs() {
  DialogLoop& loop = dialogLoop();
  std::lock_guard lock(loop.mu);
  if (!loop.thread.joinable()) return;
  runOnGtk([] { gtk_main_quit(); });
  loop.thread.join();
}

}  // namespace veltra::app::desktop
