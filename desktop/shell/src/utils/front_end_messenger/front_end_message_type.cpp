/*
 * Maps each message kind to the text the front end knows it by, which is also the event name.
 */
#include "desktop/shell/src/utils/front_end_messenger/front_end_message_type.hpp"

namespace tarnwick_desktop {

std::string_view to_string(FrontEndMessageType type) {
  switch (type) {
    case FrontEndMessageType::RuntimeError: return "runtime_error";
    case FrontEndMessageType::RuntimeErrorResolved: return "runtime_error_resolved";
    case FrontEndMessageType::Warning: return "warning";
    case FrontEndMessageType::WarningResolved: return "warning_resolved";
    case FrontEndMessageType::Configured: return "configured";
    case FrontEndMessageType::DeviceInformation: return "device_information";
    case FrontEndMessageType::DeviceStatistics: return "device_statistics";
  }
  // Reached only by a value outside the enumerators, such as one cast from 9, which then reads as
  // runtime_error.
  return "runtime_error";
}

}  // namespace tarnwick_desktop
