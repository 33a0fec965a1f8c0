// The Wi-Fi association as the debug context of a log archive records it: a JSON value whose
// objects keep their members sorted by key.
#pragma once


#include "pal/src/wifi_context/wifi_context.hpp"
#include "runtime/src/utils/json_value.hpp"

namespace tarnwick_desktop::logging {

// All twelve members; the band and the unit by their names ("Five", "Mbps"), the access point's
// address as "0A:1B:..", and absent values as null.
tarnwick::json::Value to_json_value(const pal::WiFiContext& context);
// {"speed": 866.7, "unit": "Mbps"}; a speed that is not finite becomes null.
tarnwick::json::Value to_json_value(const pal::BitRate& rate);

}  // namespace tarnwick_desktop::logging
