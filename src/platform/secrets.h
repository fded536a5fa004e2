// The operating system's per-user credential store, one entry per key name.
//
// Every method blocks (it talks to a daemon over D-Bus on Linux): call them from a worker
// (base::offload or the database worker), never on the core loop. An instance may be shared
// between threads; implementations serialise their own calls.
//
// Failures throw SecretStoreError. `unavailable()` on it is true when there is no credential
// service at all (no session bus, no Secret Service), so that callers can fall back to keeping a
// key in memory for one run.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"

namespace veltra::platform {

class SecretStoreError : public base::Error {
 public:
  SecretStoreError(const std::string& message, bool unavailable)
      : base::Error(message, "SecretStoreError"), unavailable_(unavailable) {}
  bool unavailable() const { return unavailable_; }

 private:
  bool unavailable_;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The value stored under `name`, or nullopt when there is none.
  virtual std::optional<std::string> get(const std::string& name) = 0;
  // Stores or replaces the value under `name`.
  virtual void set(const std::string& name, const std::string& value) = 0;
  // Removes the entry; true when one was removed.
  virtual bool remove(const std::string& name) = 0;
  // Every entry of this application: name to value.
  virtual std::map<std::string, std::string> loadAll() = 0;
};

// The system's store: the Secret Service through libsecret on Linux. Creating it never fails;
// the first call tells whether a service answers.
std::shared_ptr<SecretStore> makeSystemSecretStore();

}  // namespace veltra::platform
