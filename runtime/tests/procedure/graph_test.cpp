/*
 * Tests ExecutionGraph on hand-built vertices: which vertices get_iteration offers in each batch,
 * and how mark_vertex_done and mark_service_done find the vertices they mark. It also covers the
 * service states, procedures and debug text derived from vertices. Most tests ask for a batch,
 * mark each offered vertex with an outcome and ask again. vertex builds a bare vertex at version
 * "1", and vertex_ids reduces a batch to its script ids.
 */
#include "runtime/src/procedure/dag/graph.hpp"

#include <gtest/gtest.h>

#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure {
namespace {

// Without a service uid the vertex counts as a built-in, which mark_service_done leaves alone.
DagVertex vertex(std::string id, std::vector<std::string> depends = {}, std::optional<std::string> service = {}) {
  DagVertex v;
  v.script_id = std::move(id);
  v.script_version = "1";
  v.depends = std::move(depends);
  v.service_uid = std::move(service);
  return v;
}

std::vector<std::string> vertex_ids(const std::vector<DagVertex>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.script_id);
  return out;
}

// Walks the graph marking each offered vertex with the outcome `ok` gives; the iterations seen.
std::vector<std::vector<std::string>> walk(ExecutionGraph& g, const std::function<bool(const DagVertex&)>& ok) {
  std::vector<std::vector<std::string>> seen;
  while (auto batch = g.get_iteration()) {
    seen.push_back(vertex_ids(*batch));
    for (const auto& v : *batch) g.mark_vertex_done(v, ok(v));
    if (seen.size() > 20) break;  // a graph that never exhausts
  }
  return seen;
}

TEST(ExecutionGraph, IterationsFollowDependenciesAndFailuresHoldBack) {
  // "orphan" depends on a script no vertex has, so it is never offered, yet the walk still ends in
  // every case.
  const std::vector<DagVertex> built = {vertex("gateway"),
                                        vertex("dns_resolve", {"gateway"}),
                                        vertex("connectivity", {"gateway", "dns_resolve"}),
                                        vertex("wifi_stats"),
                                        vertex("icmp_ping", {"dns_resolve"}),
                                        vertex("ext", {"gateway", "connectivity", "dns_resolve"}),
                                        vertex("orphan", {"nothing_has_this"})};
  struct Case {
    std::string failing;
    std::vector<std::vector<std::string>> iterations;
  };
  // A failed vertex is not offered again and holds back everything depending on it, directly or
  // through others: with dns_resolve failing, connectivity, icmp_ping and ext never come, while
  // wifi_stats, depending on nothing, runs every time.
  const std::vector<Case> cases = {
      {"", {{"gateway", "wifi_stats"}, {"dns_resolve"}, {"connectivity", "icmp_ping"}, {"ext"}}},
      {"gateway", {{"gateway", "wifi_stats"}}},
      {"dns_resolve", {{"gateway", "wifi_stats"}, {"dns_resolve"}}},
      {"connectivity", {{"gateway", "wifi_stats"}, {"dns_resolve"}, {"connectivity", "icmp_ping"}}},
  };
  for (const auto& c : cases) {
    ExecutionGraph g(built);
    // walk stops when get_iteration gives nothing, so each expected list ends where no vertex is
    // left to offer.
    EXPECT_EQ(walk(g, [&](const DagVertex& v) { return v.script_id != c.failing; }), c.iterations) << c.failing;
  }
}

TEST(ExecutionGraph, UnmarkedVerticesComeBackAndEmptyResultsAreNothing) {
  // Each vertex waits on the other, so nothing is offered, yet asking still flags the iteration as
  // started.
  ExecutionGraph all_dependent({vertex("a", {"b"}), vertex("b", {"a"})});
  EXPECT_FALSE(all_dependent.get_iteration());
  EXPECT_TRUE(all_dependent.iteration_started());
  // An empty graph offers nothing.
  EXPECT_FALSE(ExecutionGraph().get_iteration());

  ExecutionGraph g({vertex("gateway"), vertex("wifi_stats")});
  ASSERT_EQ(vertex_ids(*g.get_iteration()), (std::vector<std::string>{"gateway", "wifi_stats"}));
  // Marking uses a separately built vertex equal to the graph's; the unmarked wifi_stats is
  // offered again in the next batch.
  g.mark_vertex_done(vertex("gateway"), true);
  EXPECT_EQ(vertex_ids(*g.get_iteration()), std::vector<std::string>{"wifi_stats"});
}

TEST(ExecutionGraph, AnyVertexOfAScriptIdSatisfiesADependency) {
  // The two icmp_ping vertices differ only in service; one failing and one succeeding is enough
  // for "after", so a dependency names a script id and is met by a successful vertex of it.
  ExecutionGraph g({vertex("icmp_ping", {}, "s1"), vertex("icmp_ping", {}, "s2"), vertex("after", {"icmp_ping"})});
  g.get_iteration();
  g.mark_vertex_done(vertex("icmp_ping", {}, "s1"), false);
  g.mark_vertex_done(vertex("icmp_ping", {}, "s2"), true);
  EXPECT_EQ(vertex_ids(*g.get_iteration()), std::vector<std::string>{"after"});
}

TEST(ExecutionGraph, MarkingComparesOnlyTheIdentityFields) {
  DagVertex base = vertex("http_get", {"dns_resolve"}, "svc");
  base.arguments = tarnwick::Test{TcpPingParams{443}};
  // other differs from base only in fields marking ignores: target, title, category, depends and
  // service_config.
  DagVertex other = base;
  other.target = "elsewhere";
  other.service_title = "Other";
  other.service_category = "core";
  other.depends = {};
  other.service_config = ServiceConfig{};
  ExecutionGraph g({base});
  g.mark_vertex_done(other, true);
  EXPECT_TRUE(g.vertices()[0].has_been_executed);

  // Each change touches one compared field: script id, version, service uid, or the arguments,
  // either by value (port 443 to 80) or by alternative (TcpPing to VoipMos with the same port).
  for (auto change : std::vector<std::function<void(DagVertex&)>>{
           [](DagVertex& v) { v.script_id = "https_get"; }, [](DagVertex& v) { v.script_version = "2"; },
           [](DagVertex& v) { v.service_uid.reset(); }, [](DagVertex& v) { v.arguments = tarnwick::Test{TcpPingParams{80}}; },
           [](DagVertex& v) { v.arguments = tarnwick::Test{VoipMosParams{443}}; }}) {
    DagVertex differing = base;
    change(differing);
    ExecutionGraph h({base});
    h.mark_vertex_done(differing, true);
    EXPECT_FALSE(h.vertices()[0].has_been_executed) << debug_text(differing);
  }
}

// A test configured twice gives two equal vertices; each marking must reach one that has not run,
// else the twin is offered for ever.
TEST(ExecutionGraph, EqualVerticesAreMarkedOneAfterTheOther) {
  ExecutionGraph g({vertex("gateway"), vertex("icmp_ping", {"gateway"}, "s"), vertex("icmp_ping", {"gateway"}, "s")});
  const auto seen = walk(g, [](const DagVertex&) { return true; });
  // Both twins come in one batch, and once each is marked the walk ends instead of offering one
  // again.
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"gateway"}, {"icmp_ping", "icmp_ping"}}));
  EXPECT_TRUE(g.vertices()[1].has_been_executed);
  EXPECT_TRUE(g.vertices()[2].has_been_executed);
}

TEST(ExecutionGraph, MarkServiceDoneLeavesBuiltInsAlone) {
  log::Capture capture;
  ExecutionGraph g({vertex("gateway"), vertex("icmp_ping", {}, "s"), vertex("tcp_ping", {}, "s"), vertex("x", {}, "t")});
  // An empty uid matches none of the built-ins, which have no service uid, and an unknown uid
  // marks nothing.
  g.mark_service_done("", true);
  g.mark_service_done("nobody", true);
  for (const auto& v : g.vertices()) EXPECT_FALSE(v.has_been_executed);
  g.mark_service_done("s", false);
  EXPECT_TRUE(g.vertices()[1].has_been_executed && g.vertices()[2].has_been_executed);
  // Every vertex of the service takes the given outcome.
  EXPECT_FALSE(g.vertices()[1].success);
  EXPECT_FALSE(g.vertices()[3].has_been_executed);
  // The log line is written even for a service with no vertices; messages are matched exactly as
  // the code spells them.
  EXPECT_EQ(capture.with_message("Marking service nobody as done with succees = true").size(), 1u);
  EXPECT_EQ(capture.with_message("Marking service s as done with succees = false").size(), 1u);
}

TEST(ExecutionGraph, ServiceStatesFollowTitlesAndFlags) {
  struct Case {
    std::optional<std::string> title;
    bool executed, success;
    std::string state, description;
  };
  // Unexecuted vertices are test_pending whatever success says; executed ones are good or error,
  // except under the title "Intranet", which gives tested or not_tested. A missing title shows as
  // an empty string.
  const std::vector<Case> cases = {
      {"Gateway", true, true, "good", "Successful"},        {"DNS", true, false, "error", "Failed"},
      {"QEV Servers", false, false, "test_pending", "Test pending"},
      {"External Connectivity", true, true, "good", "Successful"},
      {"Intranet", true, true, "tested", "Tested"},         {"Intranet", true, false, "not_tested", "Not tested"},
      {std::nullopt, false, true, "test_pending", "Test pending"},
  };
  for (const auto& c : cases) {
    DagVertex v = vertex("gateway");
    v.service_title = c.title;
    v.service_category = "core";
    v.has_been_executed = c.executed;
    v.success = c.success;
    const auto s = VertexServiceState::from_vertex(v);
    // For a built-in the first field is the script id.
    EXPECT_EQ(s, (VertexServiceState{"gateway", c.title.value_or(""), "core", c.state, c.description}));
  }
  // For a service vertex the state carries the service uid in place of the script id, with empty
  // title and category when unset.
  DagVertex svc = vertex("icmp_ping", {}, "uid-1");
  svc.has_been_executed = true;
  // pending_service_states reports test_pending even for a vertex already executed.
  EXPECT_EQ(ExecutionGraph({svc}).pending_service_states(),
            (std::vector<VertexServiceState>{{"uid-1", "", "", "test_pending", "Test pending"}}));
}

TEST(ExecutionGraph, ProcedureOfABuiltInVertex) {
  DagVertex v = vertex("gateway");
  v.service_title = "Gateway";
  v.service_category = "core";
  // A built-in gives a procedure with an empty target and no service or config; the title is
  // copied, and is empty when absent.
  const Procedure p = procedure_from_vertex(v);
  EXPECT_EQ(p.target, "");
  EXPECT_FALSE(p.service);
  EXPECT_FALSE(p.service_config);
  EXPECT_EQ(p.service_title, "Gateway");
  EXPECT_EQ(procedure_from_vertex(vertex("x")).service_title, "");
}

TEST(ExecutionGraph, DebugRenderings) {
  DagVertex v = vertex("gateway");
  v.service_title = "Gateway";
  v.service_category = "core";
  ExecutionGraph g({v});
  // debug renders every field in a Rust-like form, with None, Some(...) and quoted strings.
  EXPECT_EQ(g.debug(),
            "ExecutionGraph { vertices: [DagVertex { script_id: \"gateway\", script_version: \"1\", arguments: None, "
            "target: None, service_uid: None, service_title: Some(\"Gateway\"), service_category: \"core\", "
            "depends: [], has_been_executed: false, success: false, service_config: None }], iteration_started: false }");
  // pretty_debug breaks each bracket level onto lines indented four spaces and adds trailing
  // commas, but leaves commas and braces inside a quoted string alone.
  EXPECT_EQ(pretty_debug("R { a: [], b: Some(\"x, {y}\"), c: [1, 2] }"),
            "R {\n    a: [],\n    b: Some(\n        \"x, {y}\",\n    ),\n    c: [\n        1,\n        2,\n    ],\n}");
}

}  // namespace
}  // namespace tarnwick::procedure
