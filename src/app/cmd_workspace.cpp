// `veltra workspace [--json]`: what the next run would see of the workspace: the root and its
// storage mode, which files were found, the recent daily notes, the git summary and the user's
// environment identity. Texts are cut for the terminal; --json prints them whole.
#include <CLI/CLI.hpp>

#include <iostream>

#include "app/cli.h"
#include "base/json.h"
#include "base/text.h"
#include "services/environment_identity.h"
#include "services/workspace_context.h"
#include "tools/workspace_files.h"

namespace veltra::app {
namespace {

namespace ws = tools::workspace;

// Holds only the --json flag; without it each text is shown as a short preview, with it each text
// is printed whole.
struct WorkspaceArgs {
  bool json = false;
};

// A preview keeps at most four non-blank lines, and stops adding lines once it has passed 300
// UTF-16 units. That check runs before each line is added, so the output can run past 300 by up to
// one line.
constexpr std::size_t kPreviewLines = 4;
constexpr std::size_t kPreviewChars = 300;

// The first non-blank lines of a text, indented, with "…" when something was left out.
std::string preview(const std::string& text, const std::string& indent) {
  // Splits on '\n' and skips blank lines. After the last line, pos moves one past the end and the
  // loop stops. The "…" line is added only when another non-blank line is left. For example, six
  // non-blank lines give four lines and then "…". Each line longer than 120 units is cut to 120
  // and ends in "…".
  std::string out;
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (base::isBlank(line)) continue;
    if (lines == kPreviewLines || base::utf16Length(out) > kPreviewChars) {
      out += indent + "…\n";
      break;
    }
    if (base::utf16Length(line) > 120) line = base::utf16Prefix(line, 120) + "…";
    out += indent + line + "\n";
    ++lines;
  }
  return out;
}

// Counts UTF-16 units, not bytes, and groups the digits. Only exactly 1 takes the singular.
std::string lengthText(const std::string& text) {
  auto n = base::utf16Length(text);
  return base::formatGrouped(static_cast<std::int64_t>(n)) +
         (n == 1 ? " character" : " characters");
}

// Each of ahead and behind is printed only when its field tests true, and the comma appears only
// when both do. Remotes come as one newline-separated text and are shown on one line joined by ",
// ".
void printGit(const engine::GitContext& g) {
  std::cout << "Git\n  Branch: " << g.branch;
  if (g.ahead || g.behind) {
    std::cout << " (";
    if (g.ahead) std::cout << "↑" << *g.ahead << " ahead";
    if (g.ahead && g.behind) std::cout << ", ";
    if (g.behind) std::cout << "↓" << *g.behind << " behind";
    std::cout << ")";
  }
  std::cout << "\n";
  if (g.remote) std::cout << "  Remotes: " << base::replaceAll(*g.remote, "\n", ", ") << "\n";
  if (g.isClean) {
    std::cout << "  Status: clean\n";
  } else {
    std::cout << "  Status: " << g.stagedCount << " staged, " << g.modifiedCount << " modified, "
              << g.untrackedCount << " untracked\n";
  }
  if (g.lastCommit)
    std::cout << "  Last commit: " << g.lastCommit->hash << " \"" << g.lastCommit->message << "\" ("
              << g.lastCommit->date << ")\n";
}

base::Task<int> runWorkspace(WorkspaceArgs args) {
  // The git summary is awaited separately. When it yields a context, that context replaces the
  // whole first one, so both the files and git come from it.
  auto ctx = co_await services::loadWorkspaceContext();
  auto withGit = co_await services::awaitWorkspaceGitSummary();
  if (withGit) ctx = *withGit;
  auto heartbeat = co_await ws::readWorkspaceFile(ws::HEARTBEAT_FILE);
  auto identity = co_await services::loadEnvironmentIdentityContext();
  auto paths = ws::getWorkspaceRuntimePaths();
  const auto& names = ws::DEFAULT_WORKSPACE_CONFIG.files;

  // Rows point into ctx and heartbeat, so neither may be reassigned after this vector is built.
  // Replacing ctx with the git-bearing context happens before this point.
  struct FileRow {
    std::string name;
    const std::optional<std::string>* text;
  };
  std::vector<FileRow> files = {{names.soul, &ctx.soul},
                                {names.agents, &ctx.agents},
                                {names.user, &ctx.user},
                                {names.memory, &ctx.memory},
                                {ws::HEARTBEAT_FILE, &heartbeat}};

  if (args.json) {
    base::Json out = base::Json::object();
    out["storage"] = paths.storage;
    out["workspaceRootPath"] = paths.workspaceRootPath;
    out["workspaceMemoryDirPath"] = paths.workspaceMemoryDirPath;
    base::Json found = base::Json::object();
    // Maps each file name to whether it was found.
    for (auto& f : files) found[f.name] = f.text->has_value();
    out["files"] = found;
    out["context"] = engine::toJson(ctx);
    // The heartbeat text appears only when the file was read. Identity is written as JSON null
    // when it could not be loaded.
    if (heartbeat) out["heartbeat"] = *heartbeat;
    out["identity"] = identity ? engine::toJson(*identity) : base::Json(nullptr);
    std::cout << base::jsonStringify(out, 2) << "\n";
    co_return kExitOk;
  }

  std::cout << "Workspace: " << paths.workspaceRootPath << " (" << paths.storage << ")\n";
  std::cout << "Daily notes: " << paths.workspaceMemoryDirPath << "\n\n";
  std::cout << "Files\n";
  for (auto& f : files) {
    if (*f.text) {
      std::cout << "  " << f.name << ": found, " << lengthText(**f.text) << "\n";
      std::cout << preview(**f.text, "      ");
    } else {
      std::cout << "  " << f.name << ": not found\n";
    }
  }
  std::cout << "\nRecent notes\n";
  if (ctx.recentNotes) {
    std::cout << preview(*ctx.recentNotes, "  ");
  } else {
    std::cout << "  none in the last four days\n";
  }
  std::cout << "\n";
  if (ctx.gitContext)
    printGit(*ctx.gitContext);
  else
    std::cout << "Git\n  not a git repository\n";
  std::cout << "\nIdentity\n";
  if (!identity) {
    std::cout << "  unknown\n";
  } else {
    // A missing value prints as "unknown", the same as a missing identity.
    auto row = [](const char* label, const std::optional<std::string>& v) {
      std::cout << "  " << label << ": " << (v ? *v : std::string("unknown")) << "\n";
    };
    row("User", identity->environmentUserName);
    row("Home", identity->environmentHomeDir);
    row("Desktop", identity->environmentDesktopDir);
    row("Documents", identity->environmentDocumentDir);
    row("Downloads", identity->environmentDownloadDir);
  }
  co_return kExitOk;
}

VELTRA_COMMAND("workspace", [](CLI::App& root, CommandContext& ctx) {
  // The args live in a shared_ptr because the callback runs after this setup lambda has returned.
  auto args = std::make_shared<WorkspaceArgs>();
  auto* cmd = root.add_subcommand(
      "workspace", "Show the workspace the next run sees (files, recent notes, git, identity)");
  cmd->add_flag("--json", args->json, "Print everything as JSON, texts whole");
  cmd->callback(
      [args, &ctx] { ctx.exitCode = runCommand([args] { return runWorkspace(*args); }); });
});

}  // namespace
}  // namespace veltra::app
