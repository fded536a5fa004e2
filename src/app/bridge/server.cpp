#include "app/bridge/server.h"

#include <httplib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/bridge/tokens.h"
#include "base/log.h"

namespace veltra::app::bridge {

namespace fs = std::filesystem;

namespace {

// Scripts, styles and images from the app's own origin only; the bridge is the only connection.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self'; connect-src 'self'; manifest-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Unknown extensions are served as opaque bytes, and the nosniff header set in routes stops the
// browser from guessing a type.
const char* contentType(const std::string& ext) {
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".map") return "application/json";
  return "application/octet-stream";
}

// "/a/b.js" -> "a/b.js" when every part is a plain name (no "..", no hidden files).
std::optional<std::string> assetPath(const std::string& path) {
  // The root maps to index.html, and any other path loses its leading slash; for example,
  // "/css/app.css" becomes "css/app.css".
  std::string rel = path == "/" ? "index.html" : path.substr(1);
  // Paths longer than 200 characters are refused outright.
  if (rel.empty() || rel.size() > 200) return std::nullopt;
  std::size_t start = 0;
  // The <= lets the loop check the segment after the final slash too. Example: "a/b.js" checks "a"
  // and then "b.js", while "a/" fails on the empty part after the slash.
  while (start <= rel.size()) {
    auto end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    auto part = std::string_view(rel).substr(start, end - start);
    // A leading dot rejects ".", ".." and hidden names in every segment.
    if (part.empty() || part[0] == '.') return std::nullopt;
    for (char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
        return std::nullopt;
    start = end + 1;
  }
  return rel;
}

std::string errorBody(const std::string& message) {
  return base::jsonStringify(base::Json{{"error", message}});
}

struct Outcome {
  int status = 200;
  std::string body;
};

// Runs on the core loop and fulfils done once the command completes or throws. RefusedError
// becomes 403 with no body, ArgumentError becomes 400, and any other exception becomes 500, each
// of the last two with a JSON error body.
base::Task<void> runInvoke(const CommandTable* table, std::string name, base::Json args,
                           CallContext ctx, std::shared_ptr<std::promise<Outcome>> done) {
  Outcome out;
  try {
    base::Json value = co_await table->invoke(std::move(name), std::move(args), ctx);
    out.body = base::jsonStringify(value);
  } catch (const RefusedError&) {
    out = {403, ""};
  } catch (const ArgumentError& e) {
    out = {400, errorBody(e.what())};
  } catch (const std::exception& e) {
    out = {500, errorBody(e.what())};
  } catch (...) {
    out = {500, errorBody("Unknown error")};
  }
  done->set_value(std::move(out));
}

}  // namespace

std::string assetsDirectory() {
  // A non-empty VELTRA_UI_DIR takes precedence. Otherwise the "ui" folder beside the running
  // executable is used, found through /proc/self/exe, or a relative "ui" when that link cannot be
  // read.
  if (const char* env = std::getenv("VELTRA_UI_DIR"); env && *env) return env;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "ui";
  return (exe.parent_path() / "ui").string();
}

struct BridgeServer::Impl {
  const CommandTable& table;
  EventHub& events;
  ServerOptions options;
  TokenSet tokens;
  httplib::Server server;
  std::thread thread;
  // Handler threads read these while start and stop write them, so they are atomic. streams counts
  // the open event streams against maxEventStreams.
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> streams{0};
  // Filled in by start from the bound port; trustedSender compares incoming headers against them.
  std::string host, originText;

  Impl(const CommandTable& t, EventHub& e, ServerOptions o)
      : table(t), events(e), options(std::move(o)) {
    if (options.assetsDir.empty()) options.assetsDir = assetsDirectory();
  }

  // Host and Origin for every request (DNS rebinding, foreign pages).
  bool trustedSender(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host)
      return false;
    if (req.has_header("Origin"))
      return req.get_header_value_count("Origin") == 1 &&
             req.get_header_value("Origin") == originText;
    return true;
  }

  // The caller's role from its bearer token; sets 401/403 and answers nullopt otherwise.
  std::optional<Role> authorise(const httplib::Request& req, httplib::Response& res) const {
    // A missing, repeated, non-Bearer or empty token gets 401 with a challenge; a well-formed
    // token that matches no role gets 403.
    static const std::string kBearer = "Bearer ";
    std::string auth = req.get_header_value("Authorization");
    if (req.get_header_value_count("Authorization") != 1 || auth.rfind(kBearer, 0) != 0 ||
        auth.size() == kBearer.size()) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer");
      return std::nullopt;
    }
    auto role = tokens.match(std::string_view(auth).substr(kBearer.size()));
    if (!role) res.status = 403;
    return role;
  }

  void handleInvoke(const httplib::Request& req, httplib::Response& res) {
    auto role = authorise(req, res);
    if (!role) return;
    std::string name = req.matches[1];
    // Refused before the body is parsed, so a command the role may not call costs no parsing.
    if (!table.allows(name, *role)) {
      res.status = 403;
      return;
    }
    base::Json args = base::Json::object();
    // An empty body means no arguments, which is passed on as an empty object.
    if (!req.body.empty()) {
      auto parsed = base::jsonParse(req.body);
      if (!parsed) {
        res.status = 400;
        res.set_content(errorBody("The arguments are not valid JSON"), "application/json");
        return;
      }
      args = std::move(*parsed);
    }
    auto done = std::make_shared<std::promise<Outcome>>();
    auto answer = done->get_future();
    CallContext ctx{*role};
    // The table is touched only on the core loop. The shared promise keeps the result slot alive
    // whichever side finishes first.
    base::postToCore([t = &table, name, args = std::move(args), ctx, done]() mutable {
      base::detach(runInvoke(t, std::move(name), std::move(args), ctx, done), "bridge command");
    });
    // Polls every 500 ms so that a stop during a long command frees this pool thread with 503; the
    // command still finishes on the core loop and its result goes unread.
    while (answer.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) {
      if (stopping) {
        res.status = 503;
        return;
      }
    }
    Outcome out = answer.get();
    res.status = out.status;
    if (!out.body.empty()) res.set_content(out.body, "application/json");
  }

  void handleEvents(const httplib::Request& req, httplib::Response& res) {
    auto role = authorise(req, res);
    if (!role) return;
    // Checked before subscribing; streams is raised only once the subscription exists.
    if (streams.load() >= options.maxEventStreams) {
      res.status = 503;
      return;
    }
    std::optional<std::uint64_t> after;
    if (auto last = req.get_header_value("Last-Event-ID"); !last.empty()) {
      try {
        // A header that is not a number is ignored, and the stream then starts with no replay.
        after = std::stoull(last);
      } catch (...) {
      }
    }
    auto sub = events.subscribe(*role, after);
    ++streams;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    int keepAlive = options.keepAliveMs;
    bool first = true;
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, keepAlive, first](size_t, httplib::DataSink& sink) mutable {
          // The first call sends a comment line at once, so the client sees the stream open before
          // any event arrives.
          if (first) {
            first = false;
            static const std::string hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          // Blocks for up to keepAlive ms. An empty batch becomes a keep-alive comment, whose
          // write fails on a dead connection.
          auto batch = sub->wait(keepAlive);
          // Finishing the stream on close or stop lets the pool thread return; a failed write
          // below returns false and ends the stream as well.
          if (sub->closed() || stopping) {
            sink.done();
            return true;
          }
          std::string text;
          // Each event becomes an SSE record whose id is its sequence number, so the browser can
          // send it back as Last-Event-ID on reconnect and the hub replays what was missed.
          for (auto& e : batch)
            text += "id: " + std::to_string(e.seq) + "\nevent: " + e.name + "\ndata: " + e.payload +
                    "\n\n";
          if (text.empty()) text = ": keep-alive\n\n";
          return sink.is_writable() && sink.write(text.data(), text.size());
        },
        [this, sub](bool) {
          events.unsubscribe(sub);
          --streams;
        });
  }

  void handleAsset(const httplib::Request& req, httplib::Response& res) {
    auto rel = assetPath(req.path);
    if (!rel) {
      res.status = 404;
      return;
    }
    fs::path file = fs::path(options.assetsDir) / *rel;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      res.status = 404;
      // Only a missing index.html gets an explanatory text; other missing assets get a bare 404.
      if (*rel == "index.html")
        res.set_content("The pages are not built: run scripts/setup.sh build.", "text/plain");
      return;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string ext = file.extension().string();
    // HTML pages carry the content security policy and are never cached; other assets may be
    // cached but are revalidated on every use.
    if (ext == ".html") {
      res.set_header("Content-Security-Policy", kContentSecurityPolicy);
      res.set_header("Cache-Control", "no-store");
    } else {
      res.set_header("Cache-Control", "no-cache");
    }
    res.set_content(buf.str(), contentType(ext));
  }

  void routes() {
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"},
                                {"Cross-Origin-Resource-Policy", "same-origin"}});
    // 64 MiB is the request body limit.
    server.set_payload_max_length(64u << 20);  // a 20 MiB image as base64, with room
    server.set_keep_alive_timeout(5);
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
    // process share our port (and its requests) instead of failing to bind.
    server.set_socket_options([](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Event streams hold a thread each; commands keep the rest.
    std::size_t threads = options.maxEventStreams + 8;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Runs before any route, so a foreign Host or Origin is refused with 403 even for assets.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (trustedSender(req)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    });
    server.Post(R"(/api/invoke/([A-Za-z0-9_.\-]{1,100}))",
                [this](const httplib::Request& q, httplib::Response& r) { handleInvoke(q, r); });
    server.Get("/api/events",
               [this](const httplib::Request& q, httplib::Response& r) { handleEvents(q, r); });
    // Any other /api path: authenticate first so nothing about the table leaks.
    auto other = [this](const httplib::Request& q, httplib::Response& r) {
      // Unauthenticated callers get 401 as usual; authenticated ones get 403 for any path that is
      // not a real endpoint.
      if (authorise(q, r)) r.status = 403;
    };
    server.Get(R"(/api/.*)", other);
    server.Post(R"(/api/.*)", other);
    // Registered last so the /api routes above are matched first.
    server.Get(R"(/.*)",
               [this](const httplib::Request& q, httplib::Response& r) { handleAsset(q, r); });
  }
};

BridgeServer::BridgeServer(const CommandTable& table, EventHub& events, ServerOptions options)
    : impl_(std::make_unique<Impl>(table, events, std::move(options))) {
  impl_->routes();
}

BridgeServer::~BridgeServer() {
  stop();
}

int BridgeServer::start() {
  auto& s = impl_->server;
  int port = impl_->options.port;
  // Port 0 asks the system for a free port, whose number then replaces port; otherwise the given
  // port must be free. Only the loopback address is bound.
  bool ok =
      port == 0 ? (port = s.bind_to_any_port("127.0.0.1")) > 0 : s.bind_to_port("127.0.0.1", port);
  if (!ok)
    throw base::Error("Cannot listen on 127.0.0.1:" + std::to_string(impl_->options.port) +
                      " (is the port in use?)");
  impl_->port = port;
  impl_->host = "127.0.0.1:" + std::to_string(port);
  impl_->originText = "http://" + impl_->host;
  // Listening runs on its own thread so that start returns the port at once.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  return port;
}

void BridgeServer::stop() {
  // exchange makes stop run only once, even when the destructor calls it again. Streams are closed
  // before the server stops so that their blocked waits return.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->events.closeAll();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int BridgeServer::port() const {
  return impl_->port;
}
std::string BridgeServer::origin() const {
  return impl_->originText;
}
const std::string& BridgeServer::token(Role role) const {
  return impl_->tokens.token(role);
}

std::string BridgeServer::pageUrl(Role role) const {
  // Example: the main window gets origin + "/#token=" + its token, and any other role gets "/<role
  // name>.html" before the fragment. A URL fragment is not sent to the server in requests.
  std::string page = role == Role::Main ? "/" : "/" + std::string(roleName(role)) + ".html";
  return origin() + page + "#token=" + token(role);
}

}  // namespace veltra::app::bridge
