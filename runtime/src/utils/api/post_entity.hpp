// The entity upload request: one signed, gzip-compressed POST per queued entity, to the path of
// its kind, with the upload restrictions applied first; and what became of each entity, so the
// uploader re-queues only what may still succeed.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/src/entity_uploader/entity_type.hpp"
#include "runtime/src/models/config/global.hpp"
#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick {
struct GlobalState;
}

namespace tarnwick::utils::api {

enum class EntityVerdict {
  Accepted,  // answered 200 or 201
  Skipped,   // a restriction kept it back; it is gone for good
  Refused,   // refused for good: a 4xx other than 408 and 429, or a text that is not JSON
  Retry,     // failed in a way a later try may mend, or not attempted
};

struct EntityOutcome {
  EntityVerdict verdict = EntityVerdict::Retry;
  // For Refused: the status ("400 Bad Request") or "not JSON"; never the entity's content.
  std::string reason;
};

struct BatchOutcome {
  std::vector<EntityOutcome> entities;  // one per entity of the batch, in its order
  // The batch's error as the caller reports it: the first hard error, else the last refusal.
  std::optional<TarnwickError> error;

  bool needs_retry() const;
};

// What the request needs of the global state, read once per batch.
struct EntityBatchContext {
  std::vector<Restriction> restrictions;
  std::string device_uid;  // hyphenated lower-case
};

struct HttpReply {
  int status = 0;
  std::string body;
};

// The backend side of the request: the global state's restrictions and device, and one signed
// POST. `post` sends to the gateway URL followed directly by `path`, with the headers
// "Content-Encoding: gzip" and "Content-Type: application/json" and `gzip_body` as the body, signed
// over the method "POST", `path` and `compact_json` (whose SHA-256 is the content digest). Its
// errors: the signing error, RequestSendingError (no response), UnhandledApiError (body unreadable).
class EntityTransport {
 public:
  virtual ~EntityTransport() = default;
  virtual TarnwickResult<EntityBatchContext> batch_context() = 0;
  virtual asio::awaitable<TarnwickResult<HttpReply>> post(std::string path, std::string compact_json,
                                                          std::string gzip_body) = 0;
};

// The agent's transport: the global state read once per batch, its client and its key.
class GlobalStateEntityTransport final : public EntityTransport {
 public:
  TarnwickResult<EntityBatchContext> batch_context() override;
  asio::awaitable<TarnwickResult<HttpReply>> post(std::string path, std::string compact_json,
                                                  std::string gzip_body) override;

 private:
  std::shared_ptr<GlobalState> state_;
};

struct EntityRequestBody {
  std::string compact_json;  // "[" + the entity, normalised + "]": what is signed
  std::string gzip;          // what is sent
};

// Parses the entity text (one JSON value, whitespace around it allowed) and builds the one-element
// array in compact form (members sorted by key byte by byte, shortest round-trip floats) and its
// gzip member (level 6, no name, mtime 0). Fails with InvalidJsonDataEmitted or the I/O error.
TarnwickResult<EntityRequestBody> build_entity_body(std::string_view entity_json);
// The compact form alone (for the trace line and for tests).
TarnwickResult<std::string> compact_entity_array(std::string_view entity_json);
// RFC 1952 gzip of `data` at the given deflate level, header without name or time.
TarnwickResult<std::string> gzip_compress(std::string_view data, int level = 6);

// "/device/{device_uid}/{segment}".
std::string entity_path(std::string_view device_uid, entity_uploader::EntityType type);
// A refusal no retry can mend: a 4xx other than 408 (Request Timeout) and 429 (Too Many Requests).
bool is_permanent_refusal(int status);

// Posts the batch one entity after the other. A hard error (global state, signing, sending, an
// unreadable error body, compression) stops the batch: the entity at hand and those after it are
// Retry. A text that is not JSON is Refused and the batch goes on.
asio::awaitable<BatchOutcome> post_entity(EntityTransport& transport,
                                          const std::vector<entity_uploader::QueuedEntity>& batch);

}  // namespace tarnwick::utils::api
