// The libcurl client against loopback servers that stall, flood and watch their connections.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>

#include "base/runtime.h"
#include "platform/http.h"

namespace veltra::platform {
namespace {

using base::Task;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    release_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.url = url(path);
    return r;
  }
  // A streamed reply that writes `part` every few milliseconds until the client goes away (or
  // `limit` bytes were written); `closed` is set once a write fails. Binary, so that the server
  // does not compress (and hold back) the small parts.
  void serveEndless(const std::string& path, std::string part, std::size_t limit = SIZE_MAX) {
    server_.Get(path, [this, part, limit](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this, part, limit](size_t, httplib::DataSink& sink) {
        while (!release_ && written_ < limit) {
          if (!sink.write(part.data(), part.size())) {
            closed_ = true;
            return false;
          }
          written_ += part.size();
          if (part.size() < 4096) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sink.done();
        return true;
      });
    });
  }
  // Waits (off the core loop) until the server saw its client go away.
  bool waitClosed() {
    for (int i = 0; i < 1000 && !closed_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return closed_;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> release_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> written_{0};
};

TEST_F(HttpClientTest, DroppingTheResponseOrCancellingStopsTheTransfer) {
  serveEndless("/endless", "tick\n");
  // The reader lets go without reading to the end: the connection closes.
  base::runOnCore<void>([this]() -> Task<void> {
    auto response = co_await httpClient().fetch(get("/endless"), nullptr);
    auto first = co_await response->read();
    EXPECT_TRUE(first);
  }());
  EXPECT_TRUE(waitClosed()) << "the transfer went on after its response was dropped";

  // cancel(): later reads end, even with chunks already buffered.
  closed_ = false;
  base::runOnCore<void>([this]() -> Task<void> {
    auto response = co_await httpClient().fetch(get("/endless"), nullptr);
    co_await base::sleep(100);  // let chunks pile up
    response->cancel();
    auto after = co_await response->read();
    EXPECT_FALSE(after);
  }());
  EXPECT_TRUE(waitClosed());
}

TEST_F(HttpClientTest, AbortMakesTheNextReadThrowEvenWithBufferedChunks) {
  serveEndless("/endless", "tick\n");
  std::string reason = base::runOnCore<std::string>([this]() -> Task<std::string> {
    base::AbortController ctrl;
    auto response = co_await httpClient().fetch(get("/endless"), ctrl.signal());
    co_await base::sleep(100);  // chunks are waiting in the buffer
    ctrl.abort("Stopped by user");
    try {
      co_await response->read();
    } catch (const base::AbortError& e) {
      co_return e.what();
    }
    co_return "read after abort did not throw";
  }());
  EXPECT_EQ(reason, "Stopped by user");
  EXPECT_TRUE(waitClosed());
}

TEST_F(HttpClientTest, SlowReaderPausesTheTransferAndGetsEveryByte) {
  constexpr std::size_t kTotal = 64u << 20;
  serveEndless("/flood", std::string(64 << 10, 'x'), kTotal);
  std::size_t got = base::runOnCore<std::size_t>([this]() -> Task<std::size_t> {
    auto response = co_await httpClient().fetch(get("/flood"), nullptr);
    // The reader is stalled: the server can only fill what the transfer buffers before it pauses
    // plus the sockets' buffers, never the whole body.
    co_await base::sleep(1500);
    EXPECT_LT(written_.load(), kTotal / 3) << "the transfer did not pause for the reader";
    std::size_t n = 0;
    while (auto chunk = co_await response->read()) n += chunk->size();
    co_return n;
  }());
  EXPECT_EQ(got, kTotal);
}

TEST_F(HttpClientTest, ShutdownStopsRunningTransfersAndTheNextFetchStartsAgain) {
  serveEndless("/endless", "tick\n");
  server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  ResponsePtr response = base::runOnCore<ResponsePtr>(httpClient().fetch(get("/endless"), nullptr));
  shutdownHttpClient();
  EXPECT_TRUE(waitClosed()) << "the connection outlived the client";
  std::string outcome = base::runOnCore<std::string>([](ResponsePtr r) -> Task<std::string> {
    try {
      while (co_await r->read()) {
      }
    } catch (const NetworkError& e) {
      co_return e.what();
    }
    co_return "ended without an error";
  }(response));
  EXPECT_EQ(outcome, "fetch failed: the HTTP client stopped");
  response.reset();
  std::string text = base::runOnCore<std::string>([this]() -> Task<std::string> {
    auto r = co_await httpClient().fetch(get("/hello"), nullptr);
    co_return co_await r->text();
  }());
  EXPECT_EQ(text, "hello");
}

}  // namespace
}  // namespace veltra::platform
