// The precompiled header of every target that has one (see CMakeLists.txt); no source includes it.
//
// It holds the heavy headers nearly every source needs (asio, nlohmann-json, the core loop), and the
// JSON operations nearly every source uses. The JSON value type is a class template: a source that
// builds, copies, reads or prints a value makes the compiler instantiate those members for it, at a
// cost of about half a second per unity group. `warmJson` is never called; its body only makes the
// precompiled header instantiate them once (precompiled headers are built with
// -fpch-instantiate-templates), so that every source finds them done.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"

namespace veltra::base::precompiled {

inline void warmJson(Json& j, const Json& c, std::string& s, std::int64_t& i, double& d, bool& b) {
  // Building values of the common kinds, copying, moving and destroying them.
  Json n = nullptr, o = Json::object(), a = Json::array();
  Json fromString = s, fromLiteral = "text", fromInt = i, fromDouble = d, fromBool = b;
  Json copy = c, moved = std::move(n);
  Json list = {{"key", 1}, {"other", s}};
  std::vector<std::string> strings{s};
  Json fromStrings = strings;
  // Writing members and elements.
  o["key"] = s;
  o["key"] = "text";
  o["key"] = i;
  o["key"] = d;
  o["key"] = b;
  o["key"] = c;
  o["key"] = std::move(copy);
  a.push_back(c);
  a.push_back(std::move(fromString));
  a.emplace_back(s);
  o.erase("key");
  // Reading.
  s = c.dump();
  s = c.get<std::string>();
  i = c.get<std::int64_t>();
  d = c.get<double>();
  b = c.get<bool>();
  strings = c.get<std::vector<std::string>>();
  s = c.value("key", std::string());
  s = c.value("key", "");
  i = c.value("key", std::int64_t{0});
  b = c.value("key", false);
  d = c.value("key", 0.0);
  b = c.contains("key") && c.is_object() && c.is_array() && c.is_string() && c.is_number() &&
      c.is_boolean() && c.is_null() && c.empty();
  i = static_cast<std::int64_t>(c.size());
  auto found = c.find("key");
  b = found != c.end() && c.at("key") == c["key"] && c["key"] == "text" && c == j;
  for (const auto& e : c) b = e.is_null();
  for (const auto& [k, v] : c.items()) b = k.empty() && v.is_null();
  // Parsing and assigning.
  j = Json::parse(s);
  j = c;
  j = std::move(list);
  std::optional<Json> maybe = c;
  std::vector<Json> values{c};
  values.push_back(std::move(o));
}

// The same for the coroutine machinery of the common result types: awaiting tasks and promises,
// and the core loop's timer.
inline Task<void> warmTasks(Task<void> none, Task<Json> json, Task<std::string> text, Task<bool> flag,
                            Task<std::int64_t> number) {
  co_await std::move(none);
  Json j = co_await std::move(json);
  std::string s = co_await std::move(text);
  bool b = co_await std::move(flag);
  std::int64_t i = co_await std::move(number);
  co_await sleep(i);
  co_await Promise<void>().get();
  j = co_await Promise<Json>().get();
  s = co_await Promise<std::string>().get();
  b = co_await Promise<bool>().get() && b && !s.empty() && j.empty();
}

}  // namespace veltra::base::precompiled
