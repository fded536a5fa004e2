/*
 * Validates the JSON arguments of the read_file_window and search_codebase host commands, copies
 * them into the tools' request structs, and returns whatever the tool answers. A bad argument
 * throws base::Error of the form "invalid args `key` for command `name`: expected ...". Fields are
 * checked in the order they are read, so the message names the first field that failed.
 */
#include "host/file_ops.h"

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "tools/code_search.h"
#include "tools/file_window.h"

namespace veltra::host {

namespace {

[[noreturn]] void badArgument(const char* command, const char* key, const char* expected) {
  throw base::Error(std::string("invalid args `") + key + "` for command `" + command +
                    "`: expected " + expected);
}

std::string requiredString(const base::Json& args, const char* command, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    badArgument(command, key, "a string");
  return args[key].get<std::string>();
}

std::optional<std::int64_t> optionalCount(const base::Json& args, const char* command,
                                          const char* key) {
  // A non-object args value, a missing key and an explicit null all mean "not given" and leave the
  // request field empty.
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return std::nullopt;
  const auto& v = args[key];
  // Unsigned numbers are tested first because nlohmann reports is_number_integer for unsigned
  // values too. A negative integer, a float, a string or a boolean falls through to the throw.
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::int64_t>();
  badArgument(command, key, "a non-negative integer");
}

}  // namespace

base::Json readFileWindowCommand(const base::Json& args) {
  const char* cmd = "read_file_window";
  tools::FileWindowRequest req;
  req.path = requiredString(args, cmd, "path");
  // Unlike the counts, showLineNumbers has no default: a missing or non-boolean value throws. args
  // is already known to be an object, since requiredString passed.
  if (!args.contains("showLineNumbers") || !args["showLineNumbers"].is_boolean())
    badArgument(cmd, "showLineNumbers", "a boolean");
  req.showLineNumbers = args["showLineNumbers"].get<bool>();
  req.startLine = optionalCount(args, cmd, "startLine");
  req.endLine = optionalCount(args, cmd, "endLine");
  req.knownTotalLines = optionalCount(args, cmd, "knownTotalLines");
  return tools::readFileWindow(req);
}

base::Json searchCodebaseCommand(const base::Json& args) {
  const char* cmd = "search_codebase";
  tools::CodeSearchRequest req;
  req.path = requiredString(args, cmd, "path");
  req.pattern = requiredString(args, cmd, "pattern");
  // A null filePattern or caseSensitive leaves the request's default untouched, the same as
  // omitting the key.
  if (args.contains("filePattern") && !args["filePattern"].is_null()) {
    if (!args["filePattern"].is_string()) badArgument(cmd, "filePattern", "a string");
    req.filePattern = args["filePattern"].get<std::string>();
  }
  if (args.contains("caseSensitive") && !args["caseSensitive"].is_null()) {
    if (!args["caseSensitive"].is_boolean()) badArgument(cmd, "caseSensitive", "a boolean");
    req.caseSensitive = args["caseSensitive"].get<bool>();
  }
  req.maxResults = optionalCount(args, cmd, "maxResults");
  return tools::searchCodebase(req);
}

}  // namespace veltra::host
