/*
 * Drives a live BridgeServer over raw loopback sockets and checks its refusals, answers, page
 * serving and event stream, then tests the token set and command table on their own. Each fixture
 * case makes a fresh temp folder with one index page, registers the host commands into its own
 * table, starts the server on a free port and stops it in TearDown. Requests go through request(),
 * which runs the blocking exchange on a worker while the test thread drives the core loop, because
 * invoked commands run on that loop. The event test reads its stream on a separate thread because
 * that connection stays open.
 */
#include "app/bridge/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/bridge/host_commands.h"
#include "app/bridge/tokens.h"

namespace veltra::app::bridge {
namespace {

namespace fs = std::filesystem;

// status stays 0 when the connection fails or the answer has no space; head is everything before
// the first blank line, and body is everything after it (empty when no blank line arrived).
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One raw HTTP/1.1 exchange, so that every header is exactly what the case says.
Reply rawRequest(int port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // A failed connect gives status 0, which no case expects, so the case fails without hanging.
    return {};
  }
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  // The read loop ends only when the peer closes, so every request built here carries Connection:
  // close; without it recv would block for good.
  std::string in;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Reply r;
  auto sp = in.find(' ');
  // The status is the number after the first space of the status line, e.g. "HTTP/1.1 403
  // Forbidden" gives 403, since atoi stops at the next space.
  if (sp != std::string::npos) r.status = std::atoi(in.c_str() + sp + 1);
  auto end = in.find("\r\n\r\n");
  r.head = in.substr(0, end);
  // The + 4 skips the blank-line separator; with no separator the whole text is head.
  if (end != std::string::npos) r.body = in.substr(end + 4);
  return r;
}

// Runs the blocking exchange on a worker while this thread drives the core loop (commands run
// there).
Reply request(int port, std::string text) {
  // text is captured by value, so the job owns its own copy of the request.
  auto job = [port, text] { return rawRequest(port, text); };
  // Calling rawRequest directly here would block the core loop that invoked commands are posted
  // to, and the server's request thread would wait for an answer that never comes.
  return base::runOnCore<Reply>(base::offload(std::move(job)));
}

class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the folder name keeps parallel test processes apart; remove_all clears a folder
    // left behind by an earlier run with the same pid.
    dir_ = fs::path(::testing::TempDir()) / ("bridge-server-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ui");
    std::ofstream(dir_ / "ui" / "index.html") << "<!doctype html><title>Veltra</title>";
    registerHostCommands(table_, nullptr, dir_.string());
    ServerOptions o;
    o.assetsDir = (dir_ / "ui").string();
    server_ = std::make_unique<BridgeServer>(table_, events_, o);
    port_ = server_->start();
  }
  void TearDown() override {
    server_->stop();
    fs::remove_all(dir_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string bearer(Role r) const { return "Authorization: Bearer " + server_->token(r) + "\r\n"; }
  std::string post(const std::string& path, const std::string& headers,
                   const std::string& body = "{}") const {
    // Content-Length is the byte size of body, so the server reads exactly the JSON; Connection:
    // close lets rawRequest's read loop end.
    return "POST " + path + " HTTP/1.1\r\n" + headers + "Content-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }

  fs::path dir_;
  CommandTable table_;
  EventHub events_;
  std::unique_ptr<BridgeServer> server_;
  int port_ = 0;
};

// Each case breaks one header or credential and keeps the rest valid; e.g. "Host with another
// port" sends the main token but names port_ + 1. An empty bearer or a token in the query string
// counts as no token (401), not as a wrong one.
TEST_F(BridgeServerTest, EveryRefusalOfTheTableAndTheCallsThatPass) {
  const std::string h = "Host: " + host() + "\r\n";
  const std::string own = "Origin: http://" + host() + "\r\n";
  const std::string mainTok = bearer(Role::Main);
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  std::vector<Case> cases = {
      {"no token", post("/api/invoke/app_info", h), 401},
      {"wrong token",
       post("/api/invoke/app_info", h + "Authorization: Bearer " + newToken() + "\r\n"), 403},
      {"empty bearer", post("/api/invoke/app_info", h + "Authorization: Bearer \r\n"), 401},
      {"token of another role", post("/api/invoke/save_image", h + bearer(Role::Hud)), 403},
      {"token only in the query string",
       post("/api/invoke/app_info?token=" + server_->token(Role::Main), h), 401},
      {"foreign Host",
       post("/api/invoke/app_info",
            "Host: evil.example:" + std::to_string(port_) + "\r\n" + mainTok),
       403},
      {"empty Host", post("/api/invoke/app_info", "Host: \r\n" + mainTok), 403},
      {"no Host", post("/api/invoke/app_info", mainTok), 403},
      {"localhost is not the address served",
       post("/api/invoke/app_info", "Host: localhost:" + std::to_string(port_) + "\r\n" + mainTok),
       403},
      {"Host with another port",
       post("/api/invoke/app_info",
            "Host: 127.0.0.1:" + std::to_string(port_ + 1) + "\r\n" + mainTok),
       403},
      {"foreign Origin",
       post("/api/invoke/app_info", h + mainTok + "Origin: http://evil.example\r\n"), 403},
      {"null Origin", post("/api/invoke/app_info", h + mainTok + "Origin: null\r\n"), 403},
      {"own Origin with another port",
       post("/api/invoke/app_info",
            h + mainTok + "Origin: http://127.0.0.1:" + std::to_string(port_ + 1) + "\r\n"),
       403},
      {"overlay calling a window command",
       post("/api/invoke/show_from_tray", h + bearer(Role::Overlay)), 403},
      {"overlay calling app_info", post("/api/invoke/app_info", h + bearer(Role::Overlay)), 403},
      {"hud calling a destructive command",
       post("/api/invoke/delete_conversation_images", h + bearer(Role::Hud),
            R"({"conversationId":"abc"})"),
       403},
      {"unknown command", post("/api/invoke/no_such_command", h + mainTok), 403},
      {"unknown /api path",
       "GET /api/secret HTTP/1.1\r\n" + h + mainTok + "Connection: close\r\n\r\n", 403},
      {"events without a token", "GET /api/events HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n",
       401},
      {"events with a foreign Origin",
       "GET /api/events HTTP/1.1\r\n" + h + mainTok +
           "Origin: http://evil.example\r\nConnection: close\r\n\r\n",
       403},
      {"page with a foreign Host",
       "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 403},
      {"valid call", post("/api/invoke/app_info", h + mainTok), 200},
      {"valid call from the page's own origin", post("/api/invoke/app_info", h + mainTok + own),
       200},
      {"hud calling its own command", post("/api/invoke/app_info", h + bearer(Role::Hud)), 200},
  };
  for (auto& c : cases) {
    Reply r = request(port_, c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    // A refusal must have an empty body and must not echo the main token anywhere in its head.
    if (c.status == 401 || c.status == 403) {
      EXPECT_EQ(r.body, "") << c.what << ": a refusal tells nothing";
      EXPECT_EQ(r.head.find(server_->token(Role::Main)), std::string::npos) << c.what;
    }
  }
}

// Covers the three kinds of invoke answer: 200 with the command's JSON, 400 when the arguments
// fail parsing or checking, and 500 when the command itself throws.
TEST_F(BridgeServerTest, AnswersValuesArgumentErrorsAndCommandErrors) {
  const std::string h = "Host: " + host() + "\r\n" + bearer(Role::Main);
  Reply ok = request(port_, post("/api/invoke/app_info", h));
  ASSERT_EQ(ok.status, 200);
  auto info = nlohmann::json::parse(ok.body);
  EXPECT_EQ(info["name"], "Veltra");
  EXPECT_EQ(info["window"], "main");

  Reply saved = request(
      port_,
      post(
          "/api/invoke/save_image", h,
          R"({"conversationId":"c1","imageId":"i1","base64Data":"data:image/png;base64,iVBORw0KGgo="})"));
  // The answer's filename is imageId plus .png, and the file appears under dir_/images/c1.
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(nlohmann::json::parse(saved.body)["filename"], "i1.png");
  EXPECT_TRUE(fs::exists(dir_ / "images" / "c1" / "i1.png"));

  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // In the ".." case the arguments pass the table's type check, so no 400 is given; the command
  // rejects the id itself, and that failure comes back as 500.
  for (auto& c : std::vector<Case>{
           {R"({"conversationId":"c1"})", 400,
            "Invalid arguments for load_image: missing required argument filename"},
           {R"({"conversationId":"c1","filename":7})", 400,
            "Invalid arguments for load_image: filename must be a string"},
           {R"([1,2])", 400, "Invalid arguments for load_image: expected an object"},
           {R"({"conversationId":"..","filename":"i1.png"})", 500,
            "Invalid conversationId: \"..\" (expected letters, digits, '_' or '-')"},
           {R"(not json)", 400, "The arguments are not valid JSON"},
       }) {
    Reply r = request(port_, post("/api/invoke/load_image", h, c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("error", ""), c.error) << c.body;
  }
  // No window was given in SetUp, so this window command fails with 500 and kNoWindowError.
  Reply noWindow = request(port_, post("/api/invoke/minimize_to_tray", h));
  EXPECT_EQ(noWindow.status, 500);
  EXPECT_EQ(nlohmann::json::parse(noWindow.body)["error"], kNoWindowError);
}

TEST_F(BridgeServerTest, PagesCarryAStrictContentSecurityPolicyAndStayInTheirFolder) {
  const std::string h = "Host: " + host() + "\r\nConnection: close\r\n\r\n";
  Reply page = request(port_, "GET / HTTP/1.1\r\n" + h);
  EXPECT_EQ(page.status, 200);
  // Only the start of the CSP value is matched, so further directives may follow it.
  EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'none'; script-src 'self'"),
            std::string::npos);
  EXPECT_NE(page.body.find("<title>Veltra</title>"), std::string::npos);
  // A literal ../, a percent-encoded .., a dot-file and a missing file must all give 404.
  for (const char* path :
       {"/../bridge-server-test/ui/index.html", "/%2e%2e/x", "/.hidden", "/nope.js"})
    EXPECT_EQ(request(port_, std::string("GET ") + path + " HTTP/1.1\r\n" + h).status, 404) << path;
}

// Three events are emitted before connecting, and Last-Event-ID is set one below the second
// event's id, so the replay must start exactly at tray-new-chat: "before" is not replayed, and the
// Hud-only event is filtered out of this Main stream.
TEST_F(BridgeServerTest, EventStreamDeliversEventsAndReplaysWhatAReconnectingClientMissed) {
  events_.emit("before", base::Json{{"n", 1}});
  std::uint64_t second = events_.emit("tray-new-chat", nullptr, Role::Main);
  events_.emit("for-the-hud", nullptr, Role::Hud);
  // The stream stays open: read it on its own thread until the wanted text arrives.
  std::string got;
  std::mutex mu;
  std::condition_variable cv;
  std::thread reader([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\n" + bearer(Role::Main) +
                      "Last-Event-ID: " + std::to_string(second - 1) + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // The 30-second receive timeout bounds each recv, so a stream that never delivers ends the
    // loop instead of hanging the test.
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      std::lock_guard lock(mu);
      got.append(buf, static_cast<size_t>(n));
      cv.notify_all();
      // The stream never ends by itself, so the reader stops once the live event has arrived.
      if (got.find("veltra-drag-leave") != std::string::npos) break;
    }
    ::close(fd);
  });
  {
    // Waits for the ": connected" line, so the event below is emitted while the stream is open and
    // is delivered live rather than replayed.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                            [&] { return got.find(": connected") != std::string::npos; }));
  }
  events_.emit("veltra-drag-leave", nullptr, Role::Main);
  reader.join();
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(got.find("event: before"), std::string::npos) << "only what came after the last id";
  EXPECT_NE(got.find("id: " + std::to_string(second) + "\nevent: tray-new-chat\ndata: null\n\n"),
            std::string::npos);
  EXPECT_EQ(got.find("for-the-hud"), std::string::npos) << "another window's event";
  EXPECT_NE(got.find("event: veltra-drag-leave\ndata: null"), std::string::npos);
}

TEST(BridgeTokens, FreshPerRoleAndCompared) {
  TokenSet a, b;
  // 64 characters come from 32 random bytes in hex; match gives nullopt for another set's token, a
  // 63-character prefix and the empty string.
  EXPECT_EQ(a.token(Role::Main).size(), 64u);
  EXPECT_NE(a.token(Role::Main), b.token(Role::Main));
  EXPECT_NE(a.token(Role::Main), a.token(Role::Hud));
  EXPECT_EQ(a.match(a.token(Role::Overlay)), Role::Overlay);
  EXPECT_EQ(a.match(b.token(Role::Main)), std::nullopt);
  EXPECT_EQ(a.match(a.token(Role::Main).substr(0, 63)), std::nullopt);
  EXPECT_EQ(a.match(""), std::nullopt);
}

// The fourth field marks wipe as destructive, so allows() refuses hud although its roles are
// kMainAndHud.
TEST(CommandTable, SensitiveCommandsStayWithMainAndArgumentsAreCheckedFirst) {
  CommandTable t;
  bool ran = false;
  t.add({"wipe",
         kMainAndHud,
         {{"id"}, {"count", ArgType::Integer, true}},
         true,
         [&ran](base::Json, CallContext) -> base::Task<base::Json> {
           ran = true;
           co_return base::Json(true);
         }});
  EXPECT_TRUE(t.allows("wipe", Role::Main));
  EXPECT_FALSE(t.allows("wipe", Role::Hud)) << "a destructive command is main's alone";
  EXPECT_FALSE(t.allows("nope", Role::Main));
  auto call = [&](base::Json args, Role role) {
    return base::runOnCore<base::Json>(t.invoke("wipe", std::move(args), CallContext{role}));
  };
  EXPECT_THROW(call(base::Json{{"id", "x"}}, Role::Hud), RefusedError);
  EXPECT_THROW(call(base::Json{{"count", 2}}, Role::Main), ArgumentError);
  EXPECT_THROW(call(base::Json{{"id", "x"}, {"count", 2.5}}, Role::Main), ArgumentError);
  // ran stays false, so the role and argument checks run before the handler. count is an optional
  // Integer: null passes, 3.0 passes as a whole number, 2.5 fails, and a missing id fails.
  EXPECT_FALSE(ran);
  EXPECT_EQ(call(base::Json{{"id", "x"}, {"count", nullptr}}, Role::Main), true);
  EXPECT_EQ(call(base::Json{{"id", "x"}, {"count", 3.0}}, Role::Main), true);
}

}  // namespace
}  // namespace veltra::app::bridge
