// The entity uploader: what the runtime reports (test results, path observations, issues, the
// agent's events) waits here in a bounded in-memory queue and goes to the backend in small batches;
// and the packet captures of issues and on-demand requests are fetched and uploaded from here.
//
// The queue is bounded in count and in bytes. A producer appends under a short lock and returns at
// once (no task waits on its behalf), so whatever the producers do the uploader holds at most the
// queue's budget plus the one batch in flight; when full, the oldest entity makes room. The upload
// loop takes a batch out under the lock and posts it with the lock released, so producers never wait
// on the network. A batch that fails goes back without what the backend took or refused for good,
// and the next try waits for an exponential back-off.
//
// Packet captures are fetched one at a time: one retrieval, then its upload, then the next request,
// so the uploader holds at most one capture whatever asks for them. Requests wait in a short queue;
// an on-demand request goes ahead of the issues' requests, and an issue's request that finds the
// queue full is dropped.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/src/entity_uploader/entity_type.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/models/uuid.hpp"
#include "runtime/src/utils/api/post_entity.hpp"
#include "runtime/src/utils/backoff_entry.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::entity_uploader {

enum class PcapUploadType { OnDemand, Triage };
std::string_view to_text(PcapUploadType type);  // "OnDemand", "Triage"

// Posts one batch and says what became of each entity (api::post_entity in the agent).
class EntityBatchPoster {
 public:
  virtual ~EntityBatchPoster() = default;
  virtual asio::awaitable<utils::api::BatchOutcome> post_entity(const std::vector<QueuedEntity>& batch) = 0;
};

// The desktop's error state UNABLE_TO_UPLOAD_RESULTS (Head CreateError / ClearError, code 5).
// The outcome of the call does not matter to the uploader.
class UploadErrorDisplay {
 public:
  virtual ~UploadErrorDisplay() = default;
  virtual asio::awaitable<void> create_unable_to_upload_results() = 0;
  virtual asio::awaitable<void> clear_unable_to_upload_results() = 0;
};

// The platform's side of a capture retrieval (Pal GetNetworkInterface and getPcapBetween).
class PcapSource {
 public:
  virtual ~PcapSource() = default;
  // The name of the connected interface; NetworkInterfaceError when the call fails, none when no
  // interface is connected.
  virtual asio::awaitable<TarnwickResult<std::optional<std::string>>> connected_interface_name() = 0;
  // The capture archive of the window [start, end] in seconds since the epoch (both 64-bit, sent
  // as they are); none when the service holds no capture; RpcQueryStatusFailure on failure.
  virtual asio::awaitable<TarnwickResult<std::optional<std::string>>> get_pcap_between(std::int64_t start,
                                                                                      std::int64_t end,
                                                                                      std::string interface_name) = 0;
};

// Uploads one retrieved capture (api::pcap_upload in the agent).
class PcapUploader {
 public:
  virtual ~PcapUploader() = default;
  virtual asio::awaitable<TarnwickResult<void>> pcap_upload(std::string capture, std::string file_uid,
                                                            std::uint64_t capture_time,
                                                            std::optional<Uuid> issue_uid, PcapUploadType kind) = 0;
};

// What producers need of the uploader: the issue tracker and the script host take this, so that
// tests can stand in for the uploader.
class EntitySink {
 public:
  virtual ~EntitySink() = default;
  virtual void send_entity(EntityType type, std::string json) = 0;
  virtual void spawn_pcap_retrieval(std::optional<std::string> issue_uid, std::uint64_t capture_time,
                                    PcapUploadType kind) = 0;
};

// Called once when a capture request is done with: its upload has ended, it ended without one, or it
// was dropped. Moving it moves the duty; one that is destroyed unused calls at once.
class CaptureDone {
 public:
  CaptureDone() = default;
  explicit CaptureDone(std::function<void()> done) : done_(std::move(done)) {}
  CaptureDone(CaptureDone&& other) noexcept : done_(std::exchange(other.done_, {})) {}
  CaptureDone& operator=(CaptureDone&& other) noexcept {
    if (this != &other) {
      call();
      done_ = std::exchange(other.done_, {});
    }
    return *this;
  }
  ~CaptureDone() { call(); }
  // `other` is called when this is: for a request merged into an equal one.
  void join(CaptureDone other);

 private:
  void call() noexcept;
  std::function<void()> done_;
};

struct UploaderSettings {
  std::size_t max_queued_entities = 1000;
  // The sum of the queued JSON texts; an entity larger than this alone is refused.
  std::size_t max_queued_bytes = 32 * 1024 * 1024;
  std::size_t batch_size = 5;
  utils::BackoffPolicy backoff{};
  // Capture requests waiting behind the one being fetched or uploaded.
  std::size_t max_waiting_captures = 16;
};

struct UploaderPorts {
  std::shared_ptr<EntityBatchPoster> poster;
  std::shared_ptr<UploadErrorDisplay> error_display;
  std::shared_ptr<PcapSource> pcap_source;
  std::shared_ptr<PcapUploader> pcap_uploader;
  utils::MonotonicClock* monotonic = &utils::system_monotonic_clock();
  const utils::WallClock* wall = &utils::system_wall_clock();
  models::UuidSource new_uuid = models::random_uuid_v4;
};

class EntityUploader final : public EntitySink, public std::enable_shared_from_this<EntityUploader> {
 public:
  EntityUploader(asio::any_io_executor runtime, UploaderPorts ports, UploaderSettings settings = {});
  ~EntityUploader() override;

  // The process-wide uploader: the first call creates it and starts its upload loop on `runtime`;
  // later calls leave the first in force and return it.
  static std::shared_ptr<EntityUploader> start(asio::any_io_executor runtime, UploaderPorts ports,
                                               UploaderSettings settings = {});
  // The process-wide uploader, or null before start().
  static std::shared_ptr<EntityUploader> instance();
  // An EntitySink that forwards to the process-wide uploader (and logs an ERROR and drops what
  // arrives before it is started).
  static EntitySink& process_sink();

  // Starts the upload loop on the runtime; stop() ends it (an upload in flight is cancelled).
  void run();
  void stop();

  // Queues one entity and returns at once; safe from any thread.
  void send_entity(EntityType type, std::string json) override;
  // Queues a capture request and returns at once; it is fetched and uploaded in its turn, in the
  // background. An issue uid that is not a UUID is uploaded as none.
  void spawn_pcap_retrieval(std::optional<std::string> issue_uid, std::uint64_t capture_time,
                            PcapUploadType kind) override;
  // The same, with `done` called once the request is done with (see CaptureDone).
  void spawn_pcap_retrieval(std::optional<std::string> issue_uid, std::uint64_t capture_time, PcapUploadType kind,
                            CaptureDone done);

  std::size_t queue_length() const;
  std::size_t queued_bytes() const;
  // Both figures in one snapshot, for tests and the benchmark.
  std::vector<QueuedEntity> queued() const;

  // Captures waiting to be fetched (the one in hand not counted).
  std::size_t waiting_captures() const;

 private:
  struct CaptureRequest {
    std::optional<std::string> issue_uid;
    std::uint64_t capture_time = 0;
    PcapUploadType kind = PcapUploadType::Triage;
    std::int64_t start = 0;  // the window, fixed when the request is queued
    std::int64_t end = 0;
    CaptureDone done;
    bool same_as(const CaptureRequest& other) const {
      return issue_uid == other.issue_uid && capture_time == other.capture_time && kind == other.kind;
    }
  };
  // Takes the requests in turn until none waits.
  asio::awaitable<void> capture_loop();
  asio::awaitable<void> retrieve_pcap(CaptureRequest& request);

  asio::awaitable<void> upload_loop();
  // Appends under the lock, dropping from the front until the budget holds again.
  void append_locked(QueuedEntity entity);
  void notify();

  asio::any_io_executor runtime_;
  UploaderPorts ports_;
  UploaderSettings settings_;
  utils::BackoffEntry backoff_;

  mutable std::mutex mutex_;
  std::deque<QueuedEntity> queue_;
  std::size_t queued_bytes_ = 0;

  // One stored permit: a notification with no waiter is kept for the next wait.
  asio::experimental::concurrent_channel<void(asio::error_code, int)> notifier_;
  asio::cancellation_signal stop_signal_;
  bool running_ = false;

  mutable std::mutex capture_mutex_;
  std::deque<CaptureRequest> waiting_captures_;  // on-demand requests first, each kind in order
  // The request being fetched or uploaded: the loop reads it, and under the lock an equal request
  // joins its `done`.
  std::optional<CaptureRequest> capture_in_hand_;
  bool capturing_ = false;
};

}  // namespace tarnwick::entity_uploader
