// Persistence budgets: saving a 1,000-message conversation (<= 20 ms) and listing 5,000
// conversations (<= 100 ms). Both run the real path: the store or the data-access call on the
// core loop, the database worker, SQLite in WAL mode on a file in a temporary folder.
//
//   build/bench/veltra_persistence_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/ids.h"
#include "base/runtime.h"
#include "base/time_format.h"
#include "state/database.h"
#include "state/store.h"

namespace {

using namespace veltra;
namespace fs = std::filesystem;

std::string scratchDir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("veltra-bench-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

// A realistic turn: a user request, an assistant answer with a tool call and its result.
engine::ChatMessage makeMessage(int i) {
  engine::ChatMessage m;
  m.id = base::generateId();
  m.timestamp = base::toIsoString(1'750'000'000'000 + i * 1000LL);
  if (i % 2 == 0) {
    m.role = "user";
    m.content = "Please look at the build log of step " + std::to_string(i) +
                " and tell me why the linker complains about the missing symbol in the tests.";
    return m;
  }
  m.role = "assistant";
  m.content = std::string(
      "The linker cannot find the symbol because the test binary links the module before the "
      "library that defines it. Reordering the libraries fixes it; here is the "
      "change:\n\n```cmake\n"
      "target_link_libraries(tests PRIVATE module base)\n```\n");
  engine::ToolCall c;
  c.id = base::generateId();
  c.name = "read_file";
  c.arguments = {{"path", "/home/user/project/build/log.txt"}, {"start_line", i}};
  c.status = "completed";
  m.toolCalls.push_back(c);
  engine::ToolResult r;
  r.toolCallId = c.id;
  r.name = "read_file";
  r.result = std::string(600, 'l');
  r.duration = 12;
  m.toolResults.push_back(r);
  engine::MessageMetadata md;
  md.model = "anthropic/claude-sonnet-4";
  md.promptTokens = 1200;
  md.completionTokens = 300;
  md.totalTokens = 1500;
  md.cost = 0.0081;
  m.metadata = md;
  return m;
}

// Saving one 1,000-message conversation through the store after a change to one of its messages:
// flush() writes it now (the changed message serialised, the row assembled from the cached texts
// of the others, one UPDATE of the list in a transaction on the worker) and waits for the worker.
void BM_SaveConversation1000(benchmark::State& state) {
  auto dir = scratchDir("save");
  state::StoreOptions o;
  o.databasePath = dir + "/veltra.db";
  auto store = std::make_unique<state::AppStore>(o);
  base::runOnCore(store->initializeFromDatabase());
  auto id = store->createConversation();
  for (int i = 0; i < 1000; ++i) store->addMessage(id, makeMessage(i));
  base::runOnCore(store->flush());
  int n = 0;
  auto lastId = store->findConversation(id)->messages.back().id;
  for (auto _ : state) {
    store->updateMessage(id, lastId, [&](engine::ChatMessage& m) {
      m.content = "Edited answer " + std::to_string(n++);
    });
    base::runOnCore(store->flush());
  }
  state.counters["messages"] = 1000;
  store.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveConversation1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same conversation written with nothing cached: every message serialised (the first write
// after a load from a file the cache was not filled from, or the legacy import).
void BM_SaveConversation1000Cold(benchmark::State& state) {
  auto dir = scratchDir("cold");
  state::Database db(dir + "/veltra.db");
  state::Conversation conv;
  conv.id = base::generateId();
  conv.title = "Build problems";
  for (int i = 0; i < 1000; ++i) conv.messages.push_back(makeMessage(i));
  conv.createdAt = conv.updatedAt = 1'750'000'000'000;
  for (auto _ : state) base::runOnCore(db.saveConversation(conv));
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveConversation1000Cold)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Listing 5,000 conversations of 20 messages each (the list never reads the message arrays).
void BM_ListConversations5000(benchmark::State& state) {
  auto dir = scratchDir("list");
  {
    state::Database db(dir + "/veltra.db");
    std::vector<state::Conversation> batch;
    for (int c = 0; c < 5000; ++c) {
      state::Conversation conv;
      conv.id = base::generateId();
      conv.title = "Conversation " + std::to_string(c);
      for (int i = 0; i < 20; ++i) conv.messages.push_back(makeMessage(i));
      conv.metadata = {{"messageCount", 20}, {"model", "anthropic/claude-sonnet-4"}};
      conv.createdAt = conv.updatedAt = 1'750'000'000'000 + c * 1000LL;
      batch.push_back(std::move(conv));
      if (batch.size() == 500)
        base::runOnCore(db.saveConversations(std::move(batch))), batch.clear();
    }
  }
  state::Database db(dir + "/veltra.db");
  base::runOnCore(db.open());
  std::size_t listed = 0;
  for (auto _ : state) {
    auto list = base::runOnCore(db.listConversations());
    listed = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["conversations"] = static_cast<double>(listed);
  fs::remove_all(dir);
}
BENCHMARK(BM_ListConversations5000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
