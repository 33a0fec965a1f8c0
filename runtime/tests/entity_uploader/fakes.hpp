// Stand-ins for the uploader's peers: a poster that answers from a script, the desktop's error
// state, and the platform's capture source and the capture upload.
#pragma once

#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/src/entity_uploader/uploader.hpp"

namespace tarnwick::entity_uploader::testing {

inline void drain(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

class ScriptedPoster final : public EntityBatchPoster {
 public:
  // Answers each batch with `answer(batch)`; by default everything is accepted.
  std::function<utils::api::BatchOutcome(const std::vector<QueuedEntity>&)> answer = [](const auto& batch) {
    utils::api::BatchOutcome out;
    out.entities.assign(batch.size(), {utils::api::EntityVerdict::Accepted, {}});
    return out;
  };
  std::vector<std::vector<std::string>> batches;  // the JSON texts of every batch posted

  asio::awaitable<utils::api::BatchOutcome> post_entity(const std::vector<QueuedEntity>& batch) override {
    std::vector<std::string> texts;
    for (const auto& e : batch) texts.push_back(e.json);
    batches.push_back(texts);
    co_return answer(batch);
  }
};

class RecordingErrorDisplay final : public UploadErrorDisplay {
 public:
  std::vector<std::string> calls;  // "create" / "clear", in order
  asio::awaitable<void> create_unable_to_upload_results() override {
    calls.push_back("create");
    co_return;
  }
  asio::awaitable<void> clear_unable_to_upload_results() override {
    calls.push_back("clear");
    co_return;
  }
};

class FakePcapSource final : public PcapSource {
 public:
  TarnwickResult<std::optional<std::string>> interface_name = std::optional<std::string>("eth0");
  TarnwickResult<std::optional<std::string>> capture = std::optional<std::string>("PK-archive");
  struct Call {
    std::int64_t start, end;
    std::string interface_name;
  };
  std::vector<Call> calls;
  std::function<void()> on_call;  // run as each capture is asked for

  asio::awaitable<TarnwickResult<std::optional<std::string>>> connected_interface_name() override {
    co_return interface_name;
  }
  asio::awaitable<TarnwickResult<std::optional<std::string>>> get_pcap_between(std::int64_t start, std::int64_t end,
                                                                              std::string name) override {
    calls.push_back({start, end, name});
    if (on_call) on_call();
    co_return capture;
  }
};

// A capture upload that the backend holds until the test lets it answer: each upload keeps its
// capture until then. Records what each upload was given, the capture by its size.
class HeldPcapUploader final : public PcapUploader {
 public:
  explicit HeldPcapUploader(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  struct Call {
    std::size_t capture_size;
    std::string file_uid;
    std::uint64_t capture_time;
    std::optional<Uuid> issue_uid;
    PcapUploadType kind;
  };
  std::vector<Call> calls;
  std::size_t held = 0;
  std::size_t most_held = 0;

  // Lets the oldest held upload answer with success.
  void release_one() {
    if (gates_.empty()) return;
    gates_.front()->cancel();
    gates_.pop_front();
  }

  asio::awaitable<TarnwickResult<void>> pcap_upload(std::string capture, std::string file_uid,
                                                    std::uint64_t capture_time, std::optional<Uuid> issue_uid,
                                                    PcapUploadType kind) override {
    calls.push_back({capture.size(), std::move(file_uid), capture_time, issue_uid, kind});
    most_held = std::max(most_held, ++held);
    auto gate = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    gates_.push_back(gate);
    asio::error_code released;
    co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, released));
    --held;
    co_return TarnwickResult<void>{};
  }

 private:
  asio::any_io_executor executor_;
  std::deque<std::shared_ptr<asio::steady_timer>> gates_;
};

class RecordingPcapUploader final : public PcapUploader {
 public:
  struct Call {
    std::string capture, file_uid;
    std::uint64_t capture_time;
    std::optional<Uuid> issue_uid;
    PcapUploadType kind;
  };
  std::vector<Call> calls;
  TarnwickResult<void> result{};
  asio::awaitable<TarnwickResult<void>> pcap_upload(std::string capture, std::string file_uid,
                                                    std::uint64_t capture_time, std::optional<Uuid> issue_uid,
                                                    PcapUploadType kind) override {
    calls.push_back({std::move(capture), std::move(file_uid), capture_time, issue_uid, kind});
    co_return result;
  }
};

}  // namespace tarnwick::entity_uploader::testing
