/*
 * Answers questions about the connected WLAN interface by asking the single client's facility
 * synchronously. Each query looks up the connected interface row on the process's platform and
 * turns it into the facility's id (index and alias). It then queries one opcode with the client's
 * handle. Current-connection bytes are parsed into attributes and mapped by
 * connection_from_attributes; the channel answer is read straight from its first four bytes.
 */
#include "pal/src/windows_wrappers/windows_api/connected_network.hpp"

#include <fmt/format.h>

#include "pal/src/models/wlan_security.hpp"
#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "pal/src/windows_wrappers/windows_utils.hpp"

namespace pal::connected_network {
namespace {

// The row of the connected interface, its failure wrapped once more as the queries report it.
std::expected<windows_wrappers::InterfaceRow, WindowsApiError> query_row() {
  auto row = get_connected_interface_row();
  // The row's error is flattened to its display text so that both queries return the same
  // WindowsApiError.
  if (!row) return std::unexpected(WindowsApiError{row.error().display()});
  return row;
}

}  // namespace

std::expected<windows_wrappers::InterfaceRow, WindowsApiError> get_connected_interface_row() {
  return windows_wrappers::get_connected_interface_row(*platform());
}

windows_wrappers::WlanInterfaceId interface_id(const windows_wrappers::InterfaceRow& row) {
  return {row.interface_index, row.alias};
}

std::expected<WlanConnection, WindowsApiError> get_current_connection() {
  const WindowsApiClient& client = WindowsApiClient::get();
  auto row = query_row();
  if (!row) return std::unexpected(row.error());
  auto answer = client.api().query_interface(client.handle(), interface_id(*row),
                                             windows_wrappers::kWlanIntfOpcodeCurrentConnection);
  if (answer.code != windows_wrappers::kErrorSuccess) {
    return std::unexpected(WindowsApiError{windows_utils::win32_error_text(
        answer.code, fmt::format("Failed to query interface {} for current connection information", row->alias))});
  }
  // A success that carried no data is passed on as an empty buffer, which leaves the verdict to
  // from_bytes.
  auto attributes = windows_wrappers::WlanConnectionAttributes::from_bytes(answer.data ? *answer.data
                                                                                      : std::vector<std::uint8_t>{});
  if (!attributes) return std::unexpected(WindowsApiError{attributes.error()});
  return connection_from_attributes(*attributes);
}

std::expected<WlanConnection, WindowsApiError> connection_from_attributes(
    const windows_wrappers::WlanConnectionAttributes& attributes) {
  WlanConnection connection;
  auto ssid = windows_utils::dot11_ssid_to_string(attributes.dot11_ssid);
  // A failed SSID conversion fails the whole connection rather than leaving the SSID empty.
  if (!ssid) return std::unexpected(WindowsApiError{ssid.error().display()});
  connection.ssid = std::move(*ssid);
  connection.security = std::string(display(wlan_security_from_dot11_auth_algorithm(attributes.dot11_auth_algorithm)));
  auto phy = wlan_phy_mode_from_dot11_phy_type(attributes.dot11_phy_type);
  // A PHY type with no known mode is an error that quotes the raw number, rather than falling back
  // to a default mode.
  if (!phy) {
    return std::unexpected(WindowsApiError{
        tarnwick::TarnwickError::os_command_program_error(
            fmt::format("Unknown PHY mode received from OS: {}", attributes.dot11_phy_type))
            .message()});
  }
  connection.phy_mode = *phy;
  connection.tx_rate = BitRate{static_cast<double>(attributes.tx_rate), BitRateUnit::Kbps};
  connection.signal_quality = attributes.wlan_signal_quality;
  connection.bssid = attributes.dot11_bssid;
  return connection;
}

std::expected<std::uint32_t, WindowsApiError> get_channel_number() {
  const WindowsApiClient& client = WindowsApiClient::get();
  auto row = query_row();
  if (!row) return std::unexpected(row.error());
  auto answer = client.api().query_interface(client.handle(), interface_id(*row),
                                             windows_wrappers::kWlanIntfOpcodeChannelNumber);
  // The channel is read little-endian from the first four bytes, so bytes 06 00 00 00 give channel
  // 6. A failed call, a missing buffer, or fewer than four bytes all fall through to the error.
  if (answer.code == windows_wrappers::kErrorSuccess && answer.data && answer.data->size() >= 4) {
    const auto& d = *answer.data;
    return std::uint32_t{d[0]} | (std::uint32_t{d[1]} << 8) | (std::uint32_t{d[2]} << 16) | (std::uint32_t{d[3]} << 24);
  }
  // The message carries the raw code, which is the success code when the call succeeded but
  // returned too few bytes.
  return std::unexpected(
      WindowsApiError{fmt::format("Failed to query interface {} for channel number: {}", row->alias, answer.code)});
}

}  // namespace pal::connected_network
