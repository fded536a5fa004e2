// The bridge's loopback HTTP server, used by the desktop window and by a browser alike.
//
//   POST /api/invoke/<command>   one JSON object of arguments -> 200 with the JSON answer,
//                                400 {"error"} for bad arguments, 500 {"error"} when it fails
//   GET  /api/events             server-sent events (`id`, `event`, `data` lines); a reconnecting
//                                client sends `Last-Event-ID` and gets what it missed
//   GET  /, /<asset>             the pages (from the assets folder), with a strict CSP
//
// Every request must name the exact `Host` served (127.0.0.1:PORT) and, when it has an `Origin`,
// come from the server's own origin. Every /api request carries its window's token as
// `Authorization: Bearer <token>` (a token elsewhere is not looked at). Refusals are bare: 401
// without a token, 403 for everything else (wrong token, a command the role may not call, a
// foreign Host or Origin).
//
// Threads: the server runs its own accept and request threads; a command is posted to the core
// loop and the request thread waits for its answer. start()/stop() from one owning thread.
#pragma once

#include <memory>
#include <string>

#include "app/bridge/command_table.h"
#include "app/bridge/events.h"

namespace veltra::app::bridge {

struct ServerOptions {
  int port = 0;             // 0: any free port
  std::string assetsDir;    // the built pages; empty: assetsDirectory()
  int keepAliveMs = 15000;  // comment lines on an idle event stream
  std::size_t maxEventStreams = 8;
};

// Where the built pages are: $VELTRA_UI_DIR, else "ui" beside the executable.
std::string assetsDirectory();

class BridgeServer {
 public:
  BridgeServer(const CommandTable& table, EventHub& events, ServerOptions options = {});
  ~BridgeServer();  // stops

  // Binds 127.0.0.1 and starts serving; the port bound. Throws base::Error when it cannot bind.
  int start();
  // Ends the event streams, stops accepting and joins the server threads. Idempotent.
  void stop();

  int port() const;
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  const std::string& token(Role role) const;
  // The page of a window role with its token in the fragment (never sent to the server).
  std::string pageUrl(Role role) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltra::app::bridge
