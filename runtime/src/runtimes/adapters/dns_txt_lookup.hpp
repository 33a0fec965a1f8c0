// Connects the script host's DnsTxtLookupCall to Pal's DnsTxtLookup on the runtime's RPC client
// (its channel and bearer token).
#pragma once

#include <memory>

#include "runtime/src/as_lookup/grpc_dns_txt_lookup.hpp"

namespace tarnwick::runtimes::adapters {

inline std::shared_ptr<procedure::javascript::DnsTxtLookupCall> dns_txt_lookup_on(utils::rpc::Client client) {
  return std::make_shared<as_lookup::GrpcDnsTxtLookup>(std::move(client));
}

}  // namespace tarnwick::runtimes::adapters
