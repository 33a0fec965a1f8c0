// The procedures of one run of the procedure runner, with the order constraints between them.
//
// The runner asks for an iteration (the vertices that may run now), runs or skips each, marks it done
// with its success and asks again until nothing is offered. A vertex whose dependencies did not all
// succeed is never offered, so a failed gateway check holds back everything that needs the gateway.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/src/models/config/global.hpp"
#include "runtime/src/models/config/procedure.hpp"
#include "runtime/src/models/config/test_config.hpp"
#include "runtime/src/models/run_context.hpp"
#include "runtime/src/models/service_config/service_config.hpp"
#include "runtime/src/models/service_config/test.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/uuid.hpp"

namespace tarnwick::procedure {

inline constexpr std::string_view kGraphTarget = "tarnwick::procedure::dag::graph";

struct DagVertex {
  std::string script_id;
  std::string script_version;
  std::optional<Test> arguments;
  std::optional<std::string> target;
  std::optional<std::string> service_uid;
  std::optional<std::string> service_title;
  std::string service_category;
  std::vector<std::string> depends;  // script ids that must have run and succeeded first
  bool has_been_executed = false;
  bool success = false;
  std::optional<ServiceConfig> service_config;

  // Identity: script id, service uid, script version and arguments; nothing else is compared.
  bool operator==(const DagVertex& other) const;
};

// The one-line debug rendering, every field in declaration order.
std::string debug_text(const DagVertex& v);

// The state a service is shown in, made from one vertex.
struct VertexServiceState {
  std::string uid;  // the service uid, or the script id for the built-in services
  std::string title;
  std::string category;
  std::string state;
  std::string description;
  bool operator==(const VertexServiceState&) const = default;

  // While the vertex's test is about to run.
  static VertexServiceState pending_from_vertex(const DagVertex& v);
  // After the run, from the vertex's executed and success flags.
  static VertexServiceState from_vertex(const DagVertex& v);
};

Procedure procedure_from_vertex(const DagVertex& v);

// What graph building reads of the runtime's global state.
struct DeviceIdentity {
  std::string sensor_gateway_url;
  Uuid device_uid;
};

class ExecutionGraph {
 public:
  ExecutionGraph() = default;
  explicit ExecutionGraph(std::vector<DagVertex> vertices) : vertices_(std::move(vertices)) {}

  // Built-in services first, then one vertex per supported test, in list order. `identity` is the
  // global state's copy, or its error when the state is not set yet.
  static TarnwickResult<ExecutionGraph> from_test_configs(const std::vector<TestConfigBase>& tests,
                                                          const std::vector<ProcedureVersion>& manifest,
                                                          const tarnwick::models::InterfaceContext& interface,
                                                          const TarnwickResult<DeviceIdentity>& identity);

  // The next batch (copies), or nothing when no vertex is ready; never an empty batch.
  std::optional<std::vector<DagVertex>> get_iteration();
  static std::vector<DagVertex> first_iteration_vertices(const std::vector<DagVertex>& vertices);
  std::vector<DagVertex> next_iteration_vertices() const;

  // Marks the first vertex equal to `vertex` that has not run yet (else the first equal one).
  void mark_vertex_done(const DagVertex& vertex, bool success);
  // Marks every vertex of the service; built-in vertices (no service uid) are never touched.
  void mark_service_done(std::string_view service_uid, bool success);

  std::vector<VertexServiceState> pending_service_states() const;
  std::vector<VertexServiceState> service_states() const;

  const std::vector<DagVertex>& vertices() const { return vertices_; }
  bool iteration_started() const { return iteration_started_; }

  // `ExecutionGraph { vertices: [...], iteration_started: false }` on one line.
  std::string debug() const;
  // The same, indented over several lines.
  std::string debug_pretty() const;

 private:
  std::vector<DagVertex> vertices_;
  bool iteration_started_ = false;
};

// Graph building, one step at a time.
TarnwickResult<std::string> manifest_version(const std::vector<ProcedureVersion>& manifest, std::string_view script_id);
TarnwickResult<std::vector<DagVertex>> network_service_configs(const std::vector<ProcedureVersion>& manifest);
TarnwickResult<std::vector<DagVertex>> device_service_configs(const std::vector<ProcedureVersion>& manifest,
                                                              std::string_view interface_type,
                                                              const TarnwickResult<DeviceIdentity>& identity);
TarnwickResult<DagVertex> test_from_type_word(const TestConfigBase& test, const std::vector<ProcedureVersion>& manifest);

// Re-indents a one-line debug rendering into the multi-line form: one field or element a line,
// four spaces per level, a comma after each. Texts in quotes are left as they are.
std::string pretty_debug(std::string_view one_line);

}  // namespace tarnwick::procedure
