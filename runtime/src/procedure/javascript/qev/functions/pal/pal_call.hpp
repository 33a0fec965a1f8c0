// One Pal call of a script command over the runtime's shared channel, on gRPC's generic API so
// that every step of it (head, first message, the rest of the body, trailers) is ours to judge
// and the reply is decoded and encoded again by our own codec: what a script receives holds only
// the fields the reply message defines, in our encoding.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "runtime/src/procedure/javascript/qev/functions/pal/pal_command.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/pal_command_result.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/pal_request.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

// The capture upload's limit: a capture archive may be this large, other replies keep gRPC's
// default.
inline constexpr int get_pcap_max_reply_bytes = 104857600;

// Where a call goes and what it carries.
struct PalCallTarget {
  std::shared_ptr<grpc::Channel> channel;  // the runtime's shared channel
  std::string bearer_token;                // the local server's token; never logged
};

// What the shared channel must be built with for the bridge: getPcapBetween may receive up to
// get_pcap_max_reply_bytes, every other method keeps gRPC's default receive limit. (A receive
// limit is a channel setting; the per-method limits of the service configuration can only lower
// the channel's, so the channel takes the larger one and every other method is held to the
// default.)
grpc::ChannelArguments pal_channel_arguments();

using PalCallDone = std::function<void(PalCommandResult)>;

// Sends `request` and calls `done` exactly once, on a gRPC thread, with the converted outcome.
// The call ends at `deadline` at the latest.
void start_pal_call(const PalCallTarget& target, PalOutgoingRequest request,
                    std::chrono::system_clock::time_point deadline, PalCallDone done);

// The reply's bytes as the script receives them: decoded as the command's reply message and
// encoded again. A reply that does not decode is the codec's INTERNAL status.
PalCommandResult pal_result_from_reply(PalCommand command, std::string_view reply_bytes);

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
