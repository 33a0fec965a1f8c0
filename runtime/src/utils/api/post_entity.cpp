/*
 * Uploads queued entities one at a time and gives each a verdict. post_entity takes one
 * EntityBatchContext from the transport and skips entities that the agent's restrictions forbid.
 * It rewrites each remaining entity's JSON in a normalised compact form wrapped in an array, gzips
 * it with a per-thread deflater and posts it through the transport. GlobalStateEntityTransport
 * snapshots the global state in batch_context and signs and sends every post from that snapshot,
 * so batch_context must run first. The BatchOutcome keeps one verdict per entity plus the last
 * error seen.
 */
#include "runtime/src/utils/api/post_entity.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <system_error>

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/utils/api/client.hpp"
#include "runtime/src/utils/api/http.hpp"
#include "runtime/src/utils/api/utils.hpp"
#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::utils::api {

namespace {

constexpr std::string_view kPostEntityTarget = "tarnwick::utils::api::post_entity";

using entity_uploader::EntityType;
using entity_uploader::QueuedEntity;

// Writes a parsed value in the normalised compact form. Members are sorted by key; a key that
// appears more than once keeps its last value, as a parsed object would.
void write_content(json::Writer& w, const json::Content& c) {
  using K = json::Content::Kind;
  switch (c.kind) {
    case K::Null: w.null(); break;
    case K::Bool: w.boolean(c.boolean); break;
    case K::Unsigned: w.u64(c.u); break;
    case K::Signed: w.i64(c.i); break;
    case K::Float: w.f64(c.f); break;
    case K::String: w.string(c.string); break;
    case K::Seq:
      w.begin_array();
      for (const auto& element : c.seq) write_content(w, element);
      w.end_array();
      break;
    case K::Map: {
      std::vector<std::size_t> order(c.map.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      // Sorts indices rather than members, so equal keys keep their order of appearance. Example:
      // {"b":1,"a":2,"b":3} gives indices a(1), b(0), b(2); b(0) is skipped and the output is
      // {"a":2,"b":3}.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return c.map[a].first.string < c.map[b].first.string; });
      w.begin_object();
      for (std::size_t i = 0; i < order.size(); ++i) {
        // Of equal keys (adjacent after the stable sort) the last one wins.
        if (i + 1 < order.size() && c.map[order[i]].first.string == c.map[order[i + 1]].first.string) continue;
        w.key(c.map[order[i]].first.string);
        write_content(w, c.map[order[i]].second);
      }
      w.end_object();
      break;
    }
  }
}

// Only Result with DoNotUploadTestResults and Issue with DoNotUploadIssues are restricted; every
// other entity type passes.
bool restricted(const EntityBatchContext& context, EntityType type) {
  const auto has = [&](Restriction r) {
    return std::find(context.restrictions.begin(), context.restrictions.end(), r) != context.restrictions.end();
  };
  if (type == EntityType::Result && has(Restriction::DoNotUploadTestResults)) {
    return true;
  }
  return type == EntityType::Issue && has(Restriction::DoNotUploadIssues);
}

}  // namespace

bool BatchOutcome::needs_retry() const {
  // An empty batch, or one with no Retry verdict, needs no retry.
  return std::any_of(entities.begin(), entities.end(),
                     [](const EntityOutcome& e) { return e.verdict == EntityVerdict::Retry; });
}

TarnwickResult<std::string> compact_entity_array(std::string_view entity_json) {
  json::Content parsed;
  auto status = json::read_document(entity_json, [&](json::Deserializer& d) -> json::Status {
    auto content = d.read_content();
    if (!content) return std::unexpected(std::move(content.error()));
    parsed = std::move(*content);
    return {};
  });
  if (!status) return std::unexpected(TarnwickError::invalid_json_data_emitted(status.error()));
  json::Writer w;
  // The parsed value is always wrapped in one outer array: {"x":1} becomes [{"x":1}] and [1,2]
  // becomes [[1,2]].
  w.begin_array();
  write_content(w, parsed);
  w.end_array();
  return w.take();
}

namespace {

// One deflate state per thread and level, reset between uses: setting one up allocates and clears
// a few hundred KiB, which costs far more than compressing an entity.
class Deflater {
 public:
  explicit Deflater(int level) {
    // 15 window bits plus 16: a gzip wrapper with a bare header (no name, no comment, time 0).
    ok_ = deflateInit2(&stream_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::optional<std::string> compress(std::string_view data) {
    // Reset first so nothing of the previous stream carries over and total_out counts this stream
    // alone.
    if (!ok_ || deflateReset(&stream_) != Z_OK) return std::nullopt;
    std::string out;
    // deflateBound gives room for the whole output, so one Z_FINISH call must end the stream;
    // anything short of Z_STREAM_END is a failure.
    out.resize(deflateBound(&stream_, static_cast<uLong>(data.size())));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
    out.resize(stream_.total_out);
    return out;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

}  // namespace

TarnwickResult<std::string> gzip_compress(std::string_view data, int level) {
  // One deflater per thread and level, built on first use and kept for the thread's life.
  thread_local std::map<int, std::unique_ptr<Deflater>> deflaters;
  auto& deflater = deflaters[level];
  if (!deflater) deflater = std::make_unique<Deflater>(level);
  auto out = deflater->compress(data);
  if (!out) {
    deflater.reset();  // start from a fresh state next time
    // Any compression failure is reported as an io_error ForeignError.
    return std::unexpected(
        TarnwickError::icmp_ping_test_client_error(ForeignError::from_io(std::make_error_code(std::errc::io_error))));
  }
  return std::move(*out);
}

TarnwickResult<EntityRequestBody> build_entity_body(std::string_view entity_json) {
  auto compact = compact_entity_array(entity_json);
  if (!compact) return std::unexpected(std::move(compact.error()));
  auto gz = gzip_compress(*compact, 6);
  if (!gz) return std::unexpected(std::move(gz.error()));
  // Both forms are returned: the compact text and its gzip at level 6.
  return EntityRequestBody{std::move(*compact), std::move(*gz)};
}

std::string entity_path(std::string_view device_uid, EntityType type) {
  // For example /device/<device uid>/<segment of the entity type>.
  return fmt::format("/device/{}/{}", device_uid, entity_uploader::path_segment(type));
}

// Client errors are refused for good, except 408 and 429, which a later try can change. So 400 is
// permanent, while 429 and 500 are not.
bool is_permanent_refusal(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

asio::awaitable<BatchOutcome> post_entity(EntityTransport& transport, const std::vector<QueuedEntity>& batch) {
  BatchOutcome outcome;
  // One outcome per entity, in batch order. Entities the loop never reaches keep the verdict they
  // start with, and a failed context returns before any is touched.
  outcome.entities.resize(batch.size());
  auto context = transport.batch_context();
  if (!context) {
    outcome.error = std::move(context.error());
    co_return outcome;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const QueuedEntity& entity = batch[i];
    EntityOutcome& result = outcome.entities[i];
    // Restricted entities are skipped without a request and without setting outcome.error.
    if (restricted(*context, entity.type)) {
      log::warn(kPostEntityTarget,
                entity.type == EntityType::Result
                    ? "Attempted to upload test result, but this agent is restricted to not allow uploading test "
                      "results, skipping this entity."
                    : "Attempted to upload issue, but this agent is restricted to not allow uploading issues, "
                      "skipping this entity.",
                {{"payload", entity.json}});
      result.verdict = EntityVerdict::Skipped;
      continue;
    }
    auto compact = compact_entity_array(entity.json);
    if (!compact) {
      // No retry can make this text JSON: it is refused for good, and the batch goes on.
      result = {EntityVerdict::Refused, "not JSON"};
      outcome.error = std::move(compact.error());
      continue;
    }
    // The level check comes first so the log fields are only built when tracing is on.
    if (log::enabled(log::Level::Trace, kPostEntityTarget)) {
      log::trace(kPostEntityTarget, fmt::format("Uploading {}", entity_uploader::log_name(entity.type)), {{"payload", *compact}});
    }
    auto gz = gzip_compress(*compact, 6);
    if (!gz) {
      outcome.error = std::move(gz.error());
      co_return outcome;  // this and the later entities stay Retry
    }
    auto reply = co_await transport.post(entity_path(context->device_uid, entity.type), std::move(*compact),
                                         std::move(*gz));
    // A transport failure ends the batch like a gzip failure, leaving this entity and the rest
    // unsent.
    if (!reply) {
      outcome.error = std::move(reply.error());
      co_return outcome;
    }
    // Only 200 and 201 count as accepted; other 2xx answers fall through, so a 204 is recorded as
    // Retry.
    if (reply->status == 200 || reply->status == 201) {
      result.verdict = EntityVerdict::Accepted;
      continue;
    }
    const std::string status = status_text(reply->status);
    // Every other status sets outcome.error, so after the loop it names the last failure,
    // whichever entity it came from.
    outcome.error = TarnwickError::error_response_from_server(fmt::format("{} {}", status, reply->body));
    if (is_permanent_refusal(reply->status)) {
      result = {EntityVerdict::Refused, status};
    } else {
      result.verdict = EntityVerdict::Retry;
    }
  }
  co_return outcome;
}

TarnwickResult<EntityBatchContext> GlobalStateEntityTransport::batch_context() {
  auto state = GlobalState::get();
  if (!state) return std::unexpected(std::move(state.error()));
  // The state is copied once per batch, and a later call replaces the snapshot that post uses.
  state_ = std::make_shared<GlobalState>(std::move(*state));
  return EntityBatchContext{state_->restrictions, state_->device_uid.to_string()};
}

asio::awaitable<TarnwickResult<HttpReply>> GlobalStateEntityTransport::post(std::string path, std::string compact_json,
                                                                           std::string gzip_body) {
  // The snapshot of batch_context(): one state for the whole batch.
  std::shared_ptr<GlobalState> state = state_;
  // The local copy keeps the snapshot alive across the co_await even if batch_context replaces
  // state_ in the meantime. A post made before any batch_context fails here.
  if (!state) co_return std::unexpected(TarnwickError::global_state_not_initialized());
  HttpRequest request{.method = "POST", .url = state->sensor_gateway_url + path, .headers = {}, .query = {},
                      .body = std::move(gzip_body)};
  request.headers.push_back({"Content-Encoding", "gzip"});
  request.headers.push_back({"Content-Type", "application/json"});
  // The digest is over the compact JSON text, which is at hand; the signature over method and path.
  auto signature = create_signature("POST", path, std::nullopt, state->signing_key);
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  request.headers.push_back({"content-digest", content_digest_of(compact_json)});
  request.headers.push_back({"Signature", std::move(signature->signature)});
  request.headers.push_back({"Signature-Input", std::move(signature->signature_input)});
  HttpOutcome outcome = co_await state->api_client->send(std::move(request));
  if (!outcome) co_return std::unexpected(outcome.error().to_request_sending_error());
  // An accepted answer returns without reading its body. Any other status has its body read for
  // the error text, and an unreadable one fails as an API error.
  if (outcome->status == 200 || outcome->status == 201) co_return HttpReply{outcome->status, {}};
  auto text = outcome->text();
  if (!text) co_return std::unexpected(TarnwickError::unhandled_api_error(text.error().to_foreign()));
  co_return HttpReply{outcome->status, std::move(*text)};
}

}  // namespace tarnwick::utils::api
