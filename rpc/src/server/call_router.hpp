// The one generic gRPC service behind the local RPC server: every call, whatever its path, comes
// here first.
//
// One call, in order:
//  1. The bearer token: a call without "authorization: Bearer <token>" is answered UNAUTHENTICATED
//     before its path is looked at.
//  2. The path (query cut off) is matched byte for byte against the method tables. A path that
//     names no method is answered UNIMPLEMENTED with an empty message, and its body is never read.
//  3. A "grpc-encoding" other than "identity" is refused with UNIMPLEMENTED (when gRPC core shows
//     the header at all; see below).
//  4. The request is read to its half-close: the first message is kept, every further one is
//     decoded and dropped; a message over 4194304 bytes is refused with OUT_OF_RANGE, one that does
//     not decode with INTERNAL and the codec's text, an empty request with "Missing request message.".
//  5. The operation runs on the handler executor, on a strand of its own, and its reply or status
//     ends the call. The response carries no metadata of the handlers.
//  6. When a call whose request or reply was large (1 MiB or more) is done, the free memory its
//     buffers leave is handed back to the system shortly after the last such call.
//
// A call refused for its token is logged as a WARN, but not every one: any local account can send
// them as fast as it likes. The first is logged at once; after that the next refused call writes
// one warning a minute at most, with the number refused since the last one and the latest one's
// path (control bytes escaped, cut to 256 bytes). Every such call is still refused.
//
// Every call runs under a deadline: the request time-out (60 s) from the call's arrival, or the
// client's own shorter deadline. When it passes, the call's cancellation slot emits `terminal`, so
// the operation stops where it waits and releases what it holds, and the call ends CANCELLED
// "Timeout expired" (DEADLINE_EXCEEDED when it was the client's deadline, as core would end it). A
// client that goes away cancels its operation the same way.
//
// What gRPC core does on its own, where the framing of a call cannot be seen from here:
//  - A message frame with the compressed flag set, an invalid flag, or a body that ends inside a
//    frame are answered by gRPC core with its own statuses and texts (INTERNAL), not ours.
//  - Compressed requests: gzip and deflate are disabled in the server, so core refuses a request
//    that names them with UNIMPLEMENTED "Compression algorithm 'gzip' is disabled." (no
//    "grpc-accept-encoding" of ours). A "grpc-encoding" core does not know ("Identity", "br") is
//    dropped by core and the call goes on with its uncompressed frames; our own check (step 3) sees
//    only what core passes through.
//  - The core's receive limit is 4194305 bytes: a message of exactly one byte over our limit
//    reaches us and gets our OUT_OF_RANGE status and text; anything larger is refused by core with
//    RESOURCE_EXHAUSTED before it is buffered.
//  - A client deadline shorter than the request time-out ends the call with core's
//    DEADLINE_EXCEEDED; the operation is cancelled at the same moment.
//  - Request trailers do not exist in gRPC C++: the metadata is the request headers alone.
//  - "grpc-message" is percent-encoded by core, which leaves the blank unescaped; the decoded text
//    is the same.
#pragma once

#include "rpc/src/server/method_table.hpp"
#include "runtime/src/utils/clock.hpp"
#include "runtime/src/utils/memory_release.hpp"
#include "runtime/src/utils/report_throttle.hpp"

#include <asio/any_io_executor.hpp>
#include <grpcpp/generic/async_generic_service.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick_rpc::server {

struct RouterSettings {
  // The bearer token every call must carry.
  std::string token;
  // The longest a call may take from its arrival to its reply.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
};

class CallRouter final : public grpc::CallbackGenericService {
 public:
  // Operations run on `executor`, each call on a strand of its own. `clock` paces the warnings
  // about refused calls.
  CallRouter(std::vector<ServiceTable> services, RouterSettings settings, asio::any_io_executor executor,
             const tarnwick::utils::MonotonicClock& clock = tarnwick::utils::system_monotonic_clock());

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  // The factory of the method whose path (query already cut) is exactly `path`.
  const MethodFactory* find(std::string_view path) const;

 private:
  std::vector<ServiceTable> services_;
  RouterSettings settings_;
  asio::any_io_executor executor_;
  // Memory a large call's buffers leave inside the allocator goes back once such calls stop.
  tarnwick::utils::memory::ReleaseAfterBurst release_;
  tarnwick::utils::ReportThrottle refused_calls_;
};

// The path of a request target without its query.
std::string_view path_without_query(std::string_view target);

}  // namespace tarnwick_rpc::server
