// The stored conversations: their rows, and their message lists, which several writers may change
// at once (entries this version cannot read are kept as they are).
#include <algorithm>
#include <set>

#include "base/errors.h"
#include "base/log.h"
#include "state/db_ops.h"
#include "state/db_ops_support.h"
#include "state/sqlite.h"

namespace veltra::state {

void stripImagesForStorage(std::vector<engine::ChatMessage>& messages) {
  for (auto& m : messages) {
    for (auto& r : m.toolResults) r.imageData = nullptr;
    for (auto& a : m.attachments) {
      if (a.type == "image") {
        // Without a reference the image's storing is still under way or failed: keep its data.
        if (!a.imageRef.is_null()) {
          a.dataUrl.reset();
          a.preview.reset();
        }
      } else {
        a.dataUrl.reset();
      }
    }
  }
}

std::string serializeMessageForStorage(const engine::ChatMessage& m) {
  std::vector<engine::ChatMessage> one{m};
  stripImagesForStorage(one);
  return base::jsonStringify(engine::toJson(one.front()));
}

namespace ops {

using sqlite::Connection;
using sqlite::Value;
using namespace support;

namespace {
std::vector<Value> conversationRow(Conversation& c) {
  stripImagesForStorage(c.messages);
  Json ms = Json::array();
  for (auto& m : c.messages) ms.push_back(engine::toJson(m));
  Value agent;
  if (c.agentMessages) {
    Json as = Json::array();
    for (auto& m : *c.agentMessages) as.push_back(engine::toJson(m));
    agent = Value(text(as));
  }
  return {Value(c.id),
          Value(c.title),
          Value(text(ms)),
          agent,
          Value(text(c.metadata.is_object() ? c.metadata : Json::object())),
          Value(isoOf(c.createdAt)),
          Value(isoOf(c.updatedAt)),
          optText(c.folderId),
          Value(c.pinned),
          Value(static_cast<std::int64_t>(c.messages.size()))};
}

std::string agentText(const std::vector<engine::AgentMessage>& history) {
  Json as = Json::array();
  for (auto& m : history) as.push_back(engine::toJson(m));
  return text(as);
}

// One entry of a stored message list: its JSON text, and its id when it is a message object.
struct Entry {
  std::string text;
  std::optional<std::string> id;
};

// The entries of the stored list, each as its own JSON text (read by SQLite, so an entry is kept
// as stored even where this version would read it differently). Throws when the stored list is
// damaged.
std::vector<Entry> storedEntries(Connection& db, const std::string& id) {
  auto& check = db.cached(
      "SELECT (CASE WHEN json_valid(messages) THEN json_type(messages) = 'array' ELSE 0 END) FROM "
      "conversations "
      "WHERE id = ?1");
  check.bind(1, id);
  bool valid = check.step() && check.getInt(0) != 0;
  check.reset();
  if (!valid)
    throw base::Error("The stored messages of conversation " + id +
                      " are damaged (not a JSON list); they are left as they are");
  auto& st = db.cached(
      "SELECT j.type, CASE j.type WHEN 'object' THEN j.value WHEN 'array' THEN j.value "
      "WHEN 'true' THEN 'true' WHEN 'false' THEN 'false' WHEN 'null' THEN 'null' "
      "ELSE json_quote(j.value) END, "
      "CASE WHEN j.type = 'object' THEN json_extract(j.value, '$.id') END "
      "FROM conversations c, json_each(c.messages) j WHERE c.id = ?1 ORDER BY j.key");
  st.bind(1, id);
  std::vector<Entry> out;
  while (st.step()) {
    Entry e;
    e.text = st.getText(1);
    if (st.getTextView(0) == "object") e.id = st.isNull(2) ? std::string() : st.getText(2);
    out.push_back(std::move(e));
  }
  return out;
}

// The in-memory form of stored entries: message objects parsed, the rest kept as opaque text.
void readEntries(std::vector<Entry> entries, StoredMessages& out) {
  std::string anchor;
  out.messages.reserve(entries.size());
  out.messageTexts.reserve(entries.size());
  for (auto& e : entries) {
    if (!e.id) {
      out.opaque.emplace_back(anchor, std::move(e.text));
      continue;
    }
    auto j = base::jsonParse(e.text);
    out.messages.push_back(engine::chatMessageFromJson(j ? *j : Json::object()));
    anchor = out.messages.back().id;
    out.messageTexts.push_back(std::make_shared<const std::string>(std::move(e.text)));
  }
}

// Our list in stored order: the opaque entries after the message they followed (at the end when
// that message is gone).
std::vector<const std::string*> assemble(
    const std::vector<MessageText>& messages,
    const std::vector<std::pair<std::string, std::string>>& opaque) {
  std::vector<const std::string*> out;
  out.reserve(messages.size() + opaque.size());
  if (opaque.empty()) {
    for (auto& m : messages) out.push_back(m.text.get());
    return out;
  }
  std::set<std::string> present;
  for (auto& m : messages) present.insert(m.id);
  auto emitAfter = [&](const std::string& anchor) {
    for (auto& [a, t] : opaque)
      if (a == anchor) out.push_back(&t);
  };
  emitAfter("");
  for (auto& m : messages) {
    out.push_back(m.text.get());
    emitAfter(m.id);
  }
  for (auto& [a, t] : opaque)
    if (!a.empty() && !present.count(a)) out.push_back(&t);
  return out;
}

// Merges our list into the list another writer stored since we read it: their additions stay,
// messages we deleted go, messages we changed take our text, messages new in our list follow.
std::vector<Entry> merge(const std::vector<Entry>& stored, const std::vector<MessageText>& ours,
                         const std::set<std::string>& base) {
  std::map<std::string, const MessageText*> byId;
  for (auto& m : ours) byId[m.id] = &m;
  std::vector<Entry> out;
  std::set<std::string> placed;
  for (auto& e : stored) {
    if (!e.id || e.id->empty()) {
      out.push_back(e);
      continue;
    }
    auto it = byId.find(*e.id);
    if (it == byId.end()) {
      if (base.count(*e.id)) continue;  // we deleted it
      out.push_back(e);                 // another writer added it
      continue;
    }
    placed.insert(*e.id);
    out.push_back({it->second->changed ? *it->second->text : e.text, e.id});
  }
  for (auto& m : ours)
    if (!placed.count(m.id) && !base.count(m.id)) out.push_back({*m.text, m.id});
  return out;
}

std::string joinList(const std::vector<const std::string*>& parts) {
  std::size_t size = 2;
  for (auto* p : parts) size += p->size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += *parts[i];
  }
  out += ']';
  return out;
}

// "$.\"key\"": a JSON path naming one top-level field (the key is bound, never spliced).
std::optional<std::string> fieldPath(const std::string& key) {
  if (key.find('"') != std::string::npos || key.find('\\') != std::string::npos)
    return std::nullopt;
  return "$.\"" + key + "\"";
}

}  // namespace

void saveConversations(Connection& db, std::vector<Conversation>& cs) {
  if (cs.empty()) return;
  std::vector<std::vector<Value>> rows;
  rows.reserve(cs.size());
  for (auto& c : cs) rows.push_back(conversationRow(c));
  // An upsert rather than INSERT OR REPLACE: a replaced row would lose the columns of a newer
  // version and take the rows that refer to it with it.
  for (std::size_t i = 0; i < rows.size(); i += 50) {
    std::size_t n = std::min<std::size_t>(50, rows.size() - i);
    auto& st = db.cached(
        "INSERT INTO conversations (id, title, messages, agent_messages, metadata, created_at, "
        "updated_at, folder_id, pinned, message_count) VALUES " +
        placeholders(n, 10) +
        " ON CONFLICT(id) DO UPDATE SET title = excluded.title, messages = excluded.messages, "
        "agent_messages = excluded.agent_messages, metadata = excluded.metadata, "
        "created_at = excluded.created_at, updated_at = excluded.updated_at, "
        "folder_id = excluded.folder_id, pinned = excluded.pinned, "
        "message_count = excluded.message_count, revision = revision + 1");
    int k = 1;
    for (std::size_t r = i; r < i + n; ++r)
      for (auto& v : rows[r]) st.bind(k++, v);
    st.run();
  }
}

ConversationWriteResult writeConversation(Connection& db, const ConversationWrite& w) {
  ConversationWriteResult result;
  if (w.insert) {
    Json meta = Json::object();
    for (auto& [k, v] : w.metadata)
      if (v) meta[k] = *v;
    std::vector<const std::string*> parts;
    std::set<std::string> ids;
    if (w.messages) {
      parts = assemble(*w.messages, w.opaque);
      for (auto& m : *w.messages) ids.insert(m.id);
    }
    auto& st = db.cached(
        "INSERT INTO conversations (id, title, messages, agent_messages, metadata, created_at, "
        "updated_at, folder_id, pinned, message_count, revision) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1) ON CONFLICT(id) DO NOTHING");
    Value agent;
    if (w.agentMessages && *w.agentMessages) agent = agentText(**w.agentMessages);
    st.bindAll({w.id, w.title.value_or("New Conversation"), joinList(parts), agent, text(meta),
                isoOf(w.createdAt), isoOf(w.updatedAt.value_or(w.createdAt)),
                w.folderId ? optText(*w.folderId) : Value(), w.pinned.value_or(false),
                static_cast<std::int64_t>(parts.size())});
    st.run();
    if (db.changes() == 1) {
      if (w.sync) {
        w.sync->known = true;
        w.sync->revision = 1;
        w.sync->ids = std::move(ids);
      }
      return result;
    }
    // The id exists already (another writer): what follows updates it like any other write.
  }

  auto& q = db.cached("SELECT revision FROM conversations WHERE id = ?1");
  q.bind(1, w.id);
  if (!q.step()) {
    q.reset();
    result.gone = true;
    return result;
  }
  std::int64_t revision = q.getInt(0);
  q.reset();

  // The plain columns that changed, in one UPDATE.
  std::string set;
  std::vector<Value> values{Value(w.id)};
  auto add = [&](const char* column, Value v) {
    values.push_back(std::move(v));
    if (!set.empty()) set += ", ";
    set += std::string(column) + " = ?" + std::to_string(values.size());
  };
  if (w.title) add("title", *w.title);
  if (w.pinned) add("pinned", *w.pinned);
  if (w.folderId) add("folder_id", optText(*w.folderId));
  if (w.updatedAt) add("updated_at", isoOf(*w.updatedAt));
  if (w.agentMessages)
    add("agent_messages", *w.agentMessages ? Value(agentText(**w.agentMessages)) : Value());
  if (!set.empty()) {
    auto& st = db.cached("UPDATE conversations SET " + set + " WHERE id = ?1");
    st.bindAll(values);
    st.run();
  }

  // Metadata, field by field on the stored object; a stored text that is not an object is not
  // understood and stays as it is.
  for (auto& [key, value] : w.metadata) {
    auto path = fieldPath(key);
    if (!path) continue;
    auto& st = db.cached(
        value ? "UPDATE conversations SET metadata = json_set(COALESCE(metadata, '{}'), ?2, "
                "json(?3)) WHERE id = ?1 AND (metadata IS NULL OR (CASE WHEN json_valid(metadata) "
                "THEN json_type(metadata) = 'object' ELSE 0 END))"
              : "UPDATE conversations SET metadata = json_remove(metadata, ?2) WHERE id = ?1 AND "
                "(CASE WHEN json_valid(metadata) THEN json_type(metadata) = 'object' ELSE 0 END)");
    st.bind(1, w.id).bind(2, *path);
    if (value) st.bind(3, text(*value));
    st.run();
    if (value && db.changes() == 0)
      base::logWarn("[Database] The stored metadata of conversation " + w.id +
                    " is damaged; its field " + key + " is not written");
  }

  if (w.messages) {
    std::vector<const std::string*> parts;
    std::vector<Entry> merged;
    std::set<std::string> ids;
    const bool current = w.sync && w.sync->known && w.sync->revision == revision;
    if (current) {
      parts = assemble(*w.messages, w.opaque);
      for (auto& m : *w.messages) ids.insert(m.id);
    } else {
      // Another writer stored the list since we read it: merge by message id.
      static const std::set<std::string> kNone;
      auto entries = storedEntries(db, w.id);
      merged = merge(entries, *w.messages, w.sync && w.sync->known ? w.sync->ids : kNone);
      for (auto& e : merged) {
        parts.push_back(&e.text);
        if (e.id && !e.id->empty()) ids.insert(*e.id);
      }
    }
    auto& st = db.cached(
        "UPDATE conversations SET messages = ?2, message_count = ?3, revision = ?4 WHERE id = ?1");
    st.bind(1, w.id)
        .bind(2, joinList(parts))
        .bind(3, static_cast<std::int64_t>(parts.size()))
        .bind(4, revision + 1);
    st.run();
    if (!current) {
      StoredMessages m;
      m.found = true;
      readEntries(std::move(merged), m);
      result.merged = std::move(m);
    }
    if (w.sync) {
      w.sync->known = true;
      w.sync->revision = revision + 1;
      w.sync->ids = std::move(ids);
    }
  }
  return result;
}

namespace {
// A stored time: ISO text, or (as some writers stored it) a number of epoch milliseconds.
std::int64_t timeColumn(const sqlite::Statement& st, int col) {
  if (st.isNumber(col)) return st.getInt(col);
  return msOf(st.getTextView(col));
}
}  // namespace

std::vector<Conversation> listConversations(Connection& db, bool withMetadata) {
  auto& st = db.cached(
      withMetadata ? "SELECT id, title, created_at, updated_at, folder_id, pinned, message_count, "
                     "list_model, list_project_id, metadata FROM conversations "
                     "ORDER BY updated_at DESC"
                   : "SELECT id, title, created_at, updated_at, folder_id, pinned, message_count, "
                     "list_model, list_project_id FROM conversations ORDER BY updated_at DESC");
  std::vector<Conversation> out;
  while (st.step()) {
    Conversation c;
    c.id = st.getText(0);
    c.title = st.getText(1);
    c.createdAt = timeColumn(st, 2);
    c.updatedAt = timeColumn(st, 3);
    c.folderId = st.getOptText(4);
    c.pinned = !st.isNull(5) && st.getInt(5) != 0;
    if (withMetadata && !st.isNull(9)) c.metadata = parseLenient(st.getTextView(9));
    c.metadata["messageCount"] = st.isNull(6) ? 0 : st.getInt(6);
    // What the sidebar row shows; copies of the metadata's fields (see the schema).
    if (st.isText(7) && !c.metadata.contains("model")) c.metadata["model"] = st.getText(7);
    if (st.isText(8) && !c.metadata.contains("selectedProjectId"))
      c.metadata["selectedProjectId"] = st.getText(8);
    out.push_back(std::move(c));
  }
  return out;
}

StoredMessages loadConversationMessages(Connection& db, const std::string& id, MessageSync* sync) {
  // One read transaction: the list, its revision and the agent history belong to one version.
  db.exec("BEGIN");
  struct End {
    Connection& db;
    ~End() {
      try {
        db.resetAll();
        if (db.inTransaction()) db.exec("COMMIT");
      } catch (...) {
      }
    }
  } end{db};
  StoredMessages out;
  auto& st =
      db.cached("SELECT agent_messages, metadata, revision FROM conversations WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return out;
  out.found = true;
  std::optional<Json> agent;
  if (!st.isNull(0)) agent = parseStored(st.getTextView(0), "agent history");
  if (!st.isNull(1)) out.metadata = parseLenient(st.getTextView(1));
  std::int64_t revision = st.getInt(2);
  st.reset();
  auto entries = storedEntries(db, id);
  std::set<std::string> ids;
  for (auto& e : entries)
    if (e.id && !e.id->empty()) ids.insert(*e.id);
  readEntries(std::move(entries), out);
  if (agent && agent->is_array()) out.agentMessages = engine::agentMessagesFromJson(*agent);
  if (sync) {
    sync->known = true;
    sync->revision = revision;
    sync->ids = std::move(ids);
  }
  return out;
}

void deleteConversations(Connection& db, std::vector<std::string> ids) {
  std::set<std::string> seen;
  Json list = Json::array();
  for (auto& id : ids)
    if (seen.insert(id).second) list.push_back(id);
  if (list.empty()) return;
  auto& st = db.cached("DELETE FROM conversations WHERE id IN (SELECT value FROM json_each(?1))");
  st.bind(1, text(list));
  st.run();
}

}  // namespace ops
}  // namespace veltra::state
