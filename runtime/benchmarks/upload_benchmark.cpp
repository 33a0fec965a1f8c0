// Run by hand: the CPU time of one entity upload request as the agent builds it (compact JSON,
// digest, gzip, signature) for a 1 KB and a 64 KB entity, and the uploader's memory with 1000
// queued entities. Prints its figures; decides nothing.
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>

#include "runtime/src/entity_uploader/uploader.hpp"
#include "runtime/src/utils/api/key_pair.hpp"
#include "runtime/src/utils/api/post_entity.hpp"
#include "runtime/src/utils/api/utils.hpp"

namespace {

using namespace tarnwick;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE) / 1024;
}

// A test-result-like object of about `bytes` bytes: nested members, numbers and texts.
std::string entity_of(std::size_t bytes) {
  std::string out = R"({"uid":"6d1e0c8a-3f2b-4c5d-8e9f-0a1b2c3d4e5f","service":"svc","succeeded":true,"results":[)";
  for (int i = 0; out.size() + 80 < bytes; ++i) {
    out += fmt::format(R"({{"name":"probe-{}","latency_ms":{}.25,"ok":true,"host":"10.0.{}.{}"}},)", i, i % 97,
                       i % 255, i % 13);
  }
  out.back() = ']';
  out += R"(,"code_revision":"abc"})";
  return out;
}

void time_request(const std::string& label, const std::string& entity, const std::string& key, int rounds) {
  const std::string path = "/device/5f0c4d6e-0000-3000-8000-00000000000a/test-result";
  std::size_t sink = 0;
  const double start = cpu_seconds();
  for (int i = 0; i < rounds; ++i) {
    auto body = utils::api::build_entity_body(entity);
    const std::string digest = utils::api::content_digest_of(body->compact_json);
    auto signature = utils::api::create_signature("POST", path, std::nullopt, key);
    sink += body->gzip.size() + digest.size() + signature->signature.size();
  }
  const double per = (cpu_seconds() - start) / rounds;
  // The share of the body alone (compact JSON, gzip, digest), without the RSA signature.
  const double body_start = cpu_seconds();
  for (int i = 0; i < rounds; ++i) {
    auto body = utils::api::build_entity_body(entity);
    sink += utils::api::content_digest_of(body->compact_json).size();
  }
  const double body_per = (cpu_seconds() - body_start) / rounds;
  fmt::print("{:>6} entity ({} bytes): {:.3f} ms CPU per request, of which {:.3f} ms JSON, gzip and digest "
             "({} rounds, checksum {})\n",
             label, entity.size(), per * 1000, body_per * 1000, rounds, sink % 10);
}

class NullPoster final : public entity_uploader::EntityBatchPoster {
 public:
  asio::awaitable<utils::api::BatchOutcome> post_entity(const std::vector<entity_uploader::QueuedEntity>&) override {
    co_return utils::api::BatchOutcome{};
  }
};

}  // namespace

int main() {
  const std::string key = *utils::api::generate_private_key();
  time_request("1 KB", entity_of(1024), key, 300);
  time_request("64 KB", entity_of(64 * 1024), key, 100);

  asio::io_context io;
  entity_uploader::UploaderPorts ports;
  ports.poster = std::make_shared<NullPoster>();
  auto uploader = std::make_shared<entity_uploader::EntityUploader>(io.get_executor(), std::move(ports));
  const std::string one_kb = entity_of(1024);
  const long before = resident_kib();
  for (int i = 0; i < 1000; ++i) uploader->send_entity(entity_uploader::EntityType::Result, one_kb);
  const long after_1000 = resident_kib();
  for (int i = 0; i < 100000; ++i) uploader->send_entity(entity_uploader::EntityType::Result, one_kb);
  const long after_more = resident_kib();
  fmt::print("queue: {} entities, {} bytes of JSON; resident memory +{} KiB for 1000 entities, +{} KiB more after "
             "100000 further sends (the queue keeps 1000)\n",
             uploader->queue_length(), uploader->queued_bytes(), after_1000 - before, after_more - after_1000);
  return 0;
}
