/*
 * Checks both host file commands over a temporary tree. It covers a successful window read and
 * search with their exact result shapes, and the errors thrown for a missing boolean, a negative
 * count and a blank pattern.
 */
#include "host/file_ops.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "tools/file_test_support.h"

namespace veltra::host {
namespace {

// Runs fn and returns the message of the base::Error it throws, or an empty string when it returns
// normally; other exception types propagate.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

TEST(HostFileCommands, ArgumentsAndResults) {
  tools::test_support::TempTree tree;
  auto f = tree.write("a.txt", "one\ntwo\nthree\n");
  auto r = readFileWindowCommand({{"path", f}, {"showLineNumbers", false}, {"startLine", 2}});
  EXPECT_EQ(r["content"], "[Lines 2-2 of 3]\ntwo\n[... 1 lines below]\n[... 1 lines above]");
  EXPECT_EQ(errorOf([&] {
              readFileWindowCommand({{"path", f}});
            }),
            "invalid args `showLineNumbers` for command `read_file_window`: expected a boolean");
  EXPECT_EQ(errorOf([&] {
              readFileWindowCommand({{"path", f}, {"showLineNumbers", true}, {"startLine", -1}});
            }),
            "invalid args `startLine` for command `read_file_window`: expected a non-negative "
            "integer");
  auto s = searchCodebaseCommand({{"path", tree.path()}, {"pattern", "two"}});
  EXPECT_EQ(s["fileCount"], 1);
  EXPECT_EQ(s["results"][0]["hits"][0], (base::Json{{"line", 2}, {"content", "two"}}));
  // " " passes the string check here, so this message comes from the search tool itself rather
  // than from the argument checks.
  EXPECT_EQ(errorOf([&] {
              searchCodebaseCommand({{"path", tree.path()}, {"pattern", " "}});
            }),
            "Missing required parameter: pattern");
}

}  // namespace
}  // namespace veltra::host
