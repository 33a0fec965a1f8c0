#include "runtime/src/as_lookup/grpc_dns_txt_lookup.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "rpc/services/pal/pal.pb.h"
#include "rpc/src/grpc_codec.hpp"
#include "runtime/src/as_lookup/query.hpp"

namespace tarnwick::as_lookup {

// The generic stub, on raw bytes, rather than the generated one: a reply stream that ends with OK
// and no message leaves the generated stub's reply message at its defaults, indistinguishable from
// a reply whose result is unset, while a byte buffer stays empty.
struct GrpcDnsTxtLookup::Impl {
  std::unique_ptr<grpc::GenericStub> stub;
  std::string token;
  std::optional<utils::rpc::Client> client;
};

GrpcDnsTxtLookup::GrpcDnsTxtLookup(std::shared_ptr<grpc::Channel> channel, std::string token)
    : impl_(std::make_shared<Impl>(Impl{std::make_unique<grpc::GenericStub>(std::move(channel)), std::move(token), std::nullopt})) {}

GrpcDnsTxtLookup::GrpcDnsTxtLookup(utils::rpc::Client client)
    : impl_(std::make_shared<Impl>(Impl{std::make_unique<grpc::GenericStub>(client.channel()), {}, std::move(client)})) {}

GrpcDnsTxtLookup::~GrpcDnsTxtLookup() = default;

void GrpcDnsTxtLookup::lookup(std::string hostname, std::chrono::steady_clock::time_point deadline,
                              std::function<void(procedure::javascript::DnsTxtLookupOutcome)> done) {
  // One call's state, alive until gRPC reports its end.
  struct Call {
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer reply;
    std::function<void(procedure::javascript::DnsTxtLookupOutcome)> done;
    std::shared_ptr<Impl> owner;
  };
  auto call = std::make_shared<Call>();
  tarnwick::DnsTxtLookupRequest request;
  request.set_hostname(std::move(hostname));
  call->request = tarnwick_rpc::encode_byte_buffer(request);
  call->done = std::move(done);
  call->owner = impl_;
  // The client's token and default deadline first; the call's own deadline below replaces it.
  if (impl_->client) impl_->client->prepare_context(call->context);
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    auto left = deadline - std::chrono::steady_clock::now();
    call->context.set_deadline(std::chrono::system_clock::now() +
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  if (!impl_->token.empty()) call->context.AddMetadata("authorization", "Bearer " + impl_->token);
  impl_->stub->UnaryCall(&call->context, "/tarnwick.Pal/DnsTxtLookup", grpc::StubOptions(), &call->request,
                         &call->reply, [call](grpc::Status status) {
    using O = procedure::javascript::DnsTxtLookupOutcome;
    tarnwick::DnsTxtLookupResponse reply;
    if (status.ok() && !call->reply.Valid()) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
    } else if (status.ok()) {
      if (auto decoded = tarnwick_rpc::decode_byte_buffer<tarnwick::DnsTxtLookupResponse>(call->reply))
        reply = std::move(*decoded);
      else
        status = tarnwick_rpc::decode_failure_status(decoded.error());
    }
    O outcome;
    if (!status.ok()) {
      outcome.value = O::Status{query::grpc_status_text(status.error_code(), status.error_message())};
    } else if (reply.has_failure()) {
      outcome.value = O::Failed{reply.failure().reason()};
    } else if (reply.has_success()) {
      O::Records records;
      for (const auto& r : reply.success().records()) records.records.push_back(r);
      outcome.value = std::move(records);
    } else {
      outcome.value = O::Empty{};
    }
    auto done = std::move(call->done);
    done(std::move(outcome));
    call->owner.reset();
  });
}

}  // namespace tarnwick::as_lookup
