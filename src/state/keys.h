// API keys: held in the operating system's credential store (platform::SecretStore), one entry
// per key name ("openRouterApiKey", "jinaApiKey", "webSearch_<provider>").
//
// When no credential service is available, a key entered by the user is kept in memory for this
// run only (the result says so, with a message for the user); keys are never written to the
// database or any file in the clear.
//
// Core loop only. The credential store's blocking calls run one at a time, in call order, on a
// serial worker (a strand of the worker pool).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.h"

namespace veltra::platform {
class SecretStore;
}

namespace veltra::state {

struct KeySaveResult {
  bool persisted = false;  // true when the credential store holds the new value
  std::string message;     // why it was not persisted (empty when it was)
};

class KeyStore {
 public:
  explicit KeyStore(std::shared_ptr<platform::SecretStore> secrets);
  ~KeyStore();

  // Every stored key with the keys kept for this run laid over them. Never throws: an unavailable
  // or failing service gives the run's keys only (see available() and lastError()).
  base::Task<std::map<std::string, std::string>> loadAll();
  // Stores `value` under `name`; an empty value removes the entry. Never throws; a value that could
  // not be stored is kept for this run and the result's message says so (nothing is logged).
  base::Task<KeySaveResult> save(std::string name, std::string value);

  // Keeps a key for this run only, without asking the credential store.
  void keepForRun(const std::string& name, const std::string& value) { session_[name] = value; }

  // False after a call found no working credential service.
  bool available() const { return available_; }
  // The reason of the last failure ("" when none).
  const std::string& lastError() const { return lastError_; }

 private:
  struct Serial;
  std::shared_ptr<platform::SecretStore> secrets_;
  std::unique_ptr<Serial> serial_;
  std::map<std::string, std::string> session_;  // keys that could not be saved, for this run
  bool available_ = true;
  std::string lastError_;
};

// Text shown when a key cannot be saved.
std::string keyNotSavedMessage(const std::string& reason);

}  // namespace veltra::state
