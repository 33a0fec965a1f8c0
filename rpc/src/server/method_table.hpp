// The method tables of the local gRPC services: each path of a service bound to the decoding of its
// request, the operation that answers it and the encoding of its reply.
//
// The server (call_router.hpp) reads the request messages of a call into the method's `MethodCall`,
// then runs it once. Everything method-specific lives here, so the one call handling serves both
// `Pal` and `Head`.
#pragma once

#include "rpc/src/grpc_codec.hpp"

#include <asio/awaitable.hpp>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick_rpc::server {

// The call's metadata as gRPC hands it over (keys lower case).
using MetadataEntries = std::vector<std::pair<std::string, std::string>>;
using EncodedReply = std::expected<grpc::ByteBuffer, grpc::Status>;

// The largest request message a method accepts; one byte more is refused with OUT_OF_RANGE.
inline constexpr std::size_t max_request_message_bytes = 4194304;

// One call's method-specific part.
class MethodCall {
 public:
  virtual ~MethodCall() = default;
  // Decodes one request message. The first one is kept for the operation; every later one is
  // decoded the same way and dropped. A message that does not decode gives the call's status.
  virtual std::optional<grpc::Status> take_message(const grpc::ByteBuffer& bytes) = 0;
  virtual bool has_message() const = 0;
  // Runs the operation on the kept message; called at most once, after take_message succeeded.
  // The MethodCall outlives the returned coroutine.
  virtual asio::awaitable<EncodedReply> run(MetadataEntries metadata) = 0;
};

using MethodFactory = std::function<std::unique_ptr<MethodCall>()>;

template <class Req, class Rep>
using Operation =
    std::function<asio::awaitable<std::expected<Rep, grpc::Status>>(MetadataEntries, Req)>;

namespace detail {

template <class Req, class Rep>
class UnaryCall final : public MethodCall {
 public:
  explicit UnaryCall(std::shared_ptr<const Operation<Req, Rep>> operation)
      : operation_(std::move(operation)) {}
  ~UnaryCall() override {
    if (message_) wipe_secret_fields(*message_);
  }
  UnaryCall(const UnaryCall&) = delete;
  UnaryCall& operator=(const UnaryCall&) = delete;

  std::optional<grpc::Status> take_message(const grpc::ByteBuffer& bytes) override {
    auto decoded = decode_byte_buffer<Req>(bytes);
    if (!decoded) return decode_failure_status(decoded.error());
    if (!message_) {
      message_ = std::move(*decoded);
    } else {
      wipe_secret_fields(*decoded);
    }
    return std::nullopt;
  }

  bool has_message() const override { return message_.has_value(); }

  asio::awaitable<EncodedReply> run(MetadataEntries metadata) override {
    std::expected<Rep, grpc::Status> result =
        co_await (*operation_)(std::move(metadata), std::move(*message_));
    if (!result) co_return std::unexpected(std::move(result.error()));
    grpc::ByteBuffer encoded = encode_byte_buffer(*result);
    wipe_secret_fields(*result);
    co_return encoded;
  }

 private:
  std::shared_ptr<const Operation<Req, Rep>> operation_;
  std::optional<Req> message_;
};

}  // namespace detail

template <class Req, class Rep>
MethodFactory unary_method(Operation<Req, Rep> operation) {
  auto shared = std::make_shared<const Operation<Req, Rep>>(std::move(operation));
  return [shared] { return std::make_unique<detail::UnaryCall<Req, Rep>>(shared); };
}

// Binds a method to a member operation of the service that answers it: the call's metadata and its
// decoded message become the operation's request (`{metadata, message}`), and the operation's result
// goes back to the call unchanged. Every call shares the one service instance.
template <class Service, template <class> class Request, class Req, class Rep>
MethodFactory bind_operation(
    std::shared_ptr<const Service> service,
    asio::awaitable<std::expected<Rep, grpc::Status>> (Service::*operation)(Request<Req>) const) {
  return unary_method<Req, Rep>([service, operation](MetadataEntries metadata, Req message) {
    return ((*service).*operation)(Request<Req>{{std::move(metadata)}, std::move(message)});
  });
}

// The methods of one service, found by their whole path ("/tarnwick.Pal/Curl"), byte for byte.
class ServiceTable {
 public:
  explicit ServiceTable(std::string_view service_name);

  const std::string& prefix() const { return prefix_; }
  void add(std::string_view method, MethodFactory factory);
  // The factory of the method whose path is exactly `path`, if any.
  const MethodFactory* find(std::string_view path) const;
  std::size_t size() const { return methods_.size(); }

 private:
  std::string prefix_;
  std::map<std::string, MethodFactory, std::less<>> methods_;
};

}  // namespace tarnwick_rpc::server
