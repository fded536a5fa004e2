// The system prompt of every model request: who the assistant is and on whose computer it works,
// the user's workspace files (persona, guidelines, profile, long-term memory, recent notes, git
// state), tool rules for exactly the tool families that are enabled, and fixed working principles.
// A model without tool support gets the chat-only variant.
//
// The platform profile decides the identity and shell texts: under `linux` the model is told it
// works on a Linux PC with bash and receives no Windows-only guidance; `windows` keeps the Windows
// texts. Pure apart from the clock; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/workspace_context.h"
#include "platform/profile.h"

namespace veltra::engine {

struct Personalization {
  std::optional<std::string> aiName;  // "Veltra" when absent or empty
  std::optional<std::string> userName;
  std::optional<std::string> userBio;
  std::optional<std::string> environmentUserName;
  std::optional<std::string> environmentHomeDir;
  std::optional<std::string> environmentDesktopDir;
  std::optional<std::string> environmentDocumentDir;
  std::optional<std::string> environmentDownloadDir;
};
base::Json toJson(const Personalization& p);
Personalization personalizationFromJson(const base::Json& j);
// Field-by-field merge: fields set in `update` replace those of `base`.
Personalization mergePersonalization(Personalization base, const Personalization& update);
bool operator==(const Personalization& a, const Personalization& b);

struct ToolSupportOptions {
  bool supportsTools = true;
  bool hasLimitedToolSupport = false;
};

// The prompt's tool categories (a name outside them belongs to none).
enum class PromptToolCategory {
  Shell,
  Filesystem,
  Applications,
  ScreenControl,
  Web,
  System,
  ImageGeneration,
  Packages,
  Planning,
  Memory,
  Development
};
// The category of a tool name, or nullopt.
std::optional<PromptToolCategory> promptToolCategory(const std::string& toolName);

struct SystemPromptInputs {
  Personalization personalization;
  std::optional<std::vector<std::string>> enabledToolNames;  // absent: all tools
  std::optional<ToolSupportOptions> toolSupport;             // absent: not known
  std::optional<WorkspaceContext> workspace;                 // absent: no workspace sections
  platform::Profile profile = platform::Profile::Linux;
  std::int64_t nowMs = 0;  // 0: base::nowMs()
};

// The prompt text (see the section order in the .cpp).
std::string getPersonalizedSystemPrompt(const SystemPromptInputs& inputs);

// The prompt built with no inputs (all categories, no workspace) for the active profile.
std::string SYSTEM_PROMPT();

// "Dec 17, 2026" and "9:05 PM" in the machine's local time zone.
std::string promptDate(std::int64_t epochMs);
std::string promptTime(std::int64_t epochMs);

}  // namespace veltra::engine
