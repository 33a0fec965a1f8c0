// The wire codec of the Pal and Head messages.
//
// The generated classes hold the values; this codec reads and writes them by their descriptors so
// that every peer of the local services (the runtime's clients, the servers, the script bridge)
// sees the same bytes and the same failure texts, which scripts and log readers depend on. The
// generated parser is deliberately not used: it keeps unknown fields, accepts a declared field
// under the wrong wire type and reports failures as a bare boolean.
//
// Nothing here logs; failures are values.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick_rpc {

enum class DecodeErrorKind {
  InvalidVarint,
  InvalidKey,
  InvalidWireTypeValue,
  InvalidTag,
  WrongWireType,
  BufferUnderflow,
  InvalidUtf8,
  DelimitedLengthExceeded,
  UnexpectedEndGroup,
  RecursionLimit,
};

// A failed decode: what went wrong and the (message, field) levels it passed through, innermost
// first. Message names are the short names without their scope (`Request`, not `Iperf3.Request`).
class DecodeError {
 public:
  DecodeError(DecodeErrorKind kind, std::string description);

  DecodeErrorKind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  const std::vector<std::pair<std::string, std::string>>& stack() const { return stack_; }

  // Adds the level of an enclosing message's field, as the failure leaves it.
  void push(std::string_view message, std::string_view field);

  // "failed to decode Protobuf message: Msg.field: ...: description"
  std::string message() const;

 private:
  DecodeErrorKind kind_;
  std::string description_;
  std::vector<std::pair<std::string, std::string>> stack_;
};

// The output buffer cannot take the encoding.
struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;
  std::string message() const;
};

// Nested messages and skipped groups may go this many levels below the outermost message.
inline constexpr std::uint32_t recursion_limit = 100;

// Exact length of the encoding.
std::size_t encoded_length(const google::protobuf::Message& message);

// The encoding into a fresh buffer, allocated once at its exact length.
std::string encode(const google::protobuf::Message& message);

// Appends the encoding to `out` when it fits within `capacity` bytes in total; otherwise writes
// nothing and reports the required length and the room that was left.
std::expected<void, EncodeError> encode_append(const google::protobuf::Message& message,
                                               std::string& out, std::size_t capacity);

// Writes the encoding at the start of `out` and returns its length, or writes nothing when it
// does not fit.
std::expected<std::size_t, EncodeError> encode_into(const google::protobuf::Message& message,
                                                    std::span<std::uint8_t> out);

// Merges the fields found in `bytes` into `message`. After a failure the message holds a partial
// result and must not be used.
std::expected<void, DecodeError> merge(google::protobuf::Message& message,
                                       std::span<const std::uint8_t> bytes);
inline std::expected<void, DecodeError> merge(google::protobuf::Message& message,
                                              std::string_view bytes) {
  return merge(message, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  bytes.size()));
}

template <class M>
std::expected<M, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  M message;
  if (auto merged = merge(message, bytes); !merged) return std::unexpected(std::move(merged.error()));
  return message;
}
template <class M>
std::expected<M, DecodeError> decode(std::string_view bytes) {
  return decode<M>(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Every field back to its default: unset, empty list, 0, empty text.
inline void clear(google::protobuf::Message& message) { message.Clear(); }

}  // namespace tarnwick_rpc
