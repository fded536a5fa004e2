// Helpers shared by the context budget sources (not part of the engine's public interface).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/messages.h"

namespace veltra::engine::budget_detail {

// The content's text without copying it when it already is a string.
class ContentText {
 public:
  explicit ContentText(const AgentMessage& m);
  std::string_view view() const { return view_; }
  std::string str() const { return std::string(view_); }

 private:
  std::string owned_;
  std::string_view view_;
};

// One message's share of countMessageTokens (everything but the 3 of the request).
std::int64_t messageTokens(const AgentMessage& m);
// Sum of messageTokens over [begin, end).
std::int64_t rangeTokens(const std::vector<AgentMessage>& ms, std::size_t begin, std::size_t end);

// Tool-call groups: for each message the index of the assistant message whose call it belongs to
// (itself for an assistant message with tool calls), or -1. A tool message belongs to the nearest
// earlier assistant message that holds a call with its tool_call_id.
std::vector<std::ptrdiff_t> toolCallGroups(const std::vector<AgentMessage>& ms);

inline bool hasToolCalls(const AgentMessage& m) {
  return m.role == "assistant" && !m.toolCalls.empty();
}

}  // namespace veltra::engine::budget_detail
