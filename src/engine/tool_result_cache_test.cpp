/*
 * Tests key building and path normalisation under both case rules, time-to-live expiry, per-tool
 * eviction with its counters, and which entries each kind of changing call removes. The fixture's
 * fake clock drives every timestamp, so ages are exact.
 */
#include "engine/tool_result_cache.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"

namespace veltra::engine {
namespace {

// A result with no error, which set will store.
ToolResult ok(Json v) {
  ToolResult r;
  r.result = std::move(v);
  return r;
}

class ToolCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each base::nowMs reading returns `now`, which the tests move forward; TearDown restores the
    // real clock.
    base::setClockForTesting([this] { return now; });
  }
  void TearDown() override { base::setClockForTesting(nullptr); }
  std::int64_t now = 1'000'000;
};

TEST_F(ToolCache, KeysNormalisePathsByThePlatformRules) {
  ToolResultCache windows(true), posix(false);
  Json a = {{"path", " C:\\Users\\Me\\\\a.txt "}, {"showLineNumbers", true}, {"startLine", 1}};
  // The path is trimmed, backslashes become slashes, the doubled slash collapses and case is
  // folded. showLineNumbers is dropped because it is not a key field.
  EXPECT_EQ(windows.buildKey("read_file", a),
            R"(read_file:{"path":"c:/users/me/a.txt","startLine":1})");
  // Under POSIX rules case is kept, while the doubled and trailing slashes are removed.
  EXPECT_EQ(posix.buildKey("read_file", Json{{"path", "/home/Me//dir/"}}),
            R"(read_file:{"path":"/home/Me/dir"})");
  EXPECT_EQ(windows.normalizePath("C:\\"), "c:/");
  EXPECT_EQ(windows.normalizePath("HTTPS://Example.com/A\\B/"), "https://example.com/a\\b/");
  // With an empty key list, an argument that no list names still enters the key.
  EXPECT_EQ(posix.buildKey("get_system_info", Json{{"detail", "full"}}),
            R"(get_system_info:{"detail":"full"})");

  // On Linux two spellings that differ in case are two files.
  posix.set("read_file", Json{{"path", "/p/A.txt"}}, ok("upper"));
  EXPECT_FALSE(posix.get("read_file", Json{{"path", "/p/a.txt"}}));
  windows.set("read_file", Json{{"path", "C:/p/A.txt"}}, ok("upper"));
  EXPECT_TRUE(windows.get("read_file", Json{{"path", "c:\\p\\a.txt"}}));
}

TEST_F(ToolCache, LifetimeEvictionAndStatistics) {
  ToolResultCache c(false);
  c.set("list_directory", Json{{"path", "/p"}}, ok("listing"));
  c.set("exec", Json{{"command", "ls"}}, ok("not cached"));
  ToolResult failed;
  failed.error = "boom";
  c.set("read_file", Json{{"path", "/p/x"}}, failed);
  now += 29000;
  // The lookup comes 29000 ms after set, within the 30000 ms time to live, and "/p/" normalises to
  // the same key as "/p".
  auto hit = c.get("list_directory", Json{{"path", "/p/"}});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->cacheAge, 29000);
  EXPECT_TRUE(*hit->cached);
  // exec has no configuration and the read_file result had an error, so neither call stored
  // anything.
  EXPECT_FALSE(c.get("exec", Json{{"command", "ls"}}));
  EXPECT_FALSE(c.get("read_file", Json{{"path", "/p/x"}}));
  now += 2000;
  EXPECT_FALSE(c.get("list_directory", Json{{"path", "/p"}}));  // 31 s: expired and removed

  // Sixty reads at distinct times against a limit of 50: each set past the fiftieth evicts the
  // oldest, 10 in all, so /f0 to /f9 go.
  for (int i = 0; i < 60; ++i) {
    now += 1;
    c.set("read_file", Json{{"path", "/f" + std::to_string(i)}}, ok(i));
  }
  auto s = c.getStats();
  EXPECT_EQ(s.size, 50u);
  EXPECT_EQ(s.evictions, 10);
  EXPECT_FALSE(c.get("read_file", Json{{"path", "/f9"}}));
  EXPECT_TRUE(c.get("read_file", Json{{"path", "/f10"}}));
  s = c.getStats();
  // The two hits are the listing and /f10; the four misses are exec, the failed /p/x, the expired
  // listing and /f9.
  EXPECT_EQ(s.hits, 2);
  EXPECT_EQ(s.misses, 4);
}

TEST_F(ToolCache, InvalidationReachesEveryReadAChangeCanAffect) {
  ToolResultCache c(false);
  // fill clears the cache, counters included, and stores eight entries numbered by their results;
  // alive returns the numbers still found.
  auto fill = [&] {
    c.clear();
    c.set("read_file", Json{{"path", "/w/src/a.txt"}}, ok(1));
    c.set("read_file", Json{{"path", "/w/src/b.txt"}}, ok(2));
    c.set("search_in_file", Json{{"path", "/w/src/a.txt"}, {"query", "q"}}, ok(3));
    c.set("list_directory", Json{{"path", "/w/src"}}, ok(4));
    c.set("list_directory", Json{{"path", "/w"}, {"recursive", true}}, ok(5));
    c.set("search_files", Json{{"path", "/w"}, {"pattern", "x"}}, ok(6));
    c.set("list_directory", Json{{"path", "/other"}}, ok(7));
    c.set("get_system_info", Json::object(), ok(8));
  };
  auto alive = [&] {
    std::vector<int> out;
    if (c.get("read_file", Json{{"path", "/w/src/a.txt"}})) out.push_back(1);
    if (c.get("read_file", Json{{"path", "/w/src/b.txt"}})) out.push_back(2);
    if (c.get("search_in_file", Json{{"path", "/w/src/a.txt"}, {"query", "q"}})) out.push_back(3);
    if (c.get("list_directory", Json{{"path", "/w/src"}})) out.push_back(4);
    if (c.get("list_directory", Json{{"path", "/w"}, {"recursive", true}})) out.push_back(5);
    if (c.get("search_files", Json{{"path", "/w"}, {"pattern", "x"}})) out.push_back(6);
    if (c.get("list_directory", Json{{"path", "/other"}})) out.push_back(7);
    if (c.get("get_system_info", Json::object())) out.push_back(8);
    return out;
  };
  fill();
  // Removes 1 and 3 (the same file), 4 (/w/src) and 5 and 6 (/w); 7 lies elsewhere and 8 is no
  // file entry.
  c.invalidateAfter("edit_file", Json{{"path", "/w/src/a.txt"}, {"find", "x"}});
  EXPECT_EQ(alive(), (std::vector<int>{2, 7, 8}));
  fill();
  // Both named paths count: b.txt removes 2, 4, 5 and 6, and /other/b.txt removes 7.
  c.invalidateAfter("move_file", Json{{"source", "/w/src/b.txt"}, {"destination", "/other/b.txt"}});
  EXPECT_EQ(alive(), (std::vector<int>{1, 3, 8}));
  fill();
  // A read tool changes nothing, so all eight entries survive.
  c.invalidateAfter("read_file", Json{{"path", "/w/src/a.txt"}});
  EXPECT_EQ(alive(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Unscoped tools name no path, and download_file's only path-like value is a url, so every file
  // entry goes.
  for (const char* tool : {"exec", "git", "mcp_fs_write_file", "download_file"}) {
    SCOPED_TRACE(tool);
    fill();
    c.invalidateAfter(tool, Json{{"url", "https://x/y"}});
    EXPECT_EQ(alive(), (std::vector<int>{8}));
  }
  fill();
  // A relative path cannot be placed: every file entry goes.
  c.invalidateAfter("write_file", Json{{"path", "notes.txt"}, {"content", "x"}});
  EXPECT_EQ(alive(), (std::vector<int>{8}));
}

}  // namespace
}  // namespace veltra::engine
