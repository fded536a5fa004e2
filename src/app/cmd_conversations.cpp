// veltra conversations [--json] [--search TEXT]
// veltra conversation show ID [--json] | rename ID TITLE | pin ID | delete ID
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
using state::Conversation;

// Gives the folder's name only when the conversation has a folder id and the store still finds
// that folder. An id whose folder is not found gives nullopt, so callers print that conversation
// as if it had no folder.
std::optional<std::string> folderName(const AppStore& s, const Conversation& c) {
  if (!c.folderId) return std::nullopt;
  if (auto* f = s.findFolder(*c.folderId)) return f->name;
  return std::nullopt;
}

// messageCount is null when getConversationMessageCount returns a negative count, and
// messagesDamaged is then added. folderId and folder are null when absent, so the other seven keys
// appear on every entry.
Json listEntry(const AppStore& s, const Conversation& c) {
  auto folder = folderName(s, c);
  auto count = state::getConversationMessageCount(c);
  Json j = {{"id", c.id},
            {"title", c.title},
            {"updatedAt", state::isoOf(c.updatedAt)},
            {"messageCount", count < 0 ? Json(nullptr) : Json(count)},
            {"folderId", c.folderId ? Json(*c.folderId) : Json(nullptr)},
            {"folder", folder ? Json(*folder) : Json(nullptr)},
            {"pinned", c.pinned}};
  // A stored list that is not readable is shown as such, never as an empty conversation.
  if (count < 0) j["messagesDamaged"] = true;
  return j;
}

// A guard used before any change or printing: it throws base::Error naming the id when the store
// has no such conversation.
const Conversation& requireConversation(const AppStore& s, const std::string& id) {
  auto* c = s.findConversation(id);
  if (!c) throw base::Error("No conversation with id " + id);
  return *c;
}

struct ListOptions {
  bool json = false;
  std::string search;
};

// The query is trimmed and lower-cased once, and each title and folder name is lower-cased before
// the contains test, so matching ignores case. For example, --search "  Work " keeps a chat in a
// folder named "Work notes". An empty or all-space search keeps every conversation.
base::Task<int> list(AppStore& s, ListOptions o) {
  // The store's order (most recently active first); a search keeps the chats whose title or
  // folder name contains the text, as the sidebar's search does.
  auto query = base::jsToLowerCase(base::jsTrim(o.search));
  std::vector<const Conversation*> shown;
  for (auto& c : s.conversations()) {
    if (!query.empty()) {
      auto folder = folderName(s, c);
      bool match = base::contains(base::jsToLowerCase(c.title), query) ||
                   (folder && base::contains(base::jsToLowerCase(*folder), query));
      if (!match) continue;
    }
    shown.push_back(&c);
  }
  // JSON mode always prints an array, an empty one when nothing matched, so stdout never carries
  // the plain "No conversations" text there.
  if (o.json) {
    Json out = Json::array();
    for (auto* c : shown) out.push_back(listEntry(s, *c));
    printJson(out);
    co_return kExitOk;
  }
  if (shown.empty()) {
    std::cout << (query.empty() ? "No conversations.\n" : "No matching conversations.\n");
    co_return kExitOk;
  }
  for (auto* c : shown) {
    // A negative count marks unreadable stored messages, so "damaged messages" is printed instead
    // of a number. This follows the same rule as listEntry.
    auto n = state::getConversationMessageCount(*c);
    auto folder = folderName(s, *c);
    std::cout << c->id << "  " << shortTime(c->updatedAt) << "  "
              << (n < 0 ? std::string("damaged messages")
                        : std::to_string(n) + (n == 1 ? " message " : " messages"))
              << "  " << (c->pinned ? "pinned  " : "") << (folder ? "[" + *folder + "]  " : "")
              << c->title << "\n";
  }
  co_return kExitOk;
}

// The first lookup fails fast before any loading. ensureMessagesLoaded returns false when the
// stored messages cannot be read, and show then throws rather than print the conversation as
// empty. The conversation is fetched again after the await instead of being held across it.
base::Task<int> show(AppStore& s, std::string id, bool json) {
  requireConversation(s, id);
  bool loaded = co_await s.ensureMessagesLoaded(id);
  if (!loaded)
    throw base::Error("The messages of conversation " + id +
                      " could not be loaded (see the message above); they are left as stored");
  const Conversation& c = requireConversation(s, id);
  if (json) {
    Json j = state::toJson(c, true);
    auto folder = folderName(s, c);
    // The folder name is added beside the stored JSON, with null for no folder, to match the list
    // entries.
    j["folder"] = folder ? Json(*folder) : Json(nullptr);
    printJson(j);
    co_return kExitOk;
  }
  auto folder = folderName(s, c);
  std::cout << "Title:    " << c.title << "\n"
            << "Id:       " << c.id << "\n"
            << "Created:  " << shortTime(c.createdAt) << "\n"
            << "Updated:  " << shortTime(c.updatedAt) << "\n"
            << "Folder:   " << (folder ? *folder : "none") << "\n"
            << "Pinned:   " << (c.pinned ? "yes" : "no") << "\n"
            << "Messages: " << c.messages.size() << "\n";
  // The model line appears only when the metadata holds a string under "model"; any other type is
  // skipped.
  if (c.metadata.contains("model") && c.metadata["model"].is_string())
    std::cout << "Model:    " << c.metadata["model"].get<std::string>() << "\n";
  for (auto& m : c.messages) {
    std::cout << "\n[" << m.role << "] " << m.timestamp << "\n" << m.content << "\n";
    for (auto& t : m.toolCalls) std::cout << "  (tool " << t.name << ": " << t.status << ")\n";
  }
  co_return kExitOk;
}

void setupConversationsCommand(CLI::App& root, CommandContext& ctx) {
  // The options live in a shared_ptr because CLI11 writes parsed values into them, and the
  // callback reads them after parsing, once this setup function has returned.
  auto o = std::make_shared<ListOptions>();
  auto* cmd = root.add_subcommand("conversations", "List the conversations, most recent first");
  cmd->add_flag("--json", o->json, "Print JSON");
  cmd->add_option("--search", o->search, "Only chats whose title or folder name contains TEXT");
  cmd->callback(
      [&ctx, o] { ctx.exitCode = runWithStore([o](AppStore& s) { return list(s, *o); }); });
}

void setupConversationCommand(CLI::App& root, CommandContext& ctx) {
  auto* cmd = root.add_subcommand("conversation", "Show, rename, pin or delete one conversation");
  // Exactly one of show, rename, pin or delete must follow "conversation".
  cmd->require_subcommand(1);

  struct Args {
    std::string id, title;
    bool json = false;
  };
  // One Args serves all four subcommands. Only one subcommand runs per invocation, so their shared
  // id field is never set twice.
  auto a = std::make_shared<Args>();

  auto* showCmd = cmd->add_subcommand("show", "Print a conversation with its messages");
  showCmd->add_option("ID", a->id, "Conversation id")->required();
  showCmd->add_flag("--json", a->json, "Print JSON");
  showCmd->callback([&ctx, a] {
    ctx.exitCode = runWithStore([a](AppStore& s) { return show(s, a->id, a->json); });
  });

  auto* renameCmd = cmd->add_subcommand("rename", "Give a conversation a new title");
  renameCmd->add_option("ID", a->id, "Conversation id")->required();
  renameCmd->add_option("TITLE", a->title, "New title")->required();
  renameCmd->callback([&ctx, a] {
    ctx.exitCode = runWithStore([a](AppStore& s) -> base::Task<int> {
      requireConversation(s, a->id);
      // The title is trimmed before the empty check, so "   " is rejected with a usage error and
      // only the trimmed text is stored.
      auto title = base::jsTrim(a->title);
      if (title.empty()) throw UsageError("The title must not be empty");
      s.renameConversation(a->id, title);
      co_await s.save();
      std::cout << "Renamed " << a->id << " to \"" << title << "\"\n";
      co_return kExitOk;
    });
  });

  auto* pinCmd = cmd->add_subcommand("pin", "Pin a conversation, or unpin a pinned one");
  pinCmd->add_option("ID", a->id, "Conversation id")->required();
  pinCmd->callback([&ctx, a] {
    ctx.exitCode = runWithStore([a](AppStore& s) -> base::Task<int> {
      requireConversation(s, a->id);
      s.togglePinConversation(a->id);
      // togglePinConversation flips the flag, so the new state is read back from the store to
      // choose between "Pinned" and "Unpinned".
      bool pinned = s.findConversation(a->id)->pinned;
      co_await s.save();
      std::cout << (pinned ? "Pinned " : "Unpinned ") << a->id << "\n";
      co_return kExitOk;
    });
  });

  auto* deleteCmd = cmd->add_subcommand("delete", "Delete a conversation and its images");
  deleteCmd->add_option("ID", a->id, "Conversation id")->required();
  deleteCmd->callback([&ctx, a] {
    ctx.exitCode = runWithStore([a](AppStore& s) -> base::Task<int> {
      requireConversation(s, a->id);
      s.deleteConversations({a->id});
      // Each subcommand awaits save before printing its confirmation, so a printed message follows
      // a completed write.
      co_await s.save();
      std::cout << "Deleted " << a->id << "\n";
      co_return kExitOk;
    });
  });
}

VELTRA_COMMAND("conversations", setupConversationsCommand);
VELTRA_COMMAND("conversation", setupConversationCommand);

}  // namespace
}  // namespace veltra::app
