// libcurl multi on one dedicated thread. The core loop hands transfers over through a locked
// queue and curl_multi_wakeup; the curl thread posts headers, body chunks and completion back.
//
// Ownership: the core-loop side of a transfer is owned by its response (and by `fetch` until it
// hands the response over); the curl thread holds it while libcurl works on it. Dropping the
// response stops the transfer. Body bytes posted to the core loop and not yet read are counted;
// above kBodyHighWater the write callback pauses the transfer, and the reader resumes it once it
// has brought them down to kBodyLowWater.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "platform/http.h"

namespace veltra::platform {

base::Task<std::string> HttpResponse::text() {
  std::string out;
  while (auto chunk = co_await read()) out += *chunk;
  co_return out;
}

namespace {

struct Transfer;
using TransferPtr = std::shared_ptr<Transfer>;

class CurlClient;
CurlClient& client();

struct Transfer : std::enable_shared_from_this<Transfer> {
  // Curl-thread fields.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string requestBody;
  bool headersSent = false;  // headers event posted
  int status = 0;
  std::string statusText;
  std::map<std::string, std::string> headers;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Core-loop fields.
  base::Promise<void> headersReady;
  int replyStatus = 0;
  std::string replyStatusText;
  std::map<std::string, std::string> replyHeaders;
  base::AsyncQueue<std::string> body;
  base::SignalPtr signal;
  base::AbortSignal::ListenerId abortListener = 0;
  bool ended = false;              // the transfer is over: done, failed, aborted or stopped
  bool stopped = false;            // the reader let go of the body: reads give nullopt
  std::exception_ptr abortReason;  // the signal aborted: reads throw it

  // Shared between the threads.
  std::atomic<bool> cancelled{false};
  std::mutex flowMu;
  std::size_t buffered = 0;  // bytes posted to the core loop and not yet read
  bool paused = false;       // the write callback paused the transfer

  ~Transfer() { unlisten(); }

  void unlisten() {
    if (signal && abortListener) signal->removeListener(abortListener);
    abortListener = 0;
  }
  // Core loop: the reader is done with the body (cancel, or the response was dropped).
  void stop();
  // Core loop: the reader took `n` bytes.
  void consumed(std::size_t n);
};

class CurlResponse : public HttpResponse {
 public:
  explicit CurlResponse(TransferPtr t) : t_(std::move(t)) {
    status = t_->replyStatus;
    statusText = t_->replyStatusText;
    headers = t_->replyHeaders;
  }
  ~CurlResponse() override { t_->stop(); }
  base::Task<std::optional<std::string>> read() override;
  void cancel() override { t_->stop(); }

 private:
  TransferPtr t_;
};

class CurlClient : public HttpClient {
 public:
  CurlClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { loop(); });
  }

  base::Task<ResponsePtr> fetch(HttpRequest request, base::SignalPtr signal) override;

  // Core loop: removes the transfer from libcurl.
  void cancel(const TransferPtr& t) {
    if (t->cancelled.exchange(true)) return;
    enqueue(toRemove_, t);
  }
  // Core loop: resumes a transfer paused for the reader.
  void resume(const TransferPtr& t) { enqueue(toResume_, t); }

  // Off the core loop: ends the thread and drops every transfer.
  void stop() {
    stopping_ = true;
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void enqueue(std::deque<TransferPtr>& q, const TransferPtr& t) {
    {
      std::lock_guard lock(mu_);
      q.push_back(t);
    }
    curl_multi_wakeup(multi_);
  }
  void loop();
  void step();
  void teardown();
  void finish(const TransferPtr& t, CURLcode code);
  static void freeEasy(Transfer& t);
  static void postEnd(const TransferPtr& t, std::exception_ptr error);
  static size_t onHeader(char* data, size_t size, size_t n, void* user);
  static size_t onBody(char* data, size_t size, size_t n, void* user);
  static void postHeaders(Transfer* t);
  // A transfer holds core-loop objects (timers): its last reference must drop on the core loop.
  static void releaseOnCore(TransferPtr&& t) {
    base::postToCore([t = std::move(t)] {});
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::deque<TransferPtr> toAdd_;
  std::deque<TransferPtr> toRemove_;
  std::deque<TransferPtr> toResume_;
  std::map<CURL*, TransferPtr> active_;  // curl thread only
};

std::mutex& clientMutex() {
  static std::mutex* m = new std::mutex();  // lives until exit
  return *m;
}
CurlClient*& clientSlot() {
  static CurlClient* c = nullptr;
  return c;
}

CurlClient& client() {
  std::lock_guard lock(clientMutex());
  auto& c = clientSlot();
  if (!c) c = new CurlClient();
  return *c;
}

void Transfer::stop() {
  if (stopped) return;
  stopped = true;
  unlisten();
  body.close();
  if (!ended) {
    ended = true;
    headersReady.reject(std::make_exception_ptr(base::AbortError()));
    client().cancel(shared_from_this());
  }
}

void Transfer::consumed(std::size_t n) {
  bool resume = false;
  {
    std::lock_guard lock(flowMu);
    buffered -= std::min(buffered, n);
    if (paused && buffered <= kBodyLowWater) {
      paused = false;
      resume = true;
    }
  }
  if (resume && !ended) client().resume(shared_from_this());
}

base::Task<std::optional<std::string>> CurlResponse::read() {
  auto t = t_;
  if (t->abortReason) std::rethrow_exception(t->abortReason);
  if (t->stopped) co_return std::nullopt;
  auto chunk = co_await t->body.next();
  // A stop while waiting wins over what was buffered.
  if (t->abortReason) std::rethrow_exception(t->abortReason);
  if (t->stopped) co_return std::nullopt;
  if (chunk) t->consumed(chunk->size());
  co_return chunk;
}

base::Task<ResponsePtr> CurlClient::fetch(HttpRequest request, base::SignalPtr signal) {
  if (signal) signal->throwIfAborted();
  auto t = std::make_shared<Transfer>();
  t->signal = signal;
  t->requestBody = std::move(request.body);

  CURL* e = curl_easy_init();
  if (!e) throw NetworkError("could not start a transfer");
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlClient::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlClient::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // gzip/deflate/br as the server offers
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Through a proxy (http_proxy / https_proxy / no_proxy), the proxy's answer to CONNECT is not
  // the service's answer: only the real response's headers reach onHeader.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The trust store named by SSL_CERT_FILE (as other TLS programs honour it), e.g. a company CA.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
    curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->requestBody.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->requestBody.size()));
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!t->requestBody.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->requestBody.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->requestBody.size()));
    }
  }
  // No "Expect: 100-continue" round trip for bodies.
  t->headerList = curl_slist_append(t->headerList, "Expect:");
  for (auto& [k, v] : request.headers)
    t->headerList = curl_slist_append(t->headerList, (k + ": " + v).c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

  if (signal) {
    std::weak_ptr<Transfer> weak = t;
    // Stays registered until the reader lets go: an abort after the end of the transfer still
    // makes the next read throw.
    t->abortListener = signal->onAbort([weak] {
      auto t = weak.lock();
      if (!t) return;
      t->abortListener = 0;
      if (t->stopped) return;
      t->abortReason = t->signal->reason();
      t->headersReady.reject(t->abortReason);
      t->body.close(t->abortReason);
      if (!t->ended) {
        t->ended = true;
        client().cancel(t);
      }
    });
  }
  // Until the response is handed over this frame owns the transfer: leaving early stops it.
  struct Owner {
    TransferPtr t;
    bool handedOver = false;
    ~Owner() {
      if (!handedOver) t->stop();
    }
  } owner{t};
  enqueue(toAdd_, t);
  co_await t->headersReady.get();
  auto response = std::make_shared<CurlResponse>(t);
  owner.handedOver = true;
  co_return response;
}

void CurlClient::loop() {
  while (!stopping_) {
    // Nothing may end this thread or cross libcurl's C frames: a failure is reported and the
    // loop goes on.
    try {
      step();
    } catch (...) {
      try {
        base::logError("[HTTP] client loop failed: " + base::errorMessage(std::current_exception()));
      } catch (...) {
      }
    }
  }
  teardown();
}

void CurlClient::freeEasy(Transfer& t) {
  curl_slist_free_all(t.headerList);
  t.headerList = nullptr;
  if (t.easy) curl_easy_cleanup(t.easy);
  t.easy = nullptr;
}

void CurlClient::step() {
  std::deque<TransferPtr> add, remove, resume;
  {
    std::lock_guard lock(mu_);
    add.swap(toAdd_);
    remove.swap(toRemove_);
    resume.swap(toResume_);
  }
  for (auto& t : add) {
    if (t->cancelled) {
      freeEasy(*t);
      continue;
    }
    active_[t->easy] = t;
    curl_multi_add_handle(multi_, t->easy);
  }
  for (auto& t : remove) {
    auto it = t->easy ? active_.find(t->easy) : active_.end();
    if (it == active_.end()) continue;
    curl_multi_remove_handle(multi_, t->easy);
    freeEasy(*t);
    active_.erase(it);
  }
  for (auto& t : resume)
    if (t->easy && active_.count(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
  for (auto* q : {&add, &remove, &resume})
    for (auto& t : *q) releaseOnCore(std::move(t));
  int running = 0;
  curl_multi_perform(multi_, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    auto t = std::move(it->second);
    CURLcode code = msg->data.result;
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(it);
    finish(t, code);
    releaseOnCore(std::move(t));
  }
  if (!stopping_) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
}

void CurlClient::teardown() {
  std::deque<TransferPtr> pending;
  {
    std::lock_guard lock(mu_);
    pending.swap(toAdd_);
    toRemove_.clear();
    toResume_.clear();
  }
  auto stopped = std::make_exception_ptr(NetworkError("the HTTP client stopped"));
  for (auto& t : pending) {
    freeEasy(*t);
    postEnd(t, stopped);
    releaseOnCore(std::move(t));
  }
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi_, easy);
    freeEasy(*t);
    postEnd(t, stopped);
    releaseOnCore(std::move(t));
  }
  active_.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

void CurlClient::postEnd(const TransferPtr& t, std::exception_ptr error) {
  base::postToCore([t, error] {
    if (t->ended) return;
    t->ended = true;
    if (!error) {
      t->body.close();
    } else {
      t->headersReady.reject(error);
      t->body.close(error);
    }
  });
}

void CurlClient::finish(const TransferPtr& t, CURLcode code) {
  if (code == CURLE_OK && !t->headersSent) {
    // A body-less reply: the headers event was not posted yet.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (t->status == 0) t->status = static_cast<int>(status);
    postHeaders(t.get());
  }
  std::string detail = t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(code);
  freeEasy(*t);
  postEnd(t, code == CURLE_OK ? nullptr : std::make_exception_ptr(NetworkError(detail)));
}

void CurlClient::postHeaders(Transfer* t) {
  t->headersSent = true;
  auto self = t->shared_from_this();
  base::postToCore([self, status = t->status, text = t->statusText, headers = t->headers] {
    if (self->ended) return;
    self->replyStatus = status;
    self->replyStatusText = text;
    self->replyHeaders = headers;
    self->headersReady.resolve();
  });
}

size_t CurlClient::onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  try {
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (base::startsWith(line, "HTTP/")) {
      // A new response (the first, or after a redirect or an interim 1xx).
      t->headers.clear();
      auto sp = line.find(' ');
      t->status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
      auto sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
      t->statusText = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
      return len;
    }
    if (line.empty()) {
      bool redirect = t->status >= 300 && t->status < 400 && t->headers.count("location");
      if (t->status >= 200 && !redirect && !t->headersSent) postHeaders(t);
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto name = base::asciiLower(line.substr(0, colon));
      auto value = base::jsTrim(line.substr(colon + 1));
      auto& slot = t->headers[name];
      slot = slot.empty() ? value : slot + ", " + value;
    }
    return len;
  } catch (...) {
    return 0;  // fails the transfer
  }
}

size_t CurlClient::onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  try {
    if (t->cancelled) return 0;  // aborts the transfer
    if (!t->headersSent) postHeaders(t);
    if (len == 0) return 0;
    {
      std::lock_guard lock(t->flowMu);
      if (t->buffered >= kBodyHighWater) {
        // libcurl keeps this chunk and hands it over again after curl_easy_pause(CONT).
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->buffered += len;
    }
    auto self = t->shared_from_this();
    base::postToCore([self, chunk = std::string(data, len)]() mutable {
      if (!self->stopped && !self->abortReason) self->body.push(std::move(chunk));
    });
    return len;
  } catch (...) {
    return 0;  // fails the transfer
  }
}

}  // namespace

HttpClient& httpClient() { return client(); }

void shutdownHttpClient() {
  CurlClient* c = nullptr;
  {
    std::lock_guard lock(clientMutex());
    std::swap(c, clientSlot());
  }
  if (!c) return;
  c->stop();
  delete c;
}

}  // namespace veltra::platform
