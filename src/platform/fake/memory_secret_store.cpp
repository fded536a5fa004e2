/*
 * Keeps secrets in a map guarded by one mutex. Every SecretStore operation takes the lock and then
 * calls check, which throws an unavailable SecretStoreError while setUnavailable(true) is in
 * force. snapshot skips check, so a test can inspect the entries even then.
 */
#include "platform/fake/memory_secret_store.h"

namespace veltra::platform {

void MemorySecretStore::check() {
  // Called only with mu_ held, so unavailable_ is read under the lock.
  if (unavailable_) throw SecretStoreError("No credential service is available", true);
}

std::optional<std::string> MemorySecretStore::get(const std::string& name) {
  std::lock_guard lock(mu_);
  check();
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemorySecretStore::set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  check();
  // An existing name is overwritten.
  entries_[name] = value;
}

bool MemorySecretStore::remove(const std::string& name) {
  std::lock_guard lock(mu_);
  check();
  return entries_.erase(name) > 0;
}

std::map<std::string, std::string> MemorySecretStore::loadAll() {
  std::lock_guard lock(mu_);
  check();
  return entries_;
}

void MemorySecretStore::setUnavailable(bool v) {
  std::lock_guard lock(mu_);
  unavailable_ = v;
}

std::map<std::string, std::string> MemorySecretStore::snapshot() {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace veltra::platform
