// The desktop shell: the `main` window (GTK 3 + WebKitGTK) showing the pages, the tray, file drag
// and drop and the global shortcut. GTK runs on a thread of its own; the shell talks to the core
// only by posting, and to the pages only through the bridge's events.
//
// This header carries no GTK types: only the shell's own sources include GTK.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/bridge/events.h"
#include "app/bridge/host_commands.h"
#include "tools/file_dialogs.h"

namespace veltra::app::desktop {

struct ShellOptions {
  std::string pageUrl;  // the main page with its token in the fragment
  std::string origin;   // navigation stays within it
};

// Texts of the window and the tray, used exactly as they stand.
inline constexpr const char* kWindowTitle = "Veltra";
inline constexpr int kWindowWidth = 1200, kWindowHeight = 800;
inline constexpr int kMinWidth = 900, kMinHeight = 600;
inline constexpr int kShowDelayMs = 100;
inline constexpr const char* kTrayTooltip = "Veltra - AI Assistant";
inline constexpr const char* kToggleShortcut = "<Ctrl><Shift>space";

class DesktopShell : public bridge::WindowControl {
 public:
  ~DesktopShell() override = default;

  // Starts the GTK thread and opens the window (shown after kShowDelayMs). Throws base::Error when
  // the display cannot be opened. From the owning thread.
  virtual void start(ShellOptions options) = 0;
  // Ends the GTK loop and joins its thread. Idempotent.
  virtual void stop() = 0;
};

// What the desktop module (libveltra_desktop.so, the only code that links GTK and WebKit) gives
// the program. The program loads it only when a window or a dialog is wanted, so the other
// commands and `veltra serve` start without the desktop libraries.
struct DesktopModule {
  // `onQuit` is called (on the GTK thread) when the user chooses "Quit Veltra".
  std::unique_ptr<DesktopShell> (*createShell)(bridge::EventHub& events,
                                               std::function<void()> onQuit);
  // The desktop's file chooser: on the window's GTK thread while the window is open, else on a
  // GTK thread of its own, started by the first dialog.
  tools::FileDialogRunner::result_type (*runFileDialog)(tools::FileDialogRequest request,
                                                        base::SignalPtr signal);
  // Ends the dialogs' own GTK thread, if one was started. Before the process ends.
  void (*stopFileDialogs)();
};

}  // namespace veltra::app::desktop

// The module's entry point, looked up by the program after loading it.
extern "C" const veltra::app::desktop::DesktopModule* veltra_desktop_module();
