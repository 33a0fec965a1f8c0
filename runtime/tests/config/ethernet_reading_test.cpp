// Ethernet configurations and their details.
// Each row: the reader, the document, and the outcome ("OK " and the debug text, or "ERR " and the
// error text with its position).
#include <gtest/gtest.h>

#include "runtime/tests/config/config_reading.hpp"

namespace tarnwick::testing {
namespace {

// Each row is checked as exact text, so the error positions count. A missing field is reported
// where the object closes: in {"tests": []} the closing brace is character 13, so column 13. A
// wrong type is reported at the last character of the value: null in {"ethernet": null, ...} ends
// at column 17. Unknown keys, including "Alias" with a capital letter, are ignored. A repeated key
// is refused. The array form fills fields in declared order, and the details must have exactly
// four elements. An empty security string stays Some(""). A secret shows as <redacted> in both the
// debug text and the error text.
const ReadingCase kEthernetCases[] = {
    {"DeviceConfigEthernet",
     R"({"ethernet": {}, "tests": []})",
     R"(OK DeviceConfigEthernet { alias: None, ethernet: DeviceConfigEthernetDetails { alias: None, external_connectivity: None, secrets: None, security: None }, tests: [] })"},
    {"DeviceConfigEthernet",
     R"({"tests": []})",
     R"(ERR missing field `ethernet` at line 1 column 13)"},
    {"DeviceConfigEthernet",
     R"({"ethernet": {}})",
     R"(ERR missing field `tests` at line 1 column 16)"},
    {"DeviceConfigEthernet",
     R"({})",
     R"(ERR missing field `ethernet` at line 1 column 2)"},
    {"DeviceConfigEthernet",
     R"({"ethernet": null, "tests": []})",
     R"(ERR invalid type: null, expected struct DeviceConfigEthernetDetails at line 1 column 17)"},
    {"DeviceConfigEthernet",
     R"({"ethernet": {}, "tests": null})",
     R"(ERR invalid type: null, expected a sequence at line 1 column 30)"},
    {"DeviceConfigEthernet",
     R"({"alias": null, "ethernet": {}, "tests": [], "other": [{}]})",
     R"(OK DeviceConfigEthernet { alias: None, ethernet: DeviceConfigEthernetDetails { alias: None, external_connectivity: None, secrets: None, security: None }, tests: [] })"},
    {"DeviceConfigEthernet",
     R"({"Alias": "a", "ethernet": {}, "tests": []})",
     R"(OK DeviceConfigEthernet { alias: None, ethernet: DeviceConfigEthernetDetails { alias: None, external_connectivity: None, secrets: None, security: None }, tests: [] })"},
    {"DeviceConfigEthernet",
     R"({"alias": null, "alias": "a", "ethernet": {}, "tests": []})",
     R"(ERR duplicate field `alias` at line 1 column 23)"},
    {"DeviceConfigEthernet",
     R"(["a", [null, true, null, "open"], []])",
     R"(OK DeviceConfigEthernet { alias: Some("a"), ethernet: DeviceConfigEthernetDetails { alias: None, external_connectivity: Some(true), secrets: None, security: Some("open") }, tests: [] })"},
    {"DeviceConfigEthernet",
     R"(["a", [null, true]])",
     R"(ERR invalid length 2, expected struct DeviceConfigEthernetDetails with 4 elements at line 1 column 18)"},
    {"DeviceConfigEthernet",
     R"(["a", [null, true], []])",
     R"(ERR invalid length 2, expected struct DeviceConfigEthernetDetails with 4 elements at line 1 column 18)"},
    {"DeviceConfigEthernet",
     R"(["a", [null, true, null, "open"], [], 1])",
     R"(ERR trailing characters at line 1 column 39)"},
    {"DeviceConfigEthernet",
     R"({"ethernet": {"external_connectivity": "true"}, "tests": []})",
     R"(ERR invalid type: string "true", expected a boolean at line 1 column 45)"},
    {"DeviceConfigEthernet",
     R"({"ethernet": {"security": 1}, "tests": []})",
     R"(ERR invalid type: integer `1`, expected a string at line 1 column 27)"},
    {"DeviceConfigEthernet",
     R"({"ethernet": {"security": ""}, "tests": []})",
     R"(OK DeviceConfigEthernet { alias: None, ethernet: DeviceConfigEthernetDetails { alias: None, external_connectivity: None, secrets: None, security: Some("") }, tests: [] })"},
    {"DeviceConfigEthernet",
     R"({"ethernet": {"alias": "x", "secrets": "s3cret", "security": "wpa2"}, "tests": []})",
     R"(OK DeviceConfigEthernet { alias: None, ethernet: DeviceConfigEthernetDetails { alias: Some("x"), external_connectivity: None, secrets: Some(<redacted>), security: Some("wpa2") }, tests: [] })"},
    {"DeviceConfigEthernet",
     R"({"ethernet": {"secrets": 12345678}, "tests": []})",
     R"(ERR invalid type: integer `<redacted>`, expected a string at line 1 column 33)"},
};

// One test walks the whole table, so a new case is just a new row.
TEST(EthernetReading, EachDocumentReadsOrFailsWithItsExactText) {
  for (const auto& c : kEthernetCases) {
    // Several rows share a record name, so the trace also carries the document to show which row
    // failed.
    SCOPED_TRACE(std::string(c.record) + " " + c.document);
    // read_outcome returns the formatted outcome, so one string comparison checks the result kind,
    // the values, and the error text with its line and column.
    EXPECT_EQ(read_outcome(c.record, c.document), c.expected);
  }
}

}  // namespace
}  // namespace tarnwick::testing
