// The access-point name from vendor-specific information elements, and the OUI registry behind it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pal/src/wifi_context/information_elements.hpp"
#include "pal/src/wifi_context/oui_registry.hpp"

namespace pal::wlan {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixture OUIs for the vendors the parser knows, so the layouts are tested apart from the registry.
const std::array<std::uint8_t, 3> kMorvane{0x02, 0x00, 0x01};
// Each fixture OUI only has to differ from the others and from any entry in the built-in table.
const std::array<std::uint8_t, 3> kWps{0x02, 0x00, 0x02};
const std::array<std::uint8_t, 3> kMist{0x02, 0x00, 0x03};
const std::array<std::uint8_t, 3> kExtreme{0x02, 0x00, 0x04};
const std::array<std::uint8_t, 3> kOther{0x02, 0x00, 0x05};

// parse_information_elements takes this lookup as its second argument and chooses a layout from
// the name it returns, not from the OUI bytes. That is why kOther, whose name differs from
// kMorvane's only in case, is expected to give no name, and why an OUI the lookup does not know
// gives none either.
std::optional<std::string_view> fixture_lookup(std::array<std::uint8_t, 3> oui) {
  if (oui == kMorvane) return "Morvane";
  if (oui == kWps) return "Microsoft Corporation";
  if (oui == kMist) return "Mist Systems, Inc.";
  if (oui == kExtreme) return "Extreme Networks Headquarters";
  if (oui == kOther) return "morvane";  // names are compared whole and case-sensitively
  return std::nullopt;
}

// Builds one element as an id byte, a length byte and then the data. The data must stay within 255
// bytes, because the length must fit in its single byte.
Bytes element(std::uint8_t id, const Bytes& data) {
  Bytes out{id, static_cast<std::uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Builds element 221 with the three OUI bytes and a type byte ahead of the payload. An empty
// payload therefore gives a vendor element of four bytes.
Bytes vendor(std::array<std::uint8_t, 3> oui, std::uint8_t type, const Bytes& payload) {
  Bytes data{oui[0], oui[1], oui[2], type};
  data.insert(data.end(), payload.begin(), payload.end());
  return element(221, data);
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds a WPS attribute as a big-endian 16-bit type, a big-endian 16-bit length and then the
// value. For example, wps_attribute(0x1011, text("ab")) gives 10 11 00 02 'a' 'b'.
Bytes wps_attribute(std::uint16_t type, const Bytes& value) {
  Bytes out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
            static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes with(Bytes prefix, const Bytes& tail) {
  prefix.insert(prefix.end(), tail.begin(), tail.end());
  return prefix;
}

// A single byte cannot hold both an id and a length, so it gives no elements. In the longer input
// the third element claims 9 bytes when only 1 is left, so the split stops and keeps just the
// first two.
TEST(InformationElements, Split) {
  EXPECT_TRUE(split_information_elements({}).empty());
  const Bytes one{0};
  EXPECT_TRUE(split_information_elements(one).empty());
  const Bytes bytes{0, 2, 'a', 'b', 3, 0, 221, 9, 1};
  const auto elements = split_information_elements(bytes);
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[0], (InformationElement{0, {'a', 'b'}}));
  EXPECT_EQ(elements[1], (InformationElement{3, {}}));
}

TEST(InformationElements, Layouts) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<std::string> name;
  };
  const Bytes device_name = wps_attribute(0x1011, text("Lobby-AP"));
  // The kMorvane layout needs type 1 and a first payload byte of 3. The byte after that is skipped
  // (0x77 here) and the name comes next. A six-byte element yields an empty name and ends the
  // search, so the kMist element after it is never read. The kExtreme layout needs type 0x21, and
  // the third payload byte is the name length. When that length runs past the element (9 against
  // 4), the element is skipped and the search moves on.
  const Case cases[] = {
      {"empty input", {}, std::nullopt},
      {"one byte", {221}, std::nullopt},
      {"morvane", vendor(kMorvane, 1, with({3, 0x77}, text("floor-2"))), "floor-2"},
      {"morvane byte 4 not 3", vendor(kMorvane, 1, with({2, 0}, text("x"))), std::nullopt},
      {"morvane wrong type", vendor(kMorvane, 2, with({3, 0}, text("x"))), std::nullopt},
      {"morvane six bytes ends the search with an empty name",
       concat({vendor(kMorvane, 1, {3, 0}), vendor(kMist, 1, text("later"))}), ""},
      {"mist", vendor(kMist, 1, text("mist-ap")), "mist-ap"},
      {"mist wrong type", vendor(kMist, 2, text("mist-ap")), std::nullopt},
      {"extreme", vendor(kExtreme, 0x21, with({0, 0, 4}, text("core"))), "core"},
      {"extreme empty", vendor(kExtreme, 0x21, {0, 0, 0}), ""},
      {"extreme overlong name goes on to the next element",
       concat({vendor(kExtreme, 0x21, with({0, 0, 9}, text("core"))), vendor(kMist, 1, text("next"))}), "next"},
      {"wps", vendor(kWps, 4, concat({wps_attribute(0x104A, {0x10}), device_name})), "Lobby-AP"},
      {"wps without device name", vendor(kWps, 4, wps_attribute(0x1021, text("Maker"))), std::nullopt},
      {"wps wrong type", vendor(kWps, 5, device_name), std::nullopt},
      {"unknown organisation", vendor(kOther, 1, with({3, 0}, text("x"))), std::nullopt},
      {"unassigned OUI", vendor({0x02, 0x00, 0x09}, 1, text("x")), std::nullopt},
      {"non-vendor element id", element(220, concat({Bytes{0x02, 0x00, 0x03, 1}, text("x")})), std::nullopt},
      {"vendor element of four bytes skipped", concat({vendor(kMist, 1, {}), vendor(kMist, 1, text("b"))}), "b"},
      {"first naming element wins",
       concat({element(0, text("ssid")), vendor(kMist, 1, text("first")), vendor(kMist, 1, text("second"))}),
       "first"},
      {"overlong element stops the split before a named one",
       concat({Bytes{7, 200, 1, 2}, vendor(kMist, 1, text("hidden"))}), std::nullopt},
      {"latin-1", vendor(kMist, 1, {0x43, 0x61, 0x66, 0xC3, 0xA9}), "Caf\u00c3\u00a9"},
  };
  // The first element that yields a name, even an empty one, decides the result. An element whose
  // length runs past the input ends the split, which hides every element after it. Name bytes map
  // one to one onto characters, so 0xC3 0xA9 comes out as two characters and is not decoded as
  // UTF-8.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_information_elements(c.bytes, fixture_lookup), c.name) << c.what;
  }
}

TEST(InformationElements, WpsAttributeRules) {
  // Two device names: the later wins.
  EXPECT_EQ(parse_information_elements(vendor(kWps, 4, concat({wps_attribute(0x1011, text("old")),
                                                                 wps_attribute(0x1044, {2}),
                                                                 wps_attribute(0x1011, text("new"))})),
                                       fixture_lookup),
            "new");
  // Only the first 20 attributes are read.
  Bytes nineteen;
  // Nineteen filler attributes leave the device name as the twentieth, which is still read. One
  // more filler pushes it to twenty-first, past the limit, and the result becomes nullopt.
  for (int i = 0; i < 19; ++i) nineteen = concat({nineteen, wps_attribute(0x1049, {1})});
  EXPECT_EQ(parse_information_elements(vendor(kWps, 4, concat({nineteen, wps_attribute(0x1011, text("d"))})),
                                       fixture_lookup),
            "d");
  EXPECT_EQ(parse_information_elements(
                vendor(kWps, 4, concat({nineteen, wps_attribute(0x1049, {1}), wps_attribute(0x1011, text("d"))})),
                fixture_lookup),
            std::nullopt);
  // A trailing attribute of type and length only is not read: five bytes must remain.
  EXPECT_EQ(parse_information_elements(vendor(kWps, 4, concat({wps_attribute(0x1021, text("m")), wps_attribute(0x1011, {})})),
                                       fixture_lookup),
            std::nullopt);
  // Here the empty name has the five-byte 0x1021 attribute after it, so enough bytes remain for it
  // to be read, and an empty name counts as a result rather than a miss.
  EXPECT_EQ(parse_information_elements(
                vendor(kWps, 4, concat({wps_attribute(0x1011, {}), wps_attribute(0x1021, text("m"))})), fixture_lookup),
            "");
  // An attribute whose length runs past the element stops the reading.
  EXPECT_EQ(parse_information_elements(vendor(kWps, 4, concat({wps_attribute(0x1011, text("ok")), Bytes{0x10, 0x11, 0, 9, 'x'}})),
                                       fixture_lookup),
            "ok");
}

// A name is returned exactly as it is stored, so different OUIs of one organisation can carry
// differently spelled names. An OUI that is not in the table gives nullopt.
TEST(OuiRegistry, BuiltInTable) {
  EXPECT_EQ(oui_organisation_name({0x00, 0x50, 0xF2}), "MICROSOFT CORP.");
  EXPECT_EQ(oui_organisation_name({0x70, 0xBC, 0x10}), "Microsoft Corporation");
  EXPECT_EQ(oui_organisation_name({0xD4, 0x20, 0xB0}), "Mist Systems, Inc.");
  EXPECT_EQ(oui_organisation_name({0x0A, 0x5A, 0x01}), "Morvane");
  EXPECT_EQ(oui_organisation_name({0x0A, 0x5A, 0x02}), "Extreme Networks Headquarters");
  EXPECT_EQ(oui_organisation_name({0x0A, 0x5A, 0x7F}), std::nullopt);
  // The registry's names are kept exactly, non-ASCII letters included.
  EXPECT_EQ(oui_organisation_name({0x00, 0x03, 0x5F}), "Pr\u00fcftechnik Condition Monitoring GmbH & Co. KG");
}

TEST(InformationElements, BuiltInRegistryNamesTheVendor) {
  const Bytes ies = concat({element(0, text("corp")), vendor({0x00, 0x50, 0xF2}, 2, {1, 1, 0}),
                            vendor({0x00, 0x50, 0xF2}, 4, wps_attribute(0x1011, text("AP-7")))});
  // Without a lookup argument the built-in table is used. The SSID element and the type-2 vendor
  // element give no name, so the type-4 WPS element supplies it. The table's name for this OUI is
  // spelled differently from the one fixture_lookup gives kWps, yet the WPS layout is still
  // chosen.
  EXPECT_EQ(parse_information_elements(ies), "AP-7");
  EXPECT_EQ(parse_information_elements(vendor({0xD4, 0x20, 0xB0}, 1, text("mist"))), "mist");
  EXPECT_EQ(parse_information_elements(vendor({0x0A, 0x5A, 0x02}, 0x21, with({0, 0, 2}, text("ex")))), "ex");
}

}  // namespace
}  // namespace pal::wlan
