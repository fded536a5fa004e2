// A small document model over gumbo's HTML5 parser, and a CSS selector matcher that covers what the
// page readers and search scrapers ask for: type (`a`, `*`), class (`.result__a`), id (`#content`),
// attribute forms (`[href]`, `[role="main"]`, `[style*="background:#f5f5f5"]`, also `^=`, `$=`,
// `~=`), compounds of these (`a.result-link`, `td.result-snippet`), the descendant combinator
// (`table a[href]`) and selector lists (`.result, .web-result`).
//
// All nodes are owned by their Document (a flat arena, so very deep pages are neither built nor
// freed recursively). Pure data; any thread, one thread per Document at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace veltra::tools::html {

struct Node {
  enum class Kind { Document, Element, Text };
  Kind kind = Kind::Element;
  std::string tag;  // lower-case element name; empty for text and the document
  std::vector<std::pair<std::string, std::string>> attributes;  // names lower-case
  std::string text;                                             // text nodes only
  Node* parent = nullptr;
  std::vector<Node*> children;

  bool isElement() const { return kind == Kind::Element; }
  std::optional<std::string> attr(std::string_view name) const;
  bool hasClass(std::string_view cls) const;
};

class SelectorError : public base::Error {
 public:
  explicit SelectorError(const std::string& m) : base::Error(m, "SelectorError") {}
};

// A parsed selector list. Throws SelectorError for text outside the supported grammar.
class Selector {
 public:
  explicit Selector(std::string_view text);
  ~Selector();
  Selector(Selector&&) noexcept;
  Selector& operator=(Selector&&) noexcept;
  bool matches(const Node& element) const;

  struct Compound;

 private:
  std::vector<std::vector<Compound>> alternatives_;  // each: compounds left to right
};

// Nesting deeper than this is cut off before parsing (real pages stay far below it).
inline constexpr int kMaxNesting = 1024;

// The offset of the start tag that would open element number `maxDepth` around what follows
// (counting elements that stay open; void and self-closing elements, those a sibling closes, raw
// text and comments are skipped); npos when the text never nests that deep.
std::size_t nestingCut(std::string_view html, int maxDepth);

class Document {
 public:
  // Parses any text as HTML (gumbo never fails; broken markup is repaired as browsers do).
  // Blocking CPU work: call it on a worker for page-sized input.
  static std::unique_ptr<Document> parse(std::string_view html);
  ~Document();

  Node* root() { return root_; }
  // The <body> element (gumbo always makes one), else the root.
  Node* body();
  // The text of the first <title>, else "".
  std::string title();

 private:
  Document() = default;
  Node* make(Node::Kind kind);
  friend struct DocumentBuilder;
  std::vector<std::unique_ptr<Node>> arena_;
  Node* root_ = nullptr;
};

// Descendant elements of `scope` (not `scope` itself) that match, in document order.
std::vector<Node*> querySelectorAll(Node* scope, const Selector& selector);
std::vector<Node*> querySelectorAll(Node* scope, std::string_view selector);
Node* querySelector(Node* scope, const Selector& selector);
Node* querySelector(Node* scope, std::string_view selector);

// Detaches every element matching `selector` (with its subtree) from the tree.
void removeAll(Node* scope, std::string_view selector);
// Detaches one node from its parent.
void detach(Node* node);

// The concatenated text of every text node below `node`, as the DOM's textContent.
std::string textContent(const Node* node);

}  // namespace veltra::tools::html
