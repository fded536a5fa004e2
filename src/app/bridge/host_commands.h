// The host commands of the bridge (the image store and the window commands) and the application's
// own commands that exist so far. Later commands register themselves beside these.
#pragma once

#include <memory>
#include <string>

#include "app/bridge/command_table.h"

namespace veltra::app::bridge {

// What the desktop shell does for the window commands. Implemented by the GTK shell; absent under
// `veltra serve` and `veltra invoke`, where those commands fail with kNoWindowError.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Hides the caller's window. Throws base::Error with the window system's message. Core loop.
  virtual base::Task<void> hide(Role window) = 0;
  // Shows, un-minimises and focuses the caller's window, in that order.
  virtual base::Task<void> showAndFocus(Role window) = 0;
};

inline constexpr const char* kNoWindowError =
    "There is no desktop window in this run (the pages are served to a browser).";

// Registers save_image, load_image, list_conversation_images, delete_image,
// delete_conversation_images, get_images_storage_info, minimize_to_tray, show_from_tray and
// app_info. `windows` may be null (no desktop window); it must outlive the table otherwise.
// `imagesDataDir`: the folder holding "images" (empty: the user's data folder).
void registerHostCommands(CommandTable& table, WindowControl* windows,
                          std::string imagesDataDir = {});

}  // namespace veltra::app::bridge
