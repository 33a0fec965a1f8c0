#include "runtime/src/procedure/javascript/qev/functions/emit.hpp"

#include <chrono>
#include <limits>
#include <new>

#include "runtime/src/models/entity_records.hpp"
#include "runtime/src/models/uuid.hpp"
#include "runtime/src/procedure/javascript/host_function.hpp"
#include "runtime/src/procedure/javascript/qev/functions/functions.hpp"
#include "runtime/src/procedure/javascript/qev/interpreter.hpp"
#include "runtime/src/procedure/javascript/run_state.hpp"
#include "runtime/src/utils/json_value.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick::procedure::javascript::functions {
namespace {

using tarnwick::models::JsonValue;
constexpr std::string_view kEmitTarget = "tarnwick::procedure::javascript::qev::functions::emit";

// What reading the data may build: a scan of a thousand access points, each with its information
// elements as arrays of numbers, costs about 9 MiB; a bound well above that keeps one emission from
// taking gigabytes of the program.
constexpr std::size_t kReadCostBound = 64u * 1024u * 1024u;

TarnwickResult<JsonValue> read_object(std::string_view text) {
  auto value = json::read_value(text, kReadCostBound);
  if (!value) return std::unexpected(TarnwickError::invalid_json_data_emitted(value.error()));
  if (!value->is_object()) {
    return std::unexpected(TarnwickError::invalid_json_data_emitted(
        json::invalid_type(json::unexpected_of(*value, tarnwick::utils::kDataBytesEchoed), "a map")));
  }
  return std::move(*value);
}

Uuid derive_uid(const JsonValue& entity) {
  auto it = entity.find("uid");
  if (it != entity.end() && it->is_string()) {
    if (auto parsed = Uuid::parse(it->get<std::string>())) return *parsed;
  }
  return tarnwick::models::random_uuid_v4();
}

std::string derive_target(const JsonValue& entity, const Procedure& procedure) {
  auto it = entity.find("target");
  if (it == entity.end()) return procedure.target;
  std::string text = json::to_text(*it);
  std::erase(text, '"');
  return text;
}

void merge(JsonValue& into, const JsonValue& from) {
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

tarnwick::models::Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

JSValue emit(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (!host_fn::check_argc(ctx, argc, 2)) return JS_EXCEPTION;
  // The engine's frames cannot carry an exception: running out of memory here is this call's
  // failure, not the program's end.
  try {
    // A type word longer than any is kept only as far as its echoes repeat it.
    auto type_word = host_fn::to_word(ctx, argv[0]);
    if (!type_word) return JS_EXCEPTION;
    auto data = host_fn::to_text(ctx, argv[1]);
    if (!data) return JS_EXCEPTION;
    auto done = emit_entity(host_services(ctx), std::move(*type_word), std::move(*data));
    if (!done) {
      log::error(kEmitTarget, "Error with tarnwick runtime: " +
                                  tarnwick::utils::cut_text(done.error().debug(), tarnwick::utils::kDataBytesEchoed));
      return JS_FALSE;
    }
    return JS_TRUE;
  } catch (const std::bad_alloc&) {
    // What the call held is released by now; should even the line fail, the answer stands.
    try {
      log::error(kEmitTarget, "Error with tarnwick runtime: " +
                                  TarnwickError::invalid_data_emitted("out of memory while handling the entity").debug());
    } catch (const std::bad_alloc&) {
    }
    return JS_FALSE;
  }
}

}  // namespace

TarnwickResult<void> emit_entity(const HostServices& services, std::string type_word, std::string data) {
  using tarnwick::utils::cut_text;
  using tarnwick::utils::kWordBytesEchoed;
  if (log::enabled(log::Level::Trace, kEmitTarget)) log::trace(kEmitTarget, "Uploading " + cut_text(type_word, kWordBytesEchoed));
  auto type = entity_type_from_str(type_word);
  if (!type) {
    log::error(kEmitTarget, "Failed to interpret entity type: " + cut_text(type_word, kWordBytesEchoed));
    return {};
  }
  auto entity = read_object(data);
  // The text is not needed once read: what follows holds the tree and the entity's own text.
  std::string().swap(data);
  if (!entity) return std::unexpected(entity.error());
  // However this call ends, the tree goes without the brief copy of its own teardown.
  struct Release {
    JsonValue& tree;
    ~Release() { json::release(tree); }
  } release_entity{*entity};
  Uuid uid = derive_uid(*entity);
  if (!services.global_state) return std::unexpected(TarnwickError::global_state_not_initialized());
  auto global = services.global_state->get();
  if (!global) return std::unexpected(global.error());
  auto run = InterpreterRunContext::try_get();
  if (!run) return std::unexpected(run.error());
  std::string target = derive_target(*entity, run->procedure);
  const auto& context = run->context;
  // A missing primary DNS server is written as null: the other members still say where the
  // measurement was made, and refusing every emission would lose the cycle's results.
  JsonValue context_object = context.to_value();
  if (context.interface_context.interface_type == "wifi") context_object["ssid_key"] = context.network_key;
  if (auto level = context_object.find("wifi_signal_level"); level != context_object.end()) {
    if (level->is_number_unsigned() && level->get<std::uint64_t>() > 0 &&
        level->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      *level = -static_cast<std::int64_t>(level->get<std::uint64_t>());
    } else if (level->is_number_integer() && !level->is_number_unsigned() && level->get<std::int64_t>() > 0) {
      *level = -level->get<std::int64_t>();
    }
  }
  tarnwick::models::EntityCommonData common{uid,
                                            global->customer_uid,
                                            global->device_uid,
                                            true,
                                            true,
                                            run->procedure.service,
                                            target,
                                            global->version,
                                            now()};
  switch (*type) {
    case EntityType::Result: {
      if (!services.issues) return std::unexpected(TarnwickError::invalid_data_emitted("No issue tracker available"));
      if (auto r = services.issues->resolve_issues(run->procedure.service, context.network_key, *entity); !r) {
        return std::unexpected(r.error());
      }
      merge(*entity, context_object);
      merge(*entity, common.to_value());
      break;
    }
    case EntityType::Issue:
      if (!services.issues) return std::unexpected(TarnwickError::invalid_data_emitted("No issue tracker available"));
      return services.issues->track_issue(std::move(run->device_config), std::move(context_object), std::move(common),
                                          std::move(*entity));
    case EntityType::Event:
      log::error(kEmitTarget, "Unhandled entity type: " + std::string(entity_type_name(*type)));
      break;
    case EntityType::PathObservation: {
      tarnwick::models::PathObservationData path;
      path.timestamp = now();
      path.customer_uid = global->customer_uid;
      path.network_uid = context.network_key;
      path.global_config_metadata = context.global_config_metadata;
      path.sensor_uid = global->device_uid;
      path.interface_name = context.interface_context.interface_name;
      path.interface_type = context.interface_context.interface_type;
      path.service_uid = run->procedure.service;
      path.target_host = run->procedure.target;
      merge(*entity, path.to_value());
      break;
    }
  }
  if (services.entities) {
    std::string text = json::to_text(*entity);
    json::release(*entity);  // the tree goes before the text is handed on
    services.entities->send_entity(*type, std::move(text));
  }
  return {};
}

TarnwickResult<void> register_emit(JSContext* ctx) {
  return host_fn::define_global_function(ctx, "_tarnwickEmit", emit, 2, false);
}

}  // namespace tarnwick::procedure::javascript::functions
