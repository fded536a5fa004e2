/*
 * Checks contextItemsFromResult against a table of tools and results, and checks addContextItems
 * on a list that starts out as a string. Each item's id and addedAt depend on the clock and on
 * random draws. The table test therefore checks their format separately and drops them before
 * comparing the rest.
 */
#include "services/context_items.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/messages.h"

namespace veltra::services {
namespace {

using base::Json;

// Builds a result under the fixed call id "c1"; passing an error makes it a failed call.
engine::ToolResult contextResult(const std::string& name, Json result,
                                 std::optional<std::string> error = std::nullopt) {
  engine::ToolResult r;
  r.toolCallId = "c1";
  r.name = name;
  r.result = std::move(result);
  r.error = std::move(error);
  return r;
}

TEST(ContextItems, WhatEachToolAdds) {
  struct Case {
    const char* what;
    std::string tool;
    Json args;
    engine::ToolResult result;
    Json expected;  // [{type, name, path?, tokenEstimate?}]
  };
  // The hits exercise the search rules. An empty title falls back to the host with its port
  // stripped, the second hit has no URL and is skipped, and the fifth is dropped by the cap of 3.
  Json fourHits = Json::array({{{"title", ""}, {"url", "https://a.example.org:8080/x"}},
                               {{"title", "no url"}},
                               {{"title", "B"}, {"url", "https://b.example.org"}},
                               {{"title", "C"}, {"url", "https://c.example.org"}},
                               {{"title", "D"}, {"url", "https://d.example.org"}}});
  // For "hello", (5 + 3) / 4 = 2. For "ééééé", 5 UTF-16 units (10 bytes in UTF-8) also give 2. The
  // last part of the backslash path is taken after its final "\".
  std::vector<Case> cases = {
      {"a file read: last path part, estimate rounded up",
       "read_file",
       {{"path", "a.txt"}},
       contextResult("read_file", {{"path", "/srv/data/a.txt"}, {"content", "hello"}}),
       Json::array({{{"type", "file"},
                     {"name", "a.txt"},
                     {"path", "/srv/data/a.txt"},
                     {"tokenEstimate", 2}}})},
      {"a file counted in UTF-16 units", "read_file", Json::object(),
       contextResult("read_file", {{"path", "C:\\docs\\é.md"}, {"content", "ééééé"}}),
       Json::array({{{"type", "file"},
                     {"name", "é.md"},
                     {"path", "C:\\docs\\é.md"},
                     {"tokenEstimate", 2}}})},
      {"a read without a path in its result adds nothing", "read_file", Json::object(),
       contextResult("read_file", {{"content", "x"}}), Json::array()},
      {"a failed read adds nothing", "read_file", Json::object(),
       contextResult("read_file", nullptr, "ENOENT"), Json::array()},
      {"the first three search hits with an address, the host when untitled", "web_search",
       Json::object(), contextResult("web_search", {{"results", fourHits}}),
       Json::array(
           {{{"type", "url"}, {"name", "a.example.org"}, {"path", "https://a.example.org:8080/x"}},
            {{"type", "url"}, {"name", "B"}, {"path", "https://b.example.org"}},
            {{"type", "url"}, {"name", "C"}, {"path", "https://c.example.org"}}})},
      {"a screenshot", "take_screenshot", Json::object(),
       contextResult("take_screenshot", Json::object()),
       Json::array({{{"type", "image"}, {"name", "Screenshot"}, {"tokenEstimate", 1000}}})},
      {"a screenshot through computer_control",
       "computer_control",
       {{"action", "screenshot"}},
       contextResult("computer_control", Json::object()),
       Json::array({{{"type", "image"}, {"name", "Screenshot"}, {"tokenEstimate", 1000}}})},
      {"another computer_control action",
       "computer_control",
       {{"action", "click"}},
       contextResult("computer_control", Json::object()),
       Json::array()},
      {"any other tool", "list_directory", Json::object(),
       contextResult("list_directory", {{"path", "/srv"}}), Json::array()},
  };
  for (const auto& c : cases) {
    // The time has 13 digits, which is where the 13 in the length check comes from.
    auto items = contextItemsFromResult(c.tool, c.args, c.result, 1700000000000);
    Json shown = Json::array();
    for (auto& item : items) {
      EXPECT_EQ(item["addedAt"], 1700000000000) << c.what;
      auto id = item["id"].get<std::string>();
      EXPECT_EQ(id.rfind(item["type"].get<std::string>() + "-1700000000000-", 0), 0u) << id;
      // The parts are the type, "-", 13 time digits, "-" and 7 random characters, so a "file" id
      // is 26 long.
      EXPECT_EQ(id.size(), item["type"].get<std::string>().size() + 1 + 13 + 1 + 7) << id;
      Json s = item;
      s.erase("id");
      s.erase("addedAt");
      shown.push_back(s);
    }
    EXPECT_EQ(shown, c.expected) << c.what;
  }
}

TEST(ContextItems, TheSameFileOrPageIsListedOnceWithItsNewestEntry) {
  // A string where an array belongs is replaced by an empty list before the first append.
  Json list = "damaged";
  addContextItems(list, {{{"id", "1"}, {"type", "file"}, {"path", "/a"}, {"tokenEstimate", 1}},
                         {{"id", "2"}, {"type", "image"}, {"name", "Screenshot"}},
                         {{"id", "3"}, {"type", "url"}, {"path", "/a"}}});
  // The first call leaves [1, 2, 3], since the url item at "/a" differs in type from file 1. Here
  // 4 removes 1 and is appended, and 5, having no path, is appended as well, giving [2, 3, 4, 5].
  addContextItems(list, {{{"id", "4"}, {"type", "file"}, {"path", "/a"}, {"tokenEstimate", 9}},
                         {{"id", "5"}, {"type", "image"}, {"name", "Screenshot"}}});
  std::vector<std::string> ids;
  for (auto& i : list) ids.push_back(i["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "4", "5"}));
}

}  // namespace
}  // namespace veltra::services
