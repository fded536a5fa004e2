// Desktop notifications and the clipboard.
//
// Notifications go to the desktop's notification server (libnotify over the session bus). Linux
// has no permission model for them: the permission is always "granted".
//
// The clipboard is the desktop's CLIPBOARD selection (X11). What this process writes stays
// available to other programs for as long as the process runs: a thread of ours owns the selection
// and answers every request for it, until another program takes the clipboard over.
//
// Core loop only (except where said); the blocking work runs on threads of their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/runtime.h"

namespace veltra::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // "granted", "denied" or "default".
  virtual base::Task<std::string> permission() = 0;
  virtual base::Task<std::string> requestPermission() = 0;
  // Shows a notification. Throws base::Error with the server's message when it cannot be shown.
  virtual base::Task<void> send(std::string title, std::string body) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text ("" when it is empty or holds no text). Throws base::Error when the
  // clipboard cannot be reached or the owner does not answer.
  virtual base::Task<std::string> readText() = 0;
  // Makes `text` the clipboard's content. Throws base::Error when it cannot.
  virtual base::Task<void> writeText(std::string text) = 0;
};

// The desktop's services; nullptr when they cannot be loaded (no display for the clipboard).
// Tests may replace them (nullptr restores the desktop's). The caller keeps ownership.
Notifier* notifier();
void setNotifierForTesting(Notifier* n);
Clipboard* clipboard();
void setClipboardForTesting(Clipboard* c);

// What was copied outlives the process: `argv` names a program (this one's hidden
// `clipboard-keeper` command) that reads text on its standard input and serves it on the
// clipboard until another program takes the clipboard over. Empty (the default): nothing is
// handed over and the clipboard empties when the process ends.
void setClipboardKeeper(std::vector<std::string> argv);
// At exit (main thread, after the core loop has stopped): when we still own the clipboard, stops
// serving it and starts the keeper with the text, waiting briefly until it owns the clipboard.
void handOverClipboard();
// The keeper's work: owns the clipboard with `text` until another program takes it over, then
// returns true; false when there is no display. `ready` is called once the clipboard is ours.
// Blocking; its own process.
bool serveClipboardUntilReplaced(const std::string& text, const std::function<void()>& ready);

}  // namespace veltra::platform
