// veltra folders [--json]
// veltra folder create NAME [--color C] | move CONV_ID FOLDER_ID|none
#include <CLI/CLI.hpp>

#include <iostream>

#include "app/cli.h"
#include "app/store_command.h"
#include "base/text.h"
#include "state/store.h"

namespace veltra::app {
namespace {

using base::Json;
using state::AppStore;

// Joins the colour names with ", " for the --color help text and the unknown-colour error.
std::string colourList() {
  std::string out;
  for (auto* c : state::CHAT_FOLDER_COLORS) out += (out.empty() ? "" : ", ") + std::string(c);
  return out;
}

base::Task<int> listFolders(AppStore& s, bool json) {
  // The folder groups come out in the view's order, and each JSON entry is the folder's own JSON
  // plus its total and pinned conversation counts.
  auto view = state::buildChatOrganizationView(s.conversations(), s.chatFolders(), "");
  if (json) {
    Json out = Json::array();
    for (auto& g : view.folderGroups) {
      Json j = state::toJson(*g.folder);
      j["conversationCount"] = g.totalConversationCount;
      j["pinnedConversationCount"] = g.pinnedConversationCount;
      out.push_back(std::move(j));
    }
    printJson(out);
    co_return kExitOk;
  }
  if (view.folderGroups.empty()) {
    std::cout << "No folders.\n";
    co_return kExitOk;
  }
  auto now = base::nowMs();
  for (auto& g : view.folderGroups) {
    // This prints something like "(3 chats · 1 pinned · label)". The pinned part appears only when
    // nonzero, and the activity label only when the folder holds at least one chat. A count of 1
    // takes the singular "chat".
    int n = g.totalConversationCount;
    std::cout << g.folder->id << "  " << g.folder->color.value_or("-") << "  " << g.folder->name
              << "  (" << n << (n == 1 ? " chat" : " chats");
    if (g.pinnedConversationCount)
      std::cout << " \u00b7 " << g.pinnedConversationCount << " pinned";
    if (n) std::cout << " \u00b7 " << state::formatChatActivityLabel(g.latestActivityAt, now);
    std::cout << ")\n";
  }
  co_return kExitOk;
}

void setupFoldersCommand(CLI::App& root, CommandContext& ctx) {
  auto json = std::make_shared<bool>(false);
  auto* cmd = root.add_subcommand("folders", "List the chat folders in sidebar order");
  cmd->add_flag("--json", *json, "Print JSON");
  cmd->callback([&ctx, json] {
    ctx.exitCode = runWithStore([json](AppStore& s) { return listFolders(s, *json); });
  });
}

void setupFolderCommand(CLI::App& root, CommandContext& ctx) {
  auto* cmd = root.add_subcommand("folder", "Create a chat folder or move a conversation");
  cmd->require_subcommand(1);
  struct Args {
    std::string name, color, conversation, folder;
  };
  auto a = std::make_shared<Args>();

  auto* create = cmd->add_subcommand("create", "Create a chat folder");
  create->add_option("NAME", a->name, "Folder name")->required();
  create->add_option("--color", a->color, "One of " + colourList());
  create->callback([&ctx, a] {
    ctx.exitCode = runWithStore([a](AppStore& s) -> base::Task<int> {
      auto name = base::jsTrim(a->name);
      if (name.empty()) throw UsageError("The folder name must not be empty");
      std::optional<std::string> colour;
      // An empty --color means no colour. resolveChatFolderColor returns nullopt for a name it
      // does not know, which becomes a usage error listing the valid colours.
      if (!a->color.empty()) {
        colour = state::resolveChatFolderColor(a->color);
        if (!colour)
          throw UsageError("Unknown colour: " + a->color + " (expected one of " + colourList() +
                           ")");
      }
      auto id = s.createChatFolder(name, colour);
      co_await s.save();
      // Only the new folder's id goes to stdout, so a script can capture it directly.
      std::cout << id << "\n";
      co_return kExitOk;
    });
  });

  auto* move = cmd->add_subcommand("move", "Move a conversation into a folder (none: out of it)");
  move->add_option("CONV_ID", a->conversation, "Conversation id")->required();
  move->add_option("FOLDER_ID", a->folder, "Folder id, or none")->required();
  move->callback([&ctx, a] {
    ctx.exitCode = runWithStore([a](AppStore& s) -> base::Task<int> {
      if (!s.findConversation(a->conversation))
        throw base::Error("No conversation with id " + a->conversation);
      std::optional<std::string> target;
      // The literal "none" means moving the chat out of its folder; any other value must name an
      // existing folder, or the command fails.
      if (a->folder != "none") {
        if (!s.findFolder(a->folder)) throw base::Error("No folder with id " + a->folder);
        target = a->folder;
      }
      // The move runs only after both ids are checked. The folder's name is looked up again after
      // the save to print where the conversation went.
      s.moveConversationsToFolder({a->conversation}, target);
      co_await s.save();
      if (target)
        std::cout << "Moved " << a->conversation << " to " << s.findFolder(*target)->name << "\n";
      else
        std::cout << "Moved " << a->conversation << " out of its folder\n";
      co_return kExitOk;
    });
  });
}

VELTRA_COMMAND("folders", setupFoldersCommand);
VELTRA_COMMAND("folder", setupFolderCommand);

}  // namespace
}  // namespace veltra::app
