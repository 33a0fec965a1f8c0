#include "desktop/shell/src/utils/logging/encryption.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "runtime/src/utils/api/http.hpp"
#include "runtime/src/utils/identity/zeruz_identity.hpp"

namespace tarnwick_desktop::logging::encryption {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::size_t kBlock = 16;

std::string errno_text(int err) { return std::strerror(err); }

// Seconds of the UTC hour that `when` lies in.
system_clock::time_point hour_start(system_clock::time_point when) {
  return std::chrono::floor<std::chrono::hours>(when);
}

// The hour in a name "logs.YYYY-MM-DD-HH", if it carries one.
std::optional<system_clock::time_point> hour_in_name(std::string_view name) {
  int y, mo, d, h;
  char tail;
  if (name.size() != 18 || std::sscanf(std::string(name).c_str(), "logs.%4d-%2d-%2d-%2d%c", &y, &mo, &d, &h, &tail) != 4)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h < 0 || h > 23) return std::nullopt;
  return sys_days{ymd} + hours{h};
}

}  // namespace

KeySource device_uid_key_source() {
  return []() -> std::expected<Key, std::string> {
    auto uid = tarnwick::utils::os::generate_device_uid();
    if (!uid) return std::unexpected(uid.error().message());
    return uid->bytes;
  };
}

std::string apply_keystream(const Key& key, const Iv& iv, std::string_view data) {
  // Counter mode over single-block ECB: the counter's wrap rule (low eight bytes only) is ours, not
  // the library's, which carries into the high half.
  std::string out(data);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return {};
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::array<std::uint8_t, kBlock> counter = iv;
  std::array<std::uint8_t, kBlock> stream{};
  for (std::size_t at = 0; at < out.size(); at += kBlock) {
    int len = 0;
    EVP_EncryptUpdate(ctx, stream.data(), &len, counter.data(), kBlock);
    const std::size_t n = std::min(kBlock, out.size() - at);
    for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<char>(out[at + i] ^ stream[i]);
    for (std::size_t i = kBlock; i-- > 8;) {
      if (++counter[i] != 0) break;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string encode_entry(const Key& key, const Iv& iv, std::string_view line) {
  const auto length = static_cast<std::uint32_t>(kBlock + line.size());
  std::string entry;
  entry.reserve(4 + length);
  for (int i = 0; i < 4; ++i) entry += static_cast<char>((length >> (8 * i)) & 0xff);
  entry.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  entry += apply_keystream(key, iv, line);
  return entry;
}

PartialText decrypt_entries_partial(std::string_view bytes, const Key& key) {
  std::string plain;
  std::optional<std::string> failure;
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    if (bytes.size() - at - 4 < length) break;  // an entry still being written
    if (length < kBlock) {
      failure = "Entry too small to contain IV";
      break;
    }
    Iv iv;
    std::memcpy(iv.data(), bytes.data() + at + 4, kBlock);
    plain += apply_keystream(key, iv, bytes.substr(at + 4 + kBlock, length - kBlock));
    at += 4 + static_cast<std::size_t>(length);
  }
  return {tarnwick::utils::api::utf8_lossy(plain), std::move(failure)};
}

std::expected<std::string, std::string> decrypt_entries(std::string_view bytes, const Key& key) {
  auto partial = decrypt_entries_partial(bytes, key);
  if (partial.failure) return std::unexpected(std::move(*partial.failure));
  return std::move(partial.text);
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), errno_text(errno)));
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return bytes;
}

std::expected<std::string, std::string> decrypt_log_file(const fs::path& path, const KeySource& key_source) {
  auto key = key_source();
  if (!key) return std::unexpected(key.error());
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return decrypt_entries(*bytes, *key);
}

std::string log_file_name(system_clock::time_point when) {
  using namespace std::chrono;
  const auto day = floor<days>(when);
  const year_month_day ymd{day};
  const auto hour = floor<hours>(when - day).count();
  return fmt::format("logs.{:04}-{:02}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hour);
}

void prune(const fs::path& dir, std::size_t keep, std::string_view current) {
  struct Candidate {
    system_clock::time_point age;
    fs::path path;
  };
  std::vector<Candidate> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    if (!name.starts_with("logs") || name == current || !entry.is_regular_file(type_ec)) continue;
    auto age = hour_in_name(name);
    if (!age) {
      const auto mtime = entry.last_write_time(type_ec);
      if (type_ec) continue;
      age = std::chrono::time_point_cast<system_clock::duration>(std::chrono::file_clock::to_sys(mtime));
    }
    files.push_back({*age, entry.path()});
  }
  if (files.size() <= keep) return;
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    return a.age != b.age ? a.age < b.age : a.path < b.path;
  });
  for (std::size_t i = 0; i + keep < files.size(); ++i) fs::remove(files[i].path, ec);
}

EncryptedLogWriter::EncryptedLogWriter(fs::path dir, Key key, const tarnwick::utils::WallClock& clock)
    : dir_(std::move(dir)), key_(key), clock_(&clock) {}

EncryptedLogWriter::EncryptedLogWriter(EncryptedLogWriter&& other) noexcept
    : dir_(std::move(other.dir_)), key_(other.key_), clock_(other.clock_), fd_(std::exchange(other.fd_, -1)),
      next_hour_(other.next_hour_) {}

EncryptedLogWriter& EncryptedLogWriter::operator=(EncryptedLogWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    dir_ = std::move(other.dir_);
    key_ = other.key_;
    clock_ = other.clock_;
    fd_ = std::exchange(other.fd_, -1);
    next_hour_ = other.next_hour_;
  }
  return *this;
}

EncryptedLogWriter::~EncryptedLogWriter() {
  if (fd_ >= 0) ::close(fd_);
  key_.fill(0);
}

std::expected<EncryptedLogWriter, std::string> EncryptedLogWriter::open(fs::path dir, Key key,
                                                                        const tarnwick::utils::WallClock& clock) {
  EncryptedLogWriter writer(std::move(dir), key, clock);
  const auto now = clock.now();
  // One file is left beside the one about to be opened. That file itself is never counted: a
  // restart within the hour appends to it and must not cost the previous hour's file.
  prune(writer.dir_, kFilesKept - 1, log_file_name(now));
  if (auto opened = writer.open_current(now); !opened) return std::unexpected(opened.error());
  return writer;
}

std::expected<void, std::string> EncryptedLogWriter::open_current(system_clock::time_point now) {
  const fs::path path = dir_ / log_file_name(now);
  auto try_open = [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); };
  int fd = try_open();
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir_.string(), ec.message()));
    // Only the user may list or read the logs.
    ::chmod(dir_.c_str(), 0700);
    fd = try_open();
  }
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), errno_text(errno)));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  next_hour_ = hour_start(now) + std::chrono::hours(1);
  return {};
}

std::expected<void, std::string> EncryptedLogWriter::write(std::string_view line) {
  Iv iv;
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return std::unexpected(std::string("no random bytes for the IV"));
  }
  const std::string entry = encode_entry(key_, iv, line);
  const auto now = clock_->now();
  if (now >= next_hour_) {
    prune(dir_, kFilesKept - 1, log_file_name(now));
    // A new hour's file that cannot be opened leaves the lines going to the old one.
    if (!open_current(now)) next_hour_ += std::chrono::hours(1);
  }
  std::size_t done = 0;
  while (done < entry.size()) {
    const ssize_t n = ::write(fd_, entry.data() + done, entry.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

LogWriterThread::LogWriterThread(EncryptedLogWriter writer, std::size_t capacity)
    : writer_(std::move(writer)), capacity_(capacity), thread_([this] { run(); }) {}

LogWriterThread::~LogWriterThread() { close(); }

void LogWriterThread::close() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool LogWriterThread::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (stop_ || queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
    ++queued_;
  }
  wake_.notify_one();
  return true;
}

void LogWriterThread::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_;
  drained_.wait(lock, [&] { return written_ >= target; });
}

std::uint64_t LogWriterThread::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void LogWriterThread::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty() && stop_) return;
    std::deque<std::string> batch;
    batch.swap(queue_);
    lock.unlock();
    // A line that cannot be written is lost; reporting it would only queue more lines.
    for (const auto& line : batch) (void)writer_.write(line);
    lock.lock();
    written_ += batch.size();
    drained_.notify_all();
  }
}

std::expected<std::unique_ptr<LogWriterThread>, std::string> create_log_writer(const fs::path& dir,
                                                                               const tarnwick::utils::WallClock& clock,
                                                                               const KeySource& key_source) {
  auto key = key_source();
  if (!key) return std::unexpected(key.error());
  auto writer = EncryptedLogWriter::open(dir, *key, clock);
  key->fill(0);
  if (!writer) return std::unexpected(writer.error());
  return std::make_unique<LogWriterThread>(std::move(*writer));
}

}  // namespace tarnwick_desktop::logging::encryption
