// One fuzz input through the whole reading path: SSE framing with read sizes taken from the input,
// the stream processor, and the text functions applied to its result. Shared by the libFuzzer
// target (sse_fuzz.cpp) and the regression test that replays saved inputs. Header-only so the
// engine library does not carry it.
//
// Input layout: byte 0 picks the mode and the processor's configuration, byte 1 seeds the read
// sizes; the rest is either a raw response body (mode 0) or a list of chunk recipes (mode 1)
// turned into well-formed chunks, so the processor's deeper paths are reached quickly.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "engine/sse.h"
#include "engine/stream_processor.h"
#include "engine/stream_text.h"

namespace veltra::engine::fuzz {

// Recipe pieces are separated by 0xFF bytes: [kind][repeat][text...].
inline std::string bodyFromRecipes(std::string_view recipes) {
  std::string body;
  std::size_t start = 0;
  while (start < recipes.size()) {
    std::size_t end = recipes.find('\xFF', start);
    if (end == std::string_view::npos) end = recipes.size();
    const std::string_view piece = recipes.substr(start, end - start);
    start = end + 1;
    if (piece.size() < 2) continue;
    const auto kind = static_cast<unsigned char>(piece[0]);
    const auto rep = static_cast<unsigned char>(piece[1]);
    // Up to 64 copies, or 4000 for 0xFE so the length caps can be reached.
    const std::size_t repeats = rep == 0xFE ? 4000 : 1 + rep % 64;
    const std::string text = base::repairUtf8(piece.substr(2));
    base::Json chunk;
    base::Json& delta = chunk["choices"][0]["delta"];
    switch (kind % 8) {
      case 0:
        delta["content"] = text;
        break;
      case 1:
        delta["reasoning"] = text;
        break;
      case 2:
        delta["reasoning_content"] = text;
        break;
      case 3:
        delta["reasoning_details"][0] = {{"type", "thinking"}, {"thinking", text}};
        break;
      case 4:
        delta["tool_calls"][0] = {{"index", (kind >> 3) % 4},
                                  {"function", {{"name", text.substr(0, 8)}, {"arguments", text}}}};
        break;
      case 5:
        chunk["id"] = text;
        chunk["choices"][0]["finish_reason"] = text;
        break;
      case 6:
        chunk["usage"] = {{"prompt_tokens", kind},
                          {"cost", text.size() * 1e-6},
                          {"cost_details", {{"upstream_inference_cost", rep * 0.01}}}};
        break;
      default:
        delta["content"] = "<think>" + text + "</thi";
        break;
    }
    const std::string line = "data: " + base::jsonStringify(chunk) + "\n\n";
    for (std::size_t i = 0; i < repeats; ++i) body += line;
  }
  body += "data: [DONE]\n\n";
  return body;
}

inline void runSseFuzzInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const std::uint8_t mode = data[0];
  std::uint32_t seed = data[1] | 1u;
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string body = (mode & 1) ? bodyFromRecipes(rest) : std::string(rest);

  StreamingProcessorConfig config;
  config.model = (mode & 2) ? "moonshotai/kimi-k2.5" : "openai/gpt-4o";
  config.thinkingEnabled = (mode & 4) != 0;
  StreamingProcessor processor(config);
  std::size_t events = 0;
  auto sink = [&](StreamEvent&&) { ++events; };
  SseParser parser("Fuzz");
  auto onChunk = [&](base::Json& chunk) { return processor.processChunk(chunk, sink); };

  // Read sizes from 1 byte to 16 KiB, varied by a small generator.
  std::size_t pos = 0;
  SseStatus status = SseStatus::Continue;
  while (pos < body.size() && status == SseStatus::Continue) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = (mode & 8) ? 1 + (seed >> 16) % 7 : 1 + (seed >> 16) % 16384;
    status = parser.feed(std::string_view(body).substr(pos, n), onChunk);
    pos += n;
  }
  parser.finish(onChunk);
  processor.finish(sink);
  const StreamResult r = processor.getResult();

  // The text functions the executor and the view apply to a result.
  analyzeAssistantResponse(r.fullContent, r.fullReasoning);
  looksLikePlanningOnlyText(r.fullContent);
  isDuplicateReasoningContent(r.fullReasoning, r.fullContent);
  splitAtAllBlocks(r.fullContent);
  isCompleteCodeBlock(r.fullContent);
  SummaryContentInput summary;
  summary.fullContent = r.fullContent;
  summary.hasContentSegments = (mode & 16) != 0;
  summary.preToolContent = base::utf16Prefix(r.fullContent, 300);
  summary.inlineContents = {base::utf16Slice(r.fullReasoning, 0, 120)};
  summary.reasoningContents = {r.fullReasoning};
  resolveSummaryContent(summary);
  extractLeakedToolCalls(r.fullReasoning);
  truncateRepetitiveContent(r.fullContent, (seed >> 8) % 300);
}

}  // namespace veltra::engine::fuzz
