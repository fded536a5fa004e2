// The chat session: the main window's chat loop in the core. It holds one executor per
// conversation (at most kMaxExecutors kept; the oldest idle one is evicted with its history
// saved), turns a send into a user message and a streaming assistant message, feeds the run's
// events through a StreamConsumer into the streaming overlay and the store, routes tool
// confirmations and ask_human questions to their conversation, stops runs, and follows the
// conversation on screen. The pages (and `veltra chat`) only forward input and render what it
// publishes.
//
// Core loop only. The session borrows the store, which must outlive it.
//
// Events published (name, payload):
//   "chat-message"        { conversationId, message }        a message was added or written
//   "chat-overlay"        { updates: [{ messageId, conversationId, fields | null }] }
//   "chat-state"          { conversationId, state, streaming }
//   "chat-confirmations"  { pending: [{ conversationId, toolCall, risk }] }
//   "chat-human-input"    { conversationId, question | null }
//   "chat-notice"         { message, type }
//   "chat-usage"          { conversationId, usage | null, contextItems }   the usage panel's
//   figures "chat-model"          { conversationId | null, model }   a model was chosen (null: the
//   default) "conversations-changed" { }                              the list changed
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "engine/agent_executor.h"
#include "engine/messages.h"
#include "services/streaming_overlay.h"

namespace veltra::state {
class AppStore;
}
namespace veltra::host {
class ImageStore;
}

namespace veltra::services {

inline constexpr std::size_t kMaxExecutors = 10;

struct ChatSessionOptions {
  // The options every executor starts from: tools, tool definitions, loaders, request stream.
  // The session fills in the conversation's fields (session id, model, key, callbacks, switches).
  std::function<engine::AgentExecutorOptions()> baseExecutorOptions;
  std::function<void(const std::string& name, const base::Json& payload)> emit;
  TimerFn timers = coreTimers();
  // Asks the user about a tool call. Default: the confirmation queue of the pages.
  std::function<base::Task<bool>(const std::string& conversationId, const engine::ToolCall&)>
      confirm;
  // False: no one can confirm here (no window, no terminal): such calls are refused.
  bool canConfirm = true;
  // A question of ask_human. Default: wait for the next send (input banner).
  std::function<void(const std::string& conversationId, const engine::HumanInputRequest&)>
      humanInput;
  // Every raw event of every run (the terminal prints them).
  std::function<void(const std::string& conversationId, const engine::StreamEvent&)> onEvent;
  std::size_t maxExecutors = kMaxExecutors;
  // Where images of attachments and tool results are stored. Null: they stay in the messages
  // (and are written with them).
  std::shared_ptr<host::ImageStore> images;
};

struct SendRequest {
  std::optional<std::string> conversationId;  // absent: the one on screen, else a new one
  std::string text;
  std::vector<engine::Attachment> attachments;
  std::optional<bool> thinking;
};

struct SendResult {
  std::string kind;  // "ignored", "answered", "injected", "sent"
  std::string conversationId;
  std::optional<std::string> userMessageId;
  std::optional<std::string> assistantMessageId;
  // Attachments that could not go with an answer or an injected message (images): handed back
  // to the composer with a notice, never dropped.
  std::vector<engine::Attachment> returnedAttachments;
  // The run (for kind "sent"): resolves when its stream was consumed.
  std::optional<base::Promise<void>> done;
};
base::Json toJson(const SendResult& r);

struct PendingConfirmation {
  std::string conversationId;
  engine::ToolCall toolCall;
  base::Promise<bool> answer;
};
// "high", "medium" or "low" by tool name.
std::string confirmationRisk(const std::string& toolName);

inline constexpr const char* PROJECT_PREFIX_OPEN = "[Project: ";

class ChatSession {
 public:
  ChatSession(state::AppStore& store, ChatSessionOptions options);
  ~ChatSession();
  ChatSession(const ChatSession&) = delete;
  ChatSession& operator=(const ChatSession&) = delete;

  // Send as the composer does. Returns once the user message is in place; the run goes on (see
  // SendResult::done). Throws base::Error for an unknown conversation id.
  base::Task<SendResult> handleSend(SendRequest request);
  // Stops the conversation's run (default: the one on screen) and finalises its streaming
  // messages with "*[Generation stopped]*".
  void handleStop(std::optional<std::string> conversationId = std::nullopt);

  // Confirmation answers, bound to the call the user saw. False when no such call is pending.
  bool resolveConfirmation(const std::string& conversationId, const std::string& toolCallId,
                           bool approved);
  void cancelConversationConfirmations(const std::string& conversationId);
  base::Json pendingConfirmationsJson() const;

  // The conversation on screen changed (loads its messages, saves the one left).
  base::Task<void> setCurrentConversation(std::optional<std::string> id);
  const std::optional<std::string>& currentConversation() const { return current_; }
  void setWindowVisible(bool visible) { overlay_.setVisible(visible); }

  // After conversations were deleted: their executors stop, their confirmations answer false.
  void conversationsDeleted(const std::vector<std::string>& ids);
  // Preferences that executors read changed: every executor gets the new options. The session
  // also follows the store's settings observer: a new OpenRouter key stops and forgets every
  // executor (the next send builds fresh ones); option changes and a new model catalogue go to
  // every executor.
  void preferencesChanged();
  // The model switcher: with a conversation, sets its model and passes it to its executor;
  // without one, sets `defaultModel`. Throws base::Error for a blank model or an unknown
  // conversation. Answers { conversationId | null, model }.
  base::Json setModel(std::optional<std::string> conversationId, const std::string& model);

  // The usage panel of a conversation: { conversationId, usage | null, contextItems }. Usage is
  // the executor's (else the stored `tokenUsage`); context items are what the model has seen.
  base::Json usageJson(const std::string& conversationId) const;
  // The conversation's context items: this run's list, else the one saved in its metadata.
  base::Json contextItems(const std::string& conversationId) const;

  // The conversation as the view shows it: stored messages merged with their overlays.
  base::Json conversationView(const std::string& id) const;
  // { conversationId: { state, streaming, question } } of every known executor.
  base::Json statesJson() const;
  std::optional<engine::AgentState> stateOf(const std::string& conversationId) const;
  std::size_t executorCount() const { return agents_.size(); }
  bool hasExecutor(const std::string& conversationId) const;

  // Window teardown: every executor's history and usage are saved; idle executors are stopped.
  void saveAll();

  // The agent history the conversation's next run starts from (its executor's, else the saved
  // one), and its replacement in both places (message editing cuts it back to a turn).
  std::vector<engine::AgentMessage> agentHistory(const std::string& conversationId) const;
  void replaceAgentHistory(const std::string& conversationId,
                           std::vector<engine::AgentMessage> history);

 private:
  struct Agent;
  std::shared_ptr<Agent> agentFor(const std::string& conversationId);
  std::shared_ptr<Agent> createAgent(const std::string& conversationId);
  void evictIfNeeded();
  void saveAgent(const std::string& conversationId, const Agent& agent);
  void stopAgent(const std::string& conversationId);
  engine::AgentExecutorOptions optionsFor(const std::string& conversationId);
  base::Task<void> consume(std::shared_ptr<Agent> agent, std::string conversationId,
                           std::string messageId, std::string text,
                           std::vector<engine::Attachment> attachments, engine::RunOptions run,
                           base::Promise<void> done);
  base::Task<bool> askConfirmation(std::string conversationId, engine::ToolCall call);
  base::Task<bool> confirmCall(std::weak_ptr<bool> alive, std::string conversationId,
                               engine::ToolCall call);
  void emitMessage(const std::string& conversationId, const std::string& messageId);
  void emitState(const std::string& conversationId);
  void emitConfirmations();
  void emitUsage(const std::string& conversationId);
  void emit(const std::string& name, const base::Json& payload);
  void settingsChanged(const std::vector<std::string>& changed);
  void resetExecutors();
  // Context items, usage, generated-image cost and image storing for one tool result.
  void onToolResult(const std::string& conversationId, const std::string& messageId,
                    const StreamConsumer& consumer, const engine::ToolResult& result);
  void saveContextItems(const std::string& conversationId);
  base::Task<void> storeAttachmentImages(std::weak_ptr<bool> alive, std::string conversationId,
                                         std::string messageId,
                                         std::vector<std::pair<std::size_t, std::string>> images);
  base::Task<void> storeResultImages(std::weak_ptr<bool> alive, std::string conversationId,
                                     std::string messageId, std::string toolCallId,
                                     std::vector<std::string> images);

  state::AppStore& store_;
  ChatSessionOptions options_;
  StreamingOverlay overlay_;
  // Executors in creation order.
  std::vector<std::pair<std::string, std::shared_ptr<Agent>>> agents_;
  std::map<std::string, engine::AgentState> lastStates_;
  std::map<std::string, std::string> questions_;   // conversation id -> pending question
  std::deque<PendingConfirmation> confirmations_;  // in arrival order, per conversation queued
  std::optional<std::string> current_;
  bool shownOnce_ = false;
  // Context items per conversation (loaded from the metadata on first use); changed ones are
  // written back when the user leaves the conversation, at the end of its runs and at teardown.
  std::map<std::string, base::Json> contextItems_;
  std::set<std::string> contextDirty_;
  // The consumers of streaming messages, by message id (late image references go there too).
  std::map<std::string, std::weak_ptr<StreamConsumer>> liveConsumers_;
  int settingsObserver_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltra::services
