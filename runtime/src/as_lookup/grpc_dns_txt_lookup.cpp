#include "runtime/src/as_lookup/grpc_dns_txt_lookup.hpp"

#include <grpcpp/grpcpp.h>

#include "rpc/services/pal/pal.grpc.pb.h"
#include "runtime/src/as_lookup/query.hpp"

namespace tarnwick::as_lookup {

struct GrpcDnsTxtLookup::Impl {
  std::unique_ptr<tarnwick::Pal::Stub> stub;
  std::string token;
  std::optional<utils::rpc::Client> client;
};

GrpcDnsTxtLookup::GrpcDnsTxtLookup(std::shared_ptr<grpc::Channel> channel, std::string token)
    : impl_(std::make_shared<Impl>(Impl{tarnwick::Pal::NewStub(std::move(channel)), std::move(token), std::nullopt})) {}

GrpcDnsTxtLookup::GrpcDnsTxtLookup(utils::rpc::Client client)
    : impl_(std::make_shared<Impl>(Impl{tarnwick::Pal::NewStub(client.channel()), {}, std::move(client)})) {}

GrpcDnsTxtLookup::~GrpcDnsTxtLookup() = default;

void GrpcDnsTxtLookup::lookup(std::string hostname, std::chrono::steady_clock::time_point deadline,
                              std::function<void(procedure::javascript::DnsTxtLookupOutcome)> done) {
  // One call's state, alive until gRPC reports its end.
  struct Call {
    grpc::ClientContext context;
    tarnwick::DnsTxtLookupRequest request;
    tarnwick::DnsTxtLookupResponse reply;
    std::function<void(procedure::javascript::DnsTxtLookupOutcome)> done;
    std::shared_ptr<Impl> owner;
  };
  auto call = std::make_shared<Call>();
  call->request.set_hostname(std::move(hostname));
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
  impl_->stub->async()->DnsTxtLookup(&call->context, &call->request, &call->reply, [call](grpc::Status status) {
    using O = procedure::javascript::DnsTxtLookupOutcome;
    O outcome;
    if (!status.ok()) {
      outcome.value = O::Status{query::grpc_status_text(status.error_code(), status.error_message())};
    } else if (call->reply.has_failure()) {
      outcome.value = O::Failed{call->reply.failure().reason()};
    } else if (call->reply.has_success()) {
      O::Records records;
      for (const auto& r : call->reply.success().records()) records.records.push_back(r);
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
