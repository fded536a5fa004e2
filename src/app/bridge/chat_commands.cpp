/*
 * Registers the main window's conversation, folder, chat-session, attachment and settings
 * commands, each added through ChatCommandAdder so every call first awaits the `ready` promise.
 * Handlers read arguments with small helpers that rely on CommandTable::invoke having already
 * checked the declared shapes. They then work on the AppStore for conversations, folders and
 * preferences, and on the ChatSession for sending, stopping, confirmations, models and usage.
 * Commands that change the list or its folders call `changed` after the store update, which emits
 * "conversations-changed" to the main role. Attachment commands turn paths, dialog choices,
 * uploaded content or transcripts into attachment JSON, with file work moved off the loop through
 * base::offload.
 */
#include "app/bridge/chat_commands.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/bridge/events.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "services/attachments.h"
#include "services/chat_session.h"
#include "state/store.h"
#include "tools/file_dialogs.h"

namespace veltra::app::bridge {

namespace {

using base::Json;

// Used for required string arguments; at() throws on an absent key, which checkArguments has
// already ruled out for a required argument before the handler runs.
std::string chatArgStr(const Json& args, const char* key) {
  return args.at(key).get<std::string>();
}

// An absent key and an explicit null both give std::nullopt, matching checkArguments, which treats
// null as absent.
std::optional<std::string> chatArgOpt(const Json& args, const char* key) {
  if (!args.contains(key) || args[key].is_null()) return std::nullopt;
  return args[key].get<std::string>();
}

// The StringList check in checkArguments guarantees every element is a string, so this conversion
// does not fail for a declared list.
std::vector<std::string> chatArgList(const Json& args, const char* key) {
  return args.at(key).get<std::vector<std::string>>();
}

// Adds the store's live "streaming" flag for this conversation to the conversation's own JSON.
Json conversationSummary(const state::AppStore& store, const state::Conversation& c) {
  Json j = state::toJson(c, false);
  j["streaming"] = store.isConversationStreaming(c.id);
  return j;
}

// The organization view applies `query`; each folder group also gets a "streaming" flag from a
// scan of every stored conversation in that folder, not only the matching ones. So a folder still
// shows streaming when the query hides its streaming chat. A zero `latestActivityAt` becomes null
// rather than a label.
Json listView(const state::AppStore& store, const std::string& query) {
  auto view = state::buildChatOrganizationView(store.conversations(), store.chatFolders(), query);
  auto list = [&](const std::vector<const state::Conversation*>& cs) {
    Json out = Json::array();
    for (auto* c : cs) out.push_back(conversationSummary(store, *c));
    return out;
  };
  Json groups = Json::array();
  for (const auto& g : view.folderGroups) {
    bool streaming = false;
    for (const auto& c : store.conversations())
      if (c.folderId == g.folder->id && store.isConversationStreaming(c.id)) streaming = true;
    groups.push_back({{"folder", state::toJson(*g.folder)},
                      {"conversations", list(g.conversations)},
                      {"conversationCount", g.conversations.size()},
                      {"totalConversationCount", g.totalConversationCount},
                      {"pinnedConversationCount", g.pinnedConversationCount},
                      {"latestActivityAt",
                       g.latestActivityAt
                           ? Json(state::formatChatActivityLabel(g.latestActivityAt, base::nowMs()))
                           : Json(nullptr)},
                      {"streaming", streaming}});
  }
  // A default-constructed Json is null, so no current conversation reaches the page as null.
  Json current = store.currentConversationId() ? Json(*store.currentConversationId()) : Json();
  return {{"query", view.query},
          {"pinned", list(view.pinnedConversations)},
          {"folderGroups", groups},
          {"uncategorized", list(view.uncategorizedConversations)},
          {"overview",
           {{"totalChats", view.totalChats},
            {"matchingChats", view.matchingChats},
            {"pinnedChats", view.pinnedChats},
            {"folderCount", view.folderCount},
            {"organizedChats", view.organizedChats},
            {"uncategorizedChats", view.uncategorizedChats},
            {"orphanedChats", view.orphanedChats}}},
          {"hasResults", view.hasResults},
          {"currentConversationId", current}};
}

// A dropped or chosen path is taken only as a real absolute path: no "." or ".." parts, no
// empty parts, and it must exist.
bool isPlainAbsolutePath(const std::string& p) {
  // A path that is not absolute, such as "notes/a.txt", is refused, and so is any string with an
  // embedded NUL byte.
  std::filesystem::path path(p);
  if (!path.is_absolute() || p.find('\0') != std::string::npos) return false;
  // The path must already be in normal form: "/a/b/../c" normalizes to "/a/c" and "/a//b" to
  // "/a/b", so both are refused.
  if (path.lexically_normal().string() != p && path.lexically_normal().string() + "/" != p)
    return false;
  // Any "." or ".." element refuses the path as well, whatever the comparison above decided.
  for (const auto& part : path)
    if (part == "." || part == "..") return false;
  return true;
}

// Adds the commands to `table`, each waiting for `ready` first.
struct ChatCommandAdder {
  // Held by reference; the table must outlive this adder while commands are added.
  CommandTable& table;
  // Copied into every command added through this adder, so all of them wait on the same start-up
  // promise.
  base::Promise<void> ready;
  void add(CommandSpec spec) { table.addAfter(ready, std::move(spec)); }
};

}  // namespace

void registerChatCommands(CommandTable& table, EventHub& events, state::AppStore& store,
                          services::ChatSession& session, base::Promise<void> ready) {
  ChatCommandAdder t{table, ready};
  // Captures `events` by reference and is copied into each handler, so the EventHub must outlive
  // the table. The event's payload is an empty object that names nothing that changed.
  auto changed = [&events] { events.emit("conversations-changed", Json::object(), Role::Main); };

  t.add({"conversations_list",
         kMainOnly,
         {{"query", ArgType::String, true}},
         false,
         [&store](Json args, CallContext) -> base::Task<Json> {
           // An absent or null query becomes the empty string before the view is built.
           co_return listView(store, chatArgOpt(args, "query").value_or(""));
         }});
  t.add({"conversation_get",
         kMainOnly,
         {{"id"}},
         false,
         [&store, &session](Json args, CallContext) -> base::Task<Json> {
           std::string id = chatArgStr(args, "id");
           // Checked first so an unknown id fails with a clear message before any loading starts.
           if (!store.findConversation(id)) throw base::Error("No conversation with id " + id);
           // The conversation's messages are loaded into the store before the session builds its
           // view.
           co_await store.ensureMessagesLoaded(id);
           co_return session.conversationView(id);
         }});
  t.add({"conversation_select",
         kMainOnly,
         {{"id", ArgType::String, true}},
         false,
         [&session](Json args, CallContext) -> base::Task<Json> {
           auto id = chatArgOpt(args, "id");
           // A null or absent id clears the current conversation, and the answer is then null
           // instead of a view.
           co_await session.setCurrentConversation(id);
           co_return id ? session.conversationView(*id) : Json(nullptr);
         }});
  t.add({"conversation_create",
         kMainOnly,
         {{"folderId", ArgType::String, true}},
         false,
         [&store, &session, changed](Json args, CallContext) -> base::Task<Json> {
           auto folder = chatArgOpt(args, "folderId");
           // The folder is validated before anything is created, so a bad folder id leaves no new
           // conversation behind.
           if (folder && !store.findFolder(*folder))
             throw base::Error("No folder with id " + *folder);
           std::string id = store.createConversation(folder);
           // The new conversation becomes current before "conversations-changed" is emitted.
           co_await session.setCurrentConversation(id);
           changed();
           co_return Json{{"id", id}};
         }});
  t.add({"conversation_rename",
         kMainOnly,
         {{"id"}, {"title"}},
         false,
         [&store, changed](Json args, CallContext) -> base::Task<Json> {
           std::string id = chatArgStr(args, "id");
           if (!store.findConversation(id)) throw base::Error("No conversation with id " + id);
           // Trimming first means a title of only spaces, such as "   ", is refused as empty.
           std::string title = base::jsTrim(chatArgStr(args, "title"));
           if (title.empty()) throw base::Error("A conversation needs a title.");
           store.renameConversation(id, title);
           changed();
           co_return true;
         }});
  t.add({"conversation_toggle_pin",
         kMainOnly,
         {{"id"}},
         false,
         [&store, changed](Json args, CallContext) -> base::Task<Json> {
           std::string id = chatArgStr(args, "id");
           if (!store.findConversation(id)) throw base::Error("No conversation with id " + id);
           store.togglePinConversation(id);
           changed();
           // The pin state is read back after the toggle, so the caller gets the new value.
           co_return store.findConversation(id)->pinned;
         }});
  t.add({"conversations_move",
         kMainOnly,
         {{"ids", ArgType::StringList}, {"folderId", ArgType::String, true}},
         false,
         [&store, changed](Json args, CallContext) -> base::Task<Json> {
           auto folder = chatArgOpt(args, "folderId");
           if (folder && !store.findFolder(*folder))
             throw base::Error("No folder with id " + *folder);
           std::vector<std::string> ids;
           // Unknown ids are dropped silently and duplicates are kept: ["a", "a", "x"] with only
           // "a" stored gives ids ["a", "a"] and an answer of 2.
           for (auto& id : chatArgList(args, "ids"))
             if (store.findConversation(id)) ids.push_back(id);
           // A null or absent folderId passes std::nullopt to the store.
           store.moveConversationsToFolder(ids, folder);
           changed();
           co_return static_cast<std::int64_t>(ids.size());
         }});
  // Marked sensitive, so CommandTable::add keeps it main-only whatever the role set says.
  t.add({"conversations_delete",
         kMainOnly,
         {{"ids", ArgType::StringList}},
         true,
         [&store, &session, changed](Json args, CallContext) -> base::Task<Json> {
           std::vector<std::string> ids;
           // Filtered like conversations_move: unknown ids are skipped and the count answered is
           // the number of ids kept.
           for (auto& id : chatArgList(args, "ids"))
             if (store.findConversation(id)) ids.push_back(id);
           store.deleteConversations(ids);
           // The session is told only after the store has removed the conversations.
           session.conversationsDeleted(ids);
           // Re-applies whatever current id the store reports after the delete, or clears the
           // session's current conversation when there is none.
           if (auto cur = store.currentConversationId())
             co_await session.setCurrentConversation(*cur);
           else
             co_await session.setCurrentConversation(std::nullopt);
           changed();
           co_return static_cast<std::int64_t>(ids.size());
         }});

  t.add({"folder_create",
         kMainOnly,
         {{"name"}, {"color", ArgType::String, true}},
         false,
         [&store, changed](Json args, CallContext) -> base::Task<Json> {
           std::string name = base::jsTrim(chatArgStr(args, "name"));
           if (name.empty()) throw base::Error("A folder needs a name.");
           auto color = chatArgOpt(args, "color");
           // An absent or null color stays std::nullopt; a given one is passed through
           // resolveChatFolderColor first.
           if (color) color = state::resolveChatFolderColor(*color);
           std::string id = store.createChatFolder(name, color);
           changed();
           co_return Json{{"id", id}};
         }});
  t.add({"folder_update",
         kMainOnly,
         {{"id"},
          {"name", ArgType::String, true},
          {"color", ArgType::String, true},
          {"collapsed", ArgType::Boolean, true}},
         false,
         [&store, changed](Json args, CallContext) -> base::Task<Json> {
           std::string id = chatArgStr(args, "id");
           const auto* f = store.findFolder(id);
           // Each of name, color and collapsed is optional and applied on its own; with none
           // given, only the event is emitted.
           if (!f) throw base::Error("No folder with id " + id);
           if (auto name = chatArgOpt(args, "name")) {
             auto trimmed = base::jsTrim(*name);
             // An empty name throws before color or collapsed are touched, so a failed call
             // changes nothing.
             if (trimmed.empty()) throw base::Error("A folder needs a name.");
             store.renameChatFolder(id, trimmed);
           }
           if (auto color = chatArgOpt(args, "color"))
             store.setChatFolderColor(id, state::resolveChatFolderColor(*color));
           // The store offers only a toggle, so the current value is compared first: asking for
           // collapsed=true on a collapsed folder does nothing.
           if (args.contains("collapsed") && args["collapsed"].is_boolean() &&
               store.findFolder(id)->collapsed != args["collapsed"].get<bool>())
             store.toggleChatFolderCollapsed(id);
           changed();
           // The folder is looked up again so the answer reflects every change just made.
           co_return state::toJson(*store.findFolder(id));
         }});
  t.add({"folder_delete",
         kMainOnly,
         {{"id"}},
         true,
         [&store, changed](Json args, CallContext) -> base::Task<Json> {
           std::string id = chatArgStr(args, "id");
           if (!store.findFolder(id)) throw base::Error("No folder with id " + id);
           store.deleteChatFolder(id);
           changed();
           co_return true;
         }});
  t.add({"folders_reorder",
         kMainOnly,
         {{"dragged"}, {"target"}, {"position"}},
         false,
         [&store, changed](Json args, CallContext) -> base::Task<Json> {
           std::string pos = chatArgStr(args, "position");
           // Only the position is validated here; dragged and target go to the store as given.
           if (pos != "before" && pos != "after")
             throw ArgumentError(
                 "Invalid arguments for folders_reorder: position is \"before\" or \"after\"");
           store.reorderChatFolders(chatArgStr(args, "dragged"), chatArgStr(args, "target"), pos);
           changed();
           co_return true;
         }});

  t.add({"chat_send",
         kMainOnly,
         {{"conversationId", ArgType::String, true},
          {"text", ArgType::String},
          {"thinking", ArgType::Boolean, true},
          {"attachments", ArgType::Any, true}},
         false,
         [&session](Json args, CallContext) -> base::Task<Json> {
           services::SendRequest req;
           req.conversationId = chatArgOpt(args, "conversationId");
           req.text = chatArgStr(args, "text");
           // Declared as an optional Boolean, so a null or absent value leaves the request's
           // default unchanged.
           if (args.contains("thinking") && args["thinking"].is_boolean())
             req.thinking = args["thinking"].get<bool>();
           if (args.contains("attachments") && !args["attachments"].is_null()) {
             // Declared as Any, so the list shape is checked here instead of by checkArguments.
             if (!args["attachments"].is_array())
               throw ArgumentError("Invalid arguments for chat_send: attachments must be a list");
             for (const auto& a : args["attachments"])
               req.attachments.push_back(engine::attachmentFromJson(a));
           }
           auto r = co_await session.handleSend(std::move(req));
           co_return services::toJson(r);
         }});
  t.add({"chat_stop",
         kMainOnly,
         {{"conversationId", ArgType::String, true}},
         false,
         [&session](Json args, CallContext) -> base::Task<Json> {
           // A null or absent conversation id is passed to the session as std::nullopt.
           session.handleStop(chatArgOpt(args, "conversationId"));
           co_return true;
         }});
  t.add({"chat_confirm",
         kMainOnly,
         {{"conversationId"}, {"toolCallId"}, {"approved", ArgType::Boolean}},
         false,
         [&session](Json args, CallContext) -> base::Task<Json> {
           co_return session.resolveConfirmation(chatArgStr(args, "conversationId"),
                                                 chatArgStr(args, "toolCallId"),
                                                 args.at("approved").get<bool>());
         }});
  t.add({"chat_status", kMainOnly, {}, false, [&session](Json, CallContext) -> base::Task<Json> {
           // The session's pending-confirmations JSON, with its states added under "states".
           Json out = session.pendingConfirmationsJson();
           out["states"] = session.statesJson();
           co_return out;
         }});
  t.add({"chat_window_visibility",
         kMainOnly,
         {{"visible", ArgType::Boolean}},
         false,
         [&session](Json args, CallContext) -> base::Task<Json> {
           session.setWindowVisible(args.at("visible").get<bool>());
           co_return true;
         }});

  t.add({"chat_attach_paths",
         kMainOnly,
         {{"paths", ArgType::StringList}},
         false,
         [](Json args, CallContext) -> base::Task<Json> {
           std::vector<std::string> paths;
           Json skipped = Json::array();
           // Relative or non-normal paths never reach the file work; each one becomes a message
           // like "Not an absolute path: rel.txt".
           for (auto& p : chatArgList(args, "paths")) {
             if (isPlainAbsolutePath(p))
               paths.push_back(p);
             else
               skipped.push_back("Not an absolute path: " + p);
           }
           // The accepted paths are copied into the job, so the offloaded work owns its own data.
           auto job = [paths] { return services::pathsToAttachments(paths); };
           auto r = co_await base::offload(std::move(job));
           Json out = Json::array();
           for (auto& a : r.attachments) out.push_back(engine::toJson(a));
           // Skip messages from the conversion are appended after the path-check ones.
           for (auto& s : r.skipped) skipped.push_back(s);
           co_return Json{{"attachments", out}, {"skipped", skipped}};
         }});
  // The composer's "Files" and "Folder": the desktop's file or folder chooser, its paths made into
  // attachments. `available` is false when this run cannot show a dialog (no display); the page
  // then offers its own file input.
  t.add({"chat_pick_attachments",
         kMainOnly,
         {{"kind"}},
         false,
         [](Json args, CallContext) -> base::Task<Json> {
           std::string kind = chatArgStr(args, "kind");
           if (kind != "files" && kind != "folder")
             throw ArgumentError(
                 "Invalid arguments for chat_pick_attachments: kind is \"files\" or \"folder\"");
           // Starts as the "nothing chosen" answer and is filled in or marked unavailable below.
           Json none = Json{{"available", true}, {"attachments", Json::array()},
                            {"skipped", Json::array()}};
           tools::FileDialogRunner runner = tools::fileDialogRunner();
           // No runner means this run cannot show a dialog; the page is told through "available":
           // false.
           if (!runner) {
             none["available"] = false;
             co_return none;
           }
           std::optional<std::vector<std::string>> chosen;
           try {
             chosen = co_await runner(services::attachDialogRequest(kind == "folder"), nullptr);
           } catch (const std::exception& e) {
             base::logError(std::string("[Attachments] File dialog failed: ") + e.what());
             none["available"] = false;
             none["error"] = e.what();
             co_return none;
           }
           // A cancelled dialog (nullopt) or an empty choice answers available with empty lists.
           if (!chosen || chosen->empty()) co_return none;
           // Dialog paths go to pathsToAttachments without the isPlainAbsolutePath filter used by
           // chat_attach_paths.
           auto job = [paths = std::move(*chosen)] { return services::pathsToAttachments(paths); };
           auto r = co_await base::offload(std::move(job));
           for (auto& a : r.attachments) none["attachments"].push_back(engine::toJson(a));
           for (auto& s : r.skipped) none["skipped"].push_back(s);
           co_return none;
         }});
  t.add({"chat_attach_content",
         kMainOnly,
         {{"name"}, {"mimeType"}, {"size", ArgType::Integer}, {"data", ArgType::String, true}},
         false,
         [](Json args, CallContext) -> base::Task<Json> {
           auto size = args.at("size").get<std::int64_t>();
           std::string name = chatArgStr(args, "name");
           // The size is the caller's declared one; a size equal to MAX_FILE_SIZE is still
           // accepted.
           if (size > services::MAX_FILE_SIZE)
             throw base::Error("File too large: " + name + " (" + std::to_string(size) + ")");
           // A null or absent "data" reaches contentToAttachment as std::nullopt.
           co_return engine::toJson(services::contentToAttachment(
               name, chatArgStr(args, "mimeType"), size, chatArgOpt(args, "data")));
         }});
  t.add({"chat_attach_conversations",
         kMainOnly,
         {{"ids", ArgType::StringList}},
         false,
         [&store](Json args, CallContext) -> base::Task<Json> {
           Json out = Json::array();
           Json skipped = Json::array();
           for (auto& id : chatArgList(args, "ids")) {
             // Short-circuit: the load is awaited only for a conversation that exists, and a
             // failed load skips it like an unknown id.
             if (!store.findConversation(id) || !co_await store.ensureMessagesLoaded(id)) {
               skipped.push_back("No conversation with id " + id);
               continue;
             }
             out.push_back(
                 engine::toJson(services::transcriptAttachment(*store.findConversation(id))));
           }
           co_return Json{{"attachments", out}, {"skipped", skipped}};
         }});

  t.add({"chat_settings", kMainOnly, {}, false, [&store](Json, CallContext) -> base::Task<Json> {
           const Json& p = store.preferences();
           Json thinking = p.value("thinking", Json::object());
           co_return Json{
               {"hasKey", !p.value("openRouterApiKey", std::string()).empty()},
               {"fileDialogs", static_cast<bool>(tools::fileDialogRunner())},
               {"defaultModel", p.value("defaultModel", std::string())},
               {"thinking", thinking.is_object() ? thinking.value("enabled", false) : false},
               {"confirmDestructiveActions", p.value("confirmDestructiveActions", true)},
               {"appKeybindings", p.value("appKeybindings", Json::object())},
               {"favoritePrompts", p.value("favoritePrompts", Json::array())}};
         }});
  t.add({"chat_set_thinking",
         kMainOnly,
         {{"enabled", ArgType::Boolean}},
         false,
         [&store](Json args, CallContext) -> base::Task<Json> {
           // Merging into the stored object keeps its other fields; a non-object value is replaced
           // by {} first.
           Json thinking = store.preferences().value("thinking", Json::object());
           if (!thinking.is_object()) thinking = Json::object();
           thinking["enabled"] = args.at("enabled").get<bool>();
           // The session follows the change (every executor gets the new setting).
           store.updatePreferences({{"thinking", thinking}});
           // Answers the whole updated "thinking" object, not only the flag.
           co_return thinking;
         }});
  // The header's model switcher: the conversation's model, or the default without one.
  t.add({"chat.setModel",
         kMainOnly,
         {{"conversationId", ArgType::String, true}, {"model", ArgType::String}},
         false,
         [&session](Json args, CallContext) -> base::Task<Json> {
           co_return session.setModel(chatArgOpt(args, "conversationId"),
                                      chatArgStr(args, "model"));
         }});
  // The usage panel: token usage and context items of a conversation (default: the one on
  // screen; null figures without one). Changes arrive as "chat-usage" events.
  t.add({"chat_usage",
         kMainOnly,
         {{"conversationId", ArgType::String, true}},
         false,
         [&store, &session](Json args, CallContext) -> base::Task<Json> {
           auto id = chatArgOpt(args, "conversationId");
           // An explicit id and the session's current one go through the same existence check
           // below.
           if (!id) id = session.currentConversation();
           if (!id)
             co_return Json{
                 {"conversationId", nullptr}, {"usage", nullptr}, {"contextItems", Json::array()}};
           if (!store.findConversation(*id)) throw base::Error("No conversation with id " + *id);
           // Messages are loaded before the session computes usage for the conversation.
           co_await store.ensureMessagesLoaded(*id);
           co_return session.usageJson(*id);
         }});
}

}  // namespace veltra::app::bridge
