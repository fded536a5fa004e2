/*
 * Sends chat, catalogue, account and generation requests to the service over HTTP and turns the
 * replies into JSON, text or SSE chunks for a sink. Each request is guarded by a
 * TimeoutController, which owns an abort signal fed by the caller's signal and a timer. The
 * connect timeout runs until headers arrive, then resetTimeout switches to the read timeout, which
 * parseSSEStream pauses while a chunk is handled and re-arms afterwards. streamChatCompletion and
 * fetchWithRetry retry 429 and retryable 5xx replies with exponential backoff plus jitter, and
 * both feed one process-wide RateLimitTracker; the advanced and web-search requests make a single
 * attempt.
 */
#include "engine/provider.h"

#include <cmath>
#include <cstdlib>
#include <random>

#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "build_config.h"
#include "engine/sse.h"
#include "platform/http.h"

namespace veltra::engine {

using base::Task;

namespace {

std::int64_t jitter() {
  // One generator, seeded once and shared by every caller. The result falls in 0 to retryJitterMs
  // inclusive, and a limit of 0 or less gives no jitter.
  static std::mt19937_64 rng{std::random_device{}()};
  auto max = base::durations().retryJitterMs;
  if (max <= 0) return 0;
  return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(max + 1));
}

std::string seconds(std::int64_t ms) {
  // Rounded to whole seconds for log and error text: 2400 ms gives "2".
  return base::formatNumber(base::mathRound(static_cast<double>(ms) / 1000.0));
}

bool isRetryableServerStatus(int s) {
  // 529 is retried along with these gateway and availability statuses; 501 and every other 5xx are
  // not.
  return s == 500 || s == 502 || s == 503 || s == 504 || s == 529;
}

// JavaScript parseInt(text, 10): leading white space, optional sign, digits; NaN otherwise.
std::optional<std::int64_t> parseIntJs(const std::string& text) {
  auto t = base::jsTrimStart(text);
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  size_t start = i;
  // Reading stops at the first non-digit, so " 42abc" gives 42 and "-3" gives -3. At most 15
  // digits are read, which keeps v well inside int64.
  std::int64_t v = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 15) v = v * 10 + (t[i++] - '0');
  // No digits after the optional sign, as in "", "+" or "abc", gives no value.
  if (i == start) return std::nullopt;
  return neg ? -v : v;
}

platform::HttpRequest makeRequest(const std::string& method, const std::string& path,
                                  const std::string& apiKey, std::string body = "") {
  platform::HttpRequest r;
  r.method = method;
  // apiBase() is read on every request, so a change of VELTRA_API_BASE applies from the next call.
  r.url = apiBase() + path;
  r.headers = requestHeaders(apiKey);
  r.body = std::move(body);
  return r;
}

std::string truncate(const std::string& s, size_t units) { return base::utf16Prefix(s, units); }

// The SSE reading of a stream guarded by `tc`: the read timer waits for the network only.
SseOptions sseOptions(std::string label, TimeoutController& tc, ConsumerWait waitForConsumer) {
  SseOptions o;
  o.label = std::move(label);
  // The lambdas hold a reference to tc, so tc must outlive the parse. Each caller keeps its
  // controller as a local of the coroutine that awaits parseSSEStream.
  o.resetTimeout = [&tc] { tc.resetTimeout(STREAM_TIMEOUTS().readMs); };
  o.cleanup = [&tc] { tc.cleanup(); };
  o.pauseTimeout = [&tc] { tc.pauseTimeout(); };
  o.waitForConsumer = std::move(waitForConsumer);
  return o;
}

[[noreturn]] void failWith(const std::string& message) { throw base::Error(message); }

}  // namespace

std::string apiBase() {
  const char* env = std::getenv("VELTRA_API_BASE");
  // An unset or empty variable falls back to the build-time default. Trailing slashes are then
  // dropped so that a path starting with "/" joins with a single slash, and "base//" becomes
  // "base".
  std::string base = env && *env ? env : VELTRA_DEFAULT_API_BASE;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::vector<std::pair<std::string, std::string>> requestHeaders(const std::string& apiKey) {
  return {{"Authorization", "Bearer " + apiKey},
          {"Content-Type", "application/json"},
          {"HTTP-Referer", VELTRA_DEFAULT_HTTP_REFERER},
          {"X-Title", "Veltra"}};
}

StreamTimeouts STREAM_TIMEOUTS() {
  // Read from base::durations() on each call, not cached.
  return {base::durations().connectMs, base::durations().readMs};
}

// ---------------------------------------------------------------------------------------------

void RateLimitTracker::record429() {
  auto now = base::nowMs();
  // Entries at least rateLimitWindowMs old are dropped after the new one is added. Three or more
  // 429s still in the window switch on the proactive delay.
  recentRateLimits.push_back(now);
  std::erase_if(recentRateLimits,
                [&](std::int64_t t) { return now - t >= base::durations().rateLimitWindowMs; });
  if (recentRateLimits.size() >= 3) proactiveDelay = base::durations().proactiveDelayMs;
}

std::int64_t RateLimitTracker::pruneBeforeRequest() {
  auto now = base::nowMs();
  std::erase_if(recentRateLimits,
                [&](std::int64_t t) { return now - t >= base::durations().rateLimitWindowMs; });
  // The delay stays in force while any 429 remains in the window and drops to 0 only once all of
  // them have aged out.
  if (recentRateLimits.empty()) proactiveDelay = 0;
  return proactiveDelay;
}

RateLimitTracker& rateLimitTracker() {
  // One tracker for the process, shared by streaming and non-streaming requests.
  static RateLimitTracker t;
  return t;
}

std::int64_t rateLimitRetryDelay(const std::optional<std::string>& retryAfter, int attempt) {
  // A Retry-After given as whole seconds is used as is, "7" giving 7000 ms without jitter. A form
  // parseIntJs cannot read, such as an HTTP date, falls back to backoff.
  if (retryAfter) {
    if (auto secs = parseIntJs(*retryAfter)) return *secs * 1000;
  }
  // Starts at twice the base and doubles: attempt 1 waits 2 × retryBaseMs and attempt 2 waits 4 ×
  // retryBaseMs, each plus jitter.
  return base::durations().retryBaseMs * (std::int64_t{1} << attempt) + jitter();
}

std::int64_t serverErrorRetryDelay(int attempt) {
  // One step behind the rate-limit backoff: attempt 1 waits retryBaseMs and attempt 3 waits 4 ×
  // retryBaseMs, plus jitter.
  return base::durations().retryBaseMs * (std::int64_t{1} << (attempt - 1)) + jitter();
}

std::string serverErrorMessage(int status, const std::string& text) {
  auto parsed = base::jsonParse(text);
  std::string generic = "Server error (" + std::to_string(status) + "). Please try again.";
  // An unparsable body gives the generic text for every status, including those with fixed wording
  // below.
  if (!parsed) return generic;
  std::string m, provider;
  if (parsed->is_object()) {
    auto err = parsed->value("error", Json(nullptr));
    // error.message is preferred over a top-level message; the provider name comes only from
    // error.metadata.
    if (err.is_object() && err.contains("message") && err["message"].is_string())
      m = err["message"].get<std::string>();
    else if (parsed->contains("message") && (*parsed)["message"].is_string())
      m = (*parsed)["message"].get<std::string>();
    if (err.is_object()) {
      auto md = err.value("metadata", Json(nullptr));
      if (md.is_object() && md.contains("provider_name") && md["provider_name"].is_string())
        provider = md["provider_name"].get<std::string>();
    }
  }
  // For retryable statuses the fixed wording wins over the body's message, and 500 names the
  // provider when one was given. Any other status shows the body's message, so a 400 with
  // {"error":{"message":"bad"}} gives "bad".
  switch (status) {
    case 500:
      return provider.empty()
                 ? "The AI provider encountered an internal error. Please try again in a moment."
                 : provider + " is experiencing issues. Please try again or switch to a different model.";
    case 502:
    case 503: return "The AI service is temporarily unavailable. Please try again in a moment.";
    case 504:
      return "The request timed out. Please try again with a shorter message or switch models.";
    case 529: return "The AI provider is overloaded. Please wait a moment and try again.";
    default: return m.empty() ? generic : m;
  }
}

bool isToolUnsupportedError(const std::string& text) {
  // Compiled once and case-insensitive; the text counts as matching when any pattern is found
  // anywhere in it.
  static const std::vector<base::Regex> patterns = [] {
    std::vector<base::Regex> v;
    for (const char* p :
         {"tools.*not.*support", "function.*calling.*not.*available", "invalid.*tools",
          "model.*does.*not.*support.*tools", "tools.*parameter.*not.*allowed",
          "function.*not.*supported", "tool_choice.*not.*supported"})
      v.emplace_back(p, "i");
    return v;
  }();
  for (auto& re : patterns)
    if (re.test(text)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------

TimeoutController::TimeoutController(base::SignalPtr callerSignal,
                                     std::optional<std::int64_t> timeoutMs)
    : caller_(std::move(callerSignal)), timeoutMs_(timeoutMs) {
  // The timer starts before the caller's signal is looked at, so the controller is bounded from
  // construction.
  if (timeoutMs_) arm(*timeoutMs_);
  if (caller_) {
    // An already aborted caller aborts the owned signal at once with the caller's reason, and no
    // listener is added.
    if (caller_->aborted()) {
      ctrl_.abort(caller_->reason());
    } else {
      auto target = ctrl_.signal();
      std::weak_ptr<base::AbortSignal> callerWeak = caller_;
      auto timerHolder = &timer_;
      // The listener holds the caller only weakly. It captures this, so it must be removed before
      // the controller goes away, which cleanup in the destructor does.
      callerListener_ = caller_->onAbort([this, target, callerWeak, timerHolder] {
        // Cleared first so a later cleanup does not try to remove a listener that has already
        // fired.
        callerListener_ = 0;
        // The timer is cancelled so that the caller's reason, not a timeout, ends the request.
        if (auto t = std::static_pointer_cast<asio::steady_timer>(*timerHolder)) t->cancel();
        if (auto c = callerWeak.lock()) {
          // The owned signal may already be aborted by the timer.
          base::AbortController ctrlCopy = ctrl_;
          ctrlCopy.abort(c->reason());
        }
      });
    }
  }
}

// With the listener removed and the timer stopped, no callback can reach a destroyed controller.
TimeoutController::~TimeoutController() { cleanup(); }

std::string TimeoutController::timeoutMessage(std::int64_t ms) {
  return "Network timeout: no response within " + seconds(ms) +
         "s — connection may be stale after idle";
}

void TimeoutController::arm(std::int64_t ms) {
  // Pausing first voids any earlier timer, so at most one arming can abort.
  pauseTimeout();
  auto timer = std::make_shared<asio::steady_timer>(base::coreLoop(), std::chrono::milliseconds(ms));
  timer_ = timer;
  base::AbortController ctrl = ctrl_;
  // cancel() cannot take back an expiry whose handler is already queued: only the arming whose
  // generation is still current may abort.
  timer->async_wait([ctrl, ms, generation = generation_, armed = *generation_](
                        const asio::error_code& ec) mutable {
    // A non-zero code means the wait was cancelled. A changed generation means a later pause or
    // arm took over, even though this expiry was already queued.
    if (ec || *generation != armed) return;
    ctrl.abort(std::make_exception_ptr(base::TimeoutError(timeoutMessage(ms))));
  });
}

void TimeoutController::resetTimeout(std::optional<std::int64_t> ms) {
  // An explicit value wins, then the constructor's timeout, then the configured read timeout.
  arm(ms ? *ms : (timeoutMs_ ? *timeoutMs_ : base::durations().readMs));
}

void TimeoutController::pauseTimeout() {
  // Bumping the generation voids expiries already queued, which cancel alone cannot stop.
  ++*generation_;
  if (auto t = std::static_pointer_cast<asio::steady_timer>(timer_)) t->cancel();
  timer_.reset();
}

void TimeoutController::cleanup() {
  pauseTimeout();
  // Safe to repeat: after the first call the timer is gone and callerListener_ is 0, and both the
  // parse's exit and the destructor call it.
  if (caller_ && callerListener_) caller_->removeListener(callerListener_);
  callerListener_ = 0;
}

// ---------------------------------------------------------------------------------------------

Task<void> parseSSEStream(platform::ResponsePtr response, ChunkSink onChunk, SseOptions options) {
  SseParser parser(options.label);
  // Adapts the sink to the parser's callback type. It refers to onChunk, which lives in this
  // coroutine's frame for the whole parse.
  const SseParser::ChunkFn forward = [&onChunk](Json& chunk) { return onChunk(chunk); };
  // Every way out releases the body (the transfer stops) and runs the clean-up once more.
  struct Exit {
    platform::HttpResponse& response;
    std::function<void()>& cleanup;
    // Runs on every exit, including exceptions from the read, the sink or the consumer wait.
    ~Exit() {
      response.cancel();
      if (cleanup) cleanup();
    }
  } onExit{*response, options.cleanup};
  for (;;) {
    auto chunk = co_await response->read();
    // An empty read means the body has ended.
    if (!chunk) break;
    // The read timer stops while the parser and sink handle the chunk, so slow handling is not
    // counted as a stalled network.
    if (options.pauseTimeout) options.pauseTimeout();
    auto status = parser.feed(*chunk, forward);
    // Done ends the stream before the body does; clean-up runs here and again in Exit.
    if (status == SseStatus::Done) {
      if (options.cleanup) options.cleanup();
      co_return;
    }
    // Stopped returns without the explicit clean-up and leaves it to Exit.
    if (status == SseStatus::Stopped) co_return;
    // The consumer wait comes before the timer is re-armed, so back-pressure time is not counted
    // against the read timeout.
    if (options.waitForConsumer) co_await options.waitForConsumer();
    if (options.resetTimeout) options.resetTimeout();
  }
  // A body that ends without Done still has its buffered remainder passed to the sink.
  parser.finish(forward);
}

// ---------------------------------------------------------------------------------------------

Json buildReasoningField(const ReasoningConfig& r) {
  // Disabled reasoning is sent as an explicit exclusion rather than left out.
  if (!r.enabled) return {{"exclude", true}};
  Json j = Json::object();
  // An empty or "none" effort and a max_tokens of 0 count as unset.
  if (r.effort && !r.effort->empty() && *r.effort != "none") j["effort"] = *r.effort;
  if (r.maxTokens && *r.maxTokens != 0) j["max_tokens"] = *r.maxTokens;
  if (r.exclude) j["exclude"] = *r.exclude;
  // Enabled with nothing else set becomes {"enabled":true}; with effort "high" alone the field is
  // {"effort":"high"}.
  if (j.empty()) j["enabled"] = true;
  return j;
}

Json buildStreamBody(const Json& messages, const StreamOptions& o) {
  Json body = Json::object();
  body["model"] = o.model;
  body["messages"] = messages;
  // The defaults 0.7 and 4096 are always written, unlike the advanced body, which writes these
  // only when given.
  body["temperature"] = o.temperature.value_or(0.7);
  body["max_tokens"] = o.maxTokens.value_or(4096);
  body["stream"] = true;
  body["transforms"] = Json::array({"middle-out"});
  // An empty tool list is left out of the body rather than sent as [].
  if (o.tools.is_array() && !o.tools.empty()) body["tools"] = o.tools;
  if (o.reasoning) body["reasoning"] = buildReasoningField(*o.reasoning);
  return body;
}

Task<void> streamChatCompletion(ProviderConfig config, Json messages, StreamOptions options,
                                ChunkSink onChunk) {
  // Serialised once and reused unchanged on every attempt.
  const std::string body = base::jsonStringify(buildStreamBody(messages, options));
  constexpr int kMaxAttempts = 5;
  std::exception_ptr lastFailure;
  for (int n = 1; n <= kMaxAttempts; ++n) {
    // Checked at the top of each attempt, so an abort seen between attempts ends the loop with
    // this message.
    if (options.signal && options.signal->aborted()) failWith("Request aborted");
    // Each attempt gets a fresh controller that starts with the connect timeout and is cleaned up
    // when the attempt's scope ends.
    TimeoutController tc(options.signal, STREAM_TIMEOUTS().connectMs);
    try {
      auto response = co_await platform::httpClient().fetch(
          makeRequest("POST", "/chat/completions", config.apiKey, body), tc.signal());
      // Only a 2xx reply is streamed; any other status has its whole body read so it can be
      // classified.
      if (response->ok()) {
        tc.resetTimeout(STREAM_TIMEOUTS().readMs);
        // Named, not a braced temporary: GCC 12 destroys braced temporaries passed to a
        // coroutine twice.
        SseOptions sse = sseOptions("ChatCompletion", tc, options.waitForConsumer);
        co_await parseSSEStream(std::move(response), onChunk, std::move(sse));
        co_return;
      }
      std::string text = co_await response->text();
      // Kept so that leaving the loop without a return still reports the latest reply's error.
      lastFailure = std::make_exception_ptr(base::Error(serverErrorMessage(response->status, text)));
      // A 401 and a tool-support error are never retried.
      if (response->status == 401) failWith(kInvalidApiKeyMessage);
      if (isToolUnsupportedError(text))
        throw ToolNotSupportedError(
            "This model does not support function calling. Please switch to a model that supports "
            "tools (like Claude, GPT-4o, or Gemini) or disable tools.",
            text);
      if (response->status == 429) {
        rateLimitTracker().record429();
        // The fifth 429 fails at once instead of waiting again.
        if (n < kMaxAttempts) {
          // Without the header, attempt 1 waits 2 × retryBaseMs plus jitter.
          auto delay = rateLimitRetryDelay(response->header("retry-after"), n);
          base::logWarn("[Stream] Rate limited (429), retrying in " + seconds(delay) +
                        "s (attempt " + std::to_string(n) + "/5)");
          // The timer and caller listener are released before the wait, so neither fires during
          // the backoff.
          tc.cleanup();
          co_await base::sleep(delay, options.signal);
          continue;
        }
        failWith("Rate limit exceeded after 5 streaming attempts. Please wait and try again.");
      }
      // Server errors are retried on attempts 1 to 4; on attempt 5 they fall through to the
      // failure below with the server's message.
      if (isRetryableServerStatus(response->status) && n < kMaxAttempts) {
        auto delay = serverErrorRetryDelay(n);
        base::logWarn("[Stream] Server error " + std::to_string(response->status) +
                      ", retrying in " + seconds(delay) + "s (attempt " + std::to_string(n) +
                      "/5)");
        tc.cleanup();
        co_await base::sleep(delay, options.signal);
        continue;
      }
      base::logError("OpenRouter chat error: " + text);
      // An exhausted retryable status reports the server's message; any other status reports its
      // status text.
      if (isRetryableServerStatus(response->status))
        failWith(serverErrorMessage(response->status, text));
      failWith("Chat request failed: " + response->statusText);
    } catch (const base::TimeoutError& e) {
      // Only HTTP statuses are retried here. A timeout is logged and rethrown, and any other
      // exception leaves the loop uncaught.
      base::logError(std::string("[Stream] Connection timeout: ") + e.what());
      throw;
    }
  }
  if (lastFailure) std::rethrow_exception(lastFailure);
}

// ---------------------------------------------------------------------------------------------

std::string advancedModelId(const AdvancedOptions& o) {
  std::string id = o.model;
  // ":free" is added only when missing. ":nitro" and ":floor" are tried in that order only when
  // that first test fails, and ":online" comes after any of them, so "a/b" with nitro and web
  // search becomes "a/b:nitro:online".
  if (o.useFree && id.find(":free") == std::string::npos)
    id += ":free";
  else if (o.useNitro)
    id += ":nitro";
  else if (o.useFloor)
    id += ":floor";
  if (o.webSearch && id.find(":online") == std::string::npos) id += ":online";
  return id;
}

namespace {
Json webPlugins(const WebSearchOptions& w) {
  // A single web plugin; max_results and search_prompt are written only when set.
  Json p = {{"id", "web"}, {"engine", w.engine}};
  if (w.maxResults) p["max_results"] = *w.maxResults;
  if (w.searchPrompt) p["search_prompt"] = *w.searchPrompt;
  return Json::array({p});
}
}  // namespace

Json buildAdvancedBody(const Json& messages, const AdvancedOptions& o) {
  Json body = Json::object();
  auto model = advancedModelId(o);
  body["model"] = model;
  body["messages"] = messages;
  body["stream"] = true;
  body["transforms"] = Json::array({"middle-out"});
  if (o.tools.is_array() && !o.tools.empty()) body["tools"] = o.tools;
  // Temperature and max tokens are sent only when set; otherwise they are left out of the body.
  if (o.temperature) body["temperature"] = *o.temperature;
  if (o.maxTokens) body["max_tokens"] = *o.maxTokens;
  // Only the listed keys are copied from advancedParams, each only when present and not null; any
  // other key is ignored.
  if (o.advancedParams.is_object()) {
    for (const char* k : {"top_p", "top_k", "min_p", "top_a", "frequency_penalty",
                          "presence_penalty", "repetition_penalty", "seed", "logprobs",
                          "top_logprobs"}) {
      auto it = o.advancedParams.find(k);
      if (it != o.advancedParams.end() && !it->is_null()) body[k] = *it;
    }
    for (const char* k : {"stop", "response_format", "prediction"}) {
      auto it = o.advancedParams.find(k);
      if (it != o.advancedParams.end() && !it->is_null()) body[k] = *it;
    }
  }
  if (!o.provider.is_null()) body["provider"] = o.provider;
  if (o.webSearch) body["plugins"] = webPlugins(*o.webSearch);
  if (!o.fallbackModels.empty()) {
    // The primary id, suffixes included, heads the list, followed by the fallbacks in order.
    Json models = Json::array({model});
    for (auto& m : o.fallbackModels) models.push_back(m);
    body["models"] = models;
    body["route"] = "fallback";
  }
  return body;
}

Task<void> streamAdvancedChatCompletion(ProviderConfig config, Json messages,
                                        AdvancedOptions options, ChunkSink onChunk) {
  // A single attempt, with no retries, no rate-limit tracking and no consumer wait.
  TimeoutController tc(options.signal, STREAM_TIMEOUTS().connectMs);
  try {
    auto response = co_await platform::httpClient().fetch(
        makeRequest("POST", "/chat/completions", config.apiKey,
                    base::jsonStringify(buildAdvancedBody(messages, options))),
        tc.signal());
    if (!response->ok()) {
      std::string text = co_await response->text();
      base::logError("OpenRouter advanced chat error: " + text);
      if (response->status == 401) failWith(kInvalidApiKeyMessage);
      if (isToolUnsupportedError(text))
        throw ToolNotSupportedError(
            "This model does not support function calling. Please switch to a model that supports "
            "tools (like Claude, GPT-4o, or Gemini) or disable tools.",
            text);
      failWith("Chat request failed: " + response->statusText);
    }
    // As for every request, the connect timeout ends with the headers; from there the read
    // timeout runs between chunks.
    tc.resetTimeout(STREAM_TIMEOUTS().readMs);
    SseOptions sse = sseOptions("AdvancedChat", tc, nullptr);
    co_await parseSSEStream(std::move(response), onChunk, std::move(sse));
  } catch (const base::TimeoutError& e) {
    base::logError(std::string("[Stream] Connection timeout in advancedStream: ") + e.what());
    throw;
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

// A whole reply of a non-streaming request.
struct Reply {
  int status = 0;
  std::string statusText;
  std::map<std::string, std::string> headers;
  std::string text;
  bool ok() const { return status >= 200 && status < 300; }
  // Exact key lookup, so the name must match the case the headers map stores.
  std::optional<std::string> header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// One request and its whole body under the caller's signal, the connect timeout (until the
// headers) and the read timeout (between body chunks).
Task<Reply> fetchReply(platform::HttpRequest request, base::SignalPtr signal) {
  TimeoutController tc(std::move(signal), STREAM_TIMEOUTS().connectMs);
  // The owned signal is passed on, not the caller's, so either the caller or a timeout can stop
  // the fetch.
  auto response = co_await platform::httpClient().fetch(std::move(request), tc.signal());
  Reply reply;
  reply.status = response->status;
  reply.statusText = response->statusText;
  reply.headers = response->headers;
  // The whole body is buffered. Each chunk re-arms the read timer, so only a gap between chunks
  // longer than readMs aborts, not a long body.
  tc.resetTimeout(STREAM_TIMEOUTS().readMs);
  while (auto chunk = co_await response->read()) {
    reply.text += *chunk;
    tc.resetTimeout(STREAM_TIMEOUTS().readMs);
  }
  co_return reply;
}

// The retrying fetch of non-streaming requests. Returns the reply (2xx or a status the caller
// judges) with its body text. Every wait ends at once when `signal` aborts.
Task<Reply> fetchWithRetry(platform::HttpRequest request, std::string label,
                           base::SignalPtr signal) {
  auto& tracker = rateLimitTracker();
  // The proactive delay is awaited once, before the first attempt only.
  if (auto d = tracker.pruneBeforeRequest(); d > 0) co_await base::sleep(d, signal);
  // 429s are counted apart; network errors and retryable server statuses share failures, so the
  // fifth of either kind combined ends the request.
  int rateLimits = 0, failures = 0;
  for (;;) {
    Reply reply;
    std::string networkError;
    try {
      // The request is passed by value, so each attempt gets its own copy and the original stays
      // reusable.
      reply = co_await fetchReply(request, signal);
    } catch (const platform::NetworkError& e) {
      // Only platform::NetworkError is retried here; any other exception from the fetch leaves the
      // function.
      networkError = e.what();
    }
    if (!networkError.empty()) {
      ++failures;
      if (failures >= 5)
        failWith(label + " failed after 5 network attempts: " + networkError);
      // A failures count of 1 waits retryBaseMs plus jitter, and a count of 4 waits 8 ×
      // retryBaseMs.
      auto delay = serverErrorRetryDelay(failures);
      base::logWarn("[" + label + "] Network error, retrying in " + seconds(delay) +
                    "s (attempt " + std::to_string(failures) + "/5): " + networkError);
      co_await base::sleep(delay, signal);
      continue;
    }
    if (reply.ok()) co_return reply;
    if (reply.status == 429) {
      ++rateLimits;
      tracker.record429();
      // The fifth 429 fails with the body text; earlier ones wait and retry.
      if (rateLimits >= 5) failWith("Rate limit exceeded after 5 attempts: " + reply.text);
      auto delay = rateLimitRetryDelay(reply.header("retry-after"), rateLimits);
      base::logWarn("[" + label + "] Rate limited (429), retrying in " + seconds(delay) +
                    "s (attempt " + std::to_string(rateLimits) + "/5)");
      co_await base::sleep(delay, signal);
      continue;
    }
    if (isRetryableServerStatus(reply.status)) {
      ++failures;
      if (failures >= 5)
        failWith(label + " failed after 5 attempts: " + serverErrorMessage(reply.status, reply.text));
      auto delay = serverErrorRetryDelay(failures);
      base::logWarn("[" + label + "] Server error " + std::to_string(reply.status) +
                    ", retrying in " + seconds(delay) + "s (attempt " + std::to_string(failures) +
                    "/5)");
      co_await base::sleep(delay, signal);
      continue;
    }
    // Any other status, such as 400 or 401, is handed back for the caller to judge.
    co_return reply;
  }
}

Json parseReply(const std::string& text) {
  auto j = base::jsonParse(text);
  // The message quotes at most the first 200 units of the body.
  if (!j) failWith("Invalid JSON in response: " + truncate(text, 200));
  return *j;
}

}  // namespace

Task<Json> chatCompletion(ProviderConfig config, Json messages, ChatOptions o) {
  Json body = {{"model", o.model},
               {"messages", messages},
               {"temperature", o.temperature.value_or(0.3)},
               {"max_tokens", o.maxTokens.value_or(4096)},
               {"stream", false}};
  auto reply = co_await fetchWithRetry(
      makeRequest("POST", "/chat/completions", config.apiKey, base::jsonStringify(body)),
      "Chat completion", o.signal);
  // Statuses that reach here were not retried, such as any 4xx other than 429.
  if (reply.status < 200 || reply.status >= 300) {
    if (reply.status == 401) failWith(kInvalidApiKeyMessage);
    if (isToolUnsupportedError(reply.text))
      throw ToolNotSupportedError(
          "This model does not support function calling. Please switch to a model that supports "
          "tools.",
          reply.text);
    failWith("Chat completion failed: " + serverErrorMessage(reply.status, reply.text));
  }
  co_return parseReply(reply.text);
}

Task<std::string> analyzeImage(ProviderConfig config, std::string imageUrl, std::string prompt,
                               std::string model, base::SignalPtr signal) {
  Json messages = Json::array(
      {{{"role", "user"},
        {"content", Json::array({{{"type", "image_url"},
                                  {"image_url", {{"url", imageUrl}, {"detail", "high"}}}},
                                 {{"type", "text"}, {"text", prompt}}})}}});
  // An empty model falls back to a fixed default; temperature 0.3 and 4096 tokens are passed
  // explicitly.
  ChatOptions options{model.empty() ? "openai/gpt-4o-mini" : model, 0.3, 4096, signal};
  auto reply = co_await chatCompletion(config, messages, options);
  // Only the content lookup is guarded: a missing choice, message or content gives "", while
  // errors from the request itself propagate.
  try {
    auto& content = reply.at("choices").at(0).at("message").at("content");
    if (content.is_string()) co_return content.get<std::string>();
  } catch (...) {
  }
  co_return "";
}

namespace {
Json webSearchBody(const Json& messages, const WebSearchChatOptions& o, bool stream) {
  Json body = {{"model", o.model}, {"messages", messages}};
  if (o.webSearch) body["plugins"] = webPlugins(*o.webSearch);
  body["temperature"] = o.temperature.value_or(0.7);
  body["max_tokens"] = o.maxTokens.value_or(4096);
  body["stream"] = stream;
  return body;
}
}  // namespace

Task<Json> chatWithWebSearch(ProviderConfig config, Json messages, WebSearchChatOptions options) {
  // One attempt, with no retry and no rate-limit tracking, still bounded by fetchReply's timeouts.
  auto reply = co_await fetchReply(
      makeRequest("POST", "/chat/completions", config.apiKey,
                  base::jsonStringify(webSearchBody(messages, options, false))),
      options.signal);
  if (!reply.ok()) failWith("Web search chat failed: " + reply.text);
  Json data = parseReply(reply.text);
  // A reply without a first-choice message yields an empty assistant message, and usage is null
  // when absent.
  Json message = {{"role", "assistant"}, {"content", ""}};
  if (data.is_object() && data.contains("choices") && data["choices"].is_array() &&
      !data["choices"].empty() && data["choices"][0].is_object() &&
      data["choices"][0].contains("message"))
    message = data["choices"][0]["message"];
  co_return Json{{"message", message}, {"usage", data.value("usage", Json(nullptr))}};
}

Task<void> streamChatWithWebSearch(ProviderConfig config, Json messages,
                                   WebSearchChatOptions options, ChunkSink onChunk) {
  // Not retried, but like every request bounded by the connect and read timeouts.
  TimeoutController tc(options.signal, STREAM_TIMEOUTS().connectMs);
  auto response = co_await platform::httpClient().fetch(
      makeRequest("POST", "/chat/completions", config.apiKey,
                  base::jsonStringify(webSearchBody(messages, options, true))),
      tc.signal());
  if (!response->ok()) {
    std::string text = co_await response->text();
    failWith("Web search chat failed: " + text);
  }
  tc.resetTimeout(STREAM_TIMEOUTS().readMs);
  SseOptions sse = sseOptions("WebSearch", tc, nullptr);
  co_await parseSSEStream(std::move(response), onChunk, std::move(sse));
}

// ---------------------------------------------------------------------------------------------

namespace {

// GET of a catalogue or account endpoint. A non-2xx reply is logged with `logPrefix` and fails
// with "{failurePrefix}{statusText}", or with the key message on 401 when `keyed`.
Task<Json> getJson(const char* path, std::string apiKey, const char* logPrefix,
                   const char* failurePrefix, bool keyed, base::SignalPtr signal) {
  auto reply = co_await fetchReply(makeRequest("GET", path, apiKey), std::move(signal));
  if (!reply.ok()) {
    // Only keyed requests map 401 to the key message; the credits request, not keyed, fails with
    // its prefix and the status text.
    base::logError(std::string(logPrefix) + " " + reply.text);
    if (keyed && reply.status == 401)
      failWith("Invalid API key. Please check your OpenRouter API key.");
    failWith(failurePrefix + reply.statusText);
  }
  co_return parseReply(reply.text);
}

}  // namespace

Task<Json> fetchModelsFromOpenRouter(std::string apiKey, base::SignalPtr signal) {
  co_return co_await getJson("/models", std::move(apiKey), "OpenRouter API error:",
                             "Failed to fetch models: ", true, std::move(signal));
}

Task<Json> fetchOpenRouterKeyData(std::string apiKey, base::SignalPtr signal) {
  co_return co_await getJson("/key", std::move(apiKey), "OpenRouter key API error:",
                             "Failed to fetch key usage: ", true, std::move(signal));
}

Task<Json> fetchOpenRouterCredits(std::string apiKey, base::SignalPtr signal) {
  co_return co_await getJson("/credits", std::move(apiKey), "OpenRouter credits API error:",
                             "Failed to fetch account credits: ", false, std::move(signal));
}

namespace {

std::string urlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Bytes outside the unreserved set, including each byte of a multi-byte UTF-8 character,
    // become %XX in upper-case hex: "a b" gives "a%20b".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Task<std::optional<ByokStatus>> askGeneration(std::string apiKey, std::string id,
                                              base::SignalPtr signal) {
  try {
    auto fetched = co_await fetchReply(makeRequest("GET", "/generation?id=" + urlEncode(id), apiKey),
                                       signal);
    // A 404 gives no value without a warning; other failing statuses are logged first.
    if (!fetched.ok()) {
      if (fetched.status != 404)
        base::logWarn("[BYOK] Generation fetch failed: " + std::to_string(fetched.status) + " " +
                      fetched.statusText);
      co_return std::nullopt;
    }
    auto reply = base::jsonParse(fetched.text).value_or(Json(nullptr));
    // The record is taken from "data" when present, otherwise from the whole reply.
    Json record = reply.is_object() && reply.contains("data") ? reply["data"] : reply;
    if (!record.is_object()) {
      base::logWarn("[BYOK] Generation response has no data: " +
                    truncate(base::jsonStringify(reply), 300));
      co_return std::nullopt;
    }
    ByokStatus s;
    // Only a JSON true marks the generation as BYOK; a missing, null or any other value does not.
    s.isByok = record.value("is_byok", Json(nullptr)) == Json(true);
    // The first numeric key in this order gives the cost, clamped at 0.
    for (const char* k : {"upstream_inference_cost", "upstreamInferenceCost", "byok_usage_inference"}) {
      auto it = record.find(k);
      if (it != record.end() && it->is_number()) {
        s.byokCost = std::max(0.0, it->get<double>());
        break;
      }
    }
    co_return s;
  } catch (const std::exception& e) {
    // The caller's abort is not an unknown status: it ends the whole check.
    if (signal && signal->aborted()) throw;
    // Any other failure becomes no value after a warning, so the check yields nothing rather than
    // failing the caller.
    base::logWarn(std::string("[BYOK] Generation fetch error: ") + e.what());
    co_return std::nullopt;
  }
}

}  // namespace

Task<std::optional<ByokStatus>> fetchGenerationByokStatus(std::string apiKey,
                                                          std::string generationId,
                                                          base::SignalPtr signal) {
  // Waits before the first lookup; both waits take the caller's signal.
  co_await base::sleep(base::durations().byokFirstWaitMs, signal);
  auto first = co_await askGeneration(apiKey, generationId, signal);
  // A second lookup is made only when the first says BYOK with a cost equal to 0. Its answer
  // replaces the first only if it has one, so a failed second lookup still returns the first.
  if (first && first->isByok && first->byokCost == 0) {
    co_await base::sleep(base::durations().byokSecondWaitMs, signal);
    auto second = co_await askGeneration(apiKey, generationId, signal);
    if (second) co_return second;
  }
  co_return first;
}

}  // namespace veltra::engine
