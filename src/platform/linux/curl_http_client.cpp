// libcurl multi on one dedicated thread. The core loop hands transfers over through a locked
// queue and curl_multi_wakeup; the curl thread posts headers, body chunks and completion back.
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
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

// Core-loop side of one transfer.
class CurlResponse : public HttpResponse {
 public:
  explicit CurlResponse(std::weak_ptr<Transfer> t) : transfer_(std::move(t)) {}
  base::Task<std::optional<std::string>> read() override;
  void cancel() override;
  base::AsyncQueue<std::string> body;

 private:
  std::weak_ptr<Transfer> transfer_;
};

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
  base::Promise<ResponsePtr> headersReady;
  std::shared_ptr<CurlResponse> response;
  base::SignalPtr signal;
  base::AbortSignal::ListenerId abortListener = 0;
  bool finished = false;  // core side saw the end (done, error or cancel)

  // Shared: set from the core loop, read on the curl thread.
  std::atomic<bool> cancelled{false};

  void unlisten() {
    if (signal && abortListener) signal->removeListener(abortListener);
    abortListener = 0;
  }
};

class CurlClient : public HttpClient {
 public:
  CurlClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { loop(); });
    thread_.detach();  // lives until exit
  }

  base::Task<ResponsePtr> fetch(HttpRequest request, base::SignalPtr signal) override;
  void cancel(const TransferPtr& t) {
    if (t->cancelled.exchange(true)) return;
    {
      std::lock_guard lock(mu_);
      toRemove_.push_back(t);
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void loop();
  void start(const TransferPtr& t);
  void finish(const TransferPtr& t, CURLcode code);
  static size_t onHeader(char* data, size_t size, size_t n, void* user);
  static size_t onBody(char* data, size_t size, size_t n, void* user);
  static void postHeaders(Transfer* t);
  // A transfer holds core-loop objects (timers): its last reference must drop on the core loop.
  static void releaseOnCore(TransferPtr&& t) {
    base::postToCore([t = std::move(t)] {});
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::deque<TransferPtr> toAdd_;
  std::deque<TransferPtr> toRemove_;
  std::map<CURL*, TransferPtr> active_;  // curl thread only
};

CurlClient& client() {
  static CurlClient* c = new CurlClient();
  return *c;
}

base::Task<std::optional<std::string>> CurlResponse::read() {
  co_return co_await body.next();
}

void CurlResponse::cancel() {
  auto t = transfer_.lock();
  body.close();
  if (!t) return;
  t->finished = true;
  t->unlisten();
  client().cancel(t);
}

base::Task<ResponsePtr> CurlClient::fetch(HttpRequest request, base::SignalPtr signal) {
  if (signal) signal->throwIfAborted();
  auto t = std::make_shared<Transfer>();
  t->signal = signal;
  t->response = std::make_shared<CurlResponse>(t);
  t->requestBody = std::move(request.body);

  CURL* e = curl_easy_init();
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
    t->abortListener = signal->onAbort([weak] {
      auto t = weak.lock();
      if (!t || t->finished) return;
      t->finished = true;
      t->abortListener = 0;
      auto reason = t->signal->reason();
      t->headersReady.reject(reason);
      t->response->body.close(reason);
      client().cancel(t);
    });
  }
  {
    std::lock_guard lock(mu_);
    toAdd_.push_back(t);
  }
  curl_multi_wakeup(multi_);
  // The transfer stays alive through the curl thread's map until it ends; hold it here too so
  // a cancelled request is torn down in order.
  ResponsePtr r = co_await t->headersReady.get();
  co_return r;
}

void CurlClient::loop() {
  for (;;) {
    std::deque<TransferPtr> add, remove;
    {
      std::lock_guard lock(mu_);
      add.swap(toAdd_);
      remove.swap(toRemove_);
    }
    for (auto& t : add) {
      if (t->cancelled) {
        curl_slist_free_all(t->headerList);
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
        releaseOnCore(std::move(t));
        continue;
      }
      active_[t->easy] = t;
      curl_multi_add_handle(multi_, t->easy);
    }
    for (auto& t : remove) {
      auto it = t->easy ? active_.find(t->easy) : active_.end();
      if (it == active_.end()) continue;
      curl_multi_remove_handle(multi_, t->easy);
      curl_slist_free_all(t->headerList);
      t->headerList = nullptr;
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
      active_.erase(it);
      releaseOnCore(std::move(t));
    }
    for (auto& t : add)
      if (t) releaseOnCore(std::move(t));
    for (auto& t : remove)
      if (t) releaseOnCore(std::move(t));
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
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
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
  curl_slist_free_all(t->headerList);
  t->headerList = nullptr;
  curl_easy_cleanup(t->easy);
  t->easy = nullptr;
  base::postToCore([t, code, detail] {
    if (t->finished) return;
    t->finished = true;
    t->unlisten();
    if (code == CURLE_OK) {
      t->response->body.close();
    } else {
      auto err = std::make_exception_ptr(NetworkError(detail));
      t->headersReady.reject(err);
      t->response->body.close(err);
    }
  });
}

void CurlClient::postHeaders(Transfer* t) {
  t->headersSent = true;
  auto self = t->shared_from_this();
  base::postToCore([self, status = t->status, text = t->statusText, headers = t->headers] {
    if (self->finished) return;
    auto& r = *self->response;
    r.status = status;
    r.statusText = text;
    r.headers = headers;
    self->headersReady.resolve(std::static_pointer_cast<HttpResponse>(self->response));
  });
}

size_t CurlClient::onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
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
}

size_t CurlClient::onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->cancelled) return 0;  // aborts the transfer
  if (!t->headersSent) postHeaders(t);
  if (len == 0) return 0;
  auto self = t->shared_from_this();
  base::postToCore([self, chunk = std::string(data, len)]() mutable {
    if (!self->finished) self->response->body.push(std::move(chunk));
  });
  return len;
}

}  // namespace

HttpClient& httpClient() { return client(); }

}  // namespace veltra::platform
