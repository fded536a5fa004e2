// The small system tools: `get_system_info`, `send_notification`, `read_clipboard`,
// `write_clipboard` (the platform's desktop services), and `launch_application`,
// `get_running_apps`, `get_active_window`, which go to the host's application and window queries.
//
// Core loop only.
#pragma once

#include <string>
#include <vector>

#include "tools/tool_types.h"

namespace veltra::tools {

// get_system_info, send_notification, read_clipboard, write_clipboard, launch_application,
// get_running_apps, get_active_window (the system family's part beside the command tools).
std::vector<AgentTool> systemTools();

// The host's application and window queries. Answers are the host commands' own: a process id
// for a launch, the list of running applications, and { title, process_name, pid } for the active
// window. Throw base::Error with the host's message on failure. Core loop.
class AppQueryHost {
 public:
  virtual ~AppQueryHost() = default;
  virtual base::Task<Json> launchApplication(std::string path) = 0;
  virtual base::Task<Json> listRunningApps() = 0;
  virtual base::Task<Json> getActiveWindow() = 0;
};

// Installs the host's queries (not owned; nullptr removes them). Without them the three tools
// answer that they are not available on this desktop.
void setAppQueryHost(AppQueryHost* host);

}  // namespace veltra::tools
