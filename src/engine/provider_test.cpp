/*
 * Tests the model service client from outside: the pure helpers (error texts, tool-error
 * detection, request bodies, retry delays, the rate-limit window and catalogue normalization) are
 * called directly, and the request paths run against a loopback HTTP server that the fixture
 * starts and points the API base at. Each request test shortens the shared durations, runs the
 * client on the core loop through base::runOnCore, and checks the messages of the exceptions that
 * reach the caller, the number of calls the server saw and the captured log lines. Abort, stall
 * and timeout tests wrap their bodies in outcomeOf so a stop that never happens fails instead of
 * hanging.
 */
#include "engine/provider.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "engine/models.h"

namespace veltra::engine {
namespace {

// A 500 names the provider when the body carries metadata.provider_name; 502 and 503 share one
// text. An unmapped status uses error.message, then a top-level message, then the generic "Server
// error (N)". A body that is not JSON also falls back to the generic text.
TEST(ProviderErrors, ServerErrorMessages) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {500, R"({"error":{"message":"x","metadata":{"provider_name":"Acme"}}})",
       "Acme is experiencing issues. Please try again or switch to a different model."},
      {500, R"({"error":{"message":"x"}})",
       "The AI provider encountered an internal error. Please try again in a moment."},
      {502, "{}", "The AI service is temporarily unavailable. Please try again in a moment."},
      {503, "{}", "The AI service is temporarily unavailable. Please try again in a moment."},
      {504, "{}",
       "The request timed out. Please try again with a shorter message or switch models."},
      {529, "{}", "The AI provider is overloaded. Please wait a moment and try again."},
      {418, R"({"error":{"message":"I am a teapot"}})", "I am a teapot"},
      {418, R"({"message":"top-level"})", "top-level"},
      {418, "{}", "Server error (418). Please try again."},
      {500, "<html>bad gateway</html>", "Server error (500). Please try again."},
  };
  for (auto& c : cases) EXPECT_EQ(serverErrorMessage(c.status, c.body), c.expected) << c.body;
}

// Matching ignores case, as the uppercase "NOT" case shows, and looks for phrases about tools or
// function calling that are not supported, not allowed, not available or invalid.
TEST(ProviderErrors, ToolUnsupportedPatterns) {
  for (const char* yes :
       {"Tools are NOT supported here", "function calling is not available for this model",
        "Invalid tools array", "This model does not support tools",
        "tools parameter is not allowed", "Function not supported", "tool_choice not supported"})
    EXPECT_TRUE(isToolUnsupportedError(yes)) << yes;
  // Other error texts, including other invalid-input texts, must not be mistaken for a tool
  // refusal, or a bad key would be reported as a model without tools.
  for (const char* no : {"Rate limit exceeded", "invalid api key", "model not found"})
    EXPECT_FALSE(isToolUnsupportedError(no)) << no;
}

TEST(ProviderRequests, ReasoningFieldAndBodies) {
  // Reasoning turned off gives only exclude:true. An effort of "none" with zero tokens adds
  // nothing beyond enabled:true. Effort, a token budget and an explicit exclude each appear once
  // they are set.
  EXPECT_EQ(buildReasoningField({false}), (Json{{"exclude", true}}));
  EXPECT_EQ(buildReasoningField({true}), (Json{{"enabled", true}}));
  EXPECT_EQ(buildReasoningField({true, std::string("none"), 0, std::nullopt}),
            (Json{{"enabled", true}}));
  EXPECT_EQ(buildReasoningField({true, std::string("high"), 2048, false}),
            (Json{{"effort", "high"}, {"max_tokens", 2048}, {"exclude", false}}));

  StreamOptions o;
  o.model = "openai/gpt-4o";
  auto body = buildStreamBody(Json::array(), o);
  // Pins the defaults (temperature 0.7, 4096 max tokens, stream:true, the middle-out transform)
  // and the key order of the serialized body.
  EXPECT_EQ(base::jsonStringify(body),
            R"({"model":"openai/gpt-4o","messages":[],"temperature":0.7,"max_tokens":4096,)"
            R"("stream":true,"transforms":["middle-out"]})");
  o.tools = Json::array({{{"type", "function"}}});
  o.reasoning = ReasoningConfig{false};
  body = buildStreamBody(Json::array(), o);
  EXPECT_TRUE(body.contains("tools"));
  EXPECT_EQ(body["reasoning"], (Json{{"exclude", true}}));

  AdvancedOptions a;
  a.model = "openai/gpt-4o";
  a.useFree = true;
  a.webSearch = WebSearchOptions{"exa", 3, std::nullopt};
  // Free and web search both add suffixes, in the order ":free" then ":online".
  EXPECT_EQ(advancedModelId(a), "openai/gpt-4o:free:online");
  a.useFree = false;
  a.useNitro = true;
  a.useFloor = true;
  a.webSearch.reset();
  // With nitro and floor both set only ":nitro" is appended, so nitro takes precedence over floor.
  EXPECT_EQ(advancedModelId(a), "openai/gpt-4o:nitro");
  a.fallbackModels = {"x/y"};
  a.advancedParams = {{"top_p", 0.9}, {"seed", nullptr}, {"stop", Json::array({"\n"})}};
  // Fallback models become a "models" array led by the suffixed primary id, with route "fallback".
  // advancedParams entries with null values are dropped, and no temperature is sent when none was
  // set, unlike the streamed body's default.
  auto adv = buildAdvancedBody(Json::array(), a);
  EXPECT_EQ(adv["models"], (Json::array({"openai/gpt-4o:nitro", "x/y"})));
  EXPECT_EQ(adv["route"], "fallback");
  EXPECT_EQ(adv["top_p"], 0.9);
  EXPECT_FALSE(adv.contains("seed"));
  EXPECT_FALSE(adv.contains("temperature"));
  EXPECT_TRUE(adv.contains("stop"));
}

TEST(ProviderRetry, DelaysAndRateLimitTracker) {
  auto saved = base::durations();
  // Zero jitter makes the delays exact: "7" gives 7 * 1000; " 3 seconds" parses its leading
  // integer to 3000. An HTTP date has no leading integer, so it falls back to 2^2 s = 4000 on
  // attempt 2.
  base::durations().retryJitterMs = 0;
  EXPECT_EQ(rateLimitRetryDelay(std::string("7"), 1), 7000);
  EXPECT_EQ(rateLimitRetryDelay(std::string(" 3 seconds"), 1), 3000);
  EXPECT_EQ(rateLimitRetryDelay(std::string("Wed, 21 Oct 2026 07:28:00 GMT"), 2), 4000);
  EXPECT_EQ(rateLimitRetryDelay(std::nullopt, 3), 8000);
  // Server errors use 2^(n-1) seconds: attempt 1 waits 1000 ms and attempt 4 waits 2^3 s = 8000
  // ms.
  EXPECT_EQ(serverErrorRetryDelay(1), 1000);
  EXPECT_EQ(serverErrorRetryDelay(4), 8000);

  std::int64_t now = 1'000'000;
  // A fake clock lets the test move through the window without sleeping; it is restored at the end
  // because the clock is process-wide.
  base::setClockForTesting([&] { return now; });
  RateLimitTracker t;
  t.record429();
  t.record429();
  // Two 429s in the window leave no proactive delay; the third raises it to 2000 ms.
  EXPECT_EQ(t.pruneBeforeRequest(), 0);
  t.record429();
  EXPECT_EQ(t.pruneBeforeRequest(), 2000);
  now += 30'000;
  EXPECT_EQ(t.pruneBeforeRequest(), 2000);  // still within the minute
  now += 30'000;
  // Sixty seconds after the last 429 the window is empty, so the prune resets the delay to zero.
  EXPECT_EQ(t.pruneBeforeRequest(), 0);  // a minute without 429s
  base::setClockForTesting(nullptr);
  base::durations() = saved;
}

TEST(Catalogue, NormalizeAndToolRules) {
  auto entry = base::jsonParse(R"({
    "id":"meta-llama/llama-3.2-3b-instruct","name":"Llama 3B","created":1700000000,
    "context_length":131072,"pricing":{"prompt":"0.00000006","completion":"abc"},
    "top_provider":{"max_completion_tokens":0,"is_moderated":false},
    "architecture":{"modality":"text->text","input_modalities":["text","image"]}})");
  // Per-token prices become per-1k prices (0.00000006 * 1000 = 0.00006). An unparsable price
  // becomes 0, and a max_completion_tokens of 0 is treated as unknown. An image input modality
  // sets vision support.
  auto m = normalizeModel(*entry);
  EXPECT_EQ(m.provider, "Meta");
  EXPECT_DOUBLE_EQ(m.costPer1kInput, 0.00006);
  EXPECT_EQ(m.costPer1kOutput, 0);
  EXPECT_FALSE(m.maxOutputTokens.has_value());
  EXPECT_TRUE(m.supportsVision);
  EXPECT_FALSE(m.supportsFunctions);  // whole word "3b"
  EXPECT_FALSE(m.hasLimitedToolSupport.has_value());

  auto r1 = normalizeModel(*base::jsonParse(
      R"({"id":"deepseek/deepseek-r1","supported_parameters":["tools","temperature"]})"));
  EXPECT_TRUE(r1.supportsFunctions);
  EXPECT_EQ(r1.hasLimitedToolSupport, true);
  auto noTools =
      normalizeModel(*base::jsonParse(R"({"id":"openai/gpt-4o","supported_parameters":[]})"));
  EXPECT_FALSE(noTools.supportsFunctions);

  EXPECT_EQ(extractProvider("x-ai/grok"), "xAI");
  EXPECT_EQ(extractProvider("zhipu/glm"), "Zhipu");
  // Image generators, free variants, embedding and moderation ids are refused tools; the uppercase
  // id checks that the matching ignores case.
  for (const char* id : {"flux-1.1-pro", "dall-e-3", "openai/gpt-4o:free", "text-embed-3", "omni-moderation"})
    EXPECT_FALSE(modelSupportsTools(id)) << id;
  EXPECT_FALSE(modelSupportsTools("FLUX.1-schnell"));
  EXPECT_TRUE(modelSupportsTools("anthropic/claude-sonnet-4"));
  EXPECT_TRUE(modelSupportsTools("qwen/qwen-32b"));  // "32b" is not the word "2b"
  // Millions get one decimal place, thousands are rounded to a whole K, and values under 1000 stay
  // plain digits.
  EXPECT_EQ(formatContextLength(2000000), "2.0M");
  EXPECT_EQ(formatContextLength(128000), "128K");
  EXPECT_EQ(formatContextLength(999), "999");

  // The built-in fallback catalogue is used when the live list cannot be fetched. Its size and
  // first entry are pinned, and findModel returns null for an unknown id.
  auto& fb = FALLBACK_MODELS();
  ASSERT_EQ(fb.size(), 12u);
  EXPECT_EQ(fb.front().id, "anthropic/claude-sonnet-4");
  EXPECT_EQ(findModel(fb, "deepseek/deepseek-r1")->hasLimitedToolSupport, true);
  EXPECT_EQ(findModel(fb, "openai/o3-mini")->supportsVision, false);
  EXPECT_EQ(findModel(fb, "nope"), nullptr);
}

// A loopback service for the request paths (the end-to-end tests use the scripted fake).
class LoopbackService : public ::testing::Test {
 protected:
  void SetUp() override {
    // One request per connection, and a 200 ms read timeout (0 s, 200000 µs) keeps server_.stop()
    // from waiting long on idle sockets.
    server_.set_keep_alive_max_count(1);
    server_.set_read_timeout(0, 200000);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // apiBase() reads this variable, which sends every client request to the loopback server;
    // overwrite=1 replaces any value already in the environment.
    setenv("VELTRA_API_BASE", ("http://127.0.0.1:" + std::to_string(port_) + "/api/v1").c_str(), 1);
    saved_ = base::durations();
    // Retry waits, jitter and the proactive delay are shrunk so that retries finish in
    // milliseconds. The tracker is process-wide, so it is reset to keep earlier tests' 429s from
    // delaying this one.
    base::durations().retryBaseMs = 5;
    base::durations().retryJitterMs = 0;
    base::durations().proactiveDelayMs = 5;
    rateLimitTracker() = RateLimitTracker{};
    // Captured log lines let tests check the retry messages in order.
    base::setLogSinkForTesting([this](base::LogLevel, const std::string& l) { logs_.push_back(l); });
  }
  void TearDown() override {
    // Stopping before joining lets listen return; the saved durations and the log sink are
    // restored for the following tests.
    server_.stop();
    thread_.join();
    unsetenv("VELTRA_API_BASE");
    base::durations() = saved_;
    base::setLogSinkForTesting(nullptr);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  base::Durations saved_;
  std::vector<std::string> logs_;
};

TEST_F(LoopbackService, StreamRetriesRateLimitsThenDeliversChunksUntilDone) {
  std::atomic<int> calls{0};
  std::string seenAuth;
  server_.Post("/api/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    seenAuth = req.get_header_value("Authorization");
    // Only the first call is rate limited. A retry-after of "0" makes the retry immediate and logs
    // "0s".
    if (calls++ == 0) {
      res.status = 429;
      res.set_header("retry-after", "0");
      res.set_content(R"({"error":{"message":"slow down"}})", "application/json");
      return;
    }
    // The stream mixes a comment line with data events and has one event after [DONE]. Only the
    // two events before [DONE] may reach the sink.
    res.set_content(
        "data: {\"id\":\"g1\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
        ": keep-alive\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
        "data: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n\n",
        "text/event-stream");
  });
  std::vector<Json> chunks;
  base::runOnCore<void>([&]() -> base::Task<void> {
    StreamOptions o;
    o.model = "m";
    ProviderConfig cfg{"sk-test"};
    ChunkSink sink = [&](const Json& c) {
      chunks.push_back(c);
      return true;
    };
    co_await streamChatCompletion(cfg, Json::array(), o, sink);
  }());
  // Two calls means exactly one retry, and the key is sent as a Bearer token on it.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(seenAuth, "Bearer sk-test");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1]["choices"][0]["delta"]["content"], "lo");
  ASSERT_FALSE(logs_.empty());
  EXPECT_EQ(logs_[0], "[Stream] Rate limited (429), retrying in 0s (attempt 1/5)");
  // The 429 was also recorded in the process-wide tracker, which the fixture had reset, so exactly
  // one entry is left.
  EXPECT_EQ(rateLimitTracker().recentRateLimits.size(), 1u);
}

TEST_F(LoopbackService, StreamFailuresGiveTheirMessages) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    int expectedCalls;
  } cases[] = {
      {401, "{}", kInvalidApiKeyMessage, 1},
      {400, R"({"error":{"message":"tools not supported by this model"}})",
       "This model does not support function calling. Please switch to a model that supports "
       "tools (like Claude, GPT-4o, or Gemini) or disable tools.",
       1},
      {503, "{}", "The AI service is temporarily unavailable. Please try again in a moment.", 5},
      {404, "{}", "Chat request failed: Not Found", 1},
  };
  std::atomic<int> calls{0};
  // The single handler reads the case through this pointer, so each loop pass sets it before the
  // request is made.
  const Case* current = nullptr;
  server_.Post("/api/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.status = current->status;
    res.set_content(current->body, "application/json");
  });
  for (auto& c : cases) {
    calls = 0;
    current = &c;
    std::string message;
    base::runOnCore<void>([&]() -> base::Task<void> {
      try {
        StreamOptions o;
        o.model = "m";
        ProviderConfig cfg{"k"};
        ChunkSink sink = [](const Json&) { return true; };
        co_await streamChatCompletion(cfg, Json::array(), o, sink);
      } catch (const std::exception& e) {
        message = e.what();
      }
    }());
    EXPECT_EQ(message, c.message) << c.status;
    EXPECT_EQ(calls.load(), c.expectedCalls) << c.status;
  }
}

TEST_F(LoopbackService, StalledStreamTimesOutAndAbortStopsPromptly) {
  // The server's thread keeps streaming after this body returns, until the fixture stops it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The flag is held through a shared_ptr because the handler thread outlives this test body until
  // TearDown stops the server.
  server_.Post("/api/v1/chat/completions", [release](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [release](size_t, httplib::DataSink& sink) {
      static const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
      sink.write(first.data(), first.size());
      while (!*release && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sink.done();
      return true;
    });
  });
  // A 300 ms read timeout makes the stall fail fast.
  base::durations().readMs = 300;
  std::string message;
  int chunks = 0;
  base::runOnCore<void>([&]() -> base::Task<void> {
    try {
      StreamOptions o;
      o.model = "m";
      ProviderConfig cfg{"k"};
      ChunkSink sink = [&](const Json&) {
        ++chunks;
        return true;
      };
      co_await streamChatCompletion(cfg, Json::array(), o, sink);
    } catch (const base::TimeoutError& e) {
      message = e.what();
    }
  }());
  EXPECT_EQ(chunks, 1);
  // The message gives whole seconds, so 300 ms shows as "0s".
  EXPECT_EQ(message, "Network timeout: no response within 0s — connection may be stale after idle");

  // The caller's abort ends the stream with its reason.
  base::durations().readMs = 60000;
  std::string reason;
  base::runOnCore<void>([&]() -> base::Task<void> {
    base::AbortController ctrl;
    // The detached task gets its own copy of the controller, and the test relies on that copy
    // aborting the signal handed to the stream.
    base::detach([](base::AbortController c) -> base::Task<void> {
      co_await base::sleep(100);
      c.abort("Stopped by user");
    }(ctrl));
    try {
      StreamOptions o;
      o.model = "m";
      o.signal = ctrl.signal();
      ProviderConfig cfg{"k"};
        ChunkSink sink = [](const Json&) { return true; };
        co_await streamChatCompletion(cfg, Json::array(), o, sink);
    } catch (const base::AbortError& e) {
      reason = e.what();
    }
  }());
  EXPECT_EQ(reason, "Stopped by user");
  *release = true;
}

TEST_F(LoopbackService, ChatCompletionRetriesServerErrorsAndJudgesReplies) {
  std::atomic<int> calls{0};
  server_.Post("/api/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    // The first two calls answer 502 and are retried. From the third on, the handler checks that
    // the non-streaming body sends stream:false and the 0.3 default temperature.
    int n = calls++;
    if (n < 2) {
      res.status = 502;
      res.set_content("{}", "application/json");
      return;
    }
    if (n >= 100) {
      res.status = 400;
      res.set_content(R"({"error":{"message":"context too long"}})", "application/json");
      return;
    }
    auto body = base::jsonParse(req.body);
    EXPECT_EQ((*body)["stream"], false);
    EXPECT_EQ((*body)["temperature"], 0.3);
    res.set_content(R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})",
                    "application/json");
  });
  // analyzeImage goes through the retrying chat fetch and returns the reply's message text.
  std::string text = base::runOnCore<std::string>(
      analyzeImage(ProviderConfig{"k"}, "data:image/png;base64,AAAA", "what is this?"));
  EXPECT_EQ(text, "hi");
  EXPECT_EQ(calls.load(), 3);
  // Retry log lines name the caller's label, the status, the wait in whole seconds and the attempt
  // count out of five.
  EXPECT_EQ(logs_[0], "[Chat completion] Server error 502, retrying in 0s (attempt 1/5)");

  calls = 100;  // from now on the handler answers 400
  std::string message;
  base::runOnCore<void>([&]() -> base::Task<void> {
    try {
      ProviderConfig cfg{"k"};
      ChatOptions options{"m"};
      co_await chatCompletion(cfg, Json::array(), options);
    } catch (const std::exception& e) {
      message = e.what();
    }
  }());
  // A 400 reply's error.message is prefixed with "Chat completion failed:".
  EXPECT_EQ(message, "Chat completion failed: context too long");
}

TEST_F(LoopbackService, ByokStatusAsksAgainWhenCostIsZero) {
  base::durations().byokFirstWaitMs = 1;
  base::durations().byokSecondWaitMs = 1;
  std::atomic<int> calls{0};
  std::string seenId;
  server_.Get("/api/v1/generation", [&](const httplib::Request& req, httplib::Response& res) {
    seenId = req.get_param_value("id");
    int n = calls++;
    // The first reply reports is_byok with a zero cost, and the client asks a second time. The
    // later replies carry the real cost.
    if (n >= 100)
      res.status = 404;
    else if (n == 0)
      res.set_content(R"({"data":{"is_byok":true,"upstream_inference_cost":0}})", "application/json");
    else
      res.set_content(R"({"data":{"is_byok":true,"upstream_inference_cost":0.0042}})",
                      "application/json");
  });
  auto s = base::runOnCore<std::optional<ByokStatus>>(fetchGenerationByokStatus("k", "gen 1&x"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->isByok);
  EXPECT_DOUBLE_EQ(s->byokCost, 0.0042);
  EXPECT_EQ(calls.load(), 2);
  // The id reaches the server intact, so its space and "&" were encoded in the query string.
  EXPECT_EQ(seenId, "gen 1&x");

  calls = 100;  // from now on the handler answers 404
  // A failed lookup gives nullopt rather than throwing.
  EXPECT_FALSE(base::runOnCore<std::optional<ByokStatus>>(fetchGenerationByokStatus("k", "g")));
}

TEST_F(LoopbackService, CatalogueAndAccountFailures) {
  server_.Get("/api/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("{}", "application/json");
  });
  server_.Get("/api/v1/credits", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{}", "application/json");
  });
  // Runs a task to its end and returns its exception message, or "" when it did not throw.
  auto failure = [](base::Task<Json> t) {
    return base::runOnCore<std::string>([](base::Task<Json> t) -> base::Task<std::string> {
      try {
        co_await std::move(t);
      } catch (const std::exception& e) {
        co_return e.what();
      }
      co_return "";
    }(std::move(t)));
  };
  // The catalogue's 401 text differs from kInvalidApiKeyMessage: it has no "in Settings".
  EXPECT_EQ(failure(fetchModelsFromOpenRouter("k")),
            "Invalid API key. Please check your OpenRouter API key.");
  EXPECT_EQ(failure(fetchOpenRouterCredits("k")),
            "Failed to fetch account credits: Internal Server Error");
}


// The outcome of a task: "" when it finished, else its error message; "hung" when it had not
// ended after 30 s (a test of stopping must fail, not hang).
std::string outcomeOf(std::function<base::Task<void>()> body) {
  // The signal parameter is ignored; withTimeout's deadline alone ends a hung body with "hung".
  std::function<base::Task<std::string>(base::SignalPtr)> run =
      [body](base::SignalPtr) -> base::Task<std::string> {
    try {
      co_await body();
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "";
  };
  try {
    // The TimeoutError branch covers a withTimeout that throws at its deadline instead of
    // returning the fallback.
    return base::runOnCore<std::string>(base::withTimeout<std::string>(std::move(run), 30000, "hung"));
  } catch (const base::TimeoutError&) {
    return "hung";
  }
}

// Aborts `ctrl` with "Stopped" after ms.
void abortLater(base::AbortController ctrl, std::int64_t ms) {
  // Detached, so the abort fires while the caller is still awaiting its request.
  base::detach([](base::AbortController c, std::int64_t ms) -> base::Task<void> {
    co_await base::sleep(ms);
    c.abort("Stopped");
  }(std::move(ctrl), ms));
}

TEST(ProviderTimeouts, ReArmingAfterAnExpiryWasQueuedDoesNotAbort) {
  bool aborted = base::runOnCore<bool>([]() -> base::Task<bool> {
    // A 20 ms timeout with no caller signal; only the re-arm to 60 s should count.
    auto tc = std::make_shared<TimeoutController>(nullptr, 20);
    // This timer is due first: when the loop wakes up both handlers are queued, this one first,
    // so the re-arm comes after the controller's expiry was queued.
    auto first = std::make_shared<asio::steady_timer>(base::coreLoop(), std::chrono::milliseconds(10));
    first->async_wait([tc](const asio::error_code&) { tc->resetTimeout(60000); });
    // Blocking the core thread for 80 ms leaves both timers due when the loop next runs, so the
    // old expiry is already queued when resetTimeout runs. The generation counter must make that
    // expiry a no-op.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));  // a busy loop: both are due
    co_await base::sleep(50);
    co_return tc->signal()->aborted();
  }());
  EXPECT_FALSE(aborted) << "a healthy stream was aborted by an expiry from before its re-arm";
}

TEST_F(LoopbackService, RequestsTakeTheCallersSignalAndATimeLimit) {
  // Shared with the handlers: they may still be running when this body has returned (the
  // server stops in TearDown), so the flag must outlive it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto hang = [release](const httplib::Request&, httplib::Response& res) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.status = 500;
  };
  server_.Get("/api/v1/models", hang);
  server_.Get("/api/v1/credits", hang);
  server_.Get("/api/v1/generation", hang);
  // A 3600 s retry-after would park the retry for an hour, so only the caller's signal can end
  // that wait.
  server_.Post("/api/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("retry-after", "3600");
    res.set_content("{}", "application/json");
  });
  // A one-minute connect timeout keeps the timer from ending the hanging calls before the 100 ms
  // abort does. The short BYOK first wait lets that call reach its request quickly.
  base::durations().connectMs = 60000;
  base::durations().byokFirstWaitMs = 1;
  struct Case {
    const char* name;
    std::function<base::Task<void>(base::SignalPtr)> call;
  } cases[] = {
      {"models, no answer", [](base::SignalPtr s) -> base::Task<void> {
         const std::string key = "k";
         co_await fetchModelsFromOpenRouter(key, s);
       }},
      {"chat completion, waiting out a 429's retry-after", [](base::SignalPtr s) -> base::Task<void> {
         ChatOptions o{"m"};
         o.signal = s;
         const ProviderConfig config{"k"};
         co_await chatCompletion(config, Json::array(), o);
       }},
      {"BYOK status, no answer", [](base::SignalPtr s) -> base::Task<void> {
         const std::string key = "k", id = "g";
         co_await fetchGenerationByokStatus(key, id, s);
       }},
  };
  for (auto& c : cases) {
    base::AbortController ctrl;
    // Copied so that the coroutine below holds the callable itself rather than a reference into
    // the cases array.
    auto call = c.call;
    EXPECT_EQ(outcomeOf([&]() -> base::Task<void> {
                abortLater(ctrl, 100);
                co_await call(ctrl.signal());
              }),
              "Stopped")
        << c.name;
  }
  // Without a signal the connect timeout still ends the wait.
  base::durations().connectMs = 300;
  // With no caller signal, the 300 ms connect timeout ends the hanging credits request with the
  // timeout text.
  EXPECT_EQ(outcomeOf([]() -> base::Task<void> {
              const std::string key = "k";
              co_await fetchOpenRouterCredits(key);
            }),
            "Network timeout: no response within 0s — connection may be stale after idle");
  *release = true;
}

TEST_F(LoopbackService, ThrowingConsumerClosesTheConnection) {
  std::atomic<bool> closed{false}, release{false};
  server_.Post("/api/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      static const std::string part = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
      while (!release) {
        // A failed write means the client closed the connection, which is what the test waits for.
        if (!sink.write(part.data(), part.size())) {
          closed = true;
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      sink.done();
      return true;
    });
  });
  EXPECT_EQ(outcomeOf([]() -> base::Task<void> {
              StreamOptions o;
              o.model = "m";
              ChunkSink sink = [](const Json&) -> bool { throw base::Error("consumer failed"); };
              const ProviderConfig config{"k"};
              co_await streamChatCompletion(config, Json::array(), o, sink);
            }),
            "consumer failed");
  // Polls for up to 10 s for the server to see the closed connection after the exception reached
  // the caller.
  for (int i = 0; i < 1000 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(closed) << "the transfer went on after its consumer threw";
  release = true;
}

TEST_F(LoopbackService, ReadTimeoutCountsTheNetworkNotTheConsumer) {
  // The second chunk comes 2.6 s after the first; the consumer spends 2 s on the first, so the
  // network kept the reader waiting 0.6 s, well under the 1.5 s read timeout.
  server_.Post("/api/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      static const std::string part = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
      static const std::string done = "data: [DONE]\n\n";
      sink.write(part.data(), part.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(2600));
      sink.write(part.data(), part.size());
      sink.write(done.data(), done.size());
      sink.done();
      return true;
    });
  });
  base::durations().readMs = 1500;
  int chunks = 0;
  EXPECT_EQ(outcomeOf([&]() -> base::Task<void> {
              StreamOptions o;
              o.model = "m";
              ChunkSink sink = [&](const Json&) {
                // The sleep blocks the core thread, so the read timer must be paused during the
                // consumer's handling, or the 2 s would count as a stall.
                if (chunks++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
                return true;
              };
              const ProviderConfig config{"k"};
              co_await streamChatCompletion(config, Json::array(), o, sink);
            }),
            "");
  // Both events arrived and the stream ended at [DONE] without a timeout.
  EXPECT_EQ(chunks, 2);
}

TEST_F(LoopbackService, AdvancedStreamConnectTimeoutEndsWithTheHeaders) {
  // Headers at once, the first chunk after 1 s: within the read timeout, past the connect one.
  server_.Post("/api/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      static const std::string body =
          "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      sink.write(body.data(), body.size());
      sink.done();
      return true;
    });
  });
  // The 300 ms connect timeout covers only the wait for the headers. After they arrive the 20 s
  // read timeout governs, so the 1 s gap before the first event must not fail.
  base::durations().connectMs = 300;
  base::durations().readMs = 20000;
  int chunks = 0;
  EXPECT_EQ(outcomeOf([&]() -> base::Task<void> {
              AdvancedOptions o;
              o.model = "m";
              // Always returns true, so the stream runs until [DONE].
              ChunkSink sink = [&](const Json&) { return ++chunks > 0; };
              const ProviderConfig config{"k"};
              co_await streamAdvancedChatCompletion(config, Json::array(), o, sink);
            }),
            "");
  EXPECT_EQ(chunks, 1);
}

TEST_F(LoopbackService, StreamOwnsItsArgumentsWhenStartedAndLeftRunning) {
  std::string seenAuth, seenModel;
  server_.Post("/api/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    seenAuth = req.get_header_value("Authorization");
    seenModel = (*base::jsonParse(req.body))["model"].get<std::string>();
    res.set_content("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n",
                    "text/event-stream");
  });
  auto chunks = std::make_shared<int>(0);
  // Every argument dies with this lambda, before the stream even starts.
  auto started = [chunks] {
    ProviderConfig config{"sk-owned-by-the-stream"};
    StreamOptions o;
    o.model = "model/owned-by-the-stream";
    Json messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
    ChunkSink sink = [chunks](const Json&) { return ++*chunks > 0; };
    return base::spawn(streamChatCompletion(config, messages, o, sink));
  }();
  // The spawned task first runs here, after every local it was built from is gone.
  base::runOnCore<void>(started.get());
  EXPECT_EQ(seenAuth, "Bearer sk-owned-by-the-stream");
  EXPECT_EQ(seenModel, "model/owned-by-the-stream");
  // The request carried the copied key and model, and the copied sink counted the single event.
  EXPECT_EQ(*chunks, 1);
}

}  // namespace
}  // namespace veltra::engine
