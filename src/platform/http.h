// HTTP client: requests with headers and bodies, streamed response bodies delivered to the core
// loop chunk by chunk, cancellation through an AbortSignal.
//
// `fetch` resolves when the response headers have arrived (like the web's fetch); the body is
// then read chunk by chunk. The network work runs on the client's own thread (libcurl multi);
// results are posted to the core loop. Call everything here on the core loop.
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
  // when the request's signal aborted, NetworkError when the connection failed mid-body.
  virtual base::Task<std::optional<std::string>> read() = 0;
  // The rest of the body as one text.
  base::Task<std::string> text();
  // Stops the transfer; later reads give nullopt. Idempotent.
  virtual void cancel() = 0;
};

using ResponsePtr = std::shared_ptr<HttpResponse>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request. Throws the signal's reason when it aborts before the headers arrive,
  // NetworkError when the connection fails. An aborted signal after the headers makes the next
  // read() throw and stops the transfer within a few milliseconds.
  virtual base::Task<ResponsePtr> fetch(HttpRequest request, base::SignalPtr signal) = 0;
};

// The process's libcurl client (started on first use; its thread lives until exit).
HttpClient& httpClient();

}  // namespace veltra::platform
