// The codec at the gRPC edge: servers and clients move message bytes as grpc::ByteBuffer (the
// generated services' raw methods, a generic stub) and turn them into messages here, so that a
// request or reply that fails to decode reaches the other side with the codec's own text.
#pragma once

#include "rpc/src/codec.hpp"

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <expected>
#include <string>

namespace tarnwick_rpc {

// The bytes of a buffer, in one piece.
std::string byte_buffer_bytes(const grpc::ByteBuffer& buffer);

std::expected<void, DecodeError> merge_byte_buffer(google::protobuf::Message& message,
                                                   const grpc::ByteBuffer& buffer);

template <class M>
std::expected<M, DecodeError> decode_byte_buffer(const grpc::ByteBuffer& buffer) {
  return decode<M>(byte_buffer_bytes(buffer));
}

grpc::ByteBuffer encode_byte_buffer(const google::protobuf::Message& message);

// A request that fails to decode is answered, and a reply that fails to decode is reported, as
// INTERNAL with the failure's text.
grpc::Status decode_failure_status(const DecodeError& error);

}  // namespace tarnwick_rpc
