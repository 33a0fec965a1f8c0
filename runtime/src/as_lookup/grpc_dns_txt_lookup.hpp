// The Pal DnsTxtLookup call over a gRPC channel, with the local server's bearer token.
#pragma once

#include <memory>
#include <string>

#include "runtime/src/procedure/javascript/host_services.hpp"
#include "runtime/src/utils/rpc/channel.hpp"

namespace grpc {
class Channel;
}

namespace tarnwick::as_lookup {

class GrpcDnsTxtLookup : public procedure::javascript::DnsTxtLookupCall {
 public:
  // `token` is sent as "authorization: Bearer <token>" (never logged); empty sends no metadata.
  GrpcDnsTxtLookup(std::shared_ptr<grpc::Channel> channel, std::string token);
  // On the runtime's client: its channel and its token; a call without a deadline of its own
  // ends at the client's call deadline.
  explicit GrpcDnsTxtLookup(utils::rpc::Client client);
  ~GrpcDnsTxtLookup() override;
  void lookup(std::string hostname, std::chrono::steady_clock::time_point deadline,
              std::function<void(procedure::javascript::DnsTxtLookupOutcome)> done) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with calls in flight, so the stub outlives them
};

}  // namespace tarnwick::as_lookup
