// Which vertices a run's graph holds: the built-in services, then one vertex per configured test.
#include <algorithm>
#include <map>
#include <span>

#include "runtime/src/models/service_config_builder.hpp"
#include "runtime/src/procedure/dag/graph.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure {

namespace {

// Fields not set here (service_uid, target, arguments, service_config) keep their defaults; a
// caller that needs arguments sets them afterwards, as the connectivity check does.
DagVertex built_in(std::string script_id, std::string version, std::string title, std::string category,
                   std::vector<std::string> depends) {
  DagVertex v;
  v.script_id = std::move(script_id);
  v.script_version = std::move(version);
  v.service_title = std::move(title);
  v.service_category = std::move(category);
  v.depends = std::move(depends);
  return v;
}

}  // namespace

// Linear search by name: with duplicate names the first entry's version wins, and an id absent
// from the manifest gives a missing_procedure_manifest error naming it.
TarnwickResult<std::string> manifest_version(const std::vector<ProcedureVersion>& manifest, std::string_view script_id) {
  for (const auto& entry : manifest)
    if (entry.name == script_id) return entry.version;
  return std::unexpected(TarnwickError::missing_procedure_manifest(std::string(script_id)));
}

// The three core vertices form a chain: gateway depends on nothing, dns_resolve waits on gateway,
// and connectivity waits on both. If any of the three versions is missing, the whole list fails
// before a vertex is built.
TarnwickResult<std::vector<DagVertex>> network_service_configs(const std::vector<ProcedureVersion>& manifest) {
  auto gateway = manifest_version(manifest, "gateway");
  if (!gateway) return std::unexpected(gateway.error());
  auto dns = manifest_version(manifest, "dns_resolve");
  if (!dns) return std::unexpected(dns.error());
  auto connectivity = manifest_version(manifest, "connectivity");
  if (!connectivity) return std::unexpected(connectivity.error());
  std::vector<DagVertex> out;
  out.push_back(built_in("gateway", *gateway, "Gateway", "core", {}));
  out.push_back(built_in("dns_resolve", *dns, "DNS", "core", {"gateway"}));
  out.push_back(built_in("connectivity", *connectivity, "External Connectivity", "core", {"gateway", "dns_resolve"}));
  return out;
}

TarnwickResult<std::vector<DagVertex>> device_service_configs(const std::vector<ProcedureVersion>& manifest,
                                                              std::string_view interface_type,
                                                              const TarnwickResult<DeviceIdentity>& identity) {
  // A failed identity is passed straight back, before any manifest lookup.
  if (!identity) return std::unexpected(identity.error());
  // Every version is looked up whatever the interface: a manifest without "ap_scan" is a broken
  // manifest on ethernet too.
  auto ap_scan = manifest_version(manifest, "ap_scan");
  if (!ap_scan) return std::unexpected(ap_scan.error());
  auto wifi_stats = manifest_version(manifest, "wifi_stats");
  if (!wifi_stats) return std::unexpected(wifi_stats.error());
  auto device_information = manifest_version(manifest, "device_information");
  if (!device_information) return std::unexpected(device_information.error());
  auto servers = manifest_version(manifest, "device_gateway_connectivity");
  if (!servers) return std::unexpected(servers.error());

  std::vector<DagVertex> out;
  out.push_back(built_in("wifi_stats", *wifi_stats, "Wi-Fi Stats", "schedule", {}));
  out.push_back(built_in("device_information", *device_information, "Device Information", "schedule", {}));
  // The URL is the identity's sensor gateway URL followed by "/device/<uid>/connectivity"; for a
  // base B and uid U it is "B/device/U/connectivity".
  DagVertex check = built_in("device_gateway_connectivity", *servers, "QEV Servers", "schedule", {"dns_resolve"});
  check.arguments = Test{DeviceGatewayConnectivityParams{
      identity->sensor_gateway_url + "/device/" + identity->device_uid.to_string() + "/connectivity"}};
  out.push_back(std::move(check));
  // Only the exact interface type "wifi" adds ap_scan, so a wifi run has four schedule vertices
  // and any other run has three.
  if (interface_type == "wifi") out.push_back(built_in("ap_scan", *ap_scan, "AP Scan", "schedule", {}));
  return out;
}

TarnwickResult<DagVertex> test_from_type_word(const TestConfigBase& test, const std::vector<ProcedureVersion>& manifest) {
  DagVertex v;
  v.service_uid = test.service_uid;
  v.service_title = test.service_title;
  v.target = test.target;
  // External tests wait on gateway and connectivity; dns_resolve, when needed, is appended after
  // these two below.
  if (test.service_category == "external") v.depends = {"gateway", "connectivity"};

  // Every accepted type except voip_mos waits on dns_resolve. For example, an external ping ends
  // with depends {"gateway", "connectivity", "dns_resolve"}, while a non-external voip_mos has
  // none.
  bool needs_dns = true;
  if (test.type == "ping") {
    v.script_id = "icmp_ping";
  } else if (test.type == "iperf3") {
    v.script_id = "iperf3";
  } else if (test.type == "http_get") {
    // The protocol must match "HTTP" or "HTTPS" exactly; anything else is test_details_missing,
    // which the graph builder logs as an error and skips.
    if (test.protocol == "HTTP") {
      v.script_id = "http_get";
    } else if (test.protocol == "HTTPS") {
      v.script_id = "https_get";
    } else {
      return std::unexpected(TarnwickError::test_details_missing("protocol", test.service_uid));
    }
  } else if (test.type == "voip_mos") {
    v.script_id = "voip_mos";
    needs_dns = false;
  } else if (test.type == "port_open") {
    v.script_id = "tcp_ping";
  } else {
    // An unknown type word is the one error kind the graph builder reports only as a warning.
    return std::unexpected(TarnwickError::test_implementation_missing(test.type));
  }
  if (needs_dns) v.depends.push_back("dns_resolve");

  // The version is looked up under the script id, not the type word, so a ping needs "icmp_ping"
  // in the manifest.
  auto version = manifest_version(manifest, v.script_id);
  if (!version) return std::unexpected(version.error());
  v.script_version = std::move(*version);

  auto arguments = tarnwick::models::test_from_test_config(test);
  if (!arguments) return std::unexpected(arguments.error());
  v.arguments = std::move(*arguments);
  return v;
}

TarnwickResult<ExecutionGraph> ExecutionGraph::from_test_configs(const std::vector<TestConfigBase>& tests,
                                                                 const std::vector<ProcedureVersion>& manifest,
                                                                 const tarnwick::models::InterfaceContext& interface,
                                                                 const TarnwickResult<DeviceIdentity>& identity) {
  // Vertices come in a fixed order: the three network services, then the device services, then the
  // tests in input order.
  std::vector<DagVertex> vertices;
  auto network = network_service_configs(manifest);
  if (!network) return std::unexpected(network.error());
  vertices = std::move(*network);
  auto device = device_service_configs(manifest, interface.interface_type, identity);
  if (!device) return std::unexpected(device.error());
  for (auto& v : *device) vertices.push_back(std::move(v));

  // Every configuration of a service counts for its service configuration, also those whose own
  // vertex is left out below.
  std::map<std::string, ServiceConfig> service_configs;
  // order lists each distinct service_uid once, in the order it first appears among the tests.
  std::vector<std::string> order;
  for (const auto& t : tests)
    if (!service_configs.contains(t.service_uid) &&
        std::find(order.begin(), order.end(), t.service_uid) == order.end())
      order.push_back(t.service_uid);
  for (const auto& uid : order) {
    std::vector<const TestConfigBase*> of_service;
    for (const auto& t : tests)
      if (t.service_uid == uid) of_service.push_back(&t);
    // A failure to build any service's configuration aborts the whole graph, unlike a failed test
    // vertex below, which is only skipped.
    auto config = tarnwick::models::service_config_from_test_configs(std::span<const TestConfigBase* const>(of_service));
    if (!config) return std::unexpected(config.error());
    service_configs.emplace(uid, std::move(*config));
  }

  // Each test whose vertex cannot be made is logged and skipped, and the graph is still built from
  // the rest.
  for (const auto& t : tests) {
    auto vertex = test_from_type_word(t, manifest);
    if (!vertex) {
      if (vertex.error().kind() == TarnwickError::Kind::TestImplementationMissing) {
        log::warn(kGraphTarget, "Received configuration for a test type (" + t.type +
                                    ") that won't be included in the execution graph because it isn't supported yet");
      } else {
        log::error(kGraphTarget, "Unable to create DagVertex from service test config",
                   {{"err", vertex.error().debug()}});
      }
      continue;
    }
    auto found = service_configs.find(t.service_uid);
    if (found == service_configs.end())
      return std::unexpected(TarnwickError::test_details_missing("service_config", t.service_uid));
    // Several tests of one service each receive that service's single configuration.
    vertex->service_config = found->second;
    vertices.push_back(std::move(*vertex));
  }
  return ExecutionGraph(std::move(vertices));
}

}  // namespace tarnwick::procedure
