// The desktop's file chooser as the file dialog tools see it. The application installs a runner
// when a display is available; without one the dialog tools answer FILE_DIALOG_UNAVAILABLE.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"

namespace veltra::tools {

struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots; "*" for every file
};

struct FileDialogRequest {
  bool save = false;
  bool folder = false;       // choose a folder instead of files (open dialogs)
  std::string title;
  std::vector<FileDialogFilter> filters;
  bool multiple = false;     // open dialogs: more than one file may be chosen
  std::string defaultPath;   // save dialogs: a folder, a file name or a path to propose
};

// Resolves on the core loop with the chosen paths (one unless `multiple`), or nothing when the
// user cancelled. Throws base::Error when no dialog can be shown. An abort of the signal closes
// the dialog as cancelled.
using FileDialogRunner = std::function<base::Task<std::optional<std::vector<std::string>>>(
    FileDialogRequest, base::SignalPtr)>;

// Core loop, at start (an empty runner removes it).
void setFileDialogRunner(FileDialogRunner runner);
// The installed runner; empty when no dialog can be shown in this run. Core loop.
FileDialogRunner fileDialogRunner();

}  // namespace veltra::tools
