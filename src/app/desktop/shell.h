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
  // `onQuit` is called (on the GTK thread) when the user chooses "Quit Veltra".
  static std::unique_ptr<DesktopShell> create(bridge::EventHub& events,
                                              std::function<void()> onQuit);
  ~DesktopShell() override = default;

  // Starts the GTK thread and opens the window (shown after kShowDelayMs). Throws base::Error when
  // the display cannot be opened. From the owning thread.
  virtual void start(ShellOptions options) = 0;
  // Ends the GTK loop and joins its thread. Idempotent.
  virtual void stop() = 0;
};

}  // namespace veltra::app::desktop
