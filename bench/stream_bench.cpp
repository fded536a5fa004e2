// SSE framing + stream processing throughput.
//
//   BM_RealisticStream: a long reply as the service streams it (small content deltas, reasoning,
//     tool-call fragments, keep-alive comments, usage, [DONE]) read in 16 KiB pieces.
//   BM_SingleHugeEvent/<event bytes>/<read size>: one event of 1 or 10 MB delivered in 1-byte or
//     16 KiB reads. Linear framing shows as the same MB/s for both sizes at a given read size.
//   BM_FramingOnlyHugeEvent: the same without the processor.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/json.h"
#include "base/log.h"
#include "engine/sse.h"
#include "engine/stream_processor.h"

namespace {

using veltra::base::Json;
using namespace veltra::engine;

std::string dataLine(const Json& chunk) {
  return "data: " + veltra::base::jsonStringify(chunk) + "\n\n";
}

Json deltaChunk(const char* field, const std::string& text) {
  Json j;
  j["id"] = "gen-1737000000-abcdefghijklmnop";
  j["provider"] = "Example";
  j["model"] = "anthropic/claude-sonnet-4";
  j["object"] = "chat.completion.chunk";
  j["created"] = 1737000000;
  j["choices"][0]["index"] = 0;
  j["choices"][0]["delta"]["role"] = "assistant";
  j["choices"][0]["delta"][field] = text;
  j["choices"][0]["finish_reason"] = nullptr;
  return j;
}

// About `targetBytes` of a realistic reply: reasoning first, then answer text in token-sized
// deltas with some non-ASCII, then a tool call in fragments, then usage.
std::string realisticStream(std::size_t targetBytes) {
  static const char* kTokens[] = {"The",   " quick", " answer",   " is",    " that",  " the",
                                  " file", " über",  " contains", " 42",    " lines", ",",
                                  " and",  " the",   " café",     " 😀",     ".",      "\n\n",
                                  " Then", " we",    " run",      " tests", " again", " —"};
  std::string body = ": OPENROUTER PROCESSING\n\n";
  unsigned x = 1;
  auto token = [&] {
    x = x * 1103515245u + 12345u;
    return std::string(kTokens[(x >> 16) % 24]);
  };
  for (int i = 0; i < 200; ++i) body += dataLine(deltaChunk("reasoning", token() + token()));
  while (body.size() < targetBytes) {
    body += dataLine(deltaChunk("content", token()));
    x = x * 1103515245u + 12345u;
    if ((x >> 16) % 500 == 0) body += ": OPENROUTER PROCESSING\n\n";
  }
  Json call;
  call["choices"][0]["delta"]["tool_calls"][0] = {
      {"index", 0}, {"id", "call_1"}, {"function", {{"name", "read_file"}, {"arguments", ""}}}};
  body += dataLine(call);
  for (int i = 0; i < 50; ++i) {
    Json frag;
    frag["choices"][0]["delta"]["tool_calls"][0] = {{"index", 0},
                                                    {"function", {{"arguments", "{\"pa"}}}};
    body += dataLine(frag);
  }
  Json usage;
  usage["choices"][0]["delta"] = Json::object();
  usage["choices"][0]["finish_reason"] = "tool_calls";
  usage["usage"] = {{"prompt_tokens", 1200},
                    {"completion_tokens", 900},
                    {"total_tokens", 2100},
                    {"cost", 0.0123}};
  body += dataLine(usage);
  body += "data: [DONE]\n\n";
  return body;
}

// Reads `body` in pieces of `readSize` through the parser into a fresh processor; returns how the
// framing ended.
SseStatus readThrough(const std::string& body, std::size_t readSize) {
  StreamingProcessor processor({"anthropic/claude-sonnet-4", true, false});
  std::size_t events = 0;
  auto sink = [&](StreamEvent&&) { ++events; };
  SseParser parser("Bench");
  auto onChunk = [&](Json& chunk) { return processor.processChunk(chunk, sink); };
  const std::string_view all(body);
  for (std::size_t pos = 0; pos < all.size(); pos += readSize) {
    if (parser.feed(all.substr(pos, readSize), onChunk) != SseStatus::Continue) break;
  }
  const SseStatus status = parser.finish(onChunk);
  processor.finish(sink);
  benchmark::DoNotOptimize(events);
  return status;
}

void BM_RealisticStream(benchmark::State& state) {
  veltra::base::setLogQuiet(true);
  // Below the 200000-character content cap so the whole reply is processed.
  const std::string body = realisticStream(static_cast<std::size_t>(state.range(0)));
  if (readThrough(body, 16384) != SseStatus::Done) {
    state.SkipWithError("the reply was cut short (cap or repetition guard)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(readThrough(body, 16384));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_RealisticStream)->Arg(6 << 20)->Unit(benchmark::kMillisecond);

void BM_SingleHugeEvent(benchmark::State& state) {
  veltra::base::setLogQuiet(true);
  const auto eventBytes = static_cast<std::size_t>(state.range(0));
  const auto readSize = static_cast<std::size_t>(state.range(1));
  std::string text;
  text.reserve(eventBytes);
  static const char kPattern[] = "Lorem ipsum dolor sit amet, consectetur adipiscing élit. ";
  while (text.size() < eventBytes) text += kPattern;
  text.resize(eventBytes);
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80 ||
         static_cast<unsigned char>(text.back()) >= 0xC0) {
    text.pop_back();
  }
  const std::string body = dataLine(deltaChunk("content", text)) + "data: [DONE]\n\n";
  for (auto _ : state) benchmark::DoNotOptimize(readThrough(body, readSize));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SingleHugeEvent)
    ->ArgsProduct({{1 << 20, 10 << 20}, {1, 16384}})
    ->ArgNames({"event_bytes", "read"})
    ->Unit(benchmark::kMillisecond);

// The framing alone (decoding, line splitting, JSON parsing) on the same huge event, without the
// processor's copies of the text.
void BM_FramingOnlyHugeEvent(benchmark::State& state) {
  veltra::base::setLogQuiet(true);
  const auto eventBytes = static_cast<std::size_t>(state.range(0));
  const auto readSize = static_cast<std::size_t>(state.range(1));
  const std::string body =
      dataLine(deltaChunk("content", std::string(eventBytes, 'a'))) + "data: [DONE]\n\n";
  const std::string_view all(body);
  for (auto _ : state) {
    SseParser parser("Bench");
    std::size_t chunks = 0;
    auto onChunk = [&](Json&) { return ++chunks > 0; };
    for (std::size_t pos = 0; pos < all.size(); pos += readSize) {
      if (parser.feed(all.substr(pos, readSize), onChunk) != SseStatus::Continue) break;
    }
    parser.finish(onChunk);
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FramingOnlyHugeEvent)
    ->ArgsProduct({{1 << 20, 10 << 20}, {1, 16384}})
    ->ArgNames({"event_bytes", "read"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
