/*
 * Checks how ExecutionGraph::from_test_configs turns a procedure manifest, an interface context, a
 * device identity and a list of test configs into vertices. Small builders supply a fixed
 * manifest, an identity, an interface of a chosen type and a fully filled test config. graph_ids
 * reduces a graph to its script ids in order. The tests cover the built-in vertices each interface
 * type gets, the errors that stop the build, and the table from test type, protocol and category
 * to script and dependencies. They also cover how tests of one service share a configuration and
 * the batches a fully successful walk yields.
 */
#include <gtest/gtest.h>

#include "runtime/src/procedure/dag/graph.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure {
namespace {

// "gateway" is listed twice with different versions, and the first test checks that the earlier
// entry is used; every other name appears once, so dropping one entry leaves that script with no
// version.
const std::vector<ProcedureVersion> kManifest = {
    {"gateway", "g1"},         {"gateway", "g2"},       {"dns_resolve", "d1"},  {"connectivity", "c1"},
    {"ap_scan", "a1"},         {"wifi_stats", "w1"},    {"device_information", "i1"},
    {"device_gateway_connectivity", "s1"}, {"icmp_ping", "p1"}, {"http_get", "h1"}, {"https_get", "hs1"},
    {"tcp_ping", "t1"},        {"voip_mos", "v1"},      {"iperf3", "ip1"},
};

DeviceIdentity identity() {
  // The id is given in upper case, while the expected connectivity URL in the first test carries
  // it in lower case, so the builder's rendering of the id is part of what is checked.
  return {"https://gw.example.test", *Uuid::parse("0123ABCD-0000-3000-8000-00000000000F")};
}

tarnwick::models::InterfaceContext iface(std::string type) { return {"eth0", std::move(type), "eth0"}; }

// The defaults give a host, port 443 and protocol "HTTPS", so a case that leaves a test out or
// fails the build does so through the one field it changes, as the hostless ping does.
TestConfigBase test(std::string uid, std::string type, std::string category = "internal") {
  TestConfigBase t;
  t.service_uid = std::move(uid);
  t.type = std::move(type);
  t.service_category = std::move(category);
  t.target = "target.example.test";
  t.host = "target.example.test";
  t.port = 443;
  t.protocol = "HTTPS";
  t.validate_status_code = true;
  return t;
}

std::vector<std::string> graph_ids(const ExecutionGraph& g) {
  std::vector<std::string> out;
  for (const auto& v : g.vertices()) out.push_back(v.script_id);
  return out;
}

TEST(GraphBuilding, BuiltInServicesPerInterfaceKind) {
  // The six built-in vertices in graph order; ap_scan is appended only for an interface type
  // written exactly "wifi", since "WiFi" gets the wired list.
  const std::vector<std::string> wired = {"gateway", "dns_resolve", "connectivity", "wifi_stats", "device_information",
                                          "device_gateway_connectivity"};
  auto with_scan = wired;
  with_scan.push_back("ap_scan");
  for (const auto& [type, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"wifi", with_scan}, {"ethernet", wired}, {"WiFi", wired}}) {
    auto g = ExecutionGraph::from_test_configs({}, kManifest, iface(type), identity());
    ASSERT_TRUE(g) << type;
    EXPECT_EQ(graph_ids(*g), expected) << type;
    // Building alone does not start iteration.
    EXPECT_FALSE(g->iteration_started());
  }
  auto g = ExecutionGraph::from_test_configs({}, kManifest, iface("wifi"), identity());
  const auto& v = g->vertices();
  EXPECT_EQ(v[0].script_version, "g1");  // the first manifest entry wins
  // On wifi, index 2 is connectivity and index 5 is device_gateway_connectivity, whose argument
  // URL is built from the identity: the base URL, "/device/", the lowercase id and
  // "/connectivity".
  EXPECT_EQ(v[2].depends, (std::vector<std::string>{"gateway", "dns_resolve"}));
  EXPECT_EQ(v[5].depends, std::vector<std::string>{"dns_resolve"});
  EXPECT_EQ(v[5].service_title, "QEV Servers");
  EXPECT_EQ(v[5].service_category, "schedule");
  EXPECT_EQ(v[5].arguments, (tarnwick::Test{DeviceGatewayConnectivityParams{
                                 "https://gw.example.test/device/0123abcd-0000-3000-8000-00000000000f/connectivity"}}));
  // Index 6 is ap_scan, which carries neither arguments nor a service.
  EXPECT_FALSE(v[6].arguments);
  EXPECT_FALSE(v[6].service_uid);
}

TEST(GraphBuilding, BuildStoppingErrors) {
  // Copies the manifest without the entries of one script name.
  auto without = [](std::string id) {
    std::vector<ProcedureVersion> m;
    for (const auto& e : kManifest)
      if (e.name != id) m.push_back(e);
    return m;
  };
  // ap_scan must be in the manifest even for an ethernet interface, whose graph leaves the scan
  // out.
  auto g = ExecutionGraph::from_test_configs({}, without("ap_scan"), iface("ethernet"), identity());
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "Missing procedure manifest for script ap_scan");
  g = ExecutionGraph::from_test_configs({}, without("dns_resolve"), iface("wifi"), identity());
  EXPECT_EQ(g.error().message(), "Missing procedure manifest for script dns_resolve");
  // A failing identity passes its error through with its kind unchanged.
  g = ExecutionGraph::from_test_configs({}, kManifest, iface("wifi"),
                                        std::unexpected(TarnwickError::global_state_not_initialized()));
  EXPECT_EQ(g.error().kind(), TarnwickError::Kind::GlobalStateNotInitialized);
  // An unsupported type or a missing manifest entry only leaves a vertex out, but a ping without a
  // host fails the whole build, naming the service uid.
  auto hostless = test("s", "ping");
  hostless.host.reset();
  g = ExecutionGraph::from_test_configs({hostless}, kManifest, iface("wifi"), identity());
  EXPECT_EQ(g.error().message(), "host is missing in test config for s");
}

TEST(GraphBuilding, TestTypeTable) {
  struct Case {
    std::string type;
    std::optional<std::string> protocol;
    std::string category;
    std::string script_id;  // empty: left out
    std::vector<std::string> depends;
  };
  // Protocol and category compare case-sensitively: "https" or no protocol makes http_get
  // unbuildable, and "EXTERNAL" gives voip_mos no dependencies where "external" gives gateway and
  // connectivity. Type names differ from script ids: ping runs icmp_ping, port_open runs tcp_ping,
  // and an external HTTPS http_get runs https_get, while a type spelled tcp_ping is unsupported.
  const std::vector<Case> cases = {
      {"ping", "HTTPS", "internal", "icmp_ping", {"dns_resolve"}},
      {"iperf3", "TCP", "internal", "iperf3", {"dns_resolve"}},
      {"http_get", "HTTP", "internal", "http_get", {"dns_resolve"}},
      {"http_get", "HTTPS", "external", "https_get", {"gateway", "connectivity", "dns_resolve"}},
      {"http_get", "https", "internal", "", {}},
      {"http_get", std::nullopt, "internal", "", {}},
      {"voip_mos", "HTTPS", "internal", "voip_mos", {}},
      {"voip_mos", "HTTPS", "external", "voip_mos", {"gateway", "connectivity"}},
      {"voip_mos", "HTTPS", "EXTERNAL", "voip_mos", {}},
      {"port_open", "HTTPS", "internal", "tcp_ping", {"dns_resolve"}},
      {"tcp_ping", "HTTPS", "internal", "", {}},
      {"", "HTTPS", "internal", "", {}},
  };
  for (const auto& c : cases) {
    auto t = test("svc", c.type, c.category);
    t.protocol = c.protocol;
    t.direction = "UP";
    t.port_start = 5201;
    t.port_end = 5202;
    t.parallel_streams = 1;
    t.window_size_kbyte = 64;
    t.test_time_seconds = 5;
    // A fresh capture per case, so each count of one covers only this build.
    log::Capture capture;
    auto g = ExecutionGraph::from_test_configs({t}, kManifest, iface("ethernet"), identity());
    ASSERT_TRUE(g) << c.type;
    // A left-out test still builds, with only the six ethernet built-ins; the log separates the
    // reasons: an unknown type is reported as unsupported, while http_get with an unusable
    // protocol fails at vertex creation.
    if (c.script_id.empty()) {
      EXPECT_EQ(g->vertices().size(), 6u) << c.type;
      const bool unsupported = c.type != "http_get";
      EXPECT_EQ(capture
                    .with_message(unsupported ? "Received configuration for a test type (" + c.type +
                                                    ") that won't be included in the execution graph because it "
                                                    "isn't supported yet"
                                              : "Unable to create DagVertex from service test config")
                    .size(),
                1u)
          << c.type;
      continue;
    }
    ASSERT_EQ(g->vertices().size(), 7u) << c.type;
    const DagVertex& v = g->vertices().back();
    EXPECT_EQ(v.script_id, c.script_id);
    EXPECT_EQ(v.depends, c.depends) << c.type << " " << c.category;
    // The vertex's category stays empty whatever the config says; the config's category only
    // chooses the dependencies.
    EXPECT_EQ(v.service_category, "");
    EXPECT_EQ(v.service_uid, "svc");
    EXPECT_EQ(v.target, "target.example.test");
    EXPECT_TRUE(v.arguments && v.service_config);
  }
}

TEST(GraphBuilding, TestsOfOneServiceShareItsConfigurationAndKeepTheirOrder) {
  auto ping = test("svc", "ping");
  auto unsupported = test("svc", "smtp");
  auto port = test("svc", "port_open");
  port.port = 22;
  auto other_manifest = kManifest;
  std::erase_if(other_manifest, [](const ProcedureVersion& e) { return e.name == "icmp_ping"; });
  log::Capture capture;
  // smtp is unsupported and the ping lacks its manifest entry, so only port_open gives a vertex,
  // the seventh after the ethernet built-ins.
  auto g = ExecutionGraph::from_test_configs({ping, unsupported, port}, other_manifest, iface("ethernet"), identity());
  ASSERT_TRUE(g);
  // The ping is left out for its missing manifest entry, yet both still count for the service.
  ASSERT_EQ(graph_ids(*g).back(), "tcp_ping");
  ASSERT_EQ(g->vertices().size(), 7u);
  const auto& config = *g->vertices().back().service_config;
  EXPECT_EQ(config.tests_for_service.size(), 2u);
  // The failure is logged with the error in an "err" field instead of stopping the build.
  const auto errors = capture.with_message("Unable to create DagVertex from service test config");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors[0].field("err"), "MissingProcedureManifest(\"icmp_ping\")");

  // On wifi the seven built-ins come first, so indexes 7 and 8 are the two vertices of service
  // "a", holding equal configurations.
  auto g2 = ExecutionGraph::from_test_configs({test("a", "ping"), test("a", "port_open")}, kManifest, iface("wifi"),
                                              identity());
  ASSERT_EQ(g2->vertices().size(), 9u);
  EXPECT_EQ(g2->vertices()[7].service_config, g2->vertices()[8].service_config);
}

TEST(GraphBuilding, EveryVertexSucceedingTakesFourIterations) {
  // Internal voip_mos has no dependencies, the ping waits on dns_resolve and the external tests
  // wait on connectivity, so the four tests spread over all four batches.
  auto g = ExecutionGraph::from_test_configs(
      {test("i", "voip_mos"), test("j", "ping"), test("e", "voip_mos", "external"), test("k", "port_open", "external")},
      kManifest, iface("wifi"), identity());
  ASSERT_TRUE(g);
  std::vector<std::vector<std::string>> seen;
  // Each batch is marked fully successful before the next is asked for; the loop ends when
  // get_iteration returns nothing.
  while (auto batch = g->get_iteration()) {
    seen.emplace_back();
    for (const auto& v : *batch) {
      seen.back().push_back(v.script_id);
      g->mark_vertex_done(v, true);
    }
  }
  // Within a batch vertices keep graph order: built-ins first, with ap_scan last among them on
  // wifi, then tests in config order.
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{
                      {"gateway", "wifi_stats", "device_information", "ap_scan", "voip_mos"},
                      {"dns_resolve"},
                      {"connectivity", "device_gateway_connectivity", "icmp_ping"},
                      {"voip_mos", "tcp_ping"}}));
}

}  // namespace
}  // namespace tarnwick::procedure
