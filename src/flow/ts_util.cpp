/*
 * Runs tree-sitter parses under a time limit and collects a node's named children with a cursor,
 * handing out trees as owning pointers.
 */
#include "flow/ts_util.h"

namespace qx::flow::ts {

TreePtr Parse(const TSLanguage* language, std::string_view text, uint64_t timeout_micros) {
  // One parser per thread: creating one costs more than a small file's parse.
  thread_local ParserPtr parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), language)) return nullptr;
  ts_parser_set_timeout_micros(parser.get(), timeout_micros);
  TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size()));
  // A parse stopped by the timeout would be resumed by the parser's next call, so the reset makes
  // the next text start afresh.
  if (tree == nullptr) ts_parser_reset(parser.get());
  return TreePtr(tree);
}

std::vector<TSNode> NamedChildren(TSNode node) {
  std::vector<TSNode> children;
  if (ts_node_is_null(node) || ts_node_child_count(node) == 0) return children;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const TSNode child = ts_tree_cursor_current_node(&cursor);
      if (ts_node_is_named(child)) children.push_back(child);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  // The cursor has no RAII wrapper, so nothing may return between its creation and this.
  ts_tree_cursor_delete(&cursor);
  return children;
}

}  // namespace qx::flow::ts
