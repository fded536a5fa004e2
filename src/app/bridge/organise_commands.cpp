/*
 * Registers the message-action and folder-settings commands, each queued behind the ready promise.
 * The message commands delegate to one shared MessageActions, whose event callback sends every
 * event to the main window. folder_settings_save checks every supplied field first, then applies
 * them all in a single updateChatFolder call and emits "conversations-changed". Its arguments have
 * three states: an absent key keeps the field, and a value sets it. A null or blank value clears
 * the optional fields, but a null colour leaves the colour unchanged and a missing or blank name
 * is refused.
 */
#include "app/bridge/organise_commands.h"

#include <nlohmann/json.hpp>

#include "app/bridge/events.h"
#include "base/text.h"
#include "services/chat_session.h"
#include "services/message_actions.h"
#include "state/store.h"

namespace veltra::app::bridge {

namespace {

using base::Json;

// Counted in UTF-16 code units, so a character outside the basic plane uses up both units.
constexpr std::size_t kFolderIconUnits = 2;

std::string organiseArg(const Json& args, const char* key) {
  return args.at(key).get<std::string>();
}

// Present (possibly null) and absent are told apart: absent leaves the field as it is.
bool organiseHas(const Json& args, const char* key) {
  return args.contains(key);
}

// Null and whitespace-only values both come back empty, and a non-string value throws from get.
// Callers check organiseHas first, because the key must be present.
std::optional<std::string> organiseNonEmpty(const Json& args, const char* key) {
  if (args[key].is_null()) return std::nullopt;
  std::string v = base::jsTrim(args[key].get<std::string>());
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

void registerOrganiseCommands(CommandTable& table, EventHub& events, state::AppStore& store,
                              services::ChatSession& session, base::Promise<void> ready) {
  // The callback holds a reference to events, and actions is shared by all four message commands
  // through the captured shared_ptr.
  auto actions = std::make_shared<services::MessageActions>(
      store, session, [&events](const std::string& name, const Json& payload) {
        events.emit(name, payload, Role::Main);
      });
  auto add = [&table, ready](CommandSpec spec) {
    table.addAfter(ready, std::move(spec));
  };

  add({"message_delete",
       kMainOnly,
       {{"conversationId"}, {"messageId"}},
       true,
       [actions](Json args, CallContext) -> base::Task<Json> {
         co_await actions->deleteMessage(organiseArg(args, "conversationId"),
                                         organiseArg(args, "messageId"));
         // Answers true once the deletion finishes; failures reach the bridge as exceptions.
         co_return true;
       }});
  add({"message_edit",
       kMainOnly,
       {{"conversationId"}, {"messageId"}, {"text"}},
       true,
       [actions](Json args, CallContext) -> base::Task<Json> {
         auto r = co_await actions->editMessage(organiseArg(args, "conversationId"),
                                                organiseArg(args, "messageId"),
                                                organiseArg(args, "text"));
         co_return services::toJson(r);
       }});
  add({"message_regenerate",
       kMainOnly,
       {{"conversationId"}, {"messageId"}},
       true,
       [actions](Json args, CallContext) -> base::Task<Json> {
         auto r = co_await actions->regenerate(organiseArg(args, "conversationId"),
                                               organiseArg(args, "messageId"));
         co_return services::toJson(r);
       }});
  add({"message_tool_summary",
       kMainOnly,
       {{"conversationId"}, {"messageId"}},
       false,
       [actions](Json args, CallContext) -> base::Task<Json> {
         auto text = co_await actions->toolSummary(organiseArg(args, "conversationId"),
                                                   organiseArg(args, "messageId"));
         // When there is no summary, the answer is JSON null.
         co_return text ? Json(*text) : Json(nullptr);
       }});

  add({"folder_settings_choices",
       kMainOnly,
       {},
       false,
       [&store](Json, CallContext) -> base::Task<Json> {
         Json models = Json::array();
         for (const auto& m : store.getModelsForSelection())
           models.push_back({{"id", m.id}, {"name", m.name.empty() ? m.id : m.name}});
         Json projects = Json::array();
         for (const auto& p : store.projects())
           projects.push_back({{"id", p.id}, {"name", p.name}});
         co_return Json{{"models", models}, {"projects", projects}};
       }});
  add({"folder_settings_save",
       kMainOnly,
       {{"id"},
        {"name", ArgType::String, true},
        {"icon", ArgType::String, true},
        {"color", ArgType::String, true},
        {"defaultModel", ArgType::String, true},
        {"defaultProjectId", ArgType::String, true},
        {"description", ArgType::String, true}},
       false,
       [&store, &events](Json args, CallContext) -> base::Task<Json> {
         std::string id = organiseArg(args, "id");
         // An unknown id fails before any argument is examined.
         if (!store.findFolder(id)) throw base::Error("No folder with id " + id);
         // Everything is checked before anything changes.
         std::optional<std::string> name, icon, color, model, project, description;
         if (organiseHas(args, "name")) {
           name = organiseNonEmpty(args, "name");
           if (!name) throw base::Error("A folder needs a name.");
         }
         if (organiseHas(args, "icon")) {
           icon = organiseNonEmpty(args, "icon");
           // Example: "ab" is two units and passes; "abc" is three units and is refused.
           if (icon && base::utf16Length(*icon) > kFolderIconUnits)
             throw base::Error("A folder icon is at most 2 characters.");
         }
         if (organiseHas(args, "color") && !args["color"].is_null()) {
           color = state::resolveChatFolderColor(args["color"].get<std::string>());
           if (!color)
             throw base::Error("Unknown folder colour: " + args["color"].get<std::string>());
         }
         if (organiseHas(args, "defaultModel")) model = organiseNonEmpty(args, "defaultModel");
         if (organiseHas(args, "defaultProjectId")) {
           project = organiseNonEmpty(args, "defaultProjectId");
           // An absent or blank project id clears the default and needs no lookup; any other id
           // must match one of the store's projects.
           bool known = !project;
           for (const auto& p : store.projects()) known = known || p.id == *project;
           if (!known) throw base::Error("No project with id " + *project);
         }
         if (organiseHas(args, "description") && !args["description"].is_null()) {
           std::string d = args["description"].get<std::string>();
           // A blank description stays nullopt, so it clears the field just as null does. A
           // non-blank description is kept untrimmed.
           if (!base::jsTrim(d).empty()) description = d;
         }
         // Changes are applied only after every check has passed, so a bad field never leaves a
         // half-updated folder. The lambda tests organiseHas again so that present but empty
         // values clear the optional fields.
         store.updateChatFolder(id, [&](state::ChatFolder& f) {
           if (name) f.name = *name;
           if (organiseHas(args, "icon")) f.icon = icon;
           if (color) f.color = color;
           if (organiseHas(args, "defaultModel")) f.defaultModel = model;
           if (organiseHas(args, "defaultProjectId")) f.defaultProjectId = project;
           if (organiseHas(args, "description")) f.description = description;
         });
         events.emit("conversations-changed", Json::object(), Role::Main);
         // Reads the folder again so the answer shows what was actually stored.
         co_return state::toJson(*store.findFolder(id));
       }});
}

}  // namespace veltra::app::bridge
