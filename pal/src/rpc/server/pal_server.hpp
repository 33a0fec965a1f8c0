// The `Pal` service's method table: its 27 paths, each bound to its `PalService` operation.
#pragma once

#include "pal/src/rpc/service/pal_service.hpp"
#include "rpc/src/server/method_table.hpp"

#include <memory>
#include <string_view>

namespace pal::rpc::server {

inline constexpr std::string_view pal_service_name = "tarnwick.Pal";

// Every call shares the one service; the table keeps it alive as long as any call uses it.
tarnwick_rpc::server::ServiceTable pal_service_table(std::shared_ptr<const service::PalService> service);

}  // namespace pal::rpc::server
