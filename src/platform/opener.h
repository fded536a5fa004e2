// The desktop's opener: hands a web address, a mail address or a local file to the user's default
// application for it (GIO's default handlers on Linux, which follow the desktop's settings and
// xdg-mime's mimeapps.list). The application is started by the desktop, not as our child: it
// outlives any tool call and is never killed with our process groups.
//
// Core loop only; the blocking launch runs on a worker.
#pragma once

#include <string>

#include "base/runtime.h"

namespace veltra::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URI ("https://...", "mailto:...", "file:///..."). Throws base::Error with the
  // desktop's message (no handler, no such file, ...).
  virtual base::Task<void> openUri(std::string uri) = 0;
  // Opens a local file or folder by path.
  virtual base::Task<void> openPath(std::string path) = 0;
};

// The opener in use (the desktop's unless replaced). Core loop.
Opener& opener();
// Replaces the opener (nullptr restores the desktop's). The caller keeps ownership. Tests only.
void setOpenerForTesting(Opener* opener);

}  // namespace veltra::platform
