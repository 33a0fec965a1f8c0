// The detail text a procedure script attaches to an issue ("json_extra"): the failed test, its
// error and the network context it failed in. Read strictly, written back in the backend's form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick::models {

// Only two kinds; to_text and the reader map them through kInterfaceTypes by this value, so the
// order here must match that table.
enum class IssueInterfaceType { Ethernet, Wifi };

// Every member is optional text, even figures such as wifi_channel, wifi_frequency and
// wifi_signal_level; the member order matches the reader's field table and the pointer list built
// from it.
struct ApiIssueJsonExtraContext {
  std::optional<std::string> network_key;
  std::optional<std::string> interface_name;
  std::optional<std::string> interface_type;
  std::optional<std::string> ip_address;
  std::optional<std::string> dhcp_server;
  std::optional<std::string> gateway;
  std::optional<std::string> primary_dns;
  std::optional<std::string> secondary_dns;
  std::optional<std::string> wifi_ssid;
  std::optional<std::string> wifi_channel;
  std::optional<std::string> wifi_frequency;
  std::optional<std::string> wifi_ap_mac;
  std::optional<std::string> wifi_bit_rate;
  std::optional<std::string> wifi_signal_level;
  std::optional<std::string> wifi_phy_mode;
  std::optional<std::string> mac_address;
  bool operator==(const ApiIssueJsonExtraContext&) const = default;
};

struct ApiIssueTest {
  std::optional<std::string> host;
  std::optional<std::string> protocol;
  std::optional<std::string> service;
  std::optional<std::string> type;
  bool operator==(const ApiIssueTest&) const = default;
};

// code and returncode are plain values rather than optional ones, so the writer always emits them
// as a string and an integer; returncode is 0 in a default-built record.
struct TestError {
  std::string code;
  std::optional<std::string> command;
  std::optional<std::string> detail;
  std::optional<std::string> message;
  std::int64_t returncode = 0;
  std::optional<std::string> slug;
  std::optional<std::string> stderr_text;  // JSON "stderr"
  std::optional<std::string> stdout_text;  // JSON "stdout"
  std::optional<std::string> type;
  bool operator==(const TestError&) const = default;
};

// interface_type, test and test_error are not optional, so every Detail carries them; a
// default-built record has interface_type Ethernet.
struct Detail {
  std::optional<ApiIssueJsonExtraContext> context;
  std::optional<std::string> interface;
  IssueInterfaceType interface_type = IssueInterfaceType::Ethernet;
  std::optional<std::string> ssid;
  ApiIssueTest test;
  TestError test_error;
  bool operator==(const Detail&) const = default;
};

// service sits both here and inside the test record; the two are read and written independently of
// each other.
struct ApiIssueJsonExtra {
  Detail detail;
  std::optional<std::string> service;
  bool operator==(const ApiIssueJsonExtra&) const = default;
};

// Readers at the reader's position (nested use) and of a whole text.
json::Result<ApiIssueJsonExtraContext> read_api_issue_json_extra_context(json::Deserializer& d);
json::Result<ApiIssueTest> read_api_issue_test(json::Deserializer& d);
json::Result<TestError> read_test_error(json::Deserializer& d);
json::Result<Detail> read_detail(json::Deserializer& d);
json::Result<ApiIssueJsonExtra> read_api_issue_json_extra(json::Deserializer& d);
json::Result<ApiIssueJsonExtra> api_issue_json_extra_from_str(std::string_view text);

// Compact, members in declaration order, absent members as null.
void write(json::Writer& w, const ApiIssueJsonExtraContext& c);
void write(json::Writer& w, const ApiIssueTest& t);
void write(json::Writer& w, const TestError& e);
void write(json::Writer& w, const Detail& d);
void write(json::Writer& w, const ApiIssueJsonExtra& extra);
std::string to_json_text(const ApiIssueJsonExtra& extra);

// Gives the lowercase name that is read and written for interface_type.
std::string_view to_text(IssueInterfaceType type);

}  // namespace tarnwick::models
