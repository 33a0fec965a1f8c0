// The `Head` service's method table: its 19 paths, each bound to its `HeadService` operation.
#pragma once

#include "desktop/shell/src/rpc/head_service.hpp"
#include "rpc/src/server/method_table.hpp"

#include <memory>
#include <string_view>

namespace tarnwick_desktop::rpc {

inline constexpr std::string_view head_service_name = "tarnwick.Head";

// Every call shares the one service; the table keeps it alive as long as any call uses it.
tarnwick_rpc::server::ServiceTable head_service_table(std::shared_ptr<const HeadService> service);

}  // namespace tarnwick_desktop::rpc
