// One Pal call of a script command over the runtime's shared channel, on gRPC's generic API so
// that every step of it (head, first message, the rest of the body, trailers) is ours to judge
// and the reply is decoded and encoded again by our own codec: what a script receives holds only
// the fields the reply message defines, in our encoding.
#pragma once


#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/src/procedure/javascript/host_call.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/pal_command.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/pal_command_result.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/pal_request.hpp"
#include "runtime/src/utils/rpc/channel.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

// The largest reply a command accepts: a capture archive may be as large as the capture upload
// takes; every other reply keeps gRPC's default.
int pal_max_reply_bytes(PalCommand command);

// Where a call goes: a client on the runtime's shared channel, which carries the local server's
// bearer token. None answers every call as a channel that is not there would.
struct PalCallTarget {
  std::optional<utils::rpc::Client> client;
};

using PalCallDone = std::function<void(PalCommandResult)>;

// Sends `request` and calls `done` exactly once, on a gRPC thread, with the converted outcome.
// The call ends at `deadline` at the latest. With `run_calls`, the call is cancelled when its run
// ends, and the reply it copies is held against the run's bound on replies: a reply past it ends
// the call with `reply_bound_result()`.
void start_pal_call(const PalCallTarget& target, PalOutgoingRequest request,
                    std::chrono::system_clock::time_point deadline, PalCallDone done,
                    std::shared_ptr<javascript::RunCalls> run_calls = nullptr);

// A failed call whose reply would have passed the run's bound on replies waiting to be settled.
PalCommandResult reply_bound_result();

// The reply's bytes as the script receives them: decoded as the command's reply message and
// encoded again. A reply that does not decode is the codec's INTERNAL status.
PalCommandResult pal_result_from_reply(PalCommand command, std::string_view reply_bytes);

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
