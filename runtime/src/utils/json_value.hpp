// JSON value trees for what is assembled member by member before it is written (run contexts,
// issues, diagnostic values). Objects keep their keys in ascending byte order; the text is always
// produced by the compact writer, never by the tree's own dump(), so numbers and escapes come out
// exactly as in everything else the agent writes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick::json {

using Value = nlohmann::json;

void write_value(Writer& w, const Value& value);
std::string to_text(const Value& value);

// Frees the tree, its deepest parts first, and leaves null. The tree's own teardown first moves the
// children of a container into a list of the same size, so that dropping a large tree would briefly
// cost as much again; a tree read from a script goes this way instead. Recurses as deep as the tree
// is (a read tree is at most 128 deep).
void release(Value& value) noexcept;

// The compact text of `value` when it is at most `max_bytes` long; else its first `max_bytes`
// (on a UTF-8 boundary) followed by the cut marker of utils::cut_text. Writing stops soon after
// `max_bytes`, so a huge value costs no more than its prefix.
std::string to_text_cut(const Value& value, std::size_t max_bytes);

// What a reader would name `value` as in an invalid-type error; a string is cut to `max_text`
// bytes by utils::cut_text.
Unexpected unexpected_of(const Value& value, std::size_t max_text = std::numeric_limits<std::size_t>::max());

// What a tree read by read_value costs, in bytes, as the allocator of a 64-bit build with the
// standard library's containers hands it out (each figure a block with its header): a value in an
// array's storage (a slot: every slot the array has room for), an object member (the map's node,
// holding the name's and the value's own parts), and the block a string, array or object value
// points to. A string's or a name's bytes come on top. A large block counts as long as it is held
// because the program's allocator maps such blocks on their own (utils::memory::tune_allocator).
inline constexpr std::size_t kArraySlotCost = 16;
inline constexpr std::size_t kMemberCost = 96;
inline constexpr std::size_t kStringCost = 48;
inline constexpr std::size_t kArrayCost = 32;
inline constexpr std::size_t kObjectCost = 64;

// What `value` costs by the figures above, as read_value would have charged for it with the storage
// its arrays hold now (a repeated name, charged twice when read, counts once here). Recurses as deep
// as the tree is.
std::size_t tree_cost(const Value& value) noexcept;

// Reads one whole document (the value, then only whitespace) into a tree, as strictly as
// read_document: the same errors at the same positions. Objects keep their names in ascending byte
// order, and a name given twice keeps its last value; whole numbers stay unsigned or signed
// integers, other numbers are floats. The cost of the tree is judged while it is built, before
// each part is made: past `max_cost` bytes the read stops with "the data would cost more than
// <max_cost> bytes to read", positioned where it stopped.
Result<Value> read_value(std::string_view text, std::size_t max_cost);

}  // namespace tarnwick::json
