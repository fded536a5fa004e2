/*
 * Builds the agent tools for system facts, desktop notifications, the clipboard, and starting,
 * listing and inspecting applications. Each tool is a coroutine returning a ToolResult. Expected
 * gaps and exceptions derived from std::exception become error results instead of escaping.
 * Notification and clipboard services are fetched from the platform on each call. The three
 * application tools go through a host pointer set by setAppQueryHost and report themselves
 * unavailable while none is set. systemTools pairs each function with its name, description,
 * category and parameters; only launch_application requires confirmation.
 */
#include "tools/system_tools.h"

#include <sys/utsname.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/text.h"
#include "platform/desktop_services.h"
#include "platform/user_environment.h"

namespace veltra::tools {

using base::Json;
using base::Task;

namespace {

// Non-owning pointer read by the three application tools at call time; null means those tools
// answer "not available".
AppQueryHost* appHost = nullptr;

// An exception with an empty what() falls back to the tool's own message, so an error result never
// carries empty text.
std::string errorText(const std::exception& e, const char* fallback) {
  std::string m = e.what();
  return m.empty() ? fallback : m;
}

// A missing folder becomes JSON null rather than an empty string.
Json optionalPath(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The user's name as the last part of the home folder ("/home/ann" gives "ann").
Json userNameFromHome(const std::optional<std::string>& home) {
  // Trailing slashes are dropped first, so "/home/ann/" also gives "ann". "/" leaves nothing and
  // yields null, and a home without any slash is taken whole as the name.
  if (!home) return nullptr;
  std::string h = *home;
  while (!h.empty() && h.back() == '/') h.pop_back();
  auto slash = h.rfind('/');
  auto name = slash == std::string::npos ? h : h.substr(slash + 1);
  return name.empty() ? Json(nullptr) : Json(name);
}

// ok stays false when uname fails; getSystemInfo then reports that OS info is not available.
struct OsFacts {
  bool ok = false;
  std::string platform, arch, version, hostname;
  platform::UserEnvironment env;
};

OsFacts readOsFacts() {
  OsFacts f;
  utsname u{};
  if (uname(&u) != 0) return f;
  f.ok = true;
  // sysname is lowercased, so "Linux" is reported as "linux".
  f.platform = base::asciiLower(u.sysname);
  f.arch = u.machine;
  f.version = u.release;
  char host[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so host stays terminated even
  // if the name is truncated. If gethostname fails, the node name from uname is used.
  f.hostname = gethostname(host, sizeof host - 1) == 0 ? host : u.nodename;
  f.env = platform::readUserEnvironment();
  return f;
}

Task<ToolResult> getSystemInfo(Json, ToolExecutionContext) {
  const char* name = "get_system_info";
  try {
    // readOsFacts makes blocking system calls, so it is handed to base::offload as a std::function
    // and its result is awaited.
    std::function<OsFacts()> job = readOsFacts;
    auto f = co_await base::offload(std::move(job));
    if (!f.ok) co_return createErrorResult(name, "OS info not available");
    Json r = Json::object();
    // These key names are what callers see; the folder keys are singular even though the struct
    // fields are plural.
    r["platform"] = f.platform;
    r["arch"] = f.arch;
    r["version"] = f.version;
    r["hostname"] = f.hostname;
    r["homeDir"] = optionalPath(f.env.homeDir);
    r["desktopDir"] = optionalPath(f.env.desktopDir);
    r["documentDir"] = optionalPath(f.env.documentsDir);
    r["downloadDir"] = optionalPath(f.env.downloadsDir);
    r["pictureDir"] = optionalPath(f.env.picturesDir);
    r["videoDir"] = optionalPath(f.env.videosDir);
    r["userName"] = userNameFromHome(f.env.homeDir);
    co_return createSuccessResult(name, std::move(r));
  } catch (const std::exception& e) {
    co_return createErrorResult(name, errorText(e, "OS info not available"));
  }
}

Task<ToolResult> sendNotification(Json args, ToolExecutionContext) {
  const char* name = "send_notification";
  auto* n = platform::notifier();
  if (!n) co_return createErrorResult(name, "Notifications not available");
  try {
    auto permission = co_await n->permission();
    // Permission is requested only when it is not already granted. A second non-granted answer
    // ends the tool with an error, and nothing is sent.
    if (permission != "granted") permission = co_await n->requestPermission();
    if (permission != "granted")
      co_return createErrorResult(name, "Notification permission denied");
    // A missing title or body is sent as an empty string.
    auto title = base::getString(args, "title").value_or("");
    auto body = base::getString(args, "body").value_or("");
    co_await n->send(title, body);
    co_return createSuccessResult(name, Json{{"success", true}});
  } catch (const std::exception& e) {
    co_return createErrorResult(name, errorText(e, "Notifications not available"));
  }
}

Task<ToolResult> readClipboard(Json, ToolExecutionContext) {
  const char* name = "read_clipboard";
  auto* c = platform::clipboard();
  if (!c) co_return createErrorResult(name, "Clipboard not available");
  try {
    auto text = co_await c->readText();
    // The clipboard text passes through base::repairUtf8 before it becomes the JSON payload.
    co_return createSuccessResult(name, Json(base::repairUtf8(text)));
  } catch (const std::exception& e) {
    co_return createErrorResult(name, errorText(e, "Clipboard not available"));
  }
}

Task<ToolResult> writeClipboard(Json args, ToolExecutionContext) {
  const char* name = "write_clipboard";
  auto* c = platform::clipboard();
  if (!c) co_return createErrorResult(name, "Clipboard not available");
  try {
    // A missing "text" argument writes an empty string to the clipboard.
    co_await c->writeText(base::getString(args, "text").value_or(""));
    co_return createSuccessResult(name, Json{{"success", true}});
  } catch (const std::exception& e) {
    co_return createErrorResult(name, errorText(e, "Clipboard not available"));
  }
}

// Until the host's application and window queries exist on this desktop, the three tools say so.
std::string notAvailable(const char* what) {
  return std::string(what) +
         " is not available on this desktop yet: the application and window queries are not "
         "part of this build.";
}

Task<ToolResult> launchApplication(Json args, ToolExecutionContext) {
  const char* name = "launch_application";
  if (!appHost) co_return createErrorResult(name, notAvailable("Launching applications"));
  try {
    // A missing path is passed to the host as an empty string, and the host's pid is returned with
    // success.
    auto pid = co_await appHost->launchApplication(base::getString(args, "path").value_or(""));
    co_return createSuccessResult(name, Json{{"success", true}, {"pid", pid}});
  } catch (const std::exception& e) {
    co_return createErrorResult(name, errorText(e, "Failed to launch application"));
  }
}

Task<ToolResult> getRunningApps(Json, ToolExecutionContext) {
  const char* name = "get_running_apps";
  if (!appHost) co_return createErrorResult(name, notAvailable("Listing applications"));
  try {
    // The host's list is the payload as returned, without reshaping.
    co_return createSuccessResult(name, co_await appHost->listRunningApps());
  } catch (const std::exception& e) {
    co_return createErrorResult(name, errorText(e, "Failed to list applications"));
  }
}

Task<ToolResult> getActiveWindow(Json, ToolExecutionContext) {
  const char* name = "get_active_window";
  if (!appHost) co_return createErrorResult(name, notAvailable("The active window query"));
  try {
    auto w = co_await appHost->getActiveWindow();
    Json r = Json::object();
    // Each field is copied only when the host's answer is an object holding that key; otherwise it
    // is null, so the result always has all three keys. The host's process_name is renamed
    // processName.
    r["title"] = w.is_object() && w.contains("title") ? w["title"] : Json(nullptr);
    r["processName"] =
        w.is_object() && w.contains("process_name") ? w["process_name"] : Json(nullptr);
    r["pid"] = w.is_object() && w.contains("pid") ? w["pid"] : Json(nullptr);
    co_return createSuccessResult(name, std::move(r));
  } catch (const std::exception& e) {
    co_return createErrorResult(name, errorText(e, "Failed to get the active window"));
  }
}

}  // namespace

// The tools read the pointer on every call, so a host set after systemTools() still takes effect,
// and passing nullptr makes them unavailable again.
void setAppQueryHost(AppQueryHost* host) {
  appHost = host;
}

std::vector<AgentTool> systemTools() {
  std::vector<AgentTool> out;
  // confirm defaults to false and becomes the tool's requiresConfirmation flag.
  auto add = [&](std::string name, std::string description, ToolCategory category,
                 std::vector<ToolParameter> params, ToolExecuteFn fn, bool confirm = false) {
    AgentTool t;
    t.name = std::move(name);
    t.description = std::move(description);
    t.category = category;
    t.requiresConfirmation = confirm;
    t.parameters = std::move(params);
    t.execute = std::move(fn);
    out.push_back(std::move(t));
  };
  add("get_system_info",
      "Get operating-system facts: platform, architecture, version, host name, and the user's "
      "home, desktop, documents, downloads, pictures and videos folders.",
      ToolCategory::SystemManagement, {}, getSystemInfo);
  add("send_notification", "Show a desktop notification to the user.",
      ToolCategory::SystemManagement,
      {param("title", "string", "Notification title"),
       param("body", "string", "Notification body text")},
      sendNotification);
  add("read_clipboard", "Read the text currently on the clipboard.", ToolCategory::SystemManagement,
      {}, readClipboard);
  add("write_clipboard", "Put text on the clipboard.", ToolCategory::SystemManagement,
      {param("text", "string", "Text to copy to the clipboard")}, writeClipboard);
  // The final true makes this the only tool here that requires confirmation before it runs.
  add("launch_application",
      "Start an application by path or name. The user is asked to confirm before it starts.",
      ToolCategory::ApplicationControl,
      {param("path", "string", "Path or name of the application to start")}, launchApplication,
      true);
  add("get_running_apps", "List the applications that are running.",
      ToolCategory::ApplicationControl, {}, getRunningApps);
  add("get_active_window",
      "Describe the foreground window: its title, process name and process id.",
      ToolCategory::ApplicationControl, {}, getActiveWindow);
  return out;
}

}  // namespace veltra::tools
