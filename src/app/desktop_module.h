// Loading the desktop module (the window, the tray and the file chooser: everything that needs GTK
// and WebKit) into the program when it is first wanted.
#pragma once

#include "app/desktop/shell.h"

namespace veltra::app {

// Loads libveltra_desktop.so from the program's folder once (any thread). Throws base::Error with
// the loader's message when it cannot be loaded.
const desktop::DesktopModule& desktopModule();

// The file dialog tools use the desktop's file chooser (the module is loaded by the first dialog).
// At start, when a display is set.
void installFileDialogs();
// Before the process ends: ends what the dialogs started, when the module was loaded.
void stopFileDialogs();

}  // namespace veltra::app
