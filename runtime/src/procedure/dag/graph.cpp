/*
 * Holds one run's vertices and hands them out in dependency order. get_iteration first offers the
 * vertices that have no dependencies. On each later call it offers every unexecuted vertex whose
 * dependencies all name an executed, successful vertex. Batches are copies, so only the marks
 * recorded in vertices_ change what is offered next, and the runner must mark vertices done
 * between calls. Display states are derived per vertex, and pretty_debug can re-indent the
 * one-line debug rendering.
 */
#include "runtime/src/procedure/dag/graph.hpp"

#include "runtime/src/models/config/reading.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure {

bool DagVertex::operator==(const DagVertex& other) const {
  return script_id == other.script_id && service_uid == other.service_uid &&
         script_version == other.script_version && arguments == other.arguments;
}

std::string debug_text(const DagVertex& v) {
  return debug::Struct("DagVertex")
      .field("script_id", debug::str(v.script_id))
      .field("script_version", debug::str(v.script_version))
      .field("arguments", debug::option(v.arguments, [](const Test& t) { return debug_text(t); }))
      .field("target", debug::optional_str(v.target))
      .field("service_uid", debug::optional_str(v.service_uid))
      .field("service_title", debug::optional_str(v.service_title))
      .field("service_category", debug::str(v.service_category))
      .field("depends", rendering::text_list(v.depends))
      .field("has_been_executed", debug::boolean(v.has_been_executed))
      .field("success", debug::boolean(v.success))
      .field("service_config", debug::option(v.service_config, [](const ServiceConfig& s) { return debug_text(s); }))
      .finish();
}

namespace {

VertexServiceState state_base(const DagVertex& v) {
  VertexServiceState s;
  // value_or falls back to the script id when the vertex has no service uid.
  s.uid = v.service_uid.value_or(v.script_id);
  s.title = v.service_title.value_or("");
  s.category = v.service_category;
  return s;
}

// Only these four exact titles count as core, and the comparison is case-sensitive.
bool is_core_title(std::string_view title) {
  return title == "Gateway" || title == "DNS" || title == "QEV Servers" || title == "External Connectivity";
}

}  // namespace

VertexServiceState VertexServiceState::pending_from_vertex(const DagVertex& v) {
  VertexServiceState s = state_base(v);
  s.state = "test_pending";
  s.description = "Test pending";
  return s;
}

VertexServiceState VertexServiceState::from_vertex(const DagVertex& v) {
  VertexServiceState s = state_base(v);
  // Core services report good or error, and others report tested or not_tested: a failed DNS check
  // shows "Failed", while a failed non-core test shows "Not tested".
  const bool core = is_core_title(s.title);
  if (!v.has_been_executed) {
    s.state = "test_pending";
    s.description = "Test pending";
  } else if (v.success) {
    s.state = core ? "good" : "tested";
    s.description = core ? "Successful" : "Tested";
  } else {
    s.state = core ? "error" : "not_tested";
    s.description = core ? "Failed" : "Not tested";
  }
  return s;
}

Procedure procedure_from_vertex(const DagVertex& v) {
  Procedure p;
  p.script_id = v.script_id;
  p.script_version = v.script_version;
  p.arguments = v.arguments;
  p.service = v.service_uid;
  p.service_title = v.service_title.value_or("");
  p.service_category = v.service_category;
  p.target = v.target.value_or("");
  p.service_config = v.service_config;
  return p;
}

std::optional<std::vector<DagVertex>> ExecutionGraph::get_iteration() {
  std::vector<DagVertex> batch;
  // Only the first call uses the no-dependency filter. That filter ignores the executed flags, so
  // vertices marked done before the first call are still offered.
  if (iteration_started_) {
    log::trace(kGraphTarget, "Iteration has already started, getting next iteration of ExecutionGraph");
    batch = next_iteration_vertices();
  } else {
    log::trace(kGraphTarget, "Iteration hasn't started, getting first iteration of ExecutionGraph for tests without dependencies");
    batch = first_iteration_vertices(vertices_);
    iteration_started_ = true;
  }
  // An empty batch becomes nullopt, which ends the loop. A vertex whose dependency failed stays
  // unexecuted and is simply never offered.
  if (batch.empty()) return std::nullopt;
  return batch;
}

std::vector<DagVertex> ExecutionGraph::first_iteration_vertices(const std::vector<DagVertex>& vertices) {
  std::vector<DagVertex> out;
  for (const auto& v : vertices)
    if (v.depends.empty()) out.push_back(v);
  return out;
}

std::vector<DagVertex> ExecutionGraph::next_iteration_vertices() const {
  // A dependency is met by any vertex with that script id that ran and succeeded, so when script
  // ids repeat, one success is enough.
  auto satisfied = [this](const std::string& dependency) {
    for (const auto& w : vertices_)
      if (w.script_id == dependency && w.has_been_executed && w.success) return true;
    return false;
  };
  std::vector<DagVertex> out;
  for (const auto& v : vertices_) {
    // Vertices not yet marked done are offered again on every call, so the runner must mark each
    // one before asking again.
    if (v.has_been_executed) continue;
    bool ready = true;
    for (const auto& d : v.depends) {
      if (!satisfied(d)) {
        ready = false;
        break;
      }
    }
    if (ready) out.push_back(v);
  }
  return out;
}

void ExecutionGraph::mark_vertex_done(const DagVertex& vertex, bool success) {
  // Of equal vertices (a test configured twice), the first not yet executed is the one this run
  // refers to; marking an executed twin again would leave the other offered for ever.
  DagVertex* first_equal = nullptr;
  // Trace with equal vertices A1 (executed) and A2 (not): first_equal is set to A1, then A2
  // replaces it and the loop stops, so A2 is marked. If both have run, A1 is marked again.
  for (auto& v : vertices_) {
    if (!(v == vertex)) continue;
    if (!first_equal) first_equal = &v;
    if (!v.has_been_executed) {
      first_equal = &v;
      break;
    }
  }
  // A vertex that matches nothing in the graph is ignored without a log.
  if (!first_equal) return;
  first_equal->has_been_executed = true;
  first_equal->success = success;
}

void ExecutionGraph::mark_service_done(std::string_view service_uid, bool success) {
  log::debug(kGraphTarget, "Marking service " + std::string(service_uid) + " as done with succees = " +
                               debug::boolean(success));
  for (auto& v : vertices_) {
    if (v.service_uid && *v.service_uid == service_uid) {
      v.has_been_executed = true;
      v.success = success;
    }
  }
}

std::vector<VertexServiceState> ExecutionGraph::pending_service_states() const {
  std::vector<VertexServiceState> out;
  for (const auto& v : vertices_) out.push_back(VertexServiceState::pending_from_vertex(v));
  return out;
}

std::vector<VertexServiceState> ExecutionGraph::service_states() const {
  std::vector<VertexServiceState> out;
  for (const auto& v : vertices_) out.push_back(VertexServiceState::from_vertex(v));
  return out;
}

std::string ExecutionGraph::debug() const {
  return debug::Struct("ExecutionGraph")
      .field("vertices", debug::list_of(vertices_, [](const DagVertex& v) { return debug_text(v); }))
      .field("iteration_started", debug::boolean(iteration_started_))
      .finish();
}

std::string ExecutionGraph::debug_pretty() const { return pretty_debug(debug()); }

std::string pretty_debug(std::string_view in) {
  std::string out;
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
  };
  auto is_close = [](char c) { return c == '}' || c == ')' || c == ']'; };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"' || c == '\'') {
      // Copy the quoted text through its closing quote, escapes included.
      out.push_back(c);
      for (++i; i < in.size(); ++i) {
        out.push_back(in[i]);
        // A backslash copies the next character as well, so an escaped quote does not end the
        // quoted text.
        if (in[i] == '\\' && i + 1 < in.size()) {
          out.push_back(in[++i]);
        } else if (in[i] == c) {
          break;
        }
      }
      continue;
    }
    if (c == '{' || c == '(' || c == '[') {
      if (i + 1 < in.size() && is_close(in[i + 1])) {  // an empty list stays "[]"
        out.push_back(c);
        out.push_back(in[++i]);
        continue;
      }
      std::size_t j = i + 1;
      // The space after a struct's opening brace is dropped, because the line break replaces it.
      if (c == '{' && j < in.size() && in[j] == ' ') ++j;
      out.push_back(c);
      ++depth;
      newline();
      // i is left on the last consumed character, so the loop's ++i continues just after it.
      i = j - 1;
      continue;
    }
    if (c == ' ' && i + 1 < in.size() && in[i + 1] == '}') continue;  // the struct's closing " }"
    if (is_close(c)) {
      // A comma goes before each closing bracket, so the last item gets one like the others. For
      // example, "S { a: 1 }" becomes three lines: "S {", "    a: 1," and "}".
      out.push_back(',');
      --depth;
      newline();
      out.push_back(c);
      continue;
    }
    // Only a comma followed by a space separates items; any other comma is copied unchanged.
    if (c == ',' && i + 1 < in.size() && in[i + 1] == ' ') {
      out.push_back(',');
      newline();
      ++i;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace tarnwick::procedure
