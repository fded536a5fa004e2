/*
 * Drives one MCP server through its transport. connect hands the transport close, error and
 * notification events that reach the client's callbacks only through weak pointers, starts the
 * transport and performs the initialize handshake. Only then does it set initialized_, the flag
 * every later request checks. Listing methods either fetch one page or follow nextCursor through
 * listAll. The coroutine entry points call shared_from_this, so the client must be owned by a
 * shared_ptr and stays alive across each suspension.
 */
#include "tools/mcp_client.h"

#include <nlohmann/json.hpp>

#include <set>

#include "base/errors.h"
#include "base/log.h"

namespace veltra::tools {

namespace {
// A server that answers every page with the same cursor would page forever.
constexpr int kMcpMaxPages = 1000;
}  // namespace

McpClient::McpClient(McpTransportPtr transport) : transport_(std::move(transport)) {}

// The null check allows a client constructed with an empty transport pointer.
McpClient::~McpClient() {
  if (transport_) transport_->stop();
}

bool McpClient::isConnected() const {
  // Both conditions must hold: initialized_ is set only once the handshake has been answered, and
  // the transport may have closed since then.
  return initialized_ && transport_->connected();
}

void McpClient::requireConnected() const {
  if (!isConnected()) throw base::Error("MCP client is not connected");
}

base::Task<void> McpClient::connect() {
  // self keeps the client alive across the awaits below. The event lambdas capture only a weak
  // pointer, so the events stored in the transport form no ownership cycle with the client.
  auto self = shared_from_this();
  std::weak_ptr<McpClient> weak = self;
  McpTransportEvents events;
  events.onClose = [weak] {
    auto c = weak.lock();
    if (!c) return;
    // onClose fires only for a connection that had completed the handshake. A close during
    // connect, or a second close, is silent.
    bool was = c->initialized_;
    c->initialized_ = false;
    if (was && c->onClose) c->onClose();
  };
  events.onError = [weak](const std::string& m) {
    if (auto c = weak.lock(); c && c->onError) c->onError(m);
  };
  events.onNotification = [weak](const Json& m) {
    if (auto c = weak.lock(); c && c->onNotification) c->onNotification(m);
  };
  transport_->setEvents(std::move(events));
  // The error text is kept so the transport can be inspected and stopped after the try block,
  // before the error is rethrown as base::Error.
  std::string failure;
  try {
    co_await transport_->start();
    Json params = {{"protocolVersion", "2024-11-05"},
                   {"capabilities", {{"roots", {{"listChanged", true}}}}},
                   {"clientInfo", {{"name", "veltra"}, {"version", "1.0.0"}}}};
    Json result = co_await transport_->request("initialize", std::move(params));
    if (result.is_object()) {
      capabilities_ = result.value("capabilities", Json::object());
      serverInfo_ = result.value("serverInfo", Json::object());
    }
    // initialized_ is set before the initialized notification goes out, so requests issued as soon
    // as connect returns pass requireConnected.
    initialized_ = true;
    transport_->notify("notifications/initialized", nullptr);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A server that went away during start-up says why on its error output.
  std::string tail = transport_->connected() ? std::string() : transport_->stderrTail();
  // Stopped before rethrowing so that a failed connect leaves no running transport. The error tail
  // is read only for a transport that is no longer connected, giving "message\nlast error lines".
  transport_->stop();
  if (!tail.empty()) failure += "\n" + tail;
  throw base::Error(failure);
}

void McpClient::disconnect() {
  // Unlike the destructor, this calls stop only for a connected transport. Clearing the handshake
  // values makes getCapabilities and getServerInfo return nullopt afterwards.
  if (transport_->connected()) transport_->stop();
  initialized_ = false;
  capabilities_.reset();
  serverInfo_.reset();
}

base::Task<Json> McpClient::listPage(std::string method, std::optional<std::string> cursor) {
  // A null params means the first page, with no cursor. The local copy of transport_ keeps the
  // transport alive while the request is pending.
  requireConnected();
  Json params = nullptr;
  if (cursor) params = {{"cursor", *cursor}};
  auto transport = transport_;
  co_return co_await transport->request(std::move(method), std::move(params));
}

base::Task<Json> McpClient::listAll(std::string method, std::string field) {
  auto self = shared_from_this();
  Json all = Json::array();
  std::optional<std::string> cursor;
  // seen holds every cursor already followed. If page 1 answers "c1" and page 2 answers "c1"
  // again, insert fails and the loop ends instead of fetching page 2 forever.
  std::set<std::string> seen;
  for (int page = 0; page < kMcpMaxPages; ++page) {
    Json answer = co_await listPage(method, cursor);
    // A non-object answer, or a field that is missing or not an array, adds nothing but does not
    // fail the listing.
    if (answer.is_object()) {
      auto items = answer.find(field);
      if (items != answer.end() && items->is_array())
        for (auto& item : *items) all.push_back(item);
    }
    auto next = answer.is_object() ? base::getString(answer, "nextCursor") : std::nullopt;
    // A missing or empty nextCursor ends the walk. Items from every page already fetched are still
    // returned.
    if (!next || next->empty() || !seen.insert(*next).second) break;
    cursor = next;
  }
  co_return all;
}

// The page and all-pages wrappers only choose the method name and the array field. Each holds self
// so the client outlives the awaited call.
base::Task<Json> McpClient::listTools(std::optional<std::string> cursor) {
  auto self = shared_from_this();
  co_return co_await listPage("tools/list", std::move(cursor));
}
base::Task<Json> McpClient::getAllTools() {
  auto self = shared_from_this();
  co_return co_await listAll("tools/list", "tools");
}
base::Task<Json> McpClient::listResources(std::optional<std::string> cursor) {
  auto self = shared_from_this();
  co_return co_await listPage("resources/list", std::move(cursor));
}
base::Task<Json> McpClient::getAllResources() {
  auto self = shared_from_this();
  co_return co_await listAll("resources/list", "resources");
}
base::Task<Json> McpClient::listPrompts(std::optional<std::string> cursor) {
  auto self = shared_from_this();
  co_return co_await listPage("prompts/list", std::move(cursor));
}
base::Task<Json> McpClient::getAllPrompts() {
  auto self = shared_from_this();
  co_return co_await listAll("prompts/list", "prompts");
}

base::Task<Json> McpClient::readResource(std::string uri) {
  requireConnected();
  auto self = shared_from_this();
  auto transport = transport_;
  // Sends only the uri; the server's result is returned untouched.
  co_return co_await transport->request("resources/read", {{"uri", uri}});
}

base::Task<Json> McpClient::callTool(std::string name, Json arguments, base::SignalPtr signal) {
  requireConnected();
  auto self = shared_from_this();
  // Null, arrays and scalars are replaced by {}, so "arguments" is always an object.
  if (!arguments.is_object()) arguments = Json::object();
  auto transport = transport_;
  co_return co_await transport->request(
      "tools/call", {{"name", name}, {"arguments", std::move(arguments)}}, std::move(signal));
}

}  // namespace veltra::tools
