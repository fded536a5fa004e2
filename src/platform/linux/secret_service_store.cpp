// Secret Service (GNOME Keyring, KWallet, KeePassXC, ...) through libsecret's synchronous API.
// Entries are items of the schema "com.veltra.app.ApiKey" with one attribute, `key_name`, in the
// default collection (the user's login keyring).
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/runtime.h"
#include "platform/secrets.h"

namespace veltra::platform {

namespace {

// Built once on first use. The zero-initialised struct leaves every attribute after key_name
// empty, which ends the attribute list.
const SecretSchema* apiKeySchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.veltra.app.ApiKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"key_name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Errors that mean "there is no service to talk to" rather than "the service refused".
bool isUnavailable(const GError* e) {
  // No error means nothing went wrong, so it is not counted as an unavailable service.
  if (!e) return false;
  // D-Bus or I/O errors, or a missing object, mean no service could be reached. Any other secret
  // error counts as a refusal by the service.
  return e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR ||
         (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT);
}

[[noreturn]] void fail(const char* what, GError* e, bool timedOut = false) {
  std::string msg = std::string(what) + ": " + (e && e->message ? e->message : "unknown error");
  // On a timeout the limit that passed replaces the error's own text, and the failure always
  // counts as unavailable.
  if (timedOut)
    msg = std::string(what) + ": the credential store did not answer within " +
          std::to_string(base::durations().keyringMs) + " ms";
  bool unavailable = timedOut || isUnavailable(e);
  // Takes ownership of the error: it is freed here, before the throw, so callers must not free it
  // again.
  if (e) g_error_free(e);
  throw SecretStoreError(msg, unavailable);
}

// A time limit for one blocking call: the call gets a GCancellable that a watchdog thread
// cancels when the limit passes, so that a keyring that never answers (stopped, or waiting for a
// prompt nobody sees) cannot hold the caller for D-Bus's own 25 s per request, or longer.
class Deadline {
 public:
  Deadline() : cancellable_(g_cancellable_new()) {
    auto limit = std::chrono::milliseconds(base::durations().keyringMs);
    watchdog_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      // wait_for with a predicate returns false only when the limit passed with done_ still false.
      // This also covers a done_ set before the wait began and spurious wake-ups.
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  // Setting done_ under the lock means the watchdog either wakes or sees it. Joining before the
  // unref keeps the watchdog from cancelling a freed cancellable.
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watchdog_;
};

class SecretServiceStore : public SecretStore {
 public:
  std::optional<std::string> get(const std::string& name) override {
    // The mutex lets only one blocking keyring call per store run at a time, each with its own
    // Deadline.
    std::lock_guard lock(mu_);
    GError* err = nullptr;
    Deadline deadline;
    gchar* v = secret_password_lookup_sync(apiKeySchema(), deadline.get(), &err, "key_name",
                                           name.c_str(), nullptr);
    // The error is checked first. A lookup that matches nothing returns null with no error, which
    // gives nullopt.
    if (err) fail("Could not read from the credential store", err, deadline.expired());
    if (!v) return std::nullopt;
    std::string out(v);
    secret_password_free(v);
    return out;
  }

  void set(const std::string& name, const std::string& value) override {
    std::lock_guard lock(mu_);
    GError* err = nullptr;
    std::string label = "Veltra API key: " + name;
    Deadline deadline;
    gboolean ok = secret_password_store_sync(apiKeySchema(), SECRET_COLLECTION_DEFAULT,
                                             label.c_str(), value.c_str(), deadline.get(), &err,
                                             "key_name", name.c_str(), nullptr);
    // A store can fail without setting an error. fail() then reports "unknown error" and treats it
    // as a refusal, not as unavailable.
    if (err || !ok) fail("Could not write to the credential store", err, deadline.expired());
  }

  bool remove(const std::string& name) override {
    std::lock_guard lock(mu_);
    GError* err = nullptr;
    Deadline deadline;
    gboolean removed = secret_password_clear_sync(apiKeySchema(), deadline.get(), &err, "key_name",
                                                  name.c_str(), nullptr);
    if (err) fail("Could not remove from the credential store", err, deadline.expired());
    // False when no item matched the name.
    return removed;
  }

  std::map<std::string, std::string> loadAll() override {
    std::lock_guard lock(mu_);
    GError* err = nullptr;
    Deadline deadline;
    // An empty attribute table adds no condition, so the search matches every item of the schema.
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    GList* items = secret_service_search_sync(
        nullptr, apiKeySchema(), attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        deadline.get(), &err);
    g_hash_table_unref(attrs);
    if (err) fail("Could not read from the credential store", err, deadline.expired());
    std::map<std::string, std::string> out;
    for (GList* l = items; l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      GHashTable* a = secret_item_get_attributes(item);
      auto* name = static_cast<const char*>(g_hash_table_lookup(a, "key_name"));
      SecretValue* value = secret_item_get_secret(item);
      // Items lacking the name attribute or a loaded secret are skipped. If two items share a
      // name, the later one in the list wins.
      if (name && value) {
        gsize len = 0;
        const gchar* text = secret_value_get(value, &len);
        out[name] = std::string(text, len);
      }
      if (value) secret_value_unref(value);
      g_hash_table_unref(a);
    }
    // Frees the list and drops the reference on each item.
    g_list_free_full(items, g_object_unref);
    return out;
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<SecretStore> makeSystemSecretStore() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace veltra::platform
