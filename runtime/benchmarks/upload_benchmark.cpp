// Run by hand: the CPU time of one entity upload request as the agent builds it (compact JSON,
// digest, gzip, signature) for a 1 KB and a 64 KB entity, beside OpenSSL's bare RSA-2048 signature
// with the same key, and the uploader's memory with 1000 queued entities. Prints its figures;
// decides nothing.
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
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

// OpenSSL's own RSA-2048 PKCS#1 v1.5 signature of a SHA-256 digest with the same key, the figure
// `openssl speed rsa2048` gives: the floor of what a signed request can cost.
double openssl_signature_seconds(const utils::api::SigningKey& key, int rounds) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>("base"), 4, digest);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key->value().get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
    return 0;
  unsigned char signature[512];
  const double start = cpu_seconds();
  for (int i = 0; i < rounds; ++i) {
    std::size_t len = sizeof signature;
    if (EVP_PKEY_sign(ctx.get(), signature, &len, digest, sizeof digest) != 1) return 0;
  }
  return (cpu_seconds() - start) / rounds;
}

const std::string kPath = "/device/5f0c4d6e-0000-3000-8000-00000000000a/test-result";
std::size_t sink = 0;

// One request as the uploader builds it, signed with the key the global state parsed once.
double request_seconds(const std::string& entity, const utils::api::SigningKey& key, int rounds) {
  const double start = cpu_seconds();
  for (int i = 0; i < rounds; ++i) {
    auto body = utils::api::build_entity_body(entity);
    const std::string digest = utils::api::content_digest_of(body->compact_json);
    auto signature = utils::api::create_signature("POST", kPath, std::nullopt, key);
    sink += body->gzip.size() + digest.size() + signature->signature.size();
  }
  return (cpu_seconds() - start) / rounds;
}

// The share of the body alone (compact JSON, gzip, digest), without the RSA signature.
double body_seconds(const std::string& entity, int rounds) {
  const double start = cpu_seconds();
  for (int i = 0; i < rounds; ++i) {
    auto body = utils::api::build_entity_body(entity);
    sink += utils::api::content_digest_of(body->compact_json).size();
  }
  return (cpu_seconds() - start) / rounds;
}

struct Figures {
  double request = 1e9;
  double body = 1e9;
  double openssl = 1e9;
};

// Blocks of each measurement in turn, keeping each one's best block: on a machine shared with
// other work, a block that another process slowed down (caches, frequency) says nothing of ours.
Figures measure(const std::string& entity, const utils::api::SigningKey& key, int blocks, int rounds) {
  Figures f;
  for (int b = 0; b < blocks; ++b) {
    f.request = std::min(f.request, request_seconds(entity, key, rounds));
    f.body = std::min(f.body, body_seconds(entity, rounds));
    f.openssl = std::min(f.openssl, openssl_signature_seconds(key, rounds));
  }
  return f;
}

void print_request(const std::string& label, const std::string& entity, const Figures& f, int blocks, int rounds) {
  fmt::print("{:>6} entity ({} bytes): {:.3f} ms CPU per request, of which {:.3f} ms JSON, gzip and digest "
             "(best of {} blocks of {} rounds, checksum {})\n",
             label, entity.size(), f.request * 1000, f.body * 1000, blocks, rounds, sink % 10);
}

class NullPoster final : public entity_uploader::EntityBatchPoster {
 public:
  asio::awaitable<utils::api::BatchOutcome> post_entity(const std::vector<entity_uploader::QueuedEntity>&) override {
    co_return utils::api::BatchOutcome{};
  }
};

}  // namespace

int main() {
  const utils::api::SigningKey key = utils::api::parse_signing_key(*utils::api::generate_private_key());
  const std::string small = entity_of(1024);
  const std::string large = entity_of(64 * 1024);
  const Figures one_kb = measure(small, key, 10, 100);
  print_request("1 KB", small, one_kb, 10, 100);
  print_request("64 KB", large, measure(large, key, 5, 20), 5, 20);
  fmt::print("OpenSSL RSA-2048 signature alone, same key, same run: {:.3f} ms CPU; the 1 KB request costs {:.2f} "
             "times that (process CPU time)\n",
             one_kb.openssl * 1000, one_kb.openssl > 0 ? one_kb.request / one_kb.openssl : 0.0);

  asio::io_context io;
  entity_uploader::UploaderPorts ports;
  ports.poster = std::make_shared<NullPoster>();
  auto uploader = std::make_shared<entity_uploader::EntityUploader>(io.get_executor(), std::move(ports));
  const long before = resident_kib();
  for (int i = 0; i < 1000; ++i) uploader->send_entity(entity_uploader::EntityType::Result, small);
  const long after_1000 = resident_kib();
  for (int i = 0; i < 100000; ++i) uploader->send_entity(entity_uploader::EntityType::Result, small);
  const long after_more = resident_kib();
  fmt::print("queue: {} entities, {} bytes of JSON; resident memory +{} KiB for 1000 entities, +{} KiB more after "
             "100000 further sends (the queue keeps 1000)\n",
             uploader->queue_length(), uploader->queued_bytes(), after_1000 - before, after_more - after_1000);
  return 0;
}
