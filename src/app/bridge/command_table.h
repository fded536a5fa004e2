// The bridge's command table: every command the pages (and `veltra invoke`) can call, by name, with
// the window roles allowed to call it and the shape of its arguments.
//
// Commands run on the core loop as coroutines. A command answers a JSON value or fails with a
// base::Error whose message reaches the caller as a plain string. Arguments are checked against the
// command's declared shape before it runs (ArgumentError on a missing or mistyped one).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"

namespace veltra::app::bridge {

// The window a caller speaks for. Each has its own token.
enum class Role : std::uint8_t { Main = 1, Hud = 2, Overlay = 4 };
using RoleSet = std::uint8_t;
inline constexpr RoleSet kMainOnly = static_cast<RoleSet>(Role::Main);
inline constexpr RoleSet kMainAndHud =
    static_cast<RoleSet>(Role::Main) | static_cast<RoleSet>(Role::Hud);

// "main", "hud", "overlay".
std::string_view roleName(Role role);
std::optional<Role> roleFromName(std::string_view name);

// Who is calling: the role of the token, and so the window a window command acts on.
struct CallContext {
  Role role = Role::Main;
};

enum class ArgType { String, Integer, Boolean, StringList, Object, Any };

struct ArgSpec {
  std::string name;
  ArgType type = ArgType::String;
  bool optional = false;  // an optional argument may be absent or null
};

// A missing or mistyped argument, raised before the command runs.
class ArgumentError : public base::Error {
 public:
  explicit ArgumentError(const std::string& m) : base::Error(m, "ArgumentError") {}
};

// An unknown command name, or a command the caller's role may not call.
class RefusedError : public base::Error {
 public:
  explicit RefusedError(const std::string& m) : base::Error(m, "RefusedError") {}
};

using CommandFn = std::function<base::Task<base::Json>(base::Json args, CallContext ctx)>;

struct CommandSpec {
  std::string name;
  RoleSet roles = kMainOnly;
  std::vector<ArgSpec> args;
  // Bears a key or destroys data: only `main` may ever call it, whatever `roles` says.
  bool sensitive = false;
  CommandFn run;
};

// Filled at start-up (before any call), then read from the core loop and, for allows(), from the
// bridge server's threads. Not copyable.
class CommandTable {
 public:
  CommandTable() = default;
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // Adds a command; a second command of the same name replaces the first.
  void add(CommandSpec spec);
  // Adds a command whose calls wait for `ready` first (a rejected promise fails them with its
  // reason): the commands of the store, which loads after the table is filled.
  void addAfter(base::Promise<void> ready, CommandSpec spec);

  bool contains(std::string_view name) const;
  // True when `role` may call `name` (false for unknown names). Thread-safe after start-up.
  bool allows(std::string_view name, Role role) const;
  // Names in alphabetical order, with their argument shapes and roles (for `veltra invoke --list`).
  base::Json describe() const;

  // Checks the role and the arguments, then runs the command. `args` null counts as {}. Throws
  // RefusedError, ArgumentError or the command's own error. Core loop only.
  base::Task<base::Json> invoke(std::string name, base::Json args, CallContext ctx) const;

 private:
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

// Checks `args` against `spec` (ArgumentError with a message naming the command and argument).
void checkArguments(const CommandSpec& spec, const base::Json& args);

}  // namespace veltra::app::bridge
