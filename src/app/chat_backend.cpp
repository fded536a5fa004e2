/*
 * Builds the chat back end: an AppStore and a ChatSession over it, with defaults filled in for
 * images, agent options and event emission. registerCommands hands the store, session and ready_
 * promise to the chat, model, organise and settings command groups. start() loads the database and
 * settles ready_, so commands that wait on it proceed or receive the failure. stop() saves the
 * sessions, kills background tool processes and flushes the store.
 */
#include "app/chat_backend.h"

#include "app/bridge/events.h"
#include "app/bridge/model_commands.h"
#include "app/bridge/organise_commands.h"
#include "app/bridge/settings_commands.h"
#include "services/environment_identity.h"
#include "services/workspace_context.h"
#include "tools/command_tools.h"
#include "tools/registry.h"
#include "tools/registry_tool_runner.h"

namespace veltra::app {

engine::AgentExecutorOptions baseAgentOptions(const state::AppStore& store, bool noTools) {
  auto& registry = tools::toolRegistry();
  engine::AgentExecutorOptions o;
  std::vector<std::string> enabled;
  if (!noTools) {
    const auto& ts = store.toolSettings();
    // A tool is off only when its settings entry is an object whose enabled is exactly false; a
    // missing or non-object entry keeps it on. With noTools the list stays empty.
    for (const auto* t : registry.getAllTools()) {
      bool off = ts.is_object() && ts.contains(t->name) && ts[t->name].is_object() &&
                 ts[t->name].value("enabled", true) == false;
      if (!off) enabled.push_back(t->name);
    }
  }
  o.enabledToolNames = enabled;
  o.tools = std::make_shared<tools::RegistryToolRunner>(registry);
  o.toolDefinitions = [&registry](const std::optional<std::vector<std::string>>& names) {
    // nullopt asks for every agent tool; otherwise only the named ones are returned.
    return names ? registry.getAgentToolsByNames(*names) : registry.getAgentTools();
  };
  o.loadWorkspaceContext = []() -> base::Task<std::optional<engine::WorkspaceContext>> {
    co_return co_await services::loadWorkspaceContext();
  };
  o.loadEnvironmentIdentity = services::loadEnvironmentIdentityContext;
  return o;
}

ChatBackend::ChatBackend(bridge::EventHub* events, services::ChatSessionOptions options,
                         bool loadKeys) {
  auto storeOptions = state::defaultStoreOptions();
  storeOptions.loadKeys = loadKeys;
  // The session and the store share one images setting unless the caller supplied one.
  if (!options.images) options.images = storeOptions.images;
  store_ = std::make_unique<state::AppStore>(std::move(storeOptions));
  auto* store = store_.get();
  // The default closure holds a raw store pointer, which stays valid because the destructor resets
  // session_ before store_.
  if (!options.baseExecutorOptions)
    options.baseExecutorOptions = [store] { return baseAgentOptions(*store); };
  // Without a hub, or when the caller supplied emit, no default emitter is set; the default sends
  // every session event to the main window only.
  if (events && !options.emit)
    options.emit = [events](const std::string& name, const base::Json& payload) {
      events->emit(name, payload, bridge::Role::Main);
    };
  session_ = std::make_unique<services::ChatSession>(*store_, std::move(options));
}

ChatBackend::~ChatBackend() {
  // session_ goes first because it was built over *store_.
  session_.reset();
  store_.reset();
}

void ChatBackend::registerCommands(bridge::CommandTable& table, bridge::EventHub& events) {
  bridge::registerChatCommands(table, events, *store_, *session_, ready_);
  bridge::registerModelCommands(table, events, *store_, *session_, ready_);
  bridge::registerOrganiseCommands(table, events, *store_, *session_, ready_);
  bridge::registerSettingsCommands(table, events, *store_, ready_);
}

base::Task<void> ChatBackend::start() {
  try {
    co_await store_->initializeFromDatabase();
  } catch (...) {
    // The commands answer with the reason instead of waiting for ever.
    ready_.reject(std::current_exception());
    // Rethrows so the caller of start() sees the failure too, after ready_ has been rejected for
    // the commands.
    throw;
  }
  ready_.resolve();
}

base::Task<void> ChatBackend::stop() {
  // Sessions are saved and background processes killed before the flush, so the flush writes what
  // the saves left.
  session_->saveAll();
  tools::killAllBackgroundProcesses();
  co_await store_->flush();
}

}  // namespace veltra::app
