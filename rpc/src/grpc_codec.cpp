/*
 * Converts between grpc::ByteBuffer and protobuf messages, wiping each copy of message bytes it
 * makes. Decoding flattens the buffer into one string with byte_buffer_bytes, merges that string
 * into the message and then wipes it. Encoding writes the message straight into a heap block that
 * becomes the slice's storage, and the slice's release callback wipes and frees that block.
 */
#include "rpc/src/grpc_codec.hpp"

#include <grpcpp/support/slice.h>

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/src/utils/wipe.hpp"

namespace tarnwick_rpc {

std::string byte_buffer_bytes(const grpc::ByteBuffer& buffer) {
  std::string out;
  std::vector<grpc::Slice> slices;
  // An invalid buffer or a failed Dump gives an empty string, not an error.
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

std::expected<void, DecodeError> merge_byte_buffer(google::protobuf::Message& message,
                                                   const grpc::ByteBuffer& buffer) {
  std::string bytes = byte_buffer_bytes(buffer);
  auto merged = merge(message, bytes);
  // The copy is wiped whether or not the merge succeeded, before the result is returned.
  tarnwick::wipe(bytes);
  return merged;
}

grpc::ByteBuffer encode_byte_buffer(const google::protobuf::Message& message) {
  // Encoded straight into the slice's own buffer (no second copy), which is wiped when gRPC lets
  // go of it.
  const std::size_t length = encoded_length(message);
  // A zero-length message still gets a one-byte block, so the release callback always has a block
  // to wipe and delete.
  auto* bytes = static_cast<std::uint8_t*>(::operator new(length == 0 ? 1 : length));
  (void)encode_into(message, std::span(bytes, length));  // fits: the buffer has the exact length
  grpc::Slice slice(bytes, length, [](void* p, std::size_t n) {
    tarnwick::wipe(p, n);
    ::operator delete(p);
  });
  return grpc::ByteBuffer(&slice, 1);
}

void wipe_secret_fields(tarnwick::GetKeyValueResponse& message) {
  if (message.has_value()) tarnwick::wipe(*message.mutable_value());
}

void wipe_secret_fields(tarnwick::SetKeyValuePayload& message) { tarnwick::wipe(*message.mutable_value()); }

grpc::Status decode_failure_status(const DecodeError& error) {
  return grpc::Status(grpc::StatusCode::INTERNAL, error.message());
}

}  // namespace tarnwick_rpc
