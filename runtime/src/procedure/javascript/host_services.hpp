// What the host functions need of the runtime around them, each behind a narrow interface so that
// the script host does not depend on how the uploader, the issue tracker, the global state or the
// Pal client are built. The runtime passes its real ones; tests pass doubles.
#pragma once

#include <quickjs.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/src/models/config/device_config.hpp"
#include "runtime/src/models/entity_records.hpp"
#include "runtime/src/models/json_value.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/uuid.hpp"

namespace tarnwick::procedure::javascript {

namespace qev::functions::pal {
struct PalCallTarget;
}

// The kinds of entity a script emits, by their words "result", "issue", "event", "pathobservation".
enum class EntityType { Result, Issue, Event, PathObservation };
std::optional<EntityType> entity_type_from_str(std::string_view word);
std::string_view entity_type_name(EntityType type);  // "Result", "Issue", ...

// The members of the runtime's global state the host functions read.
struct GlobalStateSnapshot {
  Uuid device_uid;
  Uuid customer_uid;
  std::string version;
  std::string sensor_gateway_url;
};

class GlobalStateSource {
 public:
  virtual ~GlobalStateSource() = default;
  // A copy of the state, or GlobalStateNotInitialized while it has not been set.
  virtual TarnwickResult<GlobalStateSnapshot> get() const = 0;
};

// The uploader's entry: takes one entity's compact JSON text; returns at once and cannot fail.
class EntitySink {
 public:
  virtual ~EntitySink() = default;
  virtual void send_entity(EntityType type, std::string json_text) = 0;
};

struct IssueKey {
  std::string code;
  std::string network_key;
  std::optional<std::string> service;
  bool operator==(const IssueKey&) const = default;
};

// The issue tracker, as far as scripts reach it.
class IssueStore {
 public:
  virtual ~IssueStore() = default;
  // Removes `resolves` from the test result and marks the matching tracked issues resolved.
  virtual TarnwickResult<void> resolve_issues(const std::optional<std::string>& service,
                                              const std::string& network_key, tarnwick::models::JsonValue& test_result) = 0;
  // Validates, records and queues one emitted issue (its upload is the tracker's own).
  virtual TarnwickResult<void> track_issue(DeviceConfig device_config, tarnwick::models::JsonValue context,
                                           tarnwick::models::EntityCommonData common, tarnwick::models::JsonValue issue) = 0;
  // The uid of the issue tracked under exactly this key, if any. The key is the store's to move
  // on: its code is a script's text, copied once.
  virtual std::optional<Uuid> existing_issue_uid(IssueKey key) = 0;
};

// The outcome of one Pal DnsTxtLookup call.
struct DnsTxtLookupOutcome {
  // The call ended with a gRPC status: its text ("code: '...'[, message: ...][, source: ...]").
  struct Status { std::string text; };
  struct Failed { std::int32_t reason = 0; };
  struct Records { std::vector<std::string> records; };
  struct Empty {};
  std::variant<Status, Failed, Records, Empty> value;
};

// The Pal DnsTxtLookup call, made with the local server's bearer token. `done` may be called from
// any thread, exactly once; the call must end by `deadline`.
class DnsTxtLookupCall {
 public:
  virtual ~DnsTxtLookupCall() = default;
  virtual void lookup(std::string hostname, std::chrono::steady_clock::time_point deadline,
                      std::function<void(DnsTxtLookupOutcome)> done) = 0;
};

// Everything a run's host functions use. A missing service makes the functions that need it fail
// as the runtime would before it was set up (global state) or as a closed Pal port would.
struct HostServices {
  std::shared_ptr<GlobalStateSource> global_state;
  std::shared_ptr<EntitySink> entities;
  std::shared_ptr<IssueStore> issues;
  std::shared_ptr<DnsTxtLookupCall> dns_txt_lookup;
  // The host function behind `_tarnwickCallPal` (registered with length 2 and its name). Null
  // gives the built-in entry, which checks the command word and rejects every known one.
  JSCFunction* call_pal = nullptr;
  // Where the PAL bridge sends its calls: the shared channel and the local server's token. Null
  // answers every call as a channel that is not there would.
  std::shared_ptr<const qev::functions::pal::PalCallTarget> pal_target;
};

}  // namespace tarnwick::procedure::javascript
