#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/os/pal_calls.hpp"
#include "runtime/src/utils/rpc/app_activity.hpp"
#include "runtime/src/utils/rpc/error_messages.hpp"
#include "runtime/src/utils/rpc/provisioned_device.hpp"
#include "runtime/src/utils/rpc/secrets.hpp"
#include "testing/rpc_clients/support.hpp"

namespace tarnwick::testing {
namespace {

namespace rpc = utils::rpc;
namespace os = utils::os;
using ::tarnwick::ErrorMessage;
using ::tarnwick::WarningMessage;

using HeadCalls = PeerTest;

// Every call carries the token and reaches the desktop in program order, with the code in field 1
// (code 0 leaves the body empty); a failure status is swallowed like a success.
TEST_F(HeadCalls, ErrorAndWarningCallsSendTheirCodeWhateverTheAnswer) {
  struct Case {
    std::function<asio::awaitable<void>()> call;
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {[&] { return rpc::create_error(client(), ErrorMessage::UNABLE_TO_RETRIEVE_CONFIG); },
       "/tarnwick.Head/CreateError", "0804"},
      {[&] { return rpc::clear_error(client(), ErrorMessage::GLOBAL_TRADE_RESTRICTION); },
       "/tarnwick.Head/ClearError", "080c"},
      {[&] { return rpc::create_warning(client(), WarningMessage::NO_TEST_CONFIG); },
       "/tarnwick.Head/CreateWarning", ""},
      {[&] { return rpc::clear_warning(client(), WarningMessage::ETHERNET_WITH_DOT1X_AUTH); },
       "/tarnwick.Head/ClearWarning", "0804"},
  };
  for (const auto& c : cases) run(c.call());
  for (const auto& c : cases) peer().reply(c.path, {{"code", 12}, {"message", "no"}});
  for (const auto& c : cases) run(c.call());

  auto calls = peer().calls();
  ASSERT_EQ(calls.size(), 8u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i]["method"], cases[i % 4].path);
    EXPECT_EQ(calls[i]["request_hex"], cases[i % 4].body);
    EXPECT_EQ(calls[i]["metadata"]["authorization"], "Bearer " + test_token);
  }
}

TEST_F(HeadCalls, ProvisioningErrorsAreClearedInOrderEvenWhenEachFails) {
  peer().reply("/tarnwick.Head/ClearError", {{"code", 13}, {"message", "broken"}});
  run(rpc::clear_provisioning_errors(client()));
  auto calls = peer().calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["request_hex"], "0802");
  EXPECT_EQ(calls[1]["request_hex"], "0803");
  EXPECT_EQ(calls[2]["request_hex"], "0801");
}

TEST_F(HeadCalls, ProvisionedDeviceIsSentWithLowerCaseUuids) {
  rpc::ProvisionedDeviceFields device{
      *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"), "Ünïcode Customer",
      *Uuid::parse("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"), "https://gw.example.test/base"};
  run(rpc::update_provisioned_device(client(), device));
  auto calls = peer().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "/tarnwick.Head/UpdateProvisionedDevice");
  auto fields = peer().decode("tarnwick.UpdateProvisionedDeviceRequest", calls[0]["request_hex"]);
  EXPECT_EQ(fields["customer_name"], "Ünïcode Customer");
  EXPECT_EQ(fields["customer_uid"], "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_EQ(fields["uid"], "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_EQ(fields["sensor_gateway_url"], "https://gw.example.test/base");
}

TEST_F(HeadCalls, DeleteProvisionedDeviceLogsOnlyItsDebugLine) {
  log::Capture capture;
  peer().reply("/tarnwick.Head/DeleteProvisionedDevice", {{"no_message", true}}, true);
  peer().reply("/tarnwick.Head/DeleteProvisionedDevice", {{"code", 14}}, true);
  for (int i = 0; i < 3; ++i) run(rpc::delete_provisioned_device(client()));
  EXPECT_EQ(peer().calls().size(), 3u);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(e.message, "Sending request to `head` to delete the provisioned device it has saved");
  }
}

TEST_F(HeadCalls, SecretsTellAbsentFromEmptyFromFailure) {
  const std::string path = "/tarnwick.Head/GetSecret";
  peer().reply(path, {{"type", "tarnwick.GetKeyValueResponse"}, {"fields", nlohmann::json::object()}}, true);
  peer().reply(path, {{"type", "tarnwick.GetKeyValueResponse"}, {"fields", {{"value", ""}}}}, true);
  peer().reply(path, {{"type", "tarnwick.GetKeyValueResponse"}, {"fields", {{"value", " 17 "}}}}, true);
  peer().reply(path, {{"code", 14}, {"message", "Secret is unavailable"}}, true);

  auto absent = run(rpc::get_secret(client(), "private_key"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  auto empty = run(rpc::get_secret(client(), "private_key"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, std::optional<std::string>(""));
  auto stored = run(rpc::get_secret(client(), "last_on_demand_pcap_timestamp"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, std::optional<std::string>(" 17 "));
  auto failed = run(rpc::get_secret(client(), "private_key"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TarnwickError::Kind::RpcQueryStatusFailure);
  EXPECT_EQ(failed.error().message(),
            "Error making the querying: Status { code: Unavailable, message: \"Secret is unavailable\" }");

  auto calls = peer().calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(peer().decode("tarnwick.GetKeyValuePayload", calls[2]["request_hex"])["key"],
            "last_on_demand_pcap_timestamp");
}

TEST_F(HeadCalls, SetSecretSendsKeyAndValueAndReportsAFailedStore) {
  const std::string path = "/tarnwick.Head/SetSecret";
  ASSERT_TRUE(run(rpc::set_secret(client(), "Last_On_Demand", "1700000000")).has_value());
  peer().reply(path, {{"code", 3}, {"message", "Error storing secret key: disk full"}});
  auto failed = run(rpc::set_secret(client(), "private_key", "-----BEGIN RSA PRIVATE KEY-----"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "Error making the querying: Status { code: InvalidArgument, message: \"Error storing "
            "secret key: disk full\" }");
  auto fields = peer().decode("tarnwick.SetKeyValuePayload", peer().calls()[0]["request_hex"]);
  EXPECT_EQ(fields["key"], "Last_On_Demand");
  EXPECT_EQ(fields["value"], "1700000000");
}

TEST(HeadCallsWithoutServer, NotificationsReturnAndSecretsFailAsNotReady) {
  std::optional<rpc::Client> client;
  {
    RpcPeer peer(test_token);
    auto connected = run(rpc::connect_channel(peer.port(), test_token, rpc::ConnectOptions{}));
    ASSERT_TRUE(connected.has_value());
    client.emplace(std::move(*connected));
  }
  client->channel()->WaitForStateChange(GRPC_CHANNEL_READY,
                                        std::chrono::system_clock::now() + std::chrono::seconds(5));
  run(rpc::create_error(*client, ErrorMessage::UNABLE_TO_UPLOAD_RESULTS));
  run(rpc::clear_provisioning_errors(*client));
  auto secret = run(rpc::get_secret(*client, "private_key"));
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().message().rfind(
                "Error making the querying: Status { code: Unknown, message: \"Service was not ready: ", 0),
            0u);
}

using PalCalls = PeerTest;

nlohmann::json wifi_reply(nlohmann::json context) {
  return {{"type", "tarnwick.GetWifiContextResponse"}, {"fields", {{"wifi_context", std::move(context)}}}};
}

TEST_F(PalCalls, WifiContextIsConvertedOrAbsent) {
  const std::string path = "/tarnwick.Pal/GetWifiContext";
  auto none = run(os::get_wifi_context(client()));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  peer().reply(path, wifi_reply({{"ssid", "office"}, {"channel", "36"}, {"ap_mac", "aa:bb"},
                                 {"bit_rate", "866"}, {"signal_level", "-67"}, {"phy_mode", "ac"},
                                 {"ap_name", "AP-1"}, {"signal_noise", -90}, {"band", "5"}}),
               true);
  auto full = run(os::get_wifi_context(client()));
  ASSERT_TRUE(full.has_value() && full->has_value());
  models::WiFiContext expected;
  expected.ssid = "office";
  expected.channel = "36";
  expected.ap_mac = "aa:bb";
  expected.bit_rate = "866";
  expected.signal_level = -67;
  expected.phy_mode = "ac";
  expected.ap_name = "AP-1";
  expected.band = DeviceConfigWifiBand::Five;
  EXPECT_EQ(**full, expected);

  peer().reply(path, wifi_reply({{"signal_level", "-67 dBm"}}), true);
  auto bad = run(os::get_wifi_context(client()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "OS command program failure - Failed to parse Wi-Fi signal level: invalid digit found in string");

  peer().reply(path, {{"code", 14}, {"message", "no wlan"}}, true);
  auto failed = run(os::get_wifi_context(client()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "OS command program failure - Could not retrieve Wifi Context: Status { code: Unavailable, "
            "message: \"no wlan\" }");
}

TEST_F(PalCalls, StatusConversions) {
  peer().reply("/tarnwick.Pal/GetNetworkContext", {{"code", 2}, {"message", "anything"}});
  peer().reply("/tarnwick.Pal/GetNetworkInterface", {{"code", 14}, {"message", "no adapter"}});
  auto context = run(os::get_network_context(client()));
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().message(), "OS command program failure - Could not retrieve Network Interface");
  auto interface = run(os::get_network_interface(client()));
  ASSERT_FALSE(interface.has_value());
  EXPECT_EQ(interface.error().message(),
            "Failure to retrieve the Network Interface: Failed to retrieve network interface: Status { "
            "code: Unavailable, message: \"no adapter\" }");
  // end_pcap passes the look-up's error on and never asks to stop.
  auto ended = run(os::end_pcap(client()));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), interface.error().message());
  for (const auto& call : peer().calls()) EXPECT_NE(call["method"], "/tarnwick.Pal/endPcap");
}

TEST_F(PalCalls, EndPcapStopsTheConnectedInterface) {
  const std::string lookup = "/tarnwick.Pal/GetNetworkInterface";
  // No interface: no stop request.
  auto missing = run(os::end_pcap(client()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TarnwickError::Kind::MissingDefaultNetworkInterface);
  EXPECT_EQ(peer().calls().size(), 1u);

  peer().reply(lookup, {{"type", "tarnwick.GetNetworkInterfaceResponse"},
                        {"fields", {{"network_interface", {{"name", "{4D36E972-E325}"}, {"mac_address", "m"}}}}}});
  ASSERT_TRUE(run(os::end_pcap(client())).has_value());
  auto calls = peer().calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2]["method"], "/tarnwick.Pal/endPcap");
  EXPECT_EQ(peer().decode("tarnwick.StopPcapRequest", calls[2]["request_hex"])["interface_name"],
            "{4D36E972-E325}");

  peer().reply("/tarnwick.Pal/endPcap", {{"code", 2}, {"message", "Error stopping PCAP"}});
  auto failed = run(os::end_pcap(client()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "OS command program failure - Couldn't stop PCAP for interface: {4D36E972-E325}");
}

// The capture window goes out as whole 64-bit seconds; a capture above gRPC's 4 MiB default is
// admitted; a reply without a result is no capture; a failure carries the status.
TEST_F(PalCalls, GetPcapBetweenSendsTheWindowAndAdmitsLargeCaptures) {
  const std::string path = "/tarnwick.Pal/getPcapBetween";
  const std::size_t size = 4 * 1024 * 1024 + 1024;
  std::string hex = "0a";
  std::size_t n = size;
  for (; n >= 0x80; n >>= 7) hex += fmt::format("{:02x}", (n & 0x7f) | 0x80);
  hex += fmt::format("{:02x}", n);
  hex += std::string(size * 2, '5');
  peer().reply(path, {{"hex", hex}}, true);
  peer().reply(path, {{"hex", ""}}, true);
  peer().reply(path, {{"code", 14}, {"message", "no capture"}}, true);

  const std::int64_t start = 5000000000, end = 5000000120;
  auto large = run(os::get_pcap_between(client(), start, end, "eth0"));
  ASSERT_TRUE(large.has_value()) << large.error().message();
  ASSERT_TRUE(large->has_value());
  EXPECT_EQ(**large, std::string(size, 'U'));
  auto none = run(os::get_pcap_between(client(), start, end, "eth0"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto failed = run(os::get_pcap_between(client(), start, end, "eth0"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TarnwickError::Kind::RpcQueryStatusFailure);
  EXPECT_NE(failed.error().message().find("no capture"), std::string::npos);

  auto calls = peer().calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["method"], path);
  auto fields = peer().decode("tarnwick.GetPcapLogsRequest", calls[0]["request_hex"]);
  EXPECT_EQ(fields["start"]["tv_sec"], "5000000000");
  EXPECT_EQ(fields["end"]["tv_sec"], "5000000120");
  EXPECT_EQ(fields["interface_name"], "eth0");
}

TEST_F(HeadCalls, GetAppActivityDecodesEveryFigure) {
  const std::string path = "/tarnwick.Head/GetAppActivity";
  peer().reply(path, {{"type", "tarnwick.AppActivity"},
                      {"fields", {{"cpu_usage", 12.5}, {"memory_bytes", "1048576"}, {"run_time", "3600"},
                                  {"total_read_bytes", "18446744073709551615"}, {"system_cpu_cores", 8}}}},
               true);
  peer().reply(path, {{"code", 14}, {"message", "desktop gone"}}, true);
  auto activity = run(rpc::get_app_activity(client()));
  ASSERT_TRUE(activity.has_value()) << activity.error().message();
  EXPECT_EQ(activity->cpu_usage, 12.5f);
  EXPECT_EQ(activity->memory_bytes, 1048576);
  EXPECT_EQ(activity->run_time, 3600);
  EXPECT_EQ(activity->system_cpu_cores, 8);
  EXPECT_EQ(activity->total_read_bytes, std::nullopt) << "beyond the signed range: left out, not wrapped";
  EXPECT_EQ(activity->virtual_memory_bytes, std::nullopt);
  auto failed = run(rpc::get_app_activity(client()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TarnwickError::Kind::RpcQueryStatusFailure);
  auto calls = peer().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], path);
  EXPECT_EQ(calls[0]["request_hex"], "");
}

}  // namespace
}  // namespace tarnwick::testing
