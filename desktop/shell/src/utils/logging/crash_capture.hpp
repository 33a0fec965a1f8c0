// Crash capture: when the process dies of a fatal signal (or of an exception nobody caught), the
// signal handler writes one crash record into the crash folder and the signal then takes its
// default course. The handler only uses async-signal-safe calls: the record holds the raw return
// addresses and a copy of the process's memory map, and is named into a report (function, file,
// line) by the next start of the program, which sends it and removes the file once it is reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick_desktop::logging::crash_capture {

// Records kept waiting for a report; the oldest beyond this are removed at start.
inline constexpr std::size_t kMaxPendingCrashes = 10;

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT and a terminate handler
// that keeps the uncaught exception's type and text for the record. Creates `dir` (0700). Once per
// process: a later call changes nothing and succeeds.
std::expected<void, std::string> install(const std::filesystem::path& dir);

struct CrashRecord {
  std::filesystem::path file;
  int signal = 0;
  std::chrono::system_clock::time_point when;
  std::string exception_type;  // the uncaught exception's type, when one ended the process
  std::string message;         // its text
  std::uintptr_t pc = 0;       // the instruction that failed
  std::vector<std::uintptr_t> addresses;  // innermost first, from inside the handler
  std::string maps;
};

// The complete records in `dir`, oldest first. Records beyond kMaxPendingCrashes (the oldest) and
// "crash-" files that do not read as records are removed; a record still being written (".tmp")
// and other files are left alone.
std::vector<CrashRecord> pending(const std::filesystem::path& dir);

// "SIGSEGV", "Segmentation fault", ... for the signals handled; "SIG<n>", "Signal <n>" otherwise.
std::string signal_name(int signal);
std::string signal_description(int signal);

}  // namespace tarnwick_desktop::logging::crash_capture
