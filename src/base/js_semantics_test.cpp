// Cross-checks the JavaScript-semantics helpers against JavaScript itself: node runs
// tests/fixtures/js_semantics_cases.mjs, which prints what JavaScript answers for a table of
// inputs, and every case is compared with the C++ result.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/time_format.h"

namespace veltra::base {
namespace {

namespace fs = std::filesystem;

// VELTRA_SOURCE_DIR wins; otherwise the root is found from this file's own path.
fs::path sourceRoot() {
  if (const char* env = std::getenv("VELTRA_SOURCE_DIR")) return env;
  // __FILE__ is absolute, or (under ccache's base_dir) relative to the build directory, which is
  // where the test binary lives.
  fs::path file = __FILE__;
  if (file.is_relative()) file = fs::read_symlink("/proc/self/exe").parent_path() / file;
  // This file lives in src/base, so three parent_path calls climb from the file name to the root
  // of the tree.
  return file.parent_path().parent_path().parent_path();
}

// The shell's command -v exits with a nonzero status when node is not on PATH.
bool haveNode() {
  return std::system("command -v node >/dev/null 2>&1") == 0;
}

// The table printed by node, loaded once; null when node is missing.
const Json* jsCases() {
  // This static initializer runs once per process, so node is spawned at most once however many
  // tests ask. A missing fixture, a failing node or output that is not JSON adds a failure to the
  // test that asked first. A missing node only caches nullopt.
  static const std::optional<Json> cases = []() -> std::optional<Json> {
    if (!haveNode()) return std::nullopt;
    fs::path script = sourceRoot() / "tests/fixtures/js_semantics_cases.mjs";
    if (!fs::exists(script)) {
      ADD_FAILURE() << "fixture script missing: " << script;
      return std::nullopt;
    }
    // The path is wrapped in single quotes so that spaces in it survive the shell.
    std::string cmd = "node '" + script.string() + "'";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns the shell's wait status, so any nonzero value means node failed or was
    // killed.
    int rc = ::pclose(p);
    if (rc != 0) {
      ADD_FAILURE() << "node failed (" << rc << ") running " << script;
      return std::nullopt;
    }
    auto parsed = jsonParse(out);
    if (!parsed) ADD_FAILURE() << "node printed no JSON";
    return parsed;
  }();
  // Callers share one table through a pointer into the static, and null stands for no table.
  return cases ? &*cases : nullptr;
}

// The named section of the table (non-empty), or skips/fails the test.
#define REQUIRE_JS_CASES()                                                                    \
  const Json* cases = jsCases();                                                              \
  if (!cases) {                                                                               \
    if (!haveNode()) GTEST_SKIP() << "node is not installed: JavaScript cross-check skipped"; \
    FAIL() << "no JavaScript reference table";                                                \
  }                                                                                           \
  for (const char* key : {"regex", "texts", "utf8", "numbers", "fixed", "round", "grouped",   \
                          "jsonStrings", "jsonDocs", "jsonInvalid", "iso", "parse"}) {        \
    ASSERT_TRUE(cases->contains(key) && !(*cases)[key].empty()) << key;                       \
  }

// Doubles travel as the hex of their 64-bit pattern, so values such as -0 survive the JSON table
// exactly. For example, 8000000000000000 gives -0. memcpy reinterprets the bits.
double fromBits(const std::string& hex) {
  std::uint64_t bits = std::stoull(hex, nullptr, 16);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Turns each pair of hex digits into one raw byte, so that byte strings which are not valid UTF-8
// can travel inside the JSON table. A trailing odd digit is ignored.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Shapes a match like the fixture's entries: the position and each capture group, with null for a
// group that did not take part.
Json matchToJson(const RegexMatch& m) {
  Json groups = Json::array();
  for (const auto& g : m.groups) groups.push_back(g ? Json(*g) : Json(nullptr));
  return Json{{"pos", m.position}, {"groups", groups}};
}

// Each case runs every Regex operation on one subject and compares the result with what the
// JavaScript methods answered. A case carrying an error key expects the constructor to reject the
// pattern.
TEST(JsSemantics, RegexMatchesJavaScript) {
  REQUIRE_JS_CASES();
  for (const auto& c : (*cases)["regex"]) {
    const std::string pattern = c["pattern"], flags = c["flags"];
    const std::string subject = c["subject"], replacement = c["replacement"];
    // The trace names the pattern and subject, so a failure inside the loop shows which case it
    // came from.
    SCOPED_TRACE("/" + pattern + "/" + flags + " on " + jsonStringify(subject));
    if (c.contains("error")) {
      EXPECT_THROW(Regex(pattern, flags), RegexError);
      continue;
    }
    Regex re(pattern, flags);
    EXPECT_EQ(re.test(subject), c["test"].get<bool>());
    auto m = re.exec(subject);
    // A failed exec compares as JSON null, which is what the fixture holds for no match.
    EXPECT_EQ(m ? matchToJson(*m) : Json(nullptr), c["exec"]);
    Json all = Json::array();
    for (const auto& x : re.matchAll(subject)) all.push_back(matchToJson(x));
    EXPECT_EQ(all, c["all"]);
    EXPECT_EQ(re.replace(subject, replacement), c["replace"].get<std::string>());
    EXPECT_EQ(re.replaceAll(subject, replacement), c["replaceAll"].get<std::string>());
    EXPECT_EQ(Json(re.split(subject)), c["split"]);
  }
}

TEST(JsSemantics, StringsMatchJavaScript) {
  REQUIRE_JS_CASES();
  for (const auto& c : (*cases)["texts"]) {
    const std::string s = c["s"];
    SCOPED_TRACE(jsonStringify(s));
    EXPECT_EQ(utf16Length(s), c["length"].get<std::size_t>());
    EXPECT_EQ(jsTrim(s), c["trim"].get<std::string>());
    EXPECT_EQ(jsTrimStart(s), c["trimStart"].get<std::string>());
    EXPECT_EQ(jsTrimEnd(s), c["trimEnd"].get<std::string>());
    // isBlank has no field of its own in the table; it must agree with an empty trimmed string.
    EXPECT_EQ(isBlank(s), c["trim"].get<std::string>().empty());
    EXPECT_EQ(jsToLowerCase(s), c["lower"].get<std::string>());
    EXPECT_EQ(jsToUpperCase(s), c["upper"].get<std::string>());
    for (const auto& sl : c["slices"]) {
      EXPECT_EQ(utf16Slice(s, sl["start"], sl["end"]), sl["value"].get<std::string>())
          << "slice(" << sl["start"] << ", " << sl["end"] << ")";
      // Only slices that start at 0 are also prefixes, so utf16Prefix is checked just for those.
      if (sl["start"] == 0) {
        EXPECT_EQ(utf16Prefix(s, sl["end"]), sl["value"].get<std::string>());
      }
    }
    for (const auto& sf : c["suffixes"]) {
      EXPECT_EQ(utf16Suffix(s, sf["n"]), sf["value"].get<std::string>()) << "slice(-" << sf["n"];
    }
  }
}

// Invalid byte sequences must come out as the same replacement characters JavaScript's TextDecoder
// produces, in one pass and when streamed.
TEST(JsSemantics, Utf8RepairMatchesTextDecoder) {
  REQUIRE_JS_CASES();
  for (const auto& c : (*cases)["utf8"]) {
    const std::string bytes = fromHex(c["bytes"]);
    const std::string expected = fromHex(c["decoded"]);
    SCOPED_TRACE(c["bytes"].get<std::string>());
    EXPECT_EQ(repairUtf8(bytes), expected);
    // An input is valid exactly when repair leaves it unchanged, so validity is checked against
    // that comparison.
    EXPECT_EQ(isValidUtf8(bytes), bytes == expected);
    EXPECT_EQ(jsonStringify(Json(bytes)), c["json"].get<std::string>());
    // Streaming gives the same text wherever the input is cut.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      Utf8StreamDecoder d;
      std::string out;
      d.decode(std::string_view(bytes).substr(0, cut), out);
      d.decode(std::string_view(bytes).substr(cut), out);
      d.finish(out);
      EXPECT_EQ(out, expected) << "cut at " << cut;
    }
  }
}

TEST(JsSemantics, NumbersMatchJavaScript) {
  REQUIRE_JS_CASES();
  for (const auto& c : (*cases)["numbers"]) {
    double x = fromBits(c["bits"]);
    EXPECT_EQ(formatNumber(x), c["string"].get<std::string>());
    EXPECT_EQ(jsonStringify(Json(x)), c["json"].get<std::string>()) << c["string"];
  }
  for (const auto& c : (*cases)["fixed"]) {
    double x = fromBits(c["bits"]);
    EXPECT_EQ(toFixed(x, c["digits"]), c["value"].get<std::string>())
        << formatNumber(x) << ".toFixed(" << c["digits"] << ")";
  }
  for (const auto& c : (*cases)["round"]) {
    double x = fromBits(c["bits"]), expected = fromBits(c["value"]);
    double got = mathRound(x);
    // NaN never compares equal, so a NaN expectation is checked with isnan.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, expected) << "Math.round(" << formatNumber(x) << ")";
      // EQ treats -0 and 0 as equal, so the sign is compared on its own. Math.round(-0.4) must
      // give -0.
      EXPECT_EQ(std::signbit(got), std::signbit(expected))
          << "Math.round(" << formatNumber(x) << ")";
    }
  }
  for (const auto& c : (*cases)["grouped"]) {
    // Grouped inputs arrive as decimal strings, parsed with stoll, so 64-bit integers outside the
    // range JavaScript numbers hold exactly reach the C++ side intact.
    EXPECT_EQ(formatGrouped(std::stoll(c["n"].get<std::string>())), c["value"].get<std::string>());
  }
}

// Each document is parsed and printed back compact and at three indents, and each invalid text
// must be rejected.
TEST(JsSemantics, JsonMatchesJavaScript) {
  REQUIRE_JS_CASES();
  for (const auto& c : (*cases)["jsonStrings"]) {
    EXPECT_EQ(jsonStringify(Json(c["s"].get<std::string>())), c["json"].get<std::string>());
  }
  for (const auto& c : (*cases)["jsonDocs"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(text);
    auto v = jsonParse(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(jsonStringify(*v), c["compact"].get<std::string>());
    EXPECT_EQ(jsonStringify(*v, 2), c["indent2"].get<std::string>());
    EXPECT_EQ(jsonStringify(*v, 4), c["indent4"].get<std::string>());
    // Indent 20 checks the clamp to 10, which jsonStringify applies as JSON.stringify does.
    EXPECT_EQ(jsonStringify(*v, 20), c["indent20"].get<std::string>());
  }
  for (const auto& c : (*cases)["jsonInvalid"]) {
    EXPECT_FALSE(jsonParse(c.get<std::string>()).has_value()) << c;
  }
}

// ISO strings are compared in UTC. The parse cases include local date-times, so TZ is switched to
// the zone node reported and tzset makes the change take effect.
TEST(JsSemantics, DatesMatchJavaScript) {
  REQUIRE_JS_CASES();
  for (const auto& c : (*cases)["iso"]) {
    EXPECT_EQ(toIsoString(c["ms"].get<std::int64_t>()), c["value"].get<std::string>());
  }
  // The parse cases include local date-times; use the time zone node used.
  const char* oldTz = std::getenv("TZ");
  // The old value is copied, because the pointer getenv returned may not stay valid after setenv.
  std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", (*cases)["tz"].get<std::string>().c_str(), 1);
  ::tzset();
  for (const auto& c : (*cases)["parse"]) {
    auto got = parseIso(c["s"].get<std::string>());
    if (c["ms"].is_null()) {
      EXPECT_FALSE(got.has_value()) << c["s"];
    } else {
      EXPECT_EQ(got, std::optional<std::int64_t>(c["ms"].get<std::int64_t>())) << c["s"];
    }
  }
  // Restores TZ, or removes it if it was unset, so later tests see the zone the process started
  // with.
  if (oldTz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace veltra::base
