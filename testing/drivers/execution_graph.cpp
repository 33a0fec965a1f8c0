// Builds a run's execution graph from a device configuration and a network's tests, prints its
// debug rendering, then walks it as the procedure runner does (no pacing, no scripts), marking
// each offered vertex with the success the input gives it.
//
// stdin: {"device_config": {...}, "tests": [...], "interface_type": "wifi", "gateway_url": "...",
//         "device_uid": "...", "fail": ["script_id", ...]}
// stdout: "GRAPH <rendering>" (or "ERR <message>" and nothing more), one "ITER <ids>" line per
// iteration, then "DONE". Log events on stderr, one JSON object a line.
#include <iostream>
#include <set>

#include "runtime/src/models/config/device_config.hpp"
#include "runtime/src/procedure/dag/graph.hpp"
#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_value.hpp"
#include "testing/drivers/driver_io.hpp"
#include "testing/drivers/json_log_sink.hpp"

namespace {

using namespace tarnwick;

int fail(const std::string& message) {
  std::cout << "ERR " << message << "\n";
  return 0;
}

std::string member_text(const json::Value& in, const char* key) {
  return in.contains(key) && in[key].is_string() ? in[key].get<std::string>() : std::string();
}

}  // namespace

int main(int argc, char**) {
  if (argc != 1) return testing::usage("execution_graph < input.json");
  testing::log_json_to_stderr();

  json::Value in;
  try {
    in = json::Value::parse(testing::read_all(std::cin));
  } catch (const std::exception&) {
    return fail("input is not a JSON document");
  }
  if (!in.is_object()) return fail("input is not a JSON object");

  auto config = DeviceConfig::from_json(json::to_text(in.value("device_config", json::Value::object())));
  if (!config) return fail(config.error().to_string());

  std::vector<TestConfigBase> tests;
  for (const auto& t : in.value("tests", json::Value::array())) {
    auto test = json::from_str<TestConfigBase>(json::to_text(t), [](json::Deserializer& d) { return TestConfigBase::read(d); });
    if (!test) return fail(test.error().to_string());
    tests.push_back(std::move(*test));
  }

  TarnwickResult<procedure::DeviceIdentity> identity = std::unexpected(TarnwickError::global_state_not_initialized());
  if (in.contains("gateway_url") && in.contains("device_uid")) {
    auto uid = Uuid::parse(member_text(in, "device_uid"));
    if (!uid) return fail(uid.error().message());
    identity = procedure::DeviceIdentity{member_text(in, "gateway_url"), *uid};
  }

  std::set<std::string> failing;
  for (const auto& f : in.value("fail", json::Value::array()))
    if (f.is_string()) failing.insert(f.get<std::string>());

  tarnwick::models::InterfaceContext interface{"", member_text(in, "interface_type"), ""};
  auto graph = procedure::ExecutionGraph::from_test_configs(tests, config->global.procedure_manifest, interface, identity);
  if (!graph) return fail(graph.error().message());
  std::cout << "GRAPH " << graph->debug() << "\n";

  while (auto batch = graph->get_iteration()) {
    std::cout << "ITER";
    for (const auto& v : *batch) std::cout << ' ' << v.script_id;
    std::cout << "\n";
    for (const auto& v : *batch) graph->mark_vertex_done(v, !failing.contains(v.script_id));
  }
  std::cout << "DONE\n";
  return 0;
}
