/*
 * Asks NetworkManager over the system bus to scan one wireless interface. It first resolves the
 * interface name to a device object path, then calls RequestScan on that device. The call carries
 * an options dictionary that holds the SSID when one is given. Every bus failure becomes a Win32
 * error plus one of the nl80211 scan-failure reason codes through refused. A new bus connection is
 * opened for each request, and the Bus holder closes it on every return.
 */
#include "pal/src/windows_wrappers/windows_api/linux/networkmanager_scan.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>

#include "pal/src/windows_wrappers/windows_api/linux/nl80211_messages.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::windows_wrappers {
namespace {

constexpr std::string_view kNetworkManagerTarget = "pal::windows_wrappers::windows_api::linux::networkmanager";

// The outcome of a refused call, by the bus error's name.
ScanRequestOutcome refused(const sd_bus_error& error) {
  // The name is copied because the caller frees the error right after this returns.
  const std::string name = error.name != nullptr ? error.name : "";
  tarnwick::log::debug(kNetworkManagerTarget, "NetworkManager did not take the scan request",
                       {{"error", name}, {"message", error.message != nullptr ? error.message : ""}});
  // A NetworkManager that is not running or not on the bus maps to kScanServiceUnreachable; every
  // other refusal maps to kScanRefused with a more specific Win32 code.
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return {kErrorServiceNotActive, nl80211::kScanServiceUnreachable};
  }
  if (name == "org.freedesktop.DBus.Error.AccessDenied" || name == "org.freedesktop.NetworkManager.PermissionDenied") {
    return {kErrorAccessDenied, nl80211::kScanRefused};
  }
  if (name == "org.freedesktop.NetworkManager.UnknownDevice") return {kErrorNotFound, nl80211::kScanRefused};
  // Any bus error name not listed above ends up here as kErrorInvalidState.
  return {kErrorInvalidState, nl80211::kScanRefused};
}

// Closes the connection when the request function returns, on every path.
struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
  }
};

}  // namespace

// Each call opens and closes its own connection, and no state is kept between calls.
ScanRequestOutcome request_networkmanager_scan(const std::string& interface_name, const std::optional<Dot11Ssid>& ssid) {
  Bus bus;
  if (sd_bus_open_system(&bus.bus) < 0) {
    bus.bus = nullptr;
    return {kErrorServiceNotActive, nl80211::kScanServiceUnreachable};
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus.bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                         "org.freedesktop.NetworkManager", "GetDeviceByIpIface", &error, &reply, "s",
                         interface_name.c_str()) < 0) {
    auto outcome = refused(error);
    sd_bus_error_free(&error);
    return outcome;
  }
  const char* path = nullptr;
  std::string device;
  // The reply's object path is copied before the reply is released, because path points into the
  // reply.
  if (sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr) device = path;
  sd_bus_message_unref(reply);
  // An empty or unreadable path counts as an unknown device.
  if (device.empty()) return {kErrorNotFound, nl80211::kScanRefused};

  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus.bus, &call, "org.freedesktop.NetworkManager", device.c_str(),
                                         "org.freedesktop.NetworkManager.Device.Wireless", "RequestScan");
  // The options argument is an a{sv} dictionary; without an SSID it is sent empty, which asks
  // NetworkManager for an ordinary scan.
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
  if (r >= 0 && ssid) {
    // Caps the copy at kDot11SsidMaxLength, so a length larger than the byte array is never read
    // past it.
    const std::size_t n = std::min<std::size_t>(ssid->length, kDot11SsidMaxLength);
    // Builds one entry "ssids" whose variant holds an array of byte arrays, with this SSID as its
    // only element; the three closes below unwind the array, variant and entry in that order.
    r = sd_bus_message_open_container(call, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(call, "s", "ssids");
    if (r >= 0) r = sd_bus_message_open_container(call, 'v', "aay");
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "ay");
    if (r >= 0) r = sd_bus_message_append_array(call, 'y', ssid->bytes.data(), n);
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r >= 0) r = sd_bus_message_close_container(call);
  }
  // Closes the outer a{sv} dictionary, whether or not an SSID entry was added.
  if (r >= 0) r = sd_bus_message_close_container(call);
  // A default outcome means success with reason code 0, and it is returned when the call goes
  // through.
  ScanRequestOutcome outcome;
  if (r < 0) {
    // Any failure while building the message is reported as an invalid parameter, not as a
    // refusal.
    outcome = {kErrorInvalidParameter, nl80211::kScanRefused};
  } else if (sd_bus_call(bus.bus, call, 0, &error, nullptr) < 0) {
    outcome = refused(error);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(call);
  return outcome;
}

}  // namespace pal::windows_wrappers
