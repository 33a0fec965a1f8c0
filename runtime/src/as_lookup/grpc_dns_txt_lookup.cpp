#include "runtime/src/as_lookup/grpc_dns_txt_lookup.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "rpc/services/pal/pal.pb.h"
#include "rpc/src/grpc_codec.hpp"
#include "runtime/src/as_lookup/query.hpp"
#include "runtime/src/utils/rpc/completion_pump.hpp"
#include "runtime/src/utils/rpc/unary_call.hpp"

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

namespace {

using Outcome = procedure::javascript::DnsTxtLookupOutcome;

Outcome outcome_of(grpc::Status status, const grpc::ByteBuffer& bytes) {
  status = utils::rpc::unary_reply_status(std::move(status), bytes);
  tarnwick::DnsTxtLookupResponse reply;
  if (status.ok()) {
    if (auto decoded = tarnwick_rpc::decode_byte_buffer<tarnwick::DnsTxtLookupResponse>(bytes))
      reply = std::move(*decoded);
    else
      status = tarnwick_rpc::decode_failure_status(decoded.error());
  }
  Outcome outcome;
  if (!status.ok()) {
    outcome.value = Outcome::Status{query::grpc_status_text(status.error_code(), status.error_message())};
  } else if (reply.has_failure()) {
    outcome.value = Outcome::Failed{reply.failure().reason()};
  } else if (reply.has_success()) {
    Outcome::Records records;
    for (const auto& r : reply.success().records()) records.records.push_back(r);
    outcome.value = std::move(records);
  } else {
    outcome.value = Outcome::Empty{};
  }
  return outcome;
}

// One call, completed on the runtime's completion thread, which deletes it. That thread is ours:
// the call's end may drop the last reference to the channel there, which on one of gRPC's own
// callback threads would tear down the queue that thread is still reading.
class LookupCall final : public utils::rpc::detail::PumpTag {
 public:
  // `owner` keeps `stub` alive until the call has ended.
  LookupCall(std::shared_ptr<const void> owner, std::function<void(Outcome)> done)
      : owner_(std::move(owner)), done_(std::move(done)) {}

  void start(grpc::GenericStub& stub, const std::string& token, const std::optional<utils::rpc::Client>& client,
             const std::string& hostname, std::chrono::steady_clock::time_point deadline) {
    tarnwick::DnsTxtLookupRequest request;
    request.set_hostname(hostname);
    request_ = tarnwick_rpc::encode_byte_buffer(request);
    // The client's token and default deadline first; the call's own deadline below replaces it.
    if (client) client->prepare_context(context_);
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      auto left = deadline - std::chrono::steady_clock::now();
      context_.set_deadline(std::chrono::system_clock::now() +
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
    if (!token.empty()) context_.AddMetadata("authorization", "Bearer " + token);
    reader_ = stub.PrepareUnaryCall(&context_, "/tarnwick.Pal/DnsTxtLookup", request_,
                                    &utils::rpc::detail::completion_queue());
    reader_->StartCall();
    reader_->Finish(&reply_, &status_, static_cast<utils::rpc::detail::PumpTag*>(this));
  }

  void complete(bool) override {
    auto done = std::move(done_);
    done(outcome_of(std::move(status_), reply_));
  }

 private:
  std::shared_ptr<const void> owner_;
  std::function<void(Outcome)> done_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  grpc::Status status_;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader_;
};

}  // namespace

void GrpcDnsTxtLookup::lookup(std::string hostname, std::chrono::steady_clock::time_point deadline,
                              std::function<void(procedure::javascript::DnsTxtLookupOutcome)> done) {
  auto* call = new LookupCall(impl_, std::move(done));
  call->start(*impl_->stub, impl_->token, impl_->client, hostname, deadline);
}

}  // namespace tarnwick::as_lookup
