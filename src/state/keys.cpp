#include "state/keys.h"

#include <asio/strand.hpp>

#include "base/log.h"
#include "platform/secrets.h"

namespace veltra::state {

struct KeyStore::Serial {
  asio::strand<asio::thread_pool::executor_type> strand{asio::make_strand(base::workerPool())};

  // Queues `fn` on the strand now (never on the core loop); the task resumes on the core loop
  // with its result. Not a coroutine itself, so `fn` is moved straight into the queued job.
  template <class F>
  base::Task<std::invoke_result_t<F>> run(F fn) {
    using R = std::invoke_result_t<F>;
    base::Promise<R> p;
    asio::post(strand, [fn = std::move(fn), p]() mutable {
      try {
        auto v = std::make_shared<R>(fn());
        base::postToCore([p, v]() mutable { p.resolve(std::move(*v)); });
      } catch (...) {
        base::postToCore([p, e = std::current_exception()]() mutable { p.reject(e); });
      }
    });
    return wait(p);
  }
  template <class R>
  static base::Task<R> wait(base::Promise<R> p) {
    co_return co_await p.get();
  }
};

std::string keyNotSavedMessage(const std::string& reason) {
  return "The credential store is not available (" + reason +
         "). The key is kept in memory for this run only and cannot be saved.";
}

KeyStore::KeyStore(std::shared_ptr<platform::SecretStore> secrets)
    : secrets_(std::move(secrets)), serial_(std::make_unique<Serial>()) {}

KeyStore::~KeyStore() = default;

base::Task<std::map<std::string, std::string>> KeyStore::loadAll() {
  std::map<std::string, std::string> out;
  if (secrets_) {
    auto s = secrets_;
    try {
      // Lambdas given to a coroutine call are named first: GCC 12 destroys a closure temporary
      // inside a co_await expression twice.
      auto job = [s] { return s->loadAll(); };
      out = co_await serial_->run(std::move(job));
      available_ = true;
    } catch (const std::exception& e) {
      // Not logged here: reading happens on every start; saving reports it (and the key
      // command shows it).
      available_ = false;
      lastError_ = e.what();
    }
  } else {
    available_ = false;
    lastError_ = "no credential store";
  }
  for (auto& [k, v] : session_) out[k] = v;
  co_return out;
}

base::Task<KeySaveResult> KeyStore::save(std::string name, std::string value) {
  KeySaveResult r;
  if (!secrets_) {
    available_ = false;
    lastError_ = "no credential store";
  } else {
    auto s = secrets_;
    try {
      auto job = [s, name, value] {
        if (value.empty())
          s->remove(name);
        else
          s->set(name, value);
        return true;
      };
      co_await serial_->run(std::move(job));
      available_ = true;
      session_.erase(name);
      r.persisted = true;
      co_return r;
    } catch (const std::exception& e) {
      available_ = false;
      lastError_ = e.what();
    }
  }
  if (value.empty())
    session_.erase(name);
  else
    session_[name] = value;
  r.message = keyNotSavedMessage(lastError_);
  co_return r;
}

}  // namespace veltra::state
