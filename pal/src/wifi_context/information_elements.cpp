/*
 * Finds an access point's name in its beacon information elements. The raw bytes are split into
 * id/length/data elements, and each vendor-specific element is matched by its three-byte OUI,
 * through the lookup, to an organisation whose known layout says where the name sits. The first
 * element that yields a name wins, and malformed or unknown elements are skipped. Names become
 * UTF-8 by reading each byte as Latin-1; for the WPS layout the name is found among the element's
 * type-length-value attributes.
 */
#include "pal/src/wifi_context/information_elements.hpp"

#include <map>

#include "pal/src/wifi_context/oui_registry.hpp"

namespace pal::wlan {
namespace {

// Element id of vendor-specific elements; their data starts with the three-byte OUI, then a type
// byte.
constexpr std::uint8_t kVendorSpecific = 221;

enum class Layout { Morvane, Wps, Mist, Extreme };

// Only exact organisation strings select a layout, and two spellings both map to WPS; any other
// organisation gives no name.
std::optional<Layout> layout_of(std::string_view organisation) {
  if (organisation == "Morvane") return Layout::Morvane;
  if (organisation == "MICROSOFT CORP." || organisation == "Microsoft Corporation") return Layout::Wps;
  if (organisation == "Mist Systems, Inc.") return Layout::Mist;
  if (organisation == "Extreme Networks Headquarters") return Layout::Extreme;
  return std::nullopt;
}

// Access points write their names in whatever encoding they like; each byte is taken as the
// Latin-1 character of that number, so no name is ever refused.
std::string latin1_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const std::uint8_t byte : bytes) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      // A byte of 0x80 or more becomes two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

// Unknown attribute types give an empty name and are skipped by the caller.
std::string_view wps_attribute_name(std::uint16_t type) {
  switch (type) {
    case 0x104A: return "Version";
    case 0x1044: return "Wifi Protected Setup State";
    case 0x103B: return "Response Type";
    case 0x1047: return "UUID";
    case 0x1021: return "Manufacturer";
    case 0x1023: return "Model Name";
    case 0x1024: return "Model Number";
    case 0x1042: return "Serial Number";
    case 0x1054: return "Primary Device Type";
    case 0x1011: return "Device Name";
    case 0x1008: return "Config Methods";
    case 0x103C: return "RF Bands";
    case 0x1049: return "Vendor Extension";
    default: return {};
  }
}

std::optional<std::string> wps_device_name(std::span<const std::uint8_t> data) {
  constexpr int kMaxAttributes = 20;
  std::map<std::string_view, std::span<const std::uint8_t>> attributes;
  // Starts after the OUI and type byte. Each attribute is a big-endian 2-byte type, a 2-byte
  // length and the value; at most 20 are read. For example, 10 11 00 03 'A' 'P' '1' at offset 4
  // gives Device Name "AP1", and the offset moves to 11.
  std::size_t at = 4;
  for (int read = 0; data.size() - at >= 5 && read < kMaxAttributes; ++read) {
    const std::uint16_t type = static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
    const std::size_t length = static_cast<std::size_t>((data[at + 2] << 8) | data[at + 3]);
    // Stops at a value running past the end; the offset never exceeds the size, so the
    // subtractions cannot wrap.
    if (data.size() - at < length + 4) break;
    if (const auto attribute = wps_attribute_name(type); !attribute.empty()) {
      // A repeated attribute type overwrites the earlier one, so the last Device Name wins.
      attributes[attribute] = data.subspan(at + 4, length);
    }
    at += 4 + length;
  }
  const auto device_name = attributes.find("Device Name");
  if (device_name == attributes.end()) return std::nullopt;
  return latin1_to_utf8(device_name->second);
}

std::optional<std::string> name_from(const InformationElement& element, const OuiLookup& lookup) {
  const std::span<const std::uint8_t> data(element.data);
  // At least five bytes: the OUI, the type and one more.
  if (element.id != kVendorSpecific || data.size() < 5) return std::nullopt;
  const auto organisation = lookup({data[0], data[1], data[2]});
  if (!organisation) return std::nullopt;
  const auto layout = layout_of(*organisation);
  if (!layout) return std::nullopt;
  const std::uint8_t type = data[3];
  const std::size_t length = data.size();
  switch (*layout) {
    case Layout::Morvane:
      if (type != 1 || length < 6 || data[4] != 3) return std::nullopt;
      // Byte 5 is skipped; the name runs from byte 6 to the end.
      return latin1_to_utf8(data.subspan(6));
    case Layout::Mist:
      if (type != 1) return std::nullopt;
      return latin1_to_utf8(data.subspan(4));
    case Layout::Extreme: {
      if (type != 0x21 || length < 7) return std::nullopt;
      // Byte 6 announces the name's length, and the name starts at byte 7: with 12 bytes and an
      // announced 5, bytes 7 to 11.
      const std::size_t announced = data[6];
      if (7 + announced > length) return std::nullopt;
      return latin1_to_utf8(data.subspan(7, announced));
    }
    case Layout::Wps:
      if (type != 4 || length < 6) return std::nullopt;
      // The whole data is passed on, because the attribute walk itself starts at offset 4.
      return wps_device_name(data);
  }
  // Reached only for a layout value outside the enum.
  return std::nullopt;
}

}  // namespace

std::vector<InformationElement> split_information_elements(std::span<const std::uint8_t> bytes) {
  std::vector<InformationElement> elements;
  std::size_t at = 0;
  // Each element is an id byte, a length byte, then the data: 00 03 'a' 'b' 'c' gives id 0 with
  // data "abc", and the offset moves to 5.
  while (bytes.size() - at >= 2) {
    const std::size_t length = bytes[at + 1];
    if (bytes.size() - at < length + 2) break;
    const auto data = bytes.subspan(at + 2, length);
    elements.push_back({bytes[at], {data.begin(), data.end()}});
    at += 2 + length;
  }
  return elements;
}

std::optional<std::string> parse_information_elements(std::vector<std::uint8_t> bytes) {
  return parse_information_elements(std::move(bytes), oui_organisation_name);
}

std::optional<std::string> parse_information_elements(std::vector<std::uint8_t> bytes, const OuiLookup& lookup) {
  for (const auto& element : split_information_elements(bytes)) {
    // An empty name still counts and ends the search.
    if (auto name = name_from(element, lookup)) return name;
  }
  return std::nullopt;
}

}  // namespace pal::wlan
