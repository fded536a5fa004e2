/*
 * Implements the chat loop that sits between the pages and the agent executors. Executors are kept
 * in `agents_` in creation order, one per conversation, and each is configured from the store's
 * preferences by `optionsFor`. `handleSend` stores the user message and an empty streaming
 * assistant message, then starts `consume` detached. `consume` passes the run's events through a
 * `StreamConsumer` into the overlay and the store, finalises the assistant message once, and saves
 * history, usage and the idle state. Callbacks that can outlive the session hold a weak pointer to
 * `alive_` and return once it has expired.
 */
#include "services/chat_session.h"

#include <algorithm>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "engine/models.h"
#include "engine/stream_text.h"
#include "services/attachments.h"
#include "services/chat_images.h"
#include "services/chat_session_agent.h"
#include "services/context_items.h"
#include "services/stream_consumer.h"
#include "state/preferences.h"
#include "state/store.h"

namespace veltra::services {

using base::Json;

// The overlay batches its updates into one "chat-overlay" event. An update whose fields are absent
// goes out with `fields` set to null. The settings observer id is kept so the destructor can
// unregister it.
ChatSession::ChatSession(state::AppStore& store, ChatSessionOptions options)
    : store_(store),
      options_(std::move(options)),
      overlay_(
          [this](const std::vector<OverlayUpdate>& updates) {
            Json list = Json::array();
            for (const auto& u : updates)
              list.push_back({{"messageId", u.messageId},
                              {"conversationId", u.conversationId},
                              {"fields", u.fields ? toJson(*u.fields) : Json(nullptr)}});
            emit("chat-overlay", {{"updates", list}});
          },
          options_.timers) {
  settingsObserver_ = store_.addSettingsObserver(
      [this](const std::vector<std::string>& changed) { settingsChanged(changed); });
}

// The observer is removed first so no settings change arrives mid-teardown. Weak pointers to
// `alive_` held by callbacks expire only when the member is destroyed after this body.
ChatSession::~ChatSession() {
  store_.removeSettingsObserver(settingsObserver_);
  *alive_ = false;
  // Every pending confirmation answers false, so a tool call waiting on one receives a refusal
  // instead of a promise that is never resolved.
  for (auto& c : confirmations_) c.answer.resolve(false);
  confirmations_.clear();
  for (auto& [id, a] : agents_) a->executor->abort();
}

// Linear search over the registry. Returns null when the conversation has no executor.
std::shared_ptr<ChatSession::Agent> ChatSession::agentFor(const std::string& conversationId) {
  for (auto& [id, a] : agents_)
    if (id == conversationId) return a;
  return nullptr;
}

// Starts from the base options and fills in only what the preferences or the conversation give.
// Some fields are overwritten every time; the API key, OpenRouter settings and model list are
// filled only when the base left them empty.
engine::AgentExecutorOptions ChatSession::optionsFor(const std::string& conversationId) {
  engine::AgentExecutorOptions o = options_.baseExecutorOptions ? options_.baseExecutorOptions()
                                                                : engine::AgentExecutorOptions{};
  const Json& prefs = store_.preferences();
  o.sessionId = conversationId;
  std::string model;
  if (const auto* c = store_.findConversation(conversationId))
    model = base::getString(c->metadata, "model").value_or("");
  // Model precedence: the conversation's own "model" metadata, then `defaultModel`. For example, a
  // conversation with no model and `defaultModel` "m1" gives "m1". When both are empty, the base
  // options' model stands.
  if (model.empty()) model = prefs.value("defaultModel", std::string());
  if (!model.empty()) o.model = model;
  if (o.apiKey.empty()) o.apiKey = prefs.value("openRouterApiKey", std::string());
  // A blank Jina key is treated like an absent one, so it never clears a key that came from the
  // base options.
  if (auto k = base::getString(prefs, "jinaApiKey"); k && !k->empty()) o.jinaApiKey = *k;
  o.modelPreferences = prefs.value("modelPreferences", Json(nullptr));
  o.teamModels = prefs.value("teamModels", Json(nullptr));
  o.webSearchMode = prefs.value("webSearchMode", std::string("custom"));
  o.webSearchSettings = prefs.value("webSearchSettings", Json::object());
  // The thinking preference is merged into the OpenRouter settings object. A non-object
  // `openRouterSettings` preference is replaced by an empty object first, so the merge cannot
  // fail.
  if (o.openRouterSettings.is_null()) {
    Json orSettings = prefs.value("openRouterSettings", Json::object());
    if (!orSettings.is_object()) orSettings = Json::object();
    if (prefs.contains("thinking") && prefs["thinking"].is_object())
      orSettings["thinking"] = prefs["thinking"];
    o.openRouterSettings = orSettings;
  }
  o.personalization = engine::personalizationFromJson(prefs.value("personalization", Json()));
  // The preference defaults to true, so the destructive-action check is skipped only when the user
  // turned confirmation off explicitly.
  o.skipDestructiveCheck = !prefs.value("confirmDestructiveActions", true);
  if (o.models.empty()) o.models = store_.getModelsForSelection();

  std::weak_ptr<bool> alive = alive_;
  // Caches the latest state for `stateOf` and `statesJson`. Any status other than
  // "waiting_human_input" drops the stored question, so a stale ask_human banner does not survive
  // the executor moving on.
  o.onStateChange = [this, alive, conversationId](const engine::AgentState& s) {
    if (alive.expired()) return;
    lastStates_[conversationId] = s;
    if (s.status != "waiting_human_input") questions_.erase(conversationId);
    emitState(conversationId);
  };
  // Not a coroutine itself: the closure may be replaced (updateOptions) while a call waits.
  if (options_.canConfirm)
    o.confirmAction = [this, conversationId](const engine::ToolCall& call) {
      return confirmCall(alive_, conversationId, call);
    };
  // The usage argument is ignored; `emitUsage` reads the figures itself.
  o.onTokenUsage = [this, alive, conversationId](const engine::TokenUsage&) {
    if (alive.expired()) return;
    emitUsage(conversationId);
  };
  if (options_.images) {
    std::shared_ptr<const host::ImageStore> images = options_.images;
    // The closure holds its own reference to the image store, so the store stays alive as long as
    // the executor keeps the closure.
    o.loadImage = [images](Json ref) { return loadStoredImage(images, std::move(ref)); };
  }
  // The question is stored before the event and state are emitted, so listeners that query state
  // see it. The optional host hook runs last.
  o.onHumanInputNeeded = [this, alive, conversationId](const engine::HumanInputRequest& r) {
    if (alive.expired()) return;
    questions_[conversationId] = r.question;
    emit("chat-human-input", {{"conversationId", conversationId}, {"question", r.question}});
    emitState(conversationId);
    if (options_.humanInput) options_.humanInput(conversationId, r);
  };
  return o;
}

// Nothing is written for a deleted conversation. An empty history or zero total tokens is not
// written, so stored data is never overwritten with an empty record.
void ChatSession::saveAgent(const std::string& conversationId, const Agent& agent) {
  if (!store_.findConversation(conversationId)) return;
  auto history = agent.executor->getMessages();
  if (!history.empty()) store_.updateConversationAgentMessages(conversationId, std::move(history));
  auto usage = agent.executor->getTokenUsage();
  if (usage.totalTokens > 0) store_.updateConversationTokenUsage(conversationId, usage);
}

// Runs before a new executor is added, so a registry at the limit drops one to make room. With
// `maxExecutors` 10 and 10 executors, the oldest one that is neither consuming nor streaming is
// saved, aborted and forgotten.
void ChatSession::evictIfNeeded() {
  if (agents_.size() < options_.maxExecutors) return;
  for (auto it = agents_.begin(); it != agents_.end(); ++it) {
    auto& a = *it->second;
    if (a.consuming || a.executor->getIsStreaming()) continue;
    std::string id = it->first;
    saveAgent(id, a);
    a.executor->abort();
    lastStates_.erase(id);
    questions_.erase(id);
    // Returns at once because `erase` invalidates the loop iterator.
    agents_.erase(it);
    return;
  }
  // Every executor is streaming: none is evicted, the registry grows past the limit.
}

// A new executor resumes from the conversation's stored agent history and token usage. It is
// appended last, which makes it the newest for eviction.
std::shared_ptr<ChatSession::Agent> ChatSession::createAgent(const std::string& conversationId) {
  evictIfNeeded();
  auto agent = std::make_shared<Agent>();
  agent->executor = engine::createAgent(optionsFor(conversationId));
  if (const auto* c = store_.findConversation(conversationId)) {
    if (c->agentMessages && !c->agentMessages->empty())
      agent->executor->setMessages(*c->agentMessages);
    if (c->metadata.contains("tokenUsage") && c->metadata["tokenUsage"].is_object())
      agent->executor->setTokenUsage(engine::tokenUsageFromJson(c->metadata["tokenUsage"]));
  }
  agents_.emplace_back(conversationId, agent);
  return agent;
}

void ChatSession::stopAgent(const std::string& conversationId) {
  for (auto it = agents_.begin(); it != agents_.end(); ++it) {
    if (it->first != conversationId) continue;
    // `stopped` is set only when a run is being consumed. The running `consume` keeps its own
    // pointer to this record and reads the flag after it leaves the registry.
    it->second->stopped = it->second->consuming;
    it->second->executor->abort();
    agents_.erase(it);
    break;
  }
  lastStates_.erase(conversationId);
  questions_.erase(conversationId);
}

// A send ends one of four ways: ignored, an answer to a pending question, an injection into a busy
// run, or a new run.
base::Task<SendResult> ChatSession::handleSend(SendRequest req) {
  SendResult result;
  std::string text = base::jsTrim(req.text);
  // Text that trims to nothing counts as empty, so whitespace alone without attachments is
  // ignored.
  if (text.empty() && req.attachments.empty()) {
    result.kind = "ignored";
    co_return result;
  }
  std::optional<std::string> convId = req.conversationId ? req.conversationId : current_;
  if (convId && !store_.findConversation(*convId))
    throw base::Error("No conversation with id " + *convId);

  if (convId) {
    if (auto agent = agentFor(*convId)) {
      auto state = stateOf(*convId).value_or(engine::AgentState{});
      // Images cannot ride on a text answer: they go back to the composer.
      std::vector<engine::Attachment> textual;
      // Image attachments are split off for the answer and inject paths. Other attachments are
      // appended to the text as text.
      for (auto& a : req.attachments)
        (a.type == "image" ? result.returnedAttachments : textual).push_back(a);
      std::string withAttachments = text + attachmentsAsText(textual);
      if (!result.returnedAttachments.empty())
        emit("chat-notice",
             {{"message",
               "Images can only go with a new message; they stay in the composer until the "
               "agent has finished."},
              {"type", "warning"}});
      // Answering clears the banner by emitting a null question. Images set aside above are
      // returned to the caller, not sent.
      if (state.status == "waiting_human_input") {
        questions_.erase(*convId);
        emit("chat-human-input", {{"conversationId", *convId}, {"question", nullptr}});
        agent->executor->provideHumanInput(withAttachments);
        result.kind = "answered";
        result.conversationId = *convId;
        co_return result;
      }
      bool busy = state.status != "idle" || agent->executor->getIsStreaming();
      if (busy) {
        // A stale executor is aborted and the send falls through to a normal new run. The returned
        // images are cleared there because the new user message carries all of `req.attachments`.
        if (agent->executor->isStale()) {
          base::logWarn("[handleSend] Agent appears stale — force-aborting before new send.");
          agent->executor->abort();
          result.returnedAttachments.clear();
        } else {
          // The executor receives the text with the textual attachments appended. The stored
          // message keeps the text as typed, with an id derived from the current time.
          agent->executor->injectMessage(withAttachments);
          engine::ChatMessage m;
          m.id = "user-inject-" + std::to_string(base::nowMs());
          m.role = "user";
          m.content = text;
          m.timestamp = base::nowIso();
          m.attachments = textual;
          store_.addMessage(*convId, m);
          emitMessage(*convId, m.id);
          result.kind = "injected";
          result.conversationId = *convId;
          result.userMessageId = m.id;
          co_return result;
        }
      }
    }
  }

  if (!convId) {
    // Only reached without a conversation id and with nothing on screen.
    convId = store_.createConversation();
    emit("conversations-changed", Json::object());
  }
  const std::string id = *convId;
  // Messages must be loaded before new ones are appended, or the stored list could be written
  // without its earlier messages.
  if (!co_await store_.ensureMessagesLoaded(id))
    throw base::Error("The messages of this conversation could not be read; try again.");
  // A send with nothing on screen makes its conversation the current one.
  if (!current_) {
    current_ = id;
    store_.setCurrentConversation(id);
    overlay_.setCurrentConversation(id);
  }

  // The executor reads the project's context; the user message keeps the text as typed.
  std::string modelText = text;
  // Example: project "app" at "/src/app" with framework "vue" gives the prefix "[Project: app @
  // /src/app | vue]\n" before the text. Custom instructions add an "Instructions:" line.
  if (const auto* c = store_.findConversation(id)) {
    auto pid = base::getString(c->metadata, "selectedProjectId");
    for (const auto& p : store_.projects()) {
      if (!pid || p.id != *pid) continue;
      std::string prefix = std::string(PROJECT_PREFIX_OPEN) + p.name + " @ " + p.rootPath;
      if (auto fw = base::getString(p.metadata, "framework"); fw && !fw->empty())
        prefix += " | " + *fw;
      prefix += "]\n";
      if (auto ci = base::getString(p.settings, "customInstructions"); ci && !ci->empty())
        prefix += "Instructions: " + *ci + "\n";
      modelText = prefix + text;
    }
  }

  engine::ChatMessage user;
  user.id = base::generateId();
  user.role = "user";
  user.content = text;
  user.timestamp = base::nowIso();
  user.attachments = req.attachments;
  store_.addMessage(id, user);
  emitMessage(id, user.id);
  // Image attachments go to the image store in the background; the message then refers to them.
  if (options_.images) {
    // The attachment's index is kept with its data URL so the background store can later write the
    // image reference into the right attachment. Attachments that already have a reference are
    // skipped.
    std::vector<std::pair<std::size_t, std::string>> images;
    for (std::size_t i = 0; i < user.attachments.size(); ++i) {
      const auto& a = user.attachments[i];
      if (a.type == "image" && a.dataUrl && a.imageRef.is_null())
        images.emplace_back(i, *a.dataUrl);
    }
    if (!images.empty())
      base::detach(storeAttachmentImages(alive_, id, user.id, std::move(images)), "image store");
  }

  // The empty assistant message is stored and emitted before the run starts, so the view shows it
  // streaming at once.
  engine::ChatMessage assistant;
  assistant.id = base::generateId();
  assistant.role = "assistant";
  assistant.timestamp = base::nowIso();
  assistant.isStreaming = true;
  store_.addMessage(id, assistant);
  emitMessage(id, assistant.id);
  emit("conversations-changed", Json::object());

  auto agent = agentFor(id);
  // A fresh executor records the model it resolved to on the conversation, mirroring the
  // precedence in `optionsFor`.
  if (!agent) {
    agent = createAgent(id);
    const auto* c = store_.findConversation(id);
    std::string model = c ? base::getString(c->metadata, "model").value_or("") : "";
    if (model.empty()) model = store_.preferences().value("defaultModel", std::string());
    if (!model.empty()) store_.updateConversationModel(id, model);
  }
  engine::RunOptions run;
  if (req.thinking) run.thinkingOverride = *req.thinking;
  base::Promise<void> done;
  // `consuming` is set before the run starts so that eviction and `saveAll` leave this executor
  // alone. `stopped` is cleared in case an earlier stop left it set.
  agent->consuming = true;
  agent->stopped = false;
  store_.setConversationStreaming(id, true);
  emitState(id);
  // The send returns now; `done` resolves when `consume` finishes.
  base::detach(consume(agent, id, assistant.id, modelText, req.attachments, run, done), "chat run");
  result.kind = "sent";
  result.conversationId = id;
  result.userMessageId = user.id;
  result.assistantMessageId = assistant.id;
  result.done = done;
  co_return result;
}

// Drives one run and writes its result into `messageId`. The hooks capture `consumer` by
// reference; they are valid because the coroutine frame outlives every call from the run.
base::Task<void> ChatSession::consume(std::shared_ptr<Agent> agent, std::string conversationId,
                                      std::string messageId, std::string text,
                                      std::vector<engine::Attachment> attachments,
                                      engine::RunOptions run, base::Promise<void> done) {
  std::weak_ptr<bool> alive = alive_;
  auto executor = agent->executor;
  std::string defaultModel = store_.preferences().value("defaultModel", std::string());
  std::shared_ptr<StreamConsumer> consumer;
  // Skipped once the run is stopped, so it cannot overwrite the final text that `handleStop`
  // wrote.
  auto writeLists = [this, &consumer, agent, conversationId, messageId] {
    if (agent->stopped) return;
    auto lists = consumer->lists();
    store_.updateMessage(conversationId, messageId,
                         [&](engine::ChatMessage& m) { lists.applyTo(m); });
    emitMessage(conversationId, messageId);
  };
  StreamConsumer::Hooks hooks;
  // Live text goes only to the overlay, not the store. Publishing stops as soon as the run is
  // stopped or aborted.
  hooks.publish = [this, &consumer, agent, conversationId, messageId] {
    if (agent->stopped || agent->executor->isAborted()) return;
    overlay_.set(messageId, conversationId, consumer->overlay());
  };
  hooks.structural = writeLists;
  consumer = std::make_shared<StreamConsumer>(executor->getTokenUsage(), defaultModel, hooks);
  liveConsumers_[messageId] = consumer;

  bool finished = false;
  // Flushes and then removes the overlay so the final fields in the store are what the view shows.
  // `finished` stops the fallbacks below from finalising a second time.
  auto finalise = [&](const MessageFields& fields) {
    if (alive.expired()) return;
    liveConsumers_.erase(messageId);
    overlay_.flush(messageId);
    overlay_.remove(messageId);
    store_.updateMessage(conversationId, messageId,
                         [&](engine::ChatMessage& m) { fields.applyTo(m); });
    store_.setConversationStreaming(conversationId, false);
    emitMessage(conversationId, messageId);
    finished = true;
  };
  std::optional<engine::TokenUsage> finalUsage;
  std::optional<TurnUsage> turn;
  engine::StreamEventSink sink = [&](engine::StreamEvent&& e) {
    if (alive.expired()) return;
    if (options_.onEvent) options_.onEvent(conversationId, e);
    using T = engine::StreamEvent::Type;
    // Passed to the consumer's finishers so a stopped run can be ended without its normal result.
    bool stopped = agent->stopped || executor->isAborted();
    if (e.type == T::Error) {
      finalise(consumer->finishError(e.text, stopped));
      return;
    }
    if (e.type == T::Done) {
      auto r = consumer->finishDone(e.tokenUsage, stopped);
      finalUsage = e.tokenUsage;
      turn = r.usage;
      finalise(r.fields);
      return;
    }
    // Tool results are handled by the session before the consumer sees the event.
    if (e.type == T::ToolResult && e.toolResult)
      onToolResult(conversationId, messageId, *consumer, *e.toolResult);
    consumer->handle(e);
  };
  try {
    co_await executor->run(std::move(text), std::move(attachments), run, sink);
  } catch (const std::exception& e) {
    // An exception becomes an error ending unless an Error or Done event already finalised the
    // message.
    if (!alive.expired() && !finished)
      finalise(consumer->finishError(e.what(), agent->stopped || executor->isAborted()));
  }
  if (!alive.expired()) {
    // The fallback for a run that returned without a Done or Error event.
    if (!finished)
      finalise(consumer->finishError("The run ended without an answer.", agent->stopped));
    agent->consuming = false;
    liveConsumers_.erase(messageId);
    // The history is saved after every end of a run, an error included.
    if (store_.findConversation(conversationId)) {
      // The conversation on screen saves its context items when the user leaves it, so only
      // background conversations save here.
      if (current_ != conversationId) saveContextItems(conversationId);
      auto history = executor->getMessages();
      if (!history.empty()) store_.updateConversationAgentMessages(conversationId, history);
      if (finalUsage) store_.updateConversationTokenUsage(conversationId, *finalUsage);
      if (turn && !turn->model.empty()) store_.updateConversationModel(conversationId, turn->model);
    }
    // The run is over: whatever it last reported, the conversation is idle now.
    if (agentFor(conversationId) == agent) {
      engine::AgentState idle = executor->getState();
      idle.status = "idle";
      idle.currentTool.reset();
      lastStates_[conversationId] = idle;
    }
    emitState(conversationId);
    emit("conversations-changed", Json::object());
  }
  // Resolved even after the session is gone, so awaiting callers always resume.
  done.resolve();
}

// Aborts the run, refuses its pending confirmations, drops its question, and then finalises every
// message still streaming.
void ChatSession::handleStop(std::optional<std::string> conversationId) {
  auto id = conversationId ? conversationId : current_;
  if (!id) return;
  auto agent = agentFor(*id);
  if (agent) {
    agent->stopped = agent->consuming;
    agent->executor->abort();
  }
  cancelConversationConfirmations(*id);
  questions_.erase(*id);
  const auto* c = store_.findConversation(*id);
  if (!c) return;
  std::vector<std::string> streaming;
  // Streaming messages are gathered from both the store and the overlay without duplicates,
  // because a message may be live in only one of them.
  for (const auto& m : c->messages)
    if (m.isStreaming) streaming.push_back(m.id);
  for (const auto& mid : overlay_.messagesOf(*id))
    if (std::find(streaming.begin(), streaming.end(), mid) == streaming.end())
      streaming.push_back(mid);
  for (const auto& mid : streaming) {
    const MessageFields* ov = overlay_.get(mid);
    MessageFields stopFields = ov ? *ov : MessageFields{};
    store_.updateMessage(*id, mid, [&](engine::ChatMessage& m) {
      // Overlay content is preferred because the store may still hold the empty placeholder.
      // Running or pending tool calls become errors, and the stop marker is appended after two
      // newlines.
      std::string textNow = ov && ov->content ? *ov->content : m.content;
      auto calls = ov && ov->toolCalls ? *ov->toolCalls : m.toolCalls;
      for (auto& call : calls)
        if (call.status == "running" || call.status == "pending") {
          call.status = "error";
          call.isStreaming = false;
        }
      stopFields.toolCalls = calls;
      stopFields.content = engine::stripLeakedToolCallMarkup(textNow) + "\n\n" + GENERATION_STOPPED;
      stopFields.isStreaming = false;
      stopFields.applyTo(m);
    });
    overlay_.remove(mid);
    emitMessage(*id, mid);
  }
  store_.setConversationStreaming(*id, false);
  emitState(*id);
}

// The conversation being left has its executor's history and its context items saved before the
// switch. Clearing the current conversation emits an empty usage panel.
base::Task<void> ChatSession::setCurrentConversation(std::optional<std::string> id) {
  if (id && !store_.findConversation(*id)) throw base::Error("No conversation with id " + *id);
  auto previous = current_;
  if (previous && previous != id) {
    if (auto a = agentFor(*previous)) saveAgent(*previous, *a);
    saveContextItems(*previous);
  }
  current_ = id;
  store_.setCurrentConversation(id);
  overlay_.setCurrentConversation(id);
  if (!id) {
    emit("chat-usage",
         {{"conversationId", nullptr}, {"usage", nullptr}, {"contextItems", Json::array()}});
    co_return;
  }
  // The load result is not checked here.
  co_await store_.ensureMessagesLoaded(*id);
  emitUsage(*id);
  // Only on the first conversation shown: messages left streaming, along with their confirmations,
  // are cleared unless a run is really active.
  if (!shownOnce_) {
    auto a = agentFor(*id);
    if (!a || !(a->consuming || a->executor->getIsStreaming())) {
      cancelConversationConfirmations(*id);
      store_.clearStuckStreamingMessages(*id);
    }
  }
  shownOnce_ = true;
}

// Overlays are removed before the executor stops. When the deleted conversation was on screen, the
// current one follows the store's choice.
void ChatSession::conversationsDeleted(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    contextItems_.erase(id);
    contextDirty_.erase(id);
    cancelConversationConfirmations(id);
    for (const auto& mid : overlay_.messagesOf(id)) overlay_.remove(mid);
    stopAgent(id);
    if (current_ == id) current_ = store_.currentConversationId();
  }
}

void ChatSession::saveAll() {
  // Iterates a copy because `saveContextItems` may change `contextDirty_`.
  auto dirty = contextDirty_;
  for (const auto& id : dirty) saveContextItems(id);
  // Every executor is saved. Only idle ones are aborted and removed; running ones stay and finish
  // on their own.
  for (auto it = agents_.begin(); it != agents_.end();) {
    saveAgent(it->first, *it->second);
    if (!it->second->consuming && !it->second->executor->getIsStreaming()) {
      it->second->executor->abort();
      it = agents_.erase(it);
    } else {
      ++it;
    }
  }
}

// A live executor's history is preferred over the stored one. Returns empty for an unknown
// conversation or one with no stored history.
std::vector<engine::AgentMessage> ChatSession::agentHistory(
    const std::string& conversationId) const {
  for (const auto& [id, a] : agents_)
    if (id == conversationId) return a->executor->getMessages();
  const auto* c = store_.findConversation(conversationId);
  if (!c || !c->agentMessages) return {};
  return *c->agentMessages;
}

// Updates the live executor and the store together, so the next run and a later reload agree.
void ChatSession::replaceAgentHistory(const std::string& conversationId,
                                      std::vector<engine::AgentMessage> history) {
  if (auto a = agentFor(conversationId)) a->executor->setMessages(history);
  store_.updateConversationAgentMessages(conversationId, std::move(history));
}

}  // namespace veltra::services
