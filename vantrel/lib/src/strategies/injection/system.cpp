/*
 * Builds, on first use, the one TraceSystem the service runs on: the machine's datalink facility,
 * a route look-up over it, and its monotonic clock.
 */
#include "vantrel/lib/src/strategies/injection/system.hpp"

#include "vantrel/lib/src/strategies/common/route_lookup.hpp"

namespace vantrel {

TraceSystem& machine_system() {
  // A function-local static is initialised once, even under concurrent first calls, and every call
  // returns that same object by reference.
  static TraceSystem system{
      datalink::system_datalink(),
      [](const IpAddress& destination, const std::string& interface) {
        return strategies::common::lookup_route(datalink::system_datalink(), destination, interface);
      },
      tarnwick::utils::system_monotonic_clock()};
  return system;
}

}  // namespace vantrel
