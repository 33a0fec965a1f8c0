// Stand-ins for the uploader's peers: a poster that answers from a script, the desktop's error
// state, and the platform's capture source and the capture upload.
#pragma once

#include <asio/io_context.hpp>

#include <deque>
#include <functional>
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

  asio::awaitable<TarnwickResult<std::optional<std::string>>> connected_interface_name() override {
    co_return interface_name;
  }
  asio::awaitable<TarnwickResult<std::optional<std::string>>> get_pcap_between(std::int64_t start, std::int64_t end,
                                                                              std::string name) override {
    calls.push_back({start, end, name});
    co_return capture;
  }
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
