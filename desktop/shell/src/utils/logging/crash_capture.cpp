/*
 * Installs handlers for fatal signals and for std::terminate that write a crash record using only
 * preallocated buffers and plain system calls, then let the signal end the process; a later start
 * reads those records back. install fills the shared globals (crash folder path, alternate stack,
 * previous terminate handler) once. The terminate handler stores the uncaught exception's type and
 * text in globals before abort() raises SIGABRT, so the signal handler's record carries them. Each
 * record is written under a ".tmp" name and renamed when done; pending reads only renamed ones,
 * deletes unreadable ones and trims the backlog.
 */
#include "desktop/shell/src/utils/logging/crash_capture.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "desktop/shell/src/utils/logging/stack_trace.hpp"

namespace tarnwick_desktop::logging::crash_capture {
namespace {

namespace fs = std::filesystem;

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// First line of every record; read_crash_record rejects any file whose first line differs, and
// pending then deletes it.
constexpr std::string_view kCrashMagic = "tarnwick-crash 1";

// Everything the handler needs is prepared at install: it may allocate nothing.
char crash_dir[1024];
// Set by the first handler call to reach the check: a later fatal signal, in any thread, skips the
// record and goes straight to the default action.
std::atomic<bool> crash_handling{false};
// Filled by crash_terminate_handler; an empty first byte means no uncaught exception, and the
// record then has no exception or message lines. As zero-initialised globals copied at most size
// minus one, both keep a terminator.
char uncaught_type[256];
char uncaught_text[1024];
std::terminate_handler previous_terminate = nullptr;
// Handed to sigaltstack by install; only the thread that called install runs handlers on it.
alignas(16) char crash_alt_stack[64 * 1024];

// The digits of `v` in `base` (10 or 16), least significant first; how many there are.
int crash_digits(std::uint64_t v, unsigned base, char (&out)[24]) {
  // The do-while makes zero still yield one digit: v=0 gives "0" with n=1, and v=255 in base 16
  // gives "ff" with n=2. A 64-bit value needs at most 20 decimal digits.
  int n = 0;
  do {
    out[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  return n;
}

// A fixed buffer written out whenever it fills; only write(2) underneath.
class CrashRawWriter {
 public:
  explicit CrashRawWriter(int fd) : fd_(fd) {}
  ~CrashRawWriter() { flush(); }
  void put(char c) {
    if (used_ == sizeof(buf_)) flush();
    buf_[used_++] = c;
  }
  void text(const char* s) {
    for (; *s; ++s) put(*s);
  }
  // One line: newlines inside become spaces.
  void line_text(const char* s) {
    // Keeps exception text to one line, since read_crash_record splits the record at line ends and
    // would read what follows a newline as a key.
    for (; *s; ++s) put(*s == '\n' || *s == '\r' ? ' ' : *s);
  }
  void decimal(std::uint64_t v) { number(v, 10); }
  void hex(std::uint64_t v) {
    text("0x");
    number(v, 16);
  }
  void number(std::uint64_t v, unsigned base) {
    char digits[24];
    for (int n = crash_digits(v, base, digits); n;) put(digits[--n]);
  }
  void flush() {
    std::size_t at = 0;
    while (at < used_) {
      const ssize_t w = ::write(fd_, buf_ + at, used_ - at);
      // A failed or zero-length write ends the loop; the rest of the buffer is discarded and the
      // writer goes on empty.
      if (w <= 0) break;
      at += static_cast<std::size_t>(w);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char buf_[512];
  std::size_t used_ = 0;
};

// dir + "/crash-<seconds>-<pid>" + suffix, without allocating.
void crash_path(char* out, std::size_t size, std::uint64_t seconds, std::uint64_t pid, const char* suffix) {
  // Stops adding once one byte is left for the terminator, so an over-long result is cut short.
  // Example: crash_dir "/c", seconds 12, pid 34 and suffix ".tmp" give "/c/crash-12-34.tmp".
  std::size_t at = 0;
  const auto add = [&](const char* s) {
    for (; *s && at + 1 < size; ++s) out[at++] = *s;
  };
  const auto add_number = [&](std::uint64_t v) {
    char digits[24];
    for (int n = crash_digits(v, 10, digits); n && at + 1 < size;) out[at++] = digits[--n];
  };
  add(crash_dir);
  add("/crash-");
  add_number(seconds);
  add("-");
  add_number(pid);
  add(suffix);
  out[at] = '\0';
}

void write_crash_record(int signal, std::uintptr_t pc) {
  void* frames[stack_trace::kMaxFrames];
  const int count = ::backtrace(frames, static_cast<int>(stack_trace::kMaxFrames));
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char tmp[1200], final_name[1200];
  // Both names use the same seconds and pid, so the rename gives the file the name matching its
  // "time" line.
  crash_path(tmp, sizeof(tmp), static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint64_t>(::getpid()), ".tmp");
  crash_path(final_name, sizeof(final_name), static_cast<std::uint64_t>(now.tv_sec),
             static_cast<std::uint64_t>(::getpid()), "");
  const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  {
    CrashRawWriter w(fd);
    // Each line is a key, one space and a value; a lone "maps" line ends them and the raw memory
    // map follows. read_crash_record expects exactly this layout.
    w.text(kCrashMagic.data());
    w.text("\nsignal ");
    w.decimal(static_cast<std::uint64_t>(signal));
    w.text("\ntime ");
    w.decimal(static_cast<std::uint64_t>(now.tv_sec));
    w.text("\npc ");
    w.hex(pc);
    if (uncaught_type[0]) {
      w.text("\nexception ");
      w.line_text(uncaught_type);
      w.text("\nmessage ");
      w.line_text(uncaught_text);
    }
    for (int i = 0; i < count; ++i) {
      w.text("\nframe ");
      w.hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    }
    w.text("\nmaps\n");
    // The header reaches the file before /proc/self/maps is opened, so a failed open still leaves
    // a record with an empty map.
    w.flush();
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
      char chunk[4096];
      for (ssize_t n; (n = ::read(maps, chunk, sizeof(chunk))) > 0;) {
        for (ssize_t i = 0; i < n; ++i) w.put(chunk[i]);
      }
      ::close(maps);
    }
  }
  ::close(fd);
  ::rename(tmp, final_name);
}

void crash_signal_handler(int signal, siginfo_t*, void* context) {
  // exchange returns the old value, so only the first call to get here writes a record.
  if (!crash_handling.exchange(true)) {
    std::uintptr_t pc = 0;
#if defined(__x86_64__)
    pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
    write_crash_record(signal, pc);
  }
  // The handler was reset when it ran; the signal, raised again, ends the process as it would have.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  ::raise(signal);
}

// Not a signal context: the exception can still be looked at; abort() then raises SIGABRT.
[[noreturn]] void crash_terminate_handler() {
  if (std::type_info* type = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::strncpy(uncaught_type, status == 0 && name ? name : type->name(), sizeof(uncaught_type) - 1);
    std::free(name);
    try {
      // Rethrowing is how the exception's what() is reached; a type not derived from
      // std::exception leaves the message empty.
      throw;
    } catch (const std::exception& e) {
      std::strncpy(uncaught_text, e.what(), sizeof(uncaught_text) - 1);
    } catch (...) {
    }
  }
  // A previously installed terminate handler runs first; if it returns, abort() raises SIGABRT,
  // which crash_signal_handler records with the stored exception.
  if (previous_terminate) previous_terminate();
  std::abort();
}

std::optional<std::uintptr_t> crash_parse_hex(std::string_view text) {
  // Accepts only "0x" followed by lowercase hex digits, as CrashRawWriter::hex writes them: "0x1f"
  // gives 31, "0x" alone gives 0, "0X1F" gives nothing.
  if (!text.starts_with("0x")) return std::nullopt;
  std::uintptr_t v = 0;
  for (char c : text.substr(2)) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uintptr_t>(d);
  }
  return v;
}

std::optional<CrashRecord> read_crash_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line != kCrashMagic) return std::nullopt;
  CrashRecord r;
  r.file = file;
  bool maps = false, have_time = false;
  while (std::getline(in, line)) {
    if (line == "maps") {
      maps = true;
      break;
    }
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    // stoi and stoll throw on a non-number or out-of-range value; the catch makes the record
    // unreadable, and pending deletes it. Unknown keys are ignored.
    try {
      if (key == "signal") {
        r.signal = std::stoi(value);
      } else if (key == "time") {
        // The clock counts finer than seconds: a time it cannot hold is no time.
        using Tick = std::chrono::system_clock::duration;
        const long long seconds = std::stoll(value);
        // With a signed 64-bit nanosecond tick, for instance, the limit is about 9.2e9 seconds;
        // the cast below could not hold more.
        constexpr long long kLimit = std::chrono::duration_cast<std::chrono::seconds>(Tick::max()).count();
        if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
        r.when = std::chrono::system_clock::time_point(std::chrono::duration_cast<Tick>(std::chrono::seconds(seconds)));
        have_time = true;
      } else if (key == "pc") {
        r.pc = crash_parse_hex(value).value_or(0);
      } else if (key == "exception") {
        r.exception_type = value;
      } else if (key == "message") {
        r.message = value;
      } else if (key == "frame") {
        if (auto a = crash_parse_hex(value)) r.addresses.push_back(*a);
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // A record cut off before "maps", or lacking a time or a positive signal, counts as unreadable.
  if (!maps || !have_time || r.signal <= 0) return std::nullopt;
  r.maps.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

}  // namespace

std::expected<void, std::string> install(const fs::path& dir) {
  // The mutex keeps concurrent first calls from installing twice. A failed call leaves installed
  // false so it can be retried; after success, any dir passed later is ignored.
  static std::mutex install_mutex;
  static bool installed = false;
  std::lock_guard lock(install_mutex);
  if (installed) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create the crash folder " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, ec);
  const std::string text = dir.string();
  // Keeps 64 bytes for crash_path's additions: "/crash-", two numbers of up to 20 digits, "-" and
  // ".tmp" take at most 52.
  if (text.size() >= sizeof(crash_dir) - 64) return std::unexpected(std::string("the crash folder's path is too long"));
  std::memcpy(crash_dir, text.c_str(), text.size() + 1);

  // The first backtrace() loads the unwinder, which a signal handler must not be the one to do.
  void* warm[2];
  ::backtrace(warm, 2);

  // A stack overflow leaves no stack to run the handler on: the installing thread (the main
  // thread) gets one of its own.
  stack_t alt{};
  alt.ss_sp = crash_alt_stack;
  alt.ss_size = sizeof(crash_alt_stack);
  ::sigaltstack(&alt, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = crash_signal_handler;
  // SA_SIGINFO passes the ucontext the handler reads pc from; SA_ONSTACK uses the alternate stack
  // where a thread has one; SA_RESETHAND restores the default action once a handler runs.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  ::sigemptyset(&sa.sa_mask);
  for (int s : kCrashSignals) ::sigaction(s, &sa, nullptr);
  previous_terminate = std::set_terminate(crash_terminate_handler);
  installed = true;
  return {};
}

std::vector<CrashRecord> pending(const fs::path& dir) {
  std::vector<CrashRecord> records;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("crash-") || name.ends_with(".tmp") || !entry.is_regular_file()) continue;
    if (auto record = read_crash_record(entry.path())) {
      records.push_back(std::move(*record));
    } else {
      fs::remove(entry.path(), ec);  // cut short or not ours to read: nothing to report
    }
  }
  std::sort(records.begin(), records.end(), [](const CrashRecord& a, const CrashRecord& b) {
    return a.when != b.when ? a.when < b.when : a.file < b.file;
  });
  // Example: twelve records leave the two oldest deleted and the ten newest returned.
  while (records.size() > kMaxPendingCrashes) {
    fs::remove(records.front().file, ec);
    records.erase(records.begin());
  }
  return records;
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
  }
  // Any other number, such as 15, gives "SIG15"; signal_description likewise gives "Signal 15".
  return "SIG" + std::to_string(signal);
}

std::string signal_description(int signal) {
  switch (signal) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating-point exception";
    case SIGABRT: return "Aborted";
  }
  return "Signal " + std::to_string(signal);
}

}  // namespace tarnwick_desktop::logging::crash_capture
