// A record's debug form built once as a tree, rendered on one line (`Name { a: 1 }`, `Name(x)`)
// or over several lines, each payload and member on its own line four blanks deeper per level,
// member lines ending in a comma.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pal::windows_wrappers {

struct DebugMember;

// A member is a struct of its own, defined below the node: a std::pair holding the node would be
// instantiated while the node is still incomplete, which clang rejects.
struct DebugNode {
  enum class Kind { Leaf, Tuple, Record };
  Kind kind = Kind::Leaf;
  std::string head;
  std::vector<DebugMember> members;  // names are empty in a tuple

  static DebugNode leaf(std::string text);
  static DebugNode tuple(std::string name, std::vector<DebugNode> items);
  static DebugNode record(std::string name, std::vector<DebugMember> fields);

  std::string flat() const;
  std::string pretty(std::size_t indent) const;
};

struct DebugMember {
  std::string name;
  DebugNode node;
};

inline DebugNode DebugNode::leaf(std::string text) { return DebugNode{Kind::Leaf, std::move(text), {}}; }

inline DebugNode DebugNode::tuple(std::string name, std::vector<DebugNode> items) {
  DebugNode n{Kind::Tuple, std::move(name), {}};
  for (auto& item : items) n.members.push_back(DebugMember{std::string(), std::move(item)});
  return n;
}

inline DebugNode DebugNode::record(std::string name, std::vector<DebugMember> fields) {
  return DebugNode{Kind::Record, std::move(name), std::move(fields)};
}

inline std::string DebugNode::flat() const {
  if (kind == Kind::Leaf || members.empty()) return head;
  std::string out = head + (kind == Kind::Tuple ? "(" : " { ");
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ", ";
    if (kind == Kind::Record) out += members[i].name + ": ";
    out += members[i].node.flat();
  }
  return out + (kind == Kind::Tuple ? ")" : " }");
}

inline std::string DebugNode::pretty(std::size_t indent) const {
  if (kind == Kind::Leaf || members.empty()) return head;
  const std::string inner(indent + 4, ' ');
  std::string out = head + (kind == Kind::Tuple ? "(\n" : " {\n");
  for (const auto& [name, node] : members) {
    out += inner;
    if (kind == Kind::Record) out += name + ": ";
    out += node.pretty(indent + 4) + ",\n";
  }
  return out + std::string(indent, ' ') + (kind == Kind::Tuple ? ")" : "}");
}

}  // namespace pal::windows_wrappers
