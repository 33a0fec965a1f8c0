/*
 * Runs the process-wide uploader. Producers append JSON entities to a bounded deque under mutex_.
 * A single coroutine, upload_loop, drains that deque in batches, posts each batch with the lock
 * released, requeues what the backend asks to retry, and sleeps for the back-off. Capture requests
 * use a separate queue under capture_mutex_: spawn_pcap_retrieval fixes each request's time
 * window, then merges the request with an equal one or places it by kind. capture_loop, started
 * only when none is running, fetches and uploads one request at a time. ProcessSink logs and drops
 * anything that arrives before start() has created the uploader.
 */
#include "runtime/src/entity_uploader/uploader.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick::entity_uploader {

namespace {

constexpr std::string_view kUploaderTarget = "tarnwick::entity_uploader::uploader";

// Guards g_cell, the one uploader that start() creates and instance() hands out as a shared_ptr,
// so each caller keeps it alive while using it.
std::mutex g_cell_mutex;
std::shared_ptr<EntityUploader> g_cell;

// RFC 2822 date-time in UTC, or none outside the years the calendar arithmetic covers.
std::optional<std::string> rfc2822(std::int64_t seconds) {
  using namespace std::chrono;
  // Bounds the input to about 30000 years either side of the epoch, so the conversion to
  // year_month_day stays inside its range.
  constexpr std::int64_t kLimit = 365LL * 24 * 3600 * 30000;  // well inside year_month_day's range
  if (seconds < -kLimit || seconds > kLimit) return std::nullopt;
  const sys_seconds when{std::chrono::seconds{seconds}};
  // Flooring to the day keeps the time of day non-negative for negative inputs: 0 gives "Thu, 01
  // Jan 1970 00:00:00 +0000" and -1 gives "Wed, 31 Dec 1969 23:59:59 +0000".
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> time{when - day};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const weekday wd{day};
  // c_encoding numbers Sunday as 0 through Saturday as 6, matching kDays; months are 1-based,
  // hence the minus one.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[wd.c_encoding()],
                     static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

// `seconds` before `time`, no earlier than the earliest time there is.
std::int64_t seconds_before(std::int64_t time, std::int64_t seconds) {
  std::int64_t out = 0;
  // Saturates instead of wrapping: time INT64_MIN + 5 with seconds 20 gives INT64_MIN rather than
  // a large positive start.
  if (__builtin_sub_overflow(time, seconds, &out)) return std::numeric_limits<std::int64_t>::min();
  return out;
}

class ProcessSink final : public EntitySink {
 public:
  // Looks the uploader up on every call, so a sink taken before start() still reaches the uploader
  // once it exists.
  void send_entity(EntityType type, std::string json) override {
    if (auto uploader = EntityUploader::instance()) {
      uploader->send_entity(type, std::move(json));
    } else {
      log::error(kUploaderTarget, "Entity sent before the uploader was started; dropped",
                 {{"kind", std::string(log_name(type))}, {"size", std::to_string(json.size())}});
    }
  }
  void spawn_pcap_retrieval(std::optional<std::string> issue_uid, std::uint64_t capture_time,
                            PcapUploadType kind) override {
    if (auto uploader = EntityUploader::instance()) {
      uploader->spawn_pcap_retrieval(std::move(issue_uid), capture_time, kind);
    } else {
      log::error(kUploaderTarget, "Packet capture requested before the uploader was started; dropped");
    }
  }
};

}  // namespace

std::string_view to_text(PcapUploadType type) { return type == PcapUploadType::OnDemand ? "OnDemand" : "Triage"; }

// The notifier channel gets capacity 1, the single stored permit that upload_loop waits on.
EntityUploader::EntityUploader(asio::any_io_executor runtime, UploaderPorts ports, UploaderSettings settings)
    : runtime_(runtime),
      ports_(std::move(ports)),
      settings_(settings),
      backoff_(settings.backoff, *ports_.monotonic),
      notifier_(runtime, 1) {}

EntityUploader::~EntityUploader() = default;

std::shared_ptr<EntityUploader> EntityUploader::start(asio::any_io_executor runtime, UploaderPorts ports,
                                                      UploaderSettings settings) {
  std::lock_guard lock(g_cell_mutex);
  // Only the first call constructs and starts the uploader; the runtime, ports and settings of
  // later calls are ignored.
  if (!g_cell) {
    g_cell = std::make_shared<EntityUploader>(runtime, std::move(ports), settings);
    g_cell->run();
  }
  return g_cell;
}

std::shared_ptr<EntityUploader> EntityUploader::instance() {
  std::lock_guard lock(g_cell_mutex);
  return g_cell;
}

// A function-local static built on first use; it holds no uploader itself, so it can be handed out
// before start().
EntitySink& EntityUploader::process_sink() {
  static ProcessSink sink;
  return sink;
}

void EntityUploader::run() {
  // A second call would spawn a second upload loop competing for the same queue and channel.
  if (running_) return;
  running_ = true;
  // Binding to stop_signal_ lets stop() cancel an await in flight; the system_error that follows
  // ends the coroutine quietly, as does the failing receive on the closed notifier.
  asio::co_spawn(
      runtime_,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        try {
          co_await self->upload_loop();
        } catch (const std::system_error&) {
          // Cancelled by stop().
        }
      },
      asio::bind_cancellation_slot(stop_signal_.slot(), asio::detached));
}

void EntityUploader::stop() {
  // Posted, so the signal is emitted and the channel closed from the runtime rather than from the
  // calling thread.
  asio::post(runtime_, [self = shared_from_this()] {
    self->stop_signal_.emit(asio::cancellation_type::all);
    self->notifier_.close();
  });
}

void EntityUploader::append_locked(QueuedEntity entity) {
  queued_bytes_ += entity.json.size();
  queue_.push_back(std::move(entity));
  // Drops from the front: with max_queued_entities 1000, the 1001st append removes the entity
  // queued longest ago, which may be one put back for retry.
  while (queue_.size() > settings_.max_queued_entities || queued_bytes_ > settings_.max_queued_bytes) {
    const QueuedEntity& oldest = queue_.front();
    log::warn(kUploaderTarget, "Upload queue full, dropping the oldest entity",
              {{"kind", std::string(log_name(oldest.type))}, {"size", std::to_string(oldest.json.size())}});
    queued_bytes_ -= oldest.json.size();
    queue_.pop_front();
  }
}

// With one slot, try_send fails and is ignored when a notification is already pending, so a burst
// of sends becomes one wake-up and none is lost while a batch is posted.
void EntityUploader::notify() { notifier_.try_send(asio::error_code{}, 0); }

void EntityUploader::send_entity(EntityType type, std::string json) {
  log::trace(kUploaderTarget, "EntityUploader received new entities");
  if (json.size() > settings_.max_queued_bytes) {
    // Taking it would empty the whole queue and still not fit.
    log::warn(kUploaderTarget, "Entity larger than the upload queue, dropped",
              {{"kind", std::string(log_name(type))}, {"size", std::to_string(json.size())}});
    return;
  }
  {
    std::lock_guard lock(mutex_);
    append_locked(QueuedEntity{type, std::move(json)});
  }
  notify();
}

std::size_t EntityUploader::queue_length() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t EntityUploader::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

std::vector<QueuedEntity> EntityUploader::queued() const {
  std::lock_guard lock(mutex_);
  return {queue_.begin(), queue_.end()};
}

asio::awaitable<void> EntityUploader::upload_loop() {
  bool error_raised = false;
  for (;;) {
    std::vector<QueuedEntity> batch;
    std::size_t remaining = 0;
    {
      std::lock_guard lock(mutex_);
      // Takes at most batch_size entities from the front, subtracting their sizes so queued_bytes_
      // counts only what stays queued.
      const std::size_t n = std::min(settings_.batch_size, queue_.size());
      for (std::size_t i = 0; i < n; ++i) {
        queued_bytes_ -= queue_.front().json.size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      remaining = queue_.size();
    }
    if (batch.empty()) {
      log::trace(kUploaderTarget, "EntityUploader has no entities to upload, waiting for more.");
      // Returns on the next notify() or on a permit stored during the last post; throws once
      // stop() closes the channel.
      co_await notifier_.async_receive(asio::use_awaitable);
      continue;
    }
    log::trace(kUploaderTarget, "EntityUploader has entities to upload, uploading.");

    // Posted with the queue unlocked: producers keep appending meanwhile.
    utils::api::BatchOutcome outcome = co_await ports_.poster->post_entity(batch);
    outcome.entities.resize(batch.size());  // a short answer leaves the rest to retry

    std::vector<QueuedEntity> retry;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const utils::api::EntityOutcome& result = outcome.entities[i];
      // An entity that is neither retried nor refused counts as accepted and is released with the
      // batch.
      if (result.verdict == utils::api::EntityVerdict::Retry) {
        retry.push_back(std::move(batch[i]));
      } else if (result.verdict == utils::api::EntityVerdict::Refused) {
        log::error(kUploaderTarget, "Backend refused an entity for good, dropping it",
                   {{"kind", std::string(log_name(batch[i].type))},
                    {"size", std::to_string(batch[i].json.size())},
                    {"reason", result.reason}});
      }
    }

    // Refusals do not make a batch a failure: only retries do, so a batch with refusals alone
    // still resets the back-off and clears the desktop error.
    if (retry.empty()) {
      log::trace(kUploaderTarget, fmt::format("Successfully uploaded {} test result(s), {} remaining.", batch.size(), remaining));
      backoff_.inform_of_request(true);
      error_raised = false;
      co_await ports_.error_display->clear_unable_to_upload_results();
      continue;
    }

    std::size_t length = 0;
    {
      std::lock_guard lock(mutex_);
      // Retried entities go to the back, behind whatever producers queued during the post, and
      // count against the budget again, so older entities may be dropped to hold them.
      for (auto& entity : retry) append_locked(std::move(entity));
      length = queue_.size();
    }
    log::info(kUploaderTarget, fmt::format("Results in upload queue: {}", length));
    backoff_.inform_of_request(false);
    if (!error_raised) {
      // Once per failure streak: the desktop already shows it for the tries that follow.
      error_raised = true;
      co_await ports_.error_display->create_unable_to_upload_results();
    }
    const auto wait = backoff_.time_until_release();
    log::debug(kUploaderTarget, "Retrying the upload after a back-off",
               {{"delay_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())},
                {"failures", std::to_string(backoff_.failure_count())}});
    // Sleeps until the absolute release time; the computed wait is only logged.
    co_await ports_.monotonic->sleep_until(backoff_.release_time());
  }
}

void EntityUploader::spawn_pcap_retrieval(std::optional<std::string> issue_uid, std::uint64_t capture_time,
                                          PcapUploadType kind) {
  spawn_pcap_retrieval(std::move(issue_uid), capture_time, kind, CaptureDone{});
}

void EntityUploader::spawn_pcap_retrieval(std::optional<std::string> issue_uid, std::uint64_t capture_time,
                                          PcapUploadType kind, CaptureDone done) {
  CaptureRequest request{std::move(issue_uid), capture_time, kind, 0, 0, std::move(done)};
  const auto time = static_cast<std::int64_t>(capture_time);
  // Example: an issue at capture_time 1000 gets the window [980, now], while an on-demand request
  // for 1000 gets [700, 1000].
  if (kind == PcapUploadType::Triage) {
    // The end is now, as the issue is reported, however long the request then waits.
    request.end = std::chrono::duration_cast<std::chrono::seconds>(ports_.wall->now().time_since_epoch()).count();
    request.start = seconds_before(time, 20);
  } else {
    request.end = time;
    request.start = seconds_before(time, 300);
  }

  // Whatever is refused is destroyed (and its `done` called) once the lock is released.
  std::optional<CaptureRequest> refused;
  bool start_loop = false;
  {
    std::lock_guard lock(capture_mutex_);
    const auto same = [&](const CaptureRequest& other) { return other.same_as(request); };
    // An equal request, whether in hand or waiting, is never queued twice: its callback joins the
    // existing one and runs when that request finishes.
    if (capture_in_hand_ && same(*capture_in_hand_)) {
      capture_in_hand_->done.join(std::move(request.done));
      return;
    }
    if (auto it = std::find_if(waiting_captures_.begin(), waiting_captures_.end(), same); it != waiting_captures_.end()) {
      it->done.join(std::move(request.done));
      return;
    }
    const bool full = waiting_captures_.size() >= settings_.max_waiting_captures;
    const auto drop_triage = [&](CaptureRequest&& dropped) {
      log::warn(kUploaderTarget, "Packet capture queue full, dropping the capture of issue " +
                                     utils::cut_text(dropped.issue_uid.value_or(""), utils::kWordBytesEchoed));
      refused = std::move(dropped);
    };
    if (kind == PcapUploadType::Triage) {
      if (full) {
        drop_triage(std::move(request));
      } else {
        waiting_captures_.push_back(std::move(request));
      }
    } else {
      // Ahead of every issue's request, behind the on-demand ones already waiting; the newest
      // issue's request makes room for it.
      const auto is_triage = [](const CaptureRequest& r) { return r.kind == PcapUploadType::Triage; };
      // Example with max_waiting_captures 3: waiting [OD1, T1, T2] plus a new OD2 drops T2 and
      // leaves [OD1, OD2, T1]; waiting [OD1, OD2, OD3] refuses the new one.
      if (full && std::none_of(waiting_captures_.begin(), waiting_captures_.end(), is_triage)) {
        log::warn(kUploaderTarget, fmt::format("Packet capture queue full of on-demand requests, dropping the one for "
                                               "time {}", capture_time));
        refused = std::move(request);
      } else {
        if (full) {
          drop_triage(std::move(waiting_captures_.back()));
          waiting_captures_.pop_back();
        }
        const auto at = std::find_if(waiting_captures_.begin(), waiting_captures_.end(), is_triage);
        waiting_captures_.insert(at, std::move(request));
      }
    }
    // capturing_ keeps capture_loop to one instance; the loop clears the flag under this lock only
    // when it finds the queue empty, so a later request starts a new loop.
    start_loop = !capturing_ && !waiting_captures_.empty();
    if (start_loop) capturing_ = true;
  }
  // Destroying the refused request calls its done here, outside capture_mutex_, so a callback that
  // queues another request cannot deadlock on that lock.
  refused.reset();
  if (start_loop) {
    asio::co_spawn(
        runtime_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->capture_loop(); },
        asio::detached);
  }
}

std::size_t EntityUploader::waiting_captures() const {
  std::lock_guard lock(capture_mutex_);
  return waiting_captures_.size();
}

asio::awaitable<void> EntityUploader::capture_loop() {
  for (;;) {
    {
      std::lock_guard lock(capture_mutex_);
      if (waiting_captures_.empty()) {
        capturing_ = false;
        co_return;
      }
      // Held in capture_in_hand_ rather than a local so that equal requests arriving during the
      // retrieval can join its done.
      capture_in_hand_ = std::move(waiting_captures_.front());
      waiting_captures_.pop_front();
    }
    try {
      co_await retrieve_pcap(*capture_in_hand_);
    } catch (const std::exception& e) {
      // One request's failure does not stop the ones behind it.
      log::error(kUploaderTarget, "Error retrieving PCAP file.", {{"error", e.what()}});
    }
    // done is moved out under the lock and called as it leaves scope, after the lock is released.
    CaptureDone done;
    {
      std::lock_guard lock(capture_mutex_);
      done = std::move(capture_in_hand_->done);
      capture_in_hand_.reset();
    }
  }
}

asio::awaitable<void> EntityUploader::retrieve_pcap(CaptureRequest& request) {
  const auto from = rfc2822(request.start);
  const auto to = rfc2822(request.end);
  if (from && to) {
    log::debug(kUploaderTarget, fmt::format("Retrieving {} pcap file from {} to {}", to_text(request.kind), *from, *to));
  } else {
    log::warn(kUploaderTarget, fmt::format("Error parsing PCAP timestamp: {} - {}", request.start, request.end));
  }

  auto interface_name = co_await ports_.pcap_source->connected_interface_name();
  // Starts as the missing-interface error, which stands when the interface call succeeds but names
  // no connected interface.
  TarnwickResult<std::optional<std::string>> capture = std::unexpected(TarnwickError::missing_default_network_interface());
  if (!interface_name) {
    capture = std::unexpected(std::move(interface_name.error()));
  } else if (*interface_name) {
    capture = co_await ports_.pcap_source->get_pcap_between(request.start, request.end, std::move(**interface_name));
  }
  if (!capture) {
    log::error(kUploaderTarget, "Error retrieving PCAP file.", {{"error", capture.error().message()}});
    co_return;
  }
  if (!*capture) {
    log::warn(kUploaderTarget, "Retrieved empty PCAP file, skipping upload");
    co_return;
  }
  log::debug(kUploaderTarget, fmt::format("Retrieved pcap file {}b", (*capture)->size()));
  std::optional<Uuid> uid;
  // A request without a uid, or with one that does not parse, is uploaded with none.
  if (request.issue_uid) {
    if (auto parsed = Uuid::parse(*request.issue_uid)) uid = *parsed;
  }
  // The capture is moved on and gone when the upload returns, before the next request is fetched.
  auto result = co_await ports_.pcap_uploader->pcap_upload(std::move(**capture), ports_.new_uuid().to_string(),
                                                           request.capture_time, uid, request.kind);
  // A failed upload is only logged; the request is not retried.
  if (!result) log::error(kUploaderTarget, "Error with uploading PCAP file", {{"error", result.error().message()}});
}

void CaptureDone::join(CaptureDone other) {
  // Merging an empty callback changes nothing, and into an empty one the other is simply taken
  // over.
  if (!other.done_) return;
  if (!done_) {
    done_ = std::exchange(other.done_, {});
    return;
  }
  // Chains the two so that one call runs this request's callback first, then the merged one.
  done_ = [first = std::exchange(done_, {}), second = std::exchange(other.done_, {})] {
    first();
    second();
  };
}

void CaptureDone::call() noexcept {
  // exchange empties done_ before the call, so the callback runs at most once even when
  // destruction follows an earlier call.
  if (auto done = std::exchange(done_, {})) done();
}

}  // namespace tarnwick::entity_uploader
