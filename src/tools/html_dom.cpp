/*
 * Parses HTML with gumbo into a tree of Node objects owned by a Document, matches a small CSS
 * selector grammar against that tree, and offers queries, detaching and text extraction over it.
 * Document::parse repairs UTF-8, cuts the text at the offset nestingCut finds, then runs gumbo and
 * DocumentBuilder::build on a thread with a large stack, copying gumbo's tree before gumbo's
 * output is destroyed. Selector text is turned by SelectorParser into alternatives, each a chain
 * of Compound tests; Selector::matches tests the last compound on the node and the earlier ones on
 * its ancestors. The builder and the query walks use explicit stacks instead of recursion.
 */
#include "tools/html_dom.h"

#include <gumbo.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "base/text.h"

namespace veltra::tools::html {

// ---------------------------------------------------------------------------------------------
// Nodes.

std::optional<std::string> Node::attr(std::string_view name) const {
  // Linear scan that returns a copy of the first attribute whose stored name equals `name`
  // exactly; the builder lower-cases stored names, so callers must pass lower-case names.
  for (auto& [k, v] : attributes)
    if (k == name) return v;
  return std::nullopt;
}

namespace {
// The five HTML white-space characters; a vertical tab is not among them.
bool isHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Whether the white-space separated list `list` holds `word`.
bool listHas(std::string_view list, std::string_view word) {
  // Needed because a list ending in blanks yields an empty final token: for "a " the second pass
  // skips to the end and compares "" with the word.
  if (word.empty()) return false;
  std::size_t i = 0;
  // Each pass skips leading blanks, then takes one token. For list "lead intro" and word "intro",
  // the first pass takes "lead" (i stops at 4), and the second skips to 5 and takes "intro".
  while (i < list.size()) {
    while (i < list.size() && isHtmlSpace(list[i])) ++i;
    std::size_t start = i;
    while (i < list.size() && !isHtmlSpace(list[i])) ++i;
    if (list.substr(start, i - start) == word) return true;
  }
  return false;
}
}  // namespace

// Whole-token comparison, so "lea" does not match a class attribute of "lead intro"; an element
// without a class attribute yields false.
bool Node::hasClass(std::string_view cls) const {
  auto c = attr("class");
  return c && listHas(*c, cls);
}

// ---------------------------------------------------------------------------------------------
// Parsing.

Node* Document::make(Node::Kind kind) {
  // The arena owns every node; returned pointers stay valid for the Document's lifetime because
  // growing the vector moves the unique_ptrs, not the nodes.
  arena_.push_back(std::make_unique<Node>());
  arena_.back()->kind = kind;
  return arena_.back().get();
}

struct DocumentBuilder {
  static std::string tagName(const GumboElement& el) {
    // Known tags take gumbo's normalized name; unknown ones take the original tag text, which
    // gumbo_tag_from_original_text trims to the bare name before it is lower-cased.
    if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
    GumboStringPiece piece = el.original_tag;
    gumbo_tag_from_original_text(&piece);
    return base::asciiLower(std::string_view(piece.data, piece.length));
  }

  // Copies gumbo's tree iteratively with a stack of (gumbo node, new parent) pairs. Children are
  // pushed in reverse so they pop, and are appended to their parent, in document order.
  static void build(Document& doc, const GumboNode* groot) {
    doc.root_ = doc.make(Node::Kind::Document);
    std::vector<std::pair<const GumboNode*, Node*>> stack;
    const GumboVector& top = groot->v.document.children;
    for (unsigned i = top.length; i-- > 0;)
      stack.emplace_back(static_cast<const GumboNode*>(top.data[i]), doc.root_);
    while (!stack.empty()) {
      auto [g, parent] = stack.back();
      stack.pop_back();
      switch (g->type) {
        case GUMBO_NODE_ELEMENT:
        // Template nodes carry element data in v.element and are built as ordinary elements.
        case GUMBO_NODE_TEMPLATE: {
          Node* n = doc.make(Node::Kind::Element);
          n->tag = tagName(g->v.element);
          const GumboVector& attrs = g->v.element.attributes;
          for (unsigned i = 0; i < attrs.length; ++i) {
            auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
            // Names are lower-cased to match attr() lookups; values are kept as given.
            n->attributes.emplace_back(base::asciiLower(a->name), a->value);
          }
          n->parent = parent;
          parent->children.push_back(n);
          const GumboVector& kids = g->v.element.children;
          for (unsigned i = kids.length; i-- > 0;)
            stack.emplace_back(static_cast<const GumboNode*>(kids.data[i]), n);
          break;
        }
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
        // CDATA and white-space nodes become plain text nodes, so textContent includes them.
        case GUMBO_NODE_WHITESPACE: {
          Node* n = doc.make(Node::Kind::Text);
          n->text = g->v.text.text;
          n->parent = parent;
          parent->children.push_back(n);
          break;
        }
        default:
          break;  // comments and the document node itself
      }
    }
  }
};

namespace {
// gumbo frees its tree recursively, one stack frame per level of nesting, so a page of a few
// megabytes of nested tags would overflow a normal thread's stack. It runs on a thread of its own
// with room for any page the web tools accept (the stack is reserved, not committed).
constexpr std::size_t kParserStackBytes = std::size_t(512) << 20;

// Runs fn on a new thread with kParserStackBytes of stack and waits for it. If setting up the
// attributes or creating the thread fails, fn runs on the caller's thread instead. fn is passed by
// address, which stays valid because pthread_join blocks until the thread ends.
void runWithLargeStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, kParserStackBytes) == 0) {
      auto trampoline = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
      };
      started =
          pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)) == 0;
    }
    // Reached whether or not the thread was created; a thread already created keeps the stack size
    // it was given.
    pthread_attr_destroy(&attr);
  }
  if (started)
    pthread_join(thread, nullptr);
  else
    fn();
}
}  // namespace

namespace {

// Elements that never stay open around what follows them (void elements, and those a later
// sibling closes), and elements whose content is raw text.
bool neverNests(std::string_view name) {
  static const char* const names[] = {
      "area", "base", "br",    "col",    "embed", "hr",       "img",      "input",
      "link", "meta", "param", "source", "track", "wbr",      "p",        "li",
      "dt",   "dd",   "tr",    "td",     "th",    "option",   "optgroup", "rb",
      "rt",   "rp",   "thead", "tbody",  "tfoot", "colgroup", "caption"};
  if (!name.empty() && name[0] == '!') return true;  // <!DOCTYPE ...>, <![CDATA[
  for (auto* n : names)
    if (name == n) return true;
  return false;
}
// nestingCut skips the content of these elements up to their end tag, so markup inside a script or
// title is not counted.
bool rawText(std::string_view name) {
  for (auto* n : {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"})
    if (name == n) return true;
  return false;
}

}  // namespace

// Scans for '<' while counting elements that stay open. Comments are skipped whole, and a '<' not
// followed by a name character is taken as text. An unterminated comment, tag or raw-text element
// returns npos, so nothing is cut. Example: "<b><i><span>x" with maxDepth 3 gives depth 1 at b, 2
// at i, and 3 at span, whose '<' is at offset 6.
std::size_t nestingCut(std::string_view s, int maxDepth) {
  int depth = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (s.compare(i, 4, "<!--") == 0) {
      auto end = s.find("-->", i + 4);
      if (end == std::string_view::npos) return std::string_view::npos;
      i = end + 3;
      continue;
    }
    bool closing = i + 1 < n && s[i + 1] == '/';
    std::size_t start = i + (closing ? 2 : 1), j = start;
    while (j < n && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '!')) ++j;
    if (j == start) {
      ++i;
      continue;
    }
    std::string name = base::asciiLower(s.substr(start, j - start));
    auto gt = s.find('>', j);
    if (gt == std::string_view::npos) return std::string_view::npos;
    std::size_t next = gt + 1;
    if (!closing && rawText(name)) {
      // Skip to the matching end tag (any letter case).
      std::size_t k = next;
      for (;;) {
        k = s.find("</", k);
        if (k == std::string_view::npos) return std::string_view::npos;
        // Case-insensitive check of only the name.size() characters after "</".
        if (base::asciiLower(s.substr(k + 2, name.size())) == name) break;
        k += 2;
      }
      // Resume at the end tag itself, so the next pass reads it as a tag.
      i = k;
      continue;
    }
    i = next;
    // Void and sibling-closed names, and self-closing syntax (a '/' just before '>'), leave the
    // depth unchanged.
    if (neverNests(name) || s[gt - 1] == '/') continue;
    if (closing) {
      // Stray end tags at depth zero are ignored, so the depth never goes negative.
      if (depth > 0) --depth;
    } else if (++depth >= maxDepth) {
      // start - 1 is the '<' of the start tag that reaches maxDepth, so the kept text holds at
      // most maxDepth - 1 open elements; the test with 300000 divs keeps 1023.
      return start - 1;
    }
  }
  return std::string_view::npos;
}

std::unique_ptr<Document> Document::parse(std::string_view html) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Document> doc(new Document());
  // gumbo expects UTF-8; invalid bytes would be passed through into texts otherwise.
  std::string text = base::repairUtf8(html);
  // gumbo looks up the stack of open elements for many tags, so its time grows with the square of
  // the nesting: what lies deeper than any real page nests is left out.
  if (auto cut = nestingCut(text, kMaxNesting); cut != std::string::npos) text.resize(cut);
  // Exceptions thrown by build on the worker thread are stored here and rethrown on the caller's
  // thread after the join; gumbo's output is destroyed before that in either case.
  std::exception_ptr failure;
  std::function<void()> work = [&] {
    // The lambda captures by reference; this is sound because runWithLargeStack returns only after
    // work has finished.
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size());
    try {
      DocumentBuilder::build(*doc, out->document);
    } catch (...) {
      failure = std::current_exception();
    }
    // Destroying the output only after build matters because build reads gumbo's strings while
    // copying them into nodes.
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  };
  runWithLargeStack(work);
  if (failure) std::rethrow_exception(failure);
  return doc;
}

Document::~Document() = default;

Node* Document::body() {
  // Falls back to the root when no body element is found.
  if (auto* b = querySelector(root_, "body")) return b;
  return root_;
}

std::string Document::title() {
  // The first title in document order; its text is returned untrimmed.
  auto* t = querySelector(root_, "title");
  return t ? textContent(t) : std::string();
}

// ---------------------------------------------------------------------------------------------
// Selectors.

struct Selector::Compound {
  struct AttrTest {
    std::string name;
    char op = 0;  // 0: present, '=', '*', '^', '$', '~'
    std::string value;
  };
  std::string tag;  // empty or "*": any
  std::vector<std::string> classes;
  // Every id in the compound must equal the element's single id attribute, so "#a#b" matches
  // nothing unless a and b are the same.
  std::vector<std::string> ids;
  std::vector<AttrTest> attrs;

  // All tests must pass. The selector's type is lower-cased by the parser, and node tags are
  // lower-case too, so type matching ignores letter case while class and id matching does not.
  bool matches(const Node& n) const {
    if (!n.isElement()) return false;
    if (!tag.empty() && tag != "*" && n.tag != tag) return false;
    for (auto& c : classes)
      if (!n.hasClass(c)) return false;
    for (auto& id : ids)
      if (n.attr("id") != id) return false;
    for (auto& a : attrs) {
      auto v = n.attr(a.name);
      if (!v) return false;
      switch (a.op) {
        case '=':
          if (*v != a.value) return false;
          break;
        case '*':
          // An empty value never matches for *=, ^= and $=, while '=' with an empty value matches
          // an empty attribute, and '~=' relies on listHas rejecting an empty word.
          if (a.value.empty() || v->find(a.value) == std::string::npos) return false;
          break;
        case '^':
          if (a.value.empty() || !base::startsWith(*v, a.value)) return false;
          break;
        case '$':
          if (a.value.empty() || !base::endsWith(*v, a.value)) return false;
          break;
        case '~':
          if (!listHas(*v, a.value)) return false;
          break;
        // Operator 0 tests presence only, which the check above has already done.
        default:
          break;
      }
    }
    return true;
  }
};

namespace {

// Bytes from 0x80 up are accepted, so UTF-8 names pass; escapes are not supported.
bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Reads the selector left to right with the cursor at_; any unsupported input throws SelectorError
// quoting the whole text.
class SelectorParser {
 public:
  explicit SelectorParser(std::string_view s) : s_(s) {}

  // Alternatives are separated by commas, and the compounds of a chain by white space only.
  // "a:hover" fails because ':' follows unspaced, "a > b" fails on '>', and "a," fails because the
  // empty compound after the comma is rejected.
  std::vector<std::vector<Selector::Compound>> parse() {
    std::vector<std::vector<Selector::Compound>> out;
    for (;;) {
      skipSpace();
      std::vector<Selector::Compound> chain;
      for (;;) {
        chain.push_back(compound());
        bool spaced = skipSpace();
        if (at_ == s_.size() || s_[at_] == ',') break;
        if (!spaced) fail();
        if (s_[at_] == '>' || s_[at_] == '+' || s_[at_] == '~') fail();
      }
      out.push_back(std::move(chain));
      if (at_ == s_.size()) break;
      ++at_;  // ','
    }
    return out;
  }

 private:
  [[noreturn]] void fail() const {
    throw SelectorError("Unsupported CSS selector: " + std::string(s_));
  }
  // Returns whether any white space was consumed; parse uses this to require a descendant
  // combinator between compounds.
  bool skipSpace() {
    std::size_t start = at_;
    while (at_ < s_.size() && isHtmlSpace(s_[at_])) ++at_;
    return at_ > start;
  }
  std::string ident() {
    std::size_t start = at_;
    while (at_ < s_.size() && isIdentChar(s_[at_])) ++at_;
    // An empty name throws, so "." and "#" are rejected.
    if (at_ == start) fail();
    return std::string(s_.substr(start, at_ - start));
  }
  // An optional type or '*', then any number of .class, #id and [attr] parts; at least one part is
  // required, so "" is rejected.
  Selector::Compound compound() {
    Selector::Compound c;
    if (at_ < s_.size() && s_[at_] == '*') {
      c.tag = "*";
      ++at_;
    } else if (at_ < s_.size() && isIdentChar(s_[at_])) {
      c.tag = base::asciiLower(ident());
    }
    bool any = !c.tag.empty();
    while (at_ < s_.size()) {
      char ch = s_[at_];
      if (ch == '.') {
        ++at_;
        c.classes.push_back(ident());
      } else if (ch == '#') {
        ++at_;
        c.ids.push_back(ident());
      } else if (ch == '[') {
        ++at_;
        c.attrs.push_back(attribute());
      } else {
        break;
      }
      any = true;
    }
    if (!any) fail();
    return c;
  }
  // "[x" fails here: after the name the text ends, which is neither ']' nor an operator.
  Selector::Compound::AttrTest attribute() {
    Selector::Compound::AttrTest t;
    skipSpace();
    t.name = base::asciiLower(ident());
    skipSpace();
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      return t;
    }
    // A two-character operator: one of *^$~ followed by '='.
    if (at_ < s_.size() && std::string_view("*^$~").find(s_[at_]) != std::string_view::npos) {
      t.op = s_[at_++];
      if (at_ >= s_.size() || s_[at_] != '=') fail();
      ++at_;
    } else if (at_ < s_.size() && s_[at_] == '=') {
      t.op = '=';
      ++at_;
    } else {
      fail();
    }
    skipSpace();
    // A quoted value is taken verbatim up to the same quote, without escapes; an unquoted value
    // must be an identifier, so "[role=navigation]" parses but a value containing ':' must be
    // quoted.
    if (at_ < s_.size() && (s_[at_] == '"' || s_[at_] == '\'')) {
      char q = s_[at_++];
      std::size_t end = s_.find(q, at_);
      if (end == std::string_view::npos) fail();
      t.value = std::string(s_.substr(at_, end - at_));
      at_ = end + 1;
    } else {
      t.value = ident();
    }
    skipSpace();
    if (at_ >= s_.size() || s_[at_] != ']') fail();
    ++at_;
    return t;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

// Parses at construction, so a Selector always holds a valid grammar or was never made.
Selector::Selector(std::string_view text) : alternatives_(SelectorParser(text).parse()) {}
// Defined here, where Compound is a complete type; the header only declares it.
Selector::~Selector() = default;
Selector::Selector(Selector&&) noexcept = default;
Selector& Selector::operator=(Selector&&) noexcept = default;

// For each alternative, the last compound must match the element; the earlier compounds are
// matched greedily against ancestors, nearest first. For "#content article a" on a link in the
// article, the article matches (k goes to 1), then the #content div (k goes to 0).
bool Selector::matches(const Node& element) const {
  for (auto& chain : alternatives_) {
    if (!chain.back().matches(element)) continue;
    // Descendant combinators: match the earlier compounds on ancestors, nearest first.
    const Node* at = element.parent;
    std::size_t k = chain.size() - 1;
    while (k > 0 && at) {
      if (chain[k - 1].matches(*at)) --k;
      at = at->parent;
    }
    if (k == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Queries.

namespace {
// Pre-order walk of the descendants of `scope`; `fn` returns false to stop.
template <class F>
void walk(const Node* scope, F&& fn) {
  // Children are pushed in reverse so they pop in document order; scope itself is never passed to
  // fn.
  std::vector<const Node*> stack;
  for (auto it = scope->children.rbegin(); it != scope->children.rend(); ++it) stack.push_back(*it);
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (!fn(n)) return;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
  }
}
}  // namespace

// A null scope yields an empty list; text nodes are skipped.
std::vector<Node*> querySelectorAll(Node* scope, const Selector& selector) {
  std::vector<Node*> out;
  if (!scope) return out;
  walk(scope, [&](const Node* n) {
    if (n->isElement() && selector.matches(*n)) out.push_back(const_cast<Node*>(n));
    return true;
  });
  return out;
}

// Parses the text on every call and throws SelectorError on unsupported text.
std::vector<Node*> querySelectorAll(Node* scope, std::string_view selector) {
  return querySelectorAll(scope, Selector(selector));
}

// Returns the first match in document order and stops the walk there.
Node* querySelector(Node* scope, const Selector& selector) {
  Node* found = nullptr;
  if (!scope) return nullptr;
  walk(scope, [&](const Node* n) {
    if (n->isElement() && selector.matches(*n)) {
      found = const_cast<Node*>(n);
      return false;
    }
    return true;
  });
  return found;
}

Node* querySelector(Node* scope, std::string_view selector) {
  return querySelector(scope, Selector(selector));
}

// Only the link to the parent is cut; the node and its subtree stay in the arena and keep their
// own links. A null node or one without a parent is left as it is.
void detach(Node* node) {
  if (!node || !node->parent) return;
  auto& siblings = node->parent->children;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
  node->parent = nullptr;
}

void removeAll(Node* scope, std::string_view selector) {
  // Outer matches first; a match inside a removed subtree is detached along with it.
  for (Node* n : querySelectorAll(scope, selector)) detach(n);
}

// A text node returns its own text; any other node concatenates its descendant text nodes in
// document order.
std::string textContent(const Node* node) {
  if (!node) return "";
  if (node->kind == Node::Kind::Text) return node->text;
  std::string out;
  walk(node, [&](const Node* n) {
    if (n->kind == Node::Kind::Text) out += n->text;
    return true;
  });
  return out;
}

}  // namespace veltra::tools::html
