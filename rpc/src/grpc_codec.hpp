// The codec at the gRPC edge: servers and clients move message bytes as grpc::ByteBuffer (the
// generated services' raw methods, a generic stub) and turn them into messages here, so that a
// request or reply that fails to decode reaches the other side with the codec's own text.
#pragma once

#include "rpc/services/head/models.pb.h"
#include "rpc/src/codec.hpp"

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <expected>
#include <string>

namespace tarnwick_rpc {

// A message may carry a secret (a vault value), so the bytes the codec copies here are wiped
// before they go back to the heap: the decoders' one-piece copy, and the encoder's buffer when gRPC
// releases it.

// The fields of the messages that carry a secret (the vault's values, the settings store's), wiped
// once the message has been encoded or handed on; every other message has none.
inline void wipe_secret_fields(google::protobuf::Message&) {}
void wipe_secret_fields(tarnwick::GetKeyValueResponse& message);
void wipe_secret_fields(tarnwick::SetKeyValuePayload& message);

// The bytes of a buffer, in one piece.
std::string byte_buffer_bytes(const grpc::ByteBuffer& buffer);

std::expected<void, DecodeError> merge_byte_buffer(google::protobuf::Message& message,
                                                   const grpc::ByteBuffer& buffer);

template <class M>
std::expected<M, DecodeError> decode_byte_buffer(const grpc::ByteBuffer& buffer) {
  M message;
  if (auto merged = merge_byte_buffer(message, buffer); !merged) {
    wipe_secret_fields(message);
    return std::unexpected(std::move(merged.error()));
  }
  return message;
}

grpc::ByteBuffer encode_byte_buffer(const google::protobuf::Message& message);

// A request that fails to decode is answered, and a reply that fails to decode is reported, as
// INTERNAL with the failure's text.
grpc::Status decode_failure_status(const DecodeError& error);

}  // namespace tarnwick_rpc
