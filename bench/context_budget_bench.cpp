// Request preparation for a long conversation: 500 messages of about 150,000 tokens (questions,
// tool calls, file and search outputs, answers), prepared for a 200,000-token window (pruning
// tier "high") and, with pruning off, for a 128,000-token window (compression). Steady state:
// the token counts and term analyses of the messages are cached from the previous request, as
// they are between the iterations of a run.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "engine/context_budget.h"
#include "engine/tokenizer.h"

namespace {

using veltra::engine::AgentMessage;
using veltra::engine::WireToolCall;

// Builds a synthetic agent history from a seeded mt19937, so the same seed always yields the same
// texts, roles and tool-call ids.
class HistoryMaker {
 public:
  explicit HistoryMaker(unsigned seed) : rng_(seed) {}

  // Appends groups of four messages (question, assistant with one tool call, tool reply, answer)
  // until at least `messages` exist, then trims. 500 is 125 whole groups, so nothing is cut; 502
  // would build 504 and drop the last answer and tool reply.
  std::vector<AgentMessage> make(int messages) {
    std::vector<AgentMessage> h;
    int call = 0;
    while (static_cast<int>(h.size()) < messages) {
      h.push_back(AgentMessage::user("Could you " + words(20) + " in src/" + word() + "/" + word() +
                                     ".cpp?"));
      // `call` is already incremented when the tool name is chosen, so the first group (call 1)
      // reads a file and groups with call 3, 6, 9 and so on run a web search.
      const std::string id = "call_" + std::to_string(call++);
      const std::string path = "/home/user/project/src/" + word() + "/" + word() + ".cpp";
      h.push_back(AgentMessage::assistant(
          words(25), {WireToolCall{id, "function", call % 3 ? "read_file" : "web_search",
                                   "{\"path\":\"" + path + "\"}"}}));
      // Uses the same id and the same `call % 3` test as the call above, so each reply pairs with
      // its call and matches its tool: 36 code lines for read_file, 5 results for web_search.
      h.push_back(AgentMessage::tool(id, call % 3 ? code(36) : search(5)));
      h.push_back(AgentMessage::assistant(words(100) + "\n\n" + words(40)));
    }
    h.resize(static_cast<std::size_t>(messages));
    return h;
  }

 private:
  std::string word() {
    static const char* syllables[] = {"con", "fig",  "ser",  "ver",  "data", "base", "load",
                                      "er",  "han",  "dle",  "pro",  "cess", "time", "out",
                                      "net", "work", "file", "path", "re",   "try"};
    std::string w;
    // Each word joins 1 to 3 syllables from the 20-entry table.
    const int n = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < n; ++i) w += syllables[rng_() % 20];
    return w;
  }
  std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      // About one gap in 12 becomes a sentence break.
      if (i) s += (rng_() % 12 == 0) ? ". " : " ";
      s += word();
    }
    return s + ".";
  }
  std::string code(int lines) {
    std::string s;
    for (int i = 0; i < lines; ++i) {
      // Indents by 0, 2, 4 or 6 spaces.
      s += std::string(static_cast<std::size_t>(2 * (rng_() % 4)), ' ') + "auto " + word() + " = " +
           word() + "(" + word() + ", " + std::to_string(rng_() % 1000) + ");  // " + words(3) +
           "\n";
    }
    return s;
  }
  std::string search(int results) {
    std::string s =
        "<search_results query=\"" + words(4) + "\">\n<answer>" + words(30) + "</answer>\n";
    for (int i = 0; i < results; ++i) {
      s += "<result index=\"" + std::to_string(i) + "\" url=\"https://example.com/" + word() +
           "\">" + words(70) + "</result>\n";
    }
    return s + "</search_results>";
  }
  std::mt19937 rng_;
};

const std::vector<AgentMessage>& history() {
  // Built once, on first use, with seed 42 and shared by both cached benchmarks, so every request
  // sees identical texts and the caches from the previous request apply.
  static const std::vector<AgentMessage> h = HistoryMaker(42).make(500);
  return h;
}

veltra::engine::PreparedMessages prepare(const std::vector<AgentMessage>& h,
                                         const veltra::engine::PrepareOptions& o) {
  // prepareMessages returns a task; runOnCore runs it and hands back the PreparedMessages.
  return veltra::base::runOnCore<veltra::engine::PreparedMessages>(
      veltra::engine::prepareMessages("You are Veltra, a desktop assistant.", h, o));
}

void report(benchmark::State& state, const std::vector<AgentMessage>& h,
            const veltra::engine::PreparedMessages& p) {
  state.counters["messages"] = static_cast<double>(h.size());
  state.counters["tokens"] = static_cast<double>(p.measuredTokens);
  state.counters["sent_tokens"] =
      static_cast<double>(veltra::engine::countMessageTokens(p.messages));
  state.counters["sent_messages"] = static_cast<double>(p.messages.size());
  // The compression run has no pruning tier, so it is labelled with its strategy instead.
  state.SetLabel(p.tier.empty() ? p.strategy : p.tier);
}

void BM_PrepareMessagesPruning(benchmark::State& state) {
  // Called before timing so any one-time tokenizer setup stays out of the measured loop.
  veltra::engine::o200kTokenizer();
  const auto& h = history();
  veltra::engine::PrepareOptions o;
  // 200,000 minus the 6,144 completion reserve leaves 193,856 tokens for the request.
  o.contextLimit = 200000;
  o.reserveTokensForCompletion = 6144;
  veltra::engine::PreparedMessages p =
      prepare(h, o);  // fills the caches, as the run's first request
  for (auto _ : state) {
    p = prepare(h, o);
    // Keeps the prepared messages alive as an observable result so the call is not optimised away.
    benchmark::DoNotOptimize(p.messages.data());
  }
  // Counters describe the last prepared result, which is the same for every iteration.
  report(state, h, p);
}
BENCHMARK(BM_PrepareMessagesPruning)->Unit(benchmark::kMillisecond);

void BM_PrepareMessagesCompression(benchmark::State& state) {
  veltra::engine::o200kTokenizer();
  const auto& h = history();
  veltra::engine::PrepareOptions o;
  // 128,000 minus 6,144 leaves 121,856 tokens, fewer than the history holds, so what is sent must
  // be smaller than the input.
  o.contextLimit = 128000;
  o.enableSmartContext = false;
  o.reserveTokensForCompletion = 6144;
  veltra::engine::PreparedMessages p = prepare(h, o);
  for (auto _ : state) {
    p = prepare(h, o);
    benchmark::DoNotOptimize(p.messages.data());
  }
  report(state, h, p);
}
BENCHMARK(BM_PrepareMessagesCompression)->Unit(benchmark::kMillisecond);

// The first request of a conversation opened from disk: nothing cached yet (a fresh history
// of new texts each time).
void BM_PrepareMessagesUncached(benchmark::State& state) {
  veltra::engine::o200kTokenizer();
  static unsigned seed = 1000;  // every iteration of every repetition gets new texts
  veltra::engine::PrepareOptions o;
  o.contextLimit = 200000;
  o.reserveTokensForCompletion = 6144;
  std::vector<AgentMessage> h;
  veltra::engine::PreparedMessages p;
  for (auto _ : state) {
    // History generation is excluded from the timing; only preparation is measured.
    state.PauseTiming();
    // A fresh seed per iteration gives texts that no earlier request has cached.
    h = HistoryMaker(seed++).make(500);
    state.ResumeTiming();
    p = prepare(h, o);
    benchmark::DoNotOptimize(p.messages.data());
  }
  report(state, h, p);
}
// Fixed at five iterations, since each one builds and prepares a whole new 500-message history.
BENCHMARK(BM_PrepareMessagesUncached)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
