/*
 * Keeps the bridge's command registry: role names, argument checking against each CommandSpec's
 * declared shape, and a name-ordered map of specs. add forces sensitive commands to main only and
 * replaces an earlier command of the same name; addAfter wraps a handler so it first awaits a
 * readiness promise. invoke looks the name up, refuses unknown names and disallowed roles, turns
 * null arguments into {}, checks them and then awaits the handler. describe lists every command in
 * map order for tooling.
 */
#include "app/bridge/command_table.h"

#include <memory>

#include <nlohmann/json.hpp>

namespace veltra::app::bridge {

std::string_view roleName(Role role) {
  switch (role) {
    case Role::Main:
      return "main";
    case Role::Hud:
      return "hud";
    case Role::Overlay:
      return "overlay";
  }
  // Reached only for a value outside the enum, which is named "main".
  return "main";
}

// Matching is exact and case-sensitive: "Main" gives std::nullopt.
std::optional<Role> roleFromName(std::string_view name) {
  if (name == "main") return Role::Main;
  if (name == "hud") return Role::Hud;
  if (name == "overlay") return Role::Overlay;
  return std::nullopt;
}

namespace {

const char* typeName(ArgType t) {
  switch (t) {
    case ArgType::String:
      return "a string";
    case ArgType::Integer:
      return "an integer";
    case ArgType::Boolean:
      return "a boolean";
    case ArgType::StringList:
      return "a list of strings";
    case ArgType::Object:
      return "an object";
    case ArgType::Any:
      return "a value";
  }
  return "a value";
}

const char* shortTypeName(ArgType t) {
  switch (t) {
    case ArgType::String:
      return "string";
    case ArgType::Integer:
      return "integer";
    case ArgType::Boolean:
      return "boolean";
    case ArgType::StringList:
      return "string[]";
    case ArgType::Object:
      return "object";
    case ArgType::Any:
      return "any";
  }
  return "any";
}

bool hasType(const base::Json& v, ArgType t) {
  switch (t) {
    case ArgType::String:
      return v.is_string();
    case ArgType::Integer:
      // A float counts as an integer only when it has no fraction: 3.0 is accepted, 3.5 is
      // refused.
      if (v.is_number_integer()) return true;
      // 3.0 from a page is an integer in JavaScript.
      return v.is_number_float() &&
             v.get<double>() == static_cast<double>(static_cast<std::int64_t>(v.get<double>()));
    case ArgType::Boolean:
      return v.is_boolean();
    case ArgType::StringList:
      if (!v.is_array()) return false;
      for (auto& e : v)
        if (!e.is_string()) return false;
      return true;
    case ArgType::Object:
      return v.is_object();
    case ArgType::Any:
      return true;
  }
  return false;
}

}  // namespace

// Only declared arguments are checked; extra keys in `args` are ignored.
void checkArguments(const CommandSpec& spec, const base::Json& args) {
  if (!args.is_object())
    throw ArgumentError("Invalid arguments for " + spec.name + ": expected an object");
  for (auto& a : spec.args) {
    auto it = args.find(a.name);
    // A null value counts as absent, so a required argument sent as null fails as missing.
    bool absent = it == args.end() || it->is_null();
    if (absent) {
      if (a.optional) continue;
      throw ArgumentError("Invalid arguments for " + spec.name + ": missing required argument " +
                          a.name);
    }
    if (!hasType(*it, a.type))
      throw ArgumentError("Invalid arguments for " + spec.name + ": " + a.name + " must be " +
                          typeName(a.type));
  }
}

namespace {
base::Task<base::Json> runWhenReady(base::Promise<void> ready, std::shared_ptr<CommandFn> fn,
                                    base::Json args, CallContext ctx) {
  co_await ready.get();
  co_return co_await (*fn)(std::move(args), ctx);
}
}  // namespace

void CommandTable::addAfter(base::Promise<void> ready, CommandSpec spec) {
  // The handler is shared, and runWhenReady takes it by value, so a running call keeps it alive
  // even if the table entry is replaced.
  auto fn = std::make_shared<CommandFn>(std::move(spec.run));
  spec.run = [ready, fn](base::Json args, CallContext ctx) {
    return runWhenReady(ready, fn, std::move(args), ctx);
  };
  add(std::move(spec));
}

void CommandTable::add(CommandSpec spec) {
  // Sensitivity overrides any roles given, so a sensitive kMainAndHud command becomes main-only.
  if (spec.sensitive) spec.roles = kMainOnly;
  auto name = spec.name;
  // A second command of the same name replaces the first.
  commands_.insert_or_assign(std::move(name), std::move(spec));
}

bool CommandTable::contains(std::string_view name) const {
  return commands_.find(name) != commands_.end();
}

bool CommandTable::allows(std::string_view name, Role role) const {
  auto it = commands_.find(name);
  // Roles are bit flags: kMainAndHud is 3, and 3 & Hud (2) is non-zero, so the hud may call it.
  return it != commands_.end() && (it->second.roles & static_cast<RoleSet>(role)) != 0;
}

base::Json CommandTable::describe() const {
  base::Json out = base::Json::array();
  for (auto& [name, spec] : commands_) {
    base::Json args = base::Json::array();
    for (auto& a : spec.args)
      args.push_back({{"name", a.name}, {"type", shortTypeName(a.type)}, {"optional", a.optional}});
    base::Json roles = base::Json::array();
    // Roles are always listed in the fixed order main, hud, overlay.
    for (Role r : {Role::Main, Role::Hud, Role::Overlay})
      if (spec.roles & static_cast<RoleSet>(r)) roles.push_back(std::string(roleName(r)));
    out.push_back({{"name", name}, {"args", std::move(args)}, {"roles", std::move(roles)}});
  }
  return out;
}

base::Task<base::Json> CommandTable::invoke(std::string name, base::Json args,
                                            CallContext ctx) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) throw RefusedError("Unknown command: " + name);
  const CommandSpec& spec = it->second;
  if ((spec.roles & static_cast<RoleSet>(ctx.role)) == 0)
    throw RefusedError("The " + std::string(roleName(ctx.role)) + " window may not call " + name);
  if (args.is_null()) args = base::Json::object();
  checkArguments(spec, args);
  // A local copy of the handler, so the running call does not depend on the table entry it came
  // from.
  CommandFn run = spec.run;
  base::Json result = co_await run(std::move(args), ctx);
  co_return result;
}

}  // namespace veltra::app::bridge
