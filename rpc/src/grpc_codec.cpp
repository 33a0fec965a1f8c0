#include "rpc/src/grpc_codec.hpp"

#include <grpcpp/support/slice.h>

#include <vector>

namespace tarnwick_rpc {

std::string byte_buffer_bytes(const grpc::ByteBuffer& buffer) {
  std::string out;
  std::vector<grpc::Slice> slices;
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

std::expected<void, DecodeError> merge_byte_buffer(google::protobuf::Message& message,
                                                   const grpc::ByteBuffer& buffer) {
  return merge(message, byte_buffer_bytes(buffer));
}

grpc::ByteBuffer encode_byte_buffer(const google::protobuf::Message& message) {
  std::string bytes = encode(message);
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

grpc::Status decode_failure_status(const DecodeError& error) {
  return grpc::Status(grpc::StatusCode::INTERNAL, error.message());
}

}  // namespace tarnwick_rpc
