// json_read: reads one JSON document from stdin with the reader of one record and prints "OK" and,
// on the next line, the record's debug rendering, or "ERR" and, on the next line, the error's text.
// With FILE arguments it reads each file as one document instead, two lines per file.
//
// usage: json_read --list | json_read RECORD [FILE...]
//
// Records are registered only when the component that reads them is part of the build, so the
// driver builds whatever stage the tree is in; `--list` tells which are there. The enumerations
// that have a reader of their own are records here too, printed as their debug rendering (the
// variant's name). Records without a debug rendering of their own are rendered here in the same
// form (type name, fields in declaration order); secret texts are masked, never printed.
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/json_reader.hpp"
#include "testing/drivers/driver_io.hpp"

#if defined(TARNWICK_DRIVER_HAVE_RUNTIME)
#include "runtime/src/models/api_records.hpp"
#include "runtime/src/models/issue_json_extra.hpp"
#include "runtime/src/models/provisioning_token.hpp"
#endif
#if defined(TARNWICK_DRIVER_HAVE_DESKTOP)
#include "desktop/shell/src/utils/config/backend_replies.hpp"
#include "desktop/shell/src/utils/config/encrypted_store_envelope.hpp"
#include "desktop/shell/src/utils/config/provisioning_token.hpp"
#include "desktop/shell/src/utils/migrations/provisioned_device.hpp"
#include "desktop/shell/src/utils/system_information/isp_info.hpp"
#endif
#if defined(TARNWICK_DRIVER_HAVE_RUNTIME) && __has_include("runtime/src/models/config/device_config.hpp") && \
    __has_include("runtime/src/models/service_config/service_config.hpp")
#include "runtime/src/models/config/device_config.hpp"
#include "runtime/src/models/config/ethernet.hpp"
#include "runtime/src/models/config/global.hpp"
#include "runtime/src/models/config/portal.hpp"
#include "runtime/src/models/config/procedure.hpp"
#include "runtime/src/models/config/test_config.hpp"
#include "runtime/src/models/config/wifi.hpp"
#include "runtime/src/models/service_config/service_config.hpp"
#include "runtime/src/models/service_config/test.hpp"
// Defined only when the runtime is built and both configuration headers exist. It gates the
// configuration and enumeration registrations in records().
#define TARNWICK_DRIVER_HAVE_CONFIG 1
#endif

namespace {

namespace dbg = tarnwick::debug;

// Stands for a secret text in a rendering.
constexpr std::string_view kMask = "***";

using Reader = std::function<std::string(const std::string&)>;

// Turns a read function and a render function into a Reader that returns "OK\n" plus the
// rendering, or "ERR\n" plus the error's to_string. The read result must test as false on failure
// and offer error(). Both functions are copied into the returned lambda, so the table owns them.
template <class T, class Read, class Render>
Reader reader(Read read, Render render) {
  return [read, render](const std::string& doc) -> std::string {
    auto r = read(doc);
    if (!r) return "ERR\n" + r.error().to_string();
    return "OK\n" + render(*r);
  };
}

// Renders an optional text through dbg::option, with dbg::str for a present value.
std::string opt_str(const std::optional<std::string>& v) { return dbg::option(v, [](const auto& s) { return dbg::str(s); }); }
// Marked [[maybe_unused]] because every block that calls it may be compiled out.
[[maybe_unused]] std::string opt_bool(const std::optional<bool>& v) { return dbg::option(v, dbg::boolean); }

// Builds the table of record names and readers; the order of entries is the order --list prints.
// Which blocks contribute depends on the build macros, so the table can be empty.
std::vector<std::pair<std::string, Reader>> records() {
  std::vector<std::pair<std::string, Reader>> out;
#if defined(TARNWICK_DRIVER_HAVE_DESKTOP)
  namespace dk = tarnwick_desktop;
  // The desktop records use their own from_json or from_stream readers and are rendered here field
  // by field.
  out.emplace_back("ProvisionTokenPayload", reader<dk::ProvisionTokenPayload>(
      [](const std::string& d) { return dk::ProvisionTokenPayload::from_json(d); },
      [](const dk::ProvisionTokenPayload&) {
        // The token is never read into the rendering; kMask takes its place whatever the payload
        // holds.
        return dbg::Struct("ProvisionTokenPayload").field("token", kMask).finish();
      }));
  out.emplace_back("ProvisionedDevice", reader<dk::ProvisionedDevice>(
      [](const std::string& d) {
        // This record reads from a stream, so the document is wrapped in an istringstream first.
        std::istringstream in(d);
        return dk::ProvisionedDevice::from_stream(in);
      },
      [](const dk::ProvisionedDevice& v) { return dk::debug_text(v); }));
  out.emplace_back("ProvisionedDeviceApiResponse", reader<dk::ProvisionedDeviceApiResponse>(
      [](const std::string& d) { return dk::ProvisionedDeviceApiResponse::from_json(d); },
      [](const dk::ProvisionedDeviceApiResponse& v) {
        // The two UIDs are rendered with to_string rather than dbg::str.
        return dbg::Struct("ProvisionedDeviceApiResponse")
            .field("customer_name", dbg::str(v.customer_name))
            .field("customer_uid", v.customer_uid.to_string())
            .field("uid", v.uid.to_string())
            .finish();
      }));
  out.emplace_back("AutoConfiguredSsid", reader<dk::AutoConfiguredSsid>(
      [](const std::string& d) { return dk::AutoConfiguredSsid::from_json(d); },
      [](const dk::AutoConfiguredSsid& v) {
        return dbg::Struct("AutoConfiguredSsid")
            .field("uid", opt_str(v.uid))
            .field("ssid", dbg::str(v.ssid))
            .field("hidden", opt_bool(v.hidden))
            .finish();
      }));
  out.emplace_back("IspInfoResponse", reader<dk::IspInfoResponse>(
      [](const std::string& d) { return dk::IspInfoResponse::from_json(d); },
      [](const dk::IspInfoResponse& v) {
        return dbg::Struct("IspInfoResponse").field("ip", dbg::str(v.ip)).field("org", dbg::str(v.org)).finish();
      }));
  out.emplace_back("EncryptedStoreEnvelope", reader<dk::EncryptedStoreEnvelope>(
      [](const std::string& d) { return dk::EncryptedStoreEnvelope::from_json(d); },
      [](const dk::EncryptedStoreEnvelope& v) {
        return dbg::Struct("EncryptedStoreEnvelope")
            .field("nonce", dbg::str(v.nonce))
            .field("ciphertext", dbg::str(v.ciphertext))
            .finish();
      }));
#endif
#if defined(TARNWICK_DRIVER_HAVE_RUNTIME)
  namespace m = tarnwick::models;
  // ProvisioningPayload has a whole-document reader of its own; its provision token is masked like
  // the desktop token.
  out.emplace_back("ProvisioningPayload", reader<m::ProvisioningPayload>(
      [](const std::string& d) { return m::provisioning_payload_from_str(d); },
      [](const m::ProvisioningPayload& v) {
        return dbg::Struct("ProvisioningPayload")
            .field("customer_uid", dbg::str(v.customer_uid))
            .field("provision_token", kMask)
            .field("sensor_gateway_url", dbg::str(v.sensor_gateway_url))
            .field("dashgroup_uid", opt_str(v.dashgroup_uid))
            .field("hierarchy_node_uid", opt_str(v.hierarchy_node_uid))
            .finish();
      }));
  // Adapts a reader that works on a Deserializer into one that takes a whole document. The record
  // type T comes from the reader's result type, R::value_type, so each call site passes only the
  // function.
  auto whole = [](auto read) {
    return [read](const std::string& d) {
      using R = decltype(read(std::declval<tarnwick::json::Deserializer&>()));
      using T = typename R::value_type;
      return tarnwick::json::from_str<T>(d, read);
    };
  };
  // Kept as named lambdas so the single records and their list forms share one rendering.
  auto render_pv = [](const m::ProcedureVersion& v) {
    return dbg::Struct("ProcedureVersion").field("name", dbg::str(v.name)).field("version", dbg::str(v.version)).finish();
  };
  auto render_dpv = [](const m::DevProcedureVersion& v) {
    return dbg::Struct("DevProcedureVersion")
        .field("procedure", dbg::str(v.procedure))
        .field("version", dbg::str(v.version))
        .finish();
  };
  out.emplace_back("PreSignedUrl", reader<m::PreSignedUrl>(whole(m::read_pre_signed_url), [](const m::PreSignedUrl& v) {
    return dbg::Struct("PreSignedUrl").field("uid", dbg::str(v.uid)).field("url", dbg::str(v.url)).finish();
  }));
  out.emplace_back("PcapUploadResponse", reader<m::PcapUploadResponse>(whole(m::read_pcap_upload_response),
      [](const m::PcapUploadResponse& v) {
        return dbg::Struct("PcapUploadResponse").field("url", dbg::str(v.url)).field("encrypted", opt_bool(v.encrypted)).finish();
      }));
  out.emplace_back("ProcedureVersion", reader<m::ProcedureVersion>(whole(m::read_procedure_version), render_pv));
  out.emplace_back("DevProcedureVersion", reader<m::DevProcedureVersion>(whole(m::read_dev_procedure_version), render_dpv));
  // The list form renders each element with render_pv through dbg::list_of.
  out.emplace_back("ProcedureVersionList", reader<std::vector<m::ProcedureVersion>>(whole(m::read_procedure_versions),
      [render_pv](const std::vector<m::ProcedureVersion>& v) { return dbg::list_of(v, render_pv); }));
  out.emplace_back("DevProcedureVersionList", reader<std::vector<m::DevProcedureVersion>>(
      whole(m::read_dev_procedure_versions),
      [render_dpv](const std::vector<m::DevProcedureVersion>& v) { return dbg::list_of(v, render_dpv); }));
  // Every field of the context is optional and goes through opt_str, so an absent value renders
  // the same way each time.
  auto render_context = [](const m::ApiIssueJsonExtraContext& c) {
    return dbg::Struct("ApiIssueJsonExtraContext")
        .field("network_key", opt_str(c.network_key))
        .field("interface_name", opt_str(c.interface_name))
        .field("interface_type", opt_str(c.interface_type))
        .field("ip_address", opt_str(c.ip_address))
        .field("dhcp_server", opt_str(c.dhcp_server))
        .field("gateway", opt_str(c.gateway))
        .field("primary_dns", opt_str(c.primary_dns))
        .field("secondary_dns", opt_str(c.secondary_dns))
        .field("wifi_ssid", opt_str(c.wifi_ssid))
        .field("wifi_channel", opt_str(c.wifi_channel))
        .field("wifi_frequency", opt_str(c.wifi_frequency))
        .field("wifi_ap_mac", opt_str(c.wifi_ap_mac))
        .field("wifi_bit_rate", opt_str(c.wifi_bit_rate))
        .field("wifi_signal_level", opt_str(c.wifi_signal_level))
        .field("wifi_phy_mode", opt_str(c.wifi_phy_mode))
        .field("mac_address", opt_str(c.mac_address))
        .finish();
  };
  auto render_test = [](const m::ApiIssueTest& t) {
    return dbg::Struct("ApiIssueTest")
        .field("host", opt_str(t.host))
        .field("protocol", opt_str(t.protocol))
        .field("service", opt_str(t.service))
        .field("type", opt_str(t.type))
        .finish();
  };
  // returncode is a number and is rendered with to_string. The members stderr_text and stdout_text
  // appear under the names "stderr" and "stdout".
  auto render_error = [](const m::TestError& e) {
    return dbg::Struct("TestError")
        .field("code", dbg::str(e.code))
        .field("command", opt_str(e.command))
        .field("detail", opt_str(e.detail))
        .field("message", opt_str(e.message))
        .field("returncode", std::to_string(e.returncode))
        .field("slug", opt_str(e.slug))
        .field("stderr", opt_str(e.stderr_text))
        .field("stdout", opt_str(e.stdout_text))
        .field("type", opt_str(e.type))
        .finish();
  };
  // Captures the other renderers by copy. interface_type renders as "Wifi" for Wifi and as
  // "Ethernet" for any other value.
  auto render_detail = [=](const m::Detail& d) {
    return dbg::Struct("Detail")
        .field("context", dbg::option(d.context, render_context))
        .field("interface", opt_str(d.interface))
        .field("interface_type", d.interface_type == m::IssueInterfaceType::Wifi ? "Wifi" : "Ethernet")
        .field("ssid", opt_str(d.ssid))
        .field("test", render_test(d.test))
        .field("test_error", render_error(d.test_error))
        .finish();
  };
  // The outer record uses its own whole-document reader, api_issue_json_extra_from_str, rather
  // than whole().
  out.emplace_back("ApiIssueJsonExtra", reader<m::ApiIssueJsonExtra>(
      [](const std::string& d) { return m::api_issue_json_extra_from_str(d); },
      [=](const m::ApiIssueJsonExtra& v) {
        return dbg::Struct("ApiIssueJsonExtra").field("detail", render_detail(v.detail)).field("service", opt_str(v.service)).finish();
      }));
  // The nested parts are registered as records too, so each can be read and checked on its own.
  out.emplace_back("Detail", reader<m::Detail>(whole(m::read_detail), render_detail));
  out.emplace_back("ApiIssueTest", reader<m::ApiIssueTest>(whole(m::read_api_issue_test), render_test));
  out.emplace_back("TestError", reader<m::TestError>(whole(m::read_test_error), render_error));
  out.emplace_back("ApiIssueJsonExtraContext", reader<m::ApiIssueJsonExtraContext>(
      whole(m::read_api_issue_json_extra_context), render_context));
#endif
#if defined(TARNWICK_DRIVER_HAVE_CONFIG)
  // The configuration records render themselves.
  auto config = [&out]<class T>(std::string name, std::type_identity<T>) {
    // The tag argument fixes T, so one lambda registers every configuration record. Each is read
    // with T::read and rendered with its own debug_text.
    out.emplace_back(std::move(name), reader<T>(
        [](const std::string& d) { return tarnwick::json::from_str<T>(d, [](tarnwick::json::Deserializer& e) { return T::read(e); }); },
        [](const T& v) { return tarnwick::debug_text(v); }));
  };
  config("DeviceConfig", std::type_identity<tarnwick::DeviceConfig>{});
  config("DeviceConfigGlobal", std::type_identity<tarnwick::DeviceConfigGlobal>{});
  config("DeviceConfigGlobalFeatures", std::type_identity<tarnwick::DeviceConfigGlobalFeatures>{});
  config("DeviceConfigWifi", std::type_identity<tarnwick::DeviceConfigWifi>{});
  config("DeviceConfigWifiSsid", std::type_identity<tarnwick::DeviceConfigWifiSsid>{});
  config("DeviceConfigWifiDns", std::type_identity<tarnwick::DeviceConfigWifiDns>{});
  config("DeviceConfigWifiPortal", std::type_identity<tarnwick::DeviceConfigWifiPortal>{});
  config("DeviceConfigWifiPortalConfig", std::type_identity<tarnwick::DeviceConfigWifiPortalConfig>{});
  config("DeviceConfigWifiPortalConfigLoginRequest", std::type_identity<tarnwick::DeviceConfigWifiPortalConfigLoginRequest>{});
  config("DeviceConfigEthernet", std::type_identity<tarnwick::DeviceConfigEthernet>{});
  config("DeviceConfigEthernetDetails", std::type_identity<tarnwick::DeviceConfigEthernetDetails>{});
  config("Procedure", std::type_identity<tarnwick::Procedure>{});
  config("TestConfigBase", std::type_identity<tarnwick::TestConfigBase>{});
  config("ConfigLimiter", std::type_identity<tarnwick::ConfigLimiter>{});
  config("PathAnalysisConfig", std::type_identity<tarnwick::PathAnalysisConfig>{});
  config("ServiceConfig", std::type_identity<tarnwick::ServiceConfig>{});
  config("CommonParams", std::type_identity<tarnwick::CommonParams>{});
  config("Test", std::type_identity<tarnwick::Test>{});
  config("IcmpPingParams", std::type_identity<tarnwick::IcmpPingParams>{});
  config("TcpPingParams", std::type_identity<tarnwick::TcpPingParams>{});
  config("VoipMosParams", std::type_identity<tarnwick::VoipMosParams>{});
  config("HttpGetParams", std::type_identity<tarnwick::HttpGetParams>{});
  config("DeviceGatewayConnectivityParams", std::type_identity<tarnwick::DeviceGatewayConnectivityParams>{});
  config("Iperf3Params", std::type_identity<tarnwick::Iperf3Params>{});
  // The enumerations with a reader of their own, read as a whole document.
  auto enumeration = [&out]<class T>(std::string name, tarnwick::json::Result<T> (*read)(tarnwick::json::Deserializer&)) {
    // The function pointer's type fixes T by deduction. The value is rendered with debug_text and
    // taken by value.
    out.emplace_back(std::move(name), reader<T>(
        [read](const std::string& d) { return tarnwick::json::from_str<T>(d, read); },
        [](T v) { return tarnwick::debug_text(v); }));
  };
  // Enumerations are read as a whole JSON document, so the input is a quoted string rather than an
  // object.
  enumeration("ServiceCategory", &tarnwick::read_service_category);
  enumeration("DeviceConfigWifiBand", &tarnwick::read_wifi_band);
  enumeration("Restriction", &tarnwick::read_restriction);
#endif
  return out;
}

// Printed whenever the first argument is missing or names no record.
constexpr std::string_view kUsage = "json_read --list | json_read RECORD [FILE...]";

}  // namespace

// argv[1] is either --list or a record name. Any further arguments are files, each read as one
// document.
int main(int argc, char** argv) {
  if (argc < 2) return tarnwick::testing::usage(kUsage);
  auto table = records();
  std::string_view name = argv[1];
  if (name == "--list") {
    for (const auto& [n, r] : table) std::cout << n << "\n";
    return 0;
  }
  const Reader* read = nullptr;
  // The scan does not stop at a match, so if a name were registered twice the later entry would
  // win.
  for (const auto& [n, r] : table)
    if (n == name) read = &r;
  if (!read) {
    std::cerr << "json_read: unknown record " << name << "\n";
    // The unknown name goes to stderr before the usage line, and the exit status is 2.
    return tarnwick::testing::usage(kUsage);
  }
  // With no files, stdin is read once as a single document and gives one verdict.
  if (argc == 2) {
    std::cout << (*read)(tarnwick::testing::read_all(std::cin)) << "\n";
    return 0;
  }
  // Verdicts are printed in argument order. An unreadable file stops the run with status 2, after
  // the verdicts for the files before it have already been printed.
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "json_read: cannot read " << argv[i] << "\n";
      return 2;
    }
    std::cout << (*read)(tarnwick::testing::read_all(in)) << "\n";
  }
  return 0;
}
