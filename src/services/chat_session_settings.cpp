// The chat session's reactions to settings: option changes, a new OpenRouter key, a new model
// catalogue, and the model switcher.
#include <algorithm>
#include <iterator>

#include "base/log.h"
#include "base/text.h"
#include "services/chat_session.h"
#include "services/chat_session_agent.h"
#include "state/store.h"

namespace veltra::services {

using base::Json;

namespace {

// Preferences every executor reads through its options.
bool changesExecutorOptions(const std::string& what) {
  static const char* const kFields[] = {"jinaApiKey",
                                        "modelPreferences",
                                        "teamModels",
                                        "webSearchMode",
                                        "webSearchSettings",
                                        "openRouterSettings",
                                        "personalization",
                                        "toolSettings",
                                        "confirmDestructiveActions",
                                        "thinking",
                                        "models"};
  return std::any_of(std::begin(kFields), std::end(kFields),
                     [&](const char* f) { return what == f; });
}

}  // namespace

void ChatSession::preferencesChanged() {
  for (auto& [id, a] : agents_) {
    auto o = optionsFor(id);
    o.model.reset();  // the conversation's model stays as chosen
    a->executor->updateOptions(o);
  }
}

void ChatSession::settingsChanged(const std::vector<std::string>& changed) {
  auto has = [&](const char* what) {
    return std::find(changed.begin(), changed.end(), what) != changed.end();
  };
  if (has("openRouterApiKey")) {
    // Executors hold the key they were built with: the next send builds fresh ones.
    resetExecutors();
    return;
  }
  if (std::any_of(changed.begin(), changed.end(), changesExecutorOptions)) preferencesChanged();
}

void ChatSession::resetExecutors() {
  std::vector<std::string> ids;
  for (const auto& [id, a] : agents_) ids.push_back(id);
  for (const auto& id : ids) {
    auto a = agentFor(id);
    if (!a) continue;
    if (a->consuming)
      handleStop(id);  // finalises its streaming message and answers its confirmations "no"
    else
      cancelConversationConfirmations(id);
    saveAgent(id, *a);
    stopAgent(id);
    emitState(id);
  }
}

Json ChatSession::setModel(std::optional<std::string> conversationId, const std::string& model) {
  std::string id = base::jsTrim(model);
  if (id.empty()) throw base::Error("Choose a model.");
  if (!conversationId) {
    store_.updatePreferences({{"defaultModel", id}});
    Json out = {{"conversationId", nullptr}, {"model", id}};
    emit("chat-model", out);
    return out;
  }
  if (!store_.findConversation(*conversationId))
    throw base::Error("No conversation with id " + *conversationId);
  store_.updateConversationModel(*conversationId, id);
  if (auto a = agentFor(*conversationId)) {
    engine::AgentExecutorOptions o;
    o.model = id;
    a->executor->updateOptions(o);
  }
  Json out = {{"conversationId", *conversationId}, {"model", id}};
  emit("chat-model", out);
  emit("conversations-changed", Json::object());
  return out;
}

}  // namespace veltra::services
