// EnableApScan and DisableApScan: they only turn the process-wide AP-scan switch on or off.
#include "pal/src/ap_scan/ap_scan_switch.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::rpc::service {

asio::awaitable<Response<Empty>> PalService::enable_ap_scan(Request<Empty>) const {
  tarnwick::log::trace("pal::rpc::service", "Received enable ap scans request");
  ap_scan::enable_ap_scans();
  co_return Empty();
}

asio::awaitable<Response<Empty>> PalService::disable_ap_scan(Request<Empty>) const {
  tarnwick::log::trace("pal::rpc::service", "Received disable ap scans request");
  ap_scan::disable_ap_scans();
  co_return Empty();
}

}  // namespace pal::rpc::service
