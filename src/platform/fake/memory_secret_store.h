// In-memory credential store for unit tests. Thread-safe. `setUnavailable(true)` makes every call
// throw SecretStoreError with unavailable() true, as when no Secret Service runs.
#pragma once

#include <map>
#include <mutex>

#include "platform/secrets.h"

namespace veltra::platform {

class MemorySecretStore : public SecretStore {
 public:
  std::optional<std::string> get(const std::string& name) override;
  void set(const std::string& name, const std::string& value) override;
  bool remove(const std::string& name) override;
  std::map<std::string, std::string> loadAll() override;

  void setUnavailable(bool v);
  std::map<std::string, std::string> snapshot();

 private:
  void check();
  std::mutex mu_;
  bool unavailable_ = false;
  std::map<std::string, std::string> entries_;
};

}  // namespace veltra::platform
