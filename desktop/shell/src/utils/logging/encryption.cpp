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
#include <limits>
#include <utility>
#include <vector>

#include "desktop/shell/src/utils/logging/line_format.hpp"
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

namespace {

// XORs `data` with the key stream of `iv` in place; false when the cipher cannot be set up.
bool xor_keystream(const Key& key, const Iv& iv, char* data, std::size_t size) {
  // Counter mode over single-block ECB: the counter's wrap rule (low eight bytes only) is ours, not
  // the library's, which carries into the high half.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return false;
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::array<std::uint8_t, kBlock> counter = iv;
  std::array<std::uint8_t, kBlock> stream{};
  for (std::size_t at = 0; at < size; at += kBlock) {
    int len = 0;
    EVP_EncryptUpdate(ctx, stream.data(), &len, counter.data(), kBlock);
    const std::size_t n = std::min(kBlock, size - at);
    for (std::size_t i = 0; i < n; ++i) data[at + i] = static_cast<char>(data[at + i] ^ stream[i]);
    for (std::size_t i = kBlock; i-- > 8;) {
      if (++counter[i] != 0) break;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return true;
}

}  // namespace

std::string apply_keystream(const Key& key, const Iv& iv, std::string_view data) {
  std::string out(data);
  if (!xor_keystream(key, iv, out.data(), out.size())) return {};
  return out;
}

std::string encode_entry(const Key& key, const Iv& iv, std::string_view line) {
  const auto length = static_cast<std::uint32_t>(kBlock + line.size());
  std::string entry;
  entry.reserve(4 + length);
  for (int i = 0; i < 4; ++i) entry += static_cast<char>((length >> (8 * i)) & 0xff);
  entry.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  // Encrypted where it lies: a long line costs the writer one copy, not two.
  entry.append(line);
  if (!xor_keystream(key, iv, entry.data() + 4 + kBlock, line.size())) entry.resize(4 + kBlock);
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

namespace {

constexpr std::size_t kPiece = 1 << 20;

// The bytes at the end of `bytes` from a UTF-8 lead byte on, when no ASCII byte follows it: they
// may begin a sequence the next piece completes. The decoder decides everything before a lead byte
// without looking at it, so converting up to there and starting the next piece with it gives the
// text of the whole.
std::size_t open_utf8_tail(std::string_view bytes) {
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - k]);
    if (c < 0x80) return 0;
    if (c >= 0xC0) return k;
  }
  return 0;
}

std::uint32_t entry_length(const char* at) {
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  return length;
}

}  // namespace

std::expected<EntryReader, std::string> EntryReader::open(const fs::path& path, const Key& key) {
  auto file = FileBytesReader::open(path);
  if (!file) return std::unexpected(file.error());
  return EntryReader(std::move(*file), key);
}

EntryReader::EntryReader(EntryReader&& other) noexcept
    : file_(std::move(other.file_)), key_(other.key_), raw_(std::move(other.raw_)), carry_(std::move(other.carry_)),
      text_(std::move(other.text_)), text_at_(other.text_at_), finished_(other.finished_),
      failure_(std::move(other.failure_)) {
  other.key_.fill(0);
}

EntryReader::~EntryReader() { key_.fill(0); }

std::expected<bool, std::string> EntryReader::next_piece() {
  text_.clear();
  text_at_ = 0;
  if (finished_) return false;
  std::string plain = std::move(carry_);
  carry_.clear();
  std::size_t at = 0;
  bool last = false;
  for (;;) {
    if (raw_.size() - at >= 4) {
      const std::uint32_t length = entry_length(raw_.data() + at);
      if (raw_.size() - at - 4 >= length) {
        if (length < kBlock) {
          failure_ = "Entry too small to contain IV";
          last = true;
          break;
        }
        Iv iv;
        std::memcpy(iv.data(), raw_.data() + at + 4, kBlock);
        plain += apply_keystream(key_, iv, std::string_view(raw_).substr(at + 4 + kBlock, length - kBlock));
        at += 4 + static_cast<std::size_t>(length);
        if (plain.size() >= kPiece) break;
        continue;
      }
    }
    // The next entry is not whole in memory: read on, at least a piece, and all of a long entry.
    if (file_.offset() >= file_.size()) {
      last = true;  // an entry being written, or nothing more
      break;
    }
    raw_.erase(0, at);
    at = 0;
    std::size_t want = kPiece;
    if (raw_.size() >= 4) want = std::max<std::size_t>(want, 4 + std::size_t{entry_length(raw_.data())} - raw_.size());
    const std::size_t before = raw_.size();
    raw_.resize(before + std::min<std::uint64_t>(want, file_.size() - file_.offset()));
    auto got = file_.read(raw_.data() + before, raw_.size() - before);
    if (!got) return std::unexpected(got.error());
    raw_.resize(before + *got);
  }
  raw_.erase(0, at);
  if (last) {
    finished_ = true;
    // What follows the entries read is not part of the text, now or in a later pass.
    file_.limit(file_.offset() - raw_.size());
    raw_.clear();
  } else {
    const std::size_t tail = open_utf8_tail(plain);
    carry_.assign(plain, plain.size() - tail, tail);
    plain.resize(plain.size() - tail);
  }
  text_ = tarnwick::utils::api::utf8_lossy(plain);
  return !text_.empty() || !finished_;
}

std::expected<EntryReader::Measured, std::string> EntryReader::measure(const std::function<bool()>& stop,
                                                                      const std::string& stopped_text) {
  rewind();
  Measured measured;
  for (;;) {
    if (stop && stop()) return std::unexpected(stopped_text);
    auto more = next_piece();
    if (!more) return std::unexpected(more.error());
    measured.text_bytes += text_.size();
    if (!*more) break;
  }
  measured.failure = failure_;
  rewind();
  return measured;
}

void EntryReader::rewind() {
  file_.rewind();
  raw_.clear();
  carry_.clear();
  text_.clear();
  text_at_ = 0;
  finished_ = false;
  failure_.reset();
}

std::expected<std::size_t, std::string> EntryReader::read(char* into, std::size_t room) {
  while (text_at_ == text_.size()) {
    auto more = next_piece();
    if (!more) return std::unexpected(more.error());
    if (!*more && text_.empty()) return 0;
  }
  const std::size_t n = std::min(room, text_.size() - text_at_);
  std::memcpy(into, text_.data() + text_at_, n);
  text_at_ += n;
  return n;
}

std::expected<FileBytesReader, std::string> FileBytesReader::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), errno_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), errno_text(err)));
  }
  return FileBytesReader(fd, static_cast<std::uint64_t>(st.st_size), path.string());
}

FileBytesReader::FileBytesReader(FileBytesReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), offset_(other.offset_), path_(std::move(other.path_)) {}

FileBytesReader::~FileBytesReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> FileBytesReader::read(char* into, std::size_t room) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, size_ - offset_));
  std::size_t got = 0;
  while (got < want) {
    const ssize_t r = ::pread(fd_, into + got, want - got, static_cast<off_t>(offset_ + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(fmt::format("cannot read {}: {}", path_, errno_text(errno)));
    if (r == 0) return std::unexpected(fmt::format("cannot read {}: it became shorter", path_));
    got += static_cast<std::size_t>(r);
  }
  offset_ += got;
  return got;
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

namespace {

constexpr std::string_view kTarget = "tarnwick_desktop::utils::logging::encryption";

// The entry that stands for the lines a full file drops, in the file's own line format. It is
// written here, not logged: a logged line would queue behind the very lines being dropped.
std::string dropping_lines_warning(system_clock::time_point when, std::uint64_t file_bytes) {
  tarnwick::log::Event event;
  event.level = tarnwick::log::Level::Warn;
  event.target = std::string(kTarget);
  event.message = "Dropping log lines until the next hour's file: this one is full";
  event.fields = {{"file_bytes", std::to_string(file_bytes)}};
  return format_line(event, {}, when, false);
}

constexpr std::uint64_t entry_bytes(std::size_t line_bytes) { return 4 + kBlock + std::uint64_t{line_bytes}; }

}  // namespace

EncryptedLogWriter::EncryptedLogWriter(fs::path dir, Key key, const tarnwick::utils::WallClock& clock,
                                       std::uint64_t file_bytes)
    : dir_(std::move(dir)),
      key_(key),
      clock_(&clock),
      file_bytes_(file_bytes),
      // The time stamp's width is fixed, so any time gives the size.
      warning_bytes_(entry_bytes(dropping_lines_warning(clock.now(), file_bytes).size())) {}

EncryptedLogWriter::EncryptedLogWriter(EncryptedLogWriter&& other) noexcept
    : dir_(std::move(other.dir_)), key_(other.key_), clock_(other.clock_), fd_(std::exchange(other.fd_, -1)),
      next_hour_(other.next_hour_), file_bytes_(other.file_bytes_), warning_bytes_(other.warning_bytes_),
      used_(other.used_), closed_to_lines_(other.closed_to_lines_) {}

EncryptedLogWriter& EncryptedLogWriter::operator=(EncryptedLogWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    dir_ = std::move(other.dir_);
    key_ = other.key_;
    clock_ = other.clock_;
    fd_ = std::exchange(other.fd_, -1);
    next_hour_ = other.next_hour_;
    file_bytes_ = other.file_bytes_;
    warning_bytes_ = other.warning_bytes_;
    used_ = other.used_;
    closed_to_lines_ = other.closed_to_lines_;
  }
  return *this;
}

EncryptedLogWriter::~EncryptedLogWriter() {
  if (fd_ >= 0) ::close(fd_);
  key_.fill(0);
}

std::expected<EncryptedLogWriter, std::string> EncryptedLogWriter::open(fs::path dir, Key key,
                                                                        const tarnwick::utils::WallClock& clock,
                                                                        std::uint64_t file_bytes) {
  EncryptedLogWriter writer(std::move(dir), key, clock, file_bytes);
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
  // A restart within the hour appends: what the file holds already counts against its bound.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), errno_text(err)));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  used_ = static_cast<std::uint64_t>(st.st_size);
  closed_to_lines_ = false;
  next_hour_ = hour_start(now) + std::chrono::hours(1);
  return {};
}

std::expected<void, std::string> EncryptedLogWriter::append_entry(std::string_view line) {
  Iv iv;
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return std::unexpected(std::string("no random bytes for the IV"));
  }
  const std::string entry = encode_entry(key_, iv, line);
  std::size_t done = 0;
  // Whatever part of an entry reached the file counts, even when the rest did not.
  const auto count = [&] { used_ += done; };
  while (done < entry.size()) {
    const ssize_t n = ::write(fd_, entry.data() + done, entry.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      count();
      return std::unexpected(errno_text(err));
    }
    if (n == 0) {
      count();
      return std::unexpected(std::string("failed to write whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  count();
  return {};
}

void EncryptedLogWriter::close_to_lines(system_clock::time_point now) {
  closed_to_lines_ = true;
  // A file that was past its bound when it was opened has no room left, and gets no warning.
  const std::string warning = dropping_lines_warning(now, file_bytes_);
  if (used_ <= file_bytes_ && entry_bytes(warning.size()) <= file_bytes_ - used_) (void)append_entry(warning);
}

std::expected<void, std::string> EncryptedLogWriter::write(std::string_view line) {
  const auto now = clock_->now();
  if (now >= next_hour_) {
    prune(dir_, kFilesKept - 1, log_file_name(now));
    // A new hour's file that cannot be opened leaves the lines going to the old one, and its count
    // and bound with them.
    if (!open_current(now)) next_hour_ += std::chrono::hours(1);
  }
  static const std::string kFull = "the log file is full until the next hour";
  if (closed_to_lines_) return std::unexpected(kFull);
  // Judged before anything is encrypted: a flood of dropped lines costs no cipher work. The room
  // kept for the warning is never given to a line; a line too long for an entry's length field,
  // or for any file, is dropped like one that finds the file full.
  const std::uint64_t lines_room = file_bytes_ - std::min(file_bytes_, warning_bytes_);
  if (line.size() > std::numeric_limits<std::uint32_t>::max() - kBlock || used_ > lines_room ||
      entry_bytes(line.size()) > lines_room - used_) {
    close_to_lines(now);
    return std::unexpected(kFull);
  }
  return append_entry(line);
}

LogWriterThread::LogWriterThread(EncryptedLogWriter writer, std::size_t capacity, std::size_t capacity_bytes)
    : writer_(std::move(writer)), capacity_(capacity), capacity_bytes_(capacity_bytes), thread_([this] { run(); }) {}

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
    if (stop_ || queue_.size() >= capacity_ || line.size() > capacity_bytes_ - unwritten_bytes_) {
      ++dropped_;
      return false;
    }
    unwritten_bytes_ += line.size();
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
    const std::size_t batch_size = batch.size();
    lock.unlock();
    // A line that cannot be written is lost; reporting it would only queue more lines.
    std::size_t bytes = 0;
    for (const auto& line : batch) {
      (void)writer_.write(line);
      bytes += line.size();
    }
    batch.clear();
    lock.lock();
    written_ += batch_size;
    unwritten_bytes_ -= bytes;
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
