/*
 * Runs a command body against an app store opened for it. The store is flushed even when the body
 * throws, and a UsageError becomes the usage exit code. JSON printing and a short UTC time format
 * are also here for the commands.
 */
#include "app/store_command.h"

#include <iostream>

#include "base/time_format.h"
#include "state/store.h"

namespace veltra::app {

namespace {

base::Task<int> runBody(std::function<base::Task<int>(state::AppStore&)> body, StoreNeeds needs) {
  auto options = state::defaultStoreOptions();
  options.loadKeys = needs.keys;
  options.listMetadata = needs.metadata;
  auto store = std::make_unique<state::AppStore>(std::move(options));
  co_await store->initializeFromDatabase();
  int code = kExitOk;
  std::exception_ptr failure;
  try {
    code = co_await body(*store);
  } catch (...) {
    // The exception is only stored here because C++ forbids co_await inside a handler, and the
    // flush below must be awaited.
    failure = std::current_exception();
  }
  // Whatever happened, what the body changed is written before the program ends.
  co_await store->flush();
  if (failure) std::rethrow_exception(failure);
  co_return code;
}

}  // namespace

int runWithStore(std::function<base::Task<int>(state::AppStore&)> body, StoreNeeds needs) {
  return runCommand([body = std::move(body), needs]() -> base::Task<int> {
    try {
      co_return co_await runBody(body, needs);
    } catch (const UsageError& e) {
      // Other exceptions pass on to runCommand, which prints them and returns kExitFailure.
      std::cerr << e.what() << "\n";
      co_return kExitUsage;
    }
  });
}

void printJson(const base::Json& value) {
  std::cout << base::jsonStringify(value, 2) << "\n";
}

std::string shortTime(std::int64_t ms) {
  auto iso = base::toIsoString(ms);  // YYYY-MM-DDTHH:MM:SS.mmmZ
  // Keeps the date (characters 0–9) and the hour and minute (characters 11–15), giving "YYYY-MM-DD
  // HH:MM" in UTC.
  return iso.substr(0, 10) + " " + iso.substr(11, 5);
}

}  // namespace veltra::app
