// The injection strategy's handle: the datalink channel of one trace on its configured interface.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/lib/src/datalink/datalink.hpp"
#include "vantrel/lib/src/error.hpp"
#include "vantrel/lib/src/strategies/injection/system.hpp"

namespace vantrel {

enum class HandleKind { SharedSocket, Socket, Channel };
std::string_view handle_kind_name(HandleKind kind);  // "SharedSocket", "Socket", "Channel"

// Only the Channel kind is made on this platform. Dropping the handle closes both halves.
struct StrategyHandle {
  HandleKind kind = HandleKind::Channel;
  std::string interface;  // as configured, without the list's prefix
  std::unique_ptr<datalink::FrameSender> sender;
  std::unique_ptr<datalink::FrameReceiver> receiver;  // read under receiver_mutex
  std::unique_ptr<std::mutex> receiver_mutex = std::make_unique<std::mutex>();
};

namespace injection {

// The first interface named exactly `name` (a list name, prefix included).
std::optional<datalink::Interface> find_interface(const std::vector<datalink::Interface>& interfaces, std::string_view name);

// Opens the channel on the interface listed as kInterfacePrefix + `interface`. The protocol is only
// logged.
Result<StrategyHandle> handle(TraceSystem& system, VantrelProtocol protocol, const std::optional<std::string>& interface);

}  // namespace injection
}  // namespace vantrel
