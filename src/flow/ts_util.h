// Small RAII and access helpers over the tree-sitter C API, shared by the
// analyzers of every language.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace qx::flow::ts {

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// Parses `text` with `language`, giving up after `timeout_micros` (then the
// result is null). Text is taken as UTF-8; invalid bytes become error nodes
// rather than failures.
TreePtr Parse(const TSLanguage* language, std::string_view text, uint64_t timeout_micros);

inline std::string_view Type(TSNode node) { return ts_node_type(node); }

inline TSNode Field(TSNode node, const char* name) {
  return ts_node_child_by_field_name(node, name, static_cast<uint32_t>(std::strlen(name)));
}

// The node's bytes in `source`, clipped to it.
inline std::string_view Text(TSNode node, std::string_view source) {
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  if (start >= source.size() || end <= start) return {};
  return source.substr(start, std::min<size_t>(end, source.size()) - start);
}

inline int Line(TSNode node) { return static_cast<int>(ts_node_start_point(node).row) + 1; }

inline uint32_t NamedCount(TSNode node) { return ts_node_named_child_count(node); }
// The i-th named child. Costs a walk over the children before it: loop with
// NamedChildren instead.
inline TSNode Named(TSNode node, uint32_t i) { return ts_node_named_child(node, i); }

// The named children in order, by one cursor walk (linear, where indexing
// each child is quadratic on long lists).
std::vector<TSNode> NamedChildren(TSNode node);

}  // namespace qx::flow::ts
