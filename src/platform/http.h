// HTTP client: requests with headers and bodies, streamed response bodies delivered to the core
// loop chunk by chunk, cancellation through an AbortSignal.
//
// `fetch` resolves when the response headers have arrived (like the web's fetch); the body is
// then read chunk by chunk. The network work runs on the client's own thread (libcurl multi);
// results are posted to the core loop. A reader that falls behind pauses the transfer: at most
// kBodyHighWater bytes wait for it, whatever the size of the body. Call everything here on the
// core loop except shutdownHttpClient.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/runtime.h"

namespace veltra::platform {

// A transport failure (connection refused, reset, DNS, TLS). Named "TypeError" with a message
// that mentions "fetch", as the web's fetch reports network failures.
class NetworkError : public base::Error {
 public:
  explicit NetworkError(const std::string& detail)
      : base::Error("fetch failed: " + detail, "TypeError") {}
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  int status = 0;
  std::string statusText;
  std::map<std::string, std::string> headers;  // names lower-cased; repeated names joined ", "

  bool ok() const { return status >= 200 && status < 300; }
  std::optional<std::string> header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
  // The next body chunk (non-empty), or nullopt at the end of the body. Throws the abort reason
  // when the request's signal aborted (even with chunks still buffered), NetworkError when the
  // connection failed mid-body.
  virtual base::Task<std::optional<std::string>> read() = 0;
  // The rest of the body as one text.
  base::Task<std::string> text();
  // Stops the transfer; later reads give nullopt. Idempotent. Dropping the last reference to a
  // response does the same.
  virtual void cancel() = 0;
};

// Body bytes received but not yet read above which the transfer pauses; it resumes once the
// reader has brought them down to kBodyLowWater.
inline constexpr std::size_t kBodyHighWater = 1 << 20;
inline constexpr std::size_t kBodyLowWater = 256 << 10;

using ResponsePtr = std::shared_ptr<HttpResponse>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request. Throws the signal's reason when it aborts before the headers arrive,
  // NetworkError when the connection fails. An aborted signal after the headers makes the next
  // read() throw and stops the transfer within a few milliseconds.
  virtual base::Task<ResponsePtr> fetch(HttpRequest request, base::SignalPtr signal) = 0;
};

// The process's libcurl client, started on first use.
HttpClient& httpClient();
// Stops the client's thread and joins it: transfers still running are dropped (their readers see
// a NetworkError when the core loop runs again). Called before the process exits, off the core
// loop; a later httpClient() starts a new client. Does nothing when no client was started.
void shutdownHttpClient();

}  // namespace veltra::platform
