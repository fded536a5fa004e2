// Shared pieces of the GTK sources of the desktop shell (these files only).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "app/bridge/events.h"
#include "app/desktop/shell.h"

namespace veltra::app::desktop {

// Runs `fn` on the GTK thread (from any thread).
void runOnGtk(std::function<void()> fn);

// The application icon, drawn at `size` pixels (built into the program).
GdkPixbuf* appIcon(int size);
// The icon written as a PNG file for the tray host; empty when it could not be written.
std::string appIconFile();

struct TrayActions {
  std::function<void()> show, newChat, settings, quit;
};
// Builds the tray (StatusNotifierItem). False with `error` set when it cannot be built.
bool buildTray(const TrayActions& actions, std::string& error);

// The window's GTK loop has started / ended (the file dialogs then use it).
void markShellGtkLoop(bool running);

std::unique_ptr<DesktopShell> createGtkShell(bridge::EventHub& events, std::function<void()> onQuit);
tools::FileDialogRunner::result_type runFileDialog(tools::FileDialogRequest request,
                                                   base::SignalPtr signal);
void stopFileDialogs();

// Turns file drags over `view` into the veltra-drag-* events of the `main` window.
void attachFileDrops(GtkWidget* view, bridge::EventHub& events);

}  // namespace veltra::app::desktop
