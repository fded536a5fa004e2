// Shared plumbing of the commands that work on the user's stored data (conversations, folders,
// preferences, keys): open the store, run the body, and always flush before the program exits,
// whether the body succeeds, fails or is interrupted.
#pragma once

#include <functional>
#include <string>

#include "app/cli.h"
#include "base/json.h"
#include "base/runtime.h"

namespace veltra::state {
class AppStore;
}

namespace veltra::app {

// A failure of the command's input, printed as it is, exit status 2.
class UsageError : public base::Error {
 public:
  explicit UsageError(const std::string& m) : base::Error(m, "UsageError") {}
};

// What a command needs of the store beyond conversations, folders and preferences.
struct StoreNeeds {
  bool keys = false;      // the credential store is asked at start (keys, preferences shown)
  bool metadata = false;  // every conversation's metadata is read at start
};

// Opens the user's store (VELTRA_HOME or the XDG folders), runs the start-up load, runs `body`,
// flushes, and answers the exit status. Errors print on stderr (1; 2 for UsageError). A body that
// changes data calls AppStore::save() before it reports success.
int runWithStore(std::function<base::Task<int>(state::AppStore&)> body, StoreNeeds needs = {});

// Prints JSON as JSON.stringify(value, null, 2) with a final newline.
void printJson(const base::Json& value);

// "2026-12-16 08:11" (UTC) of epoch milliseconds.
std::string shortTime(std::int64_t ms);

}  // namespace veltra::app
