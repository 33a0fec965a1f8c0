// Stack traces for error reports: the return addresses of a thread, taken cheaply where an error
// happens, and named later (function, source file and line) from the debug information of the
// modules that were mapped at that moment. The mapping is the text of /proc/PID/maps, so a trace
// written by a process that has since died can still be named from the files it had loaded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_desktop::logging::stack_trace {

inline constexpr std::size_t kMaxFrames = 64;

struct Frame {
  std::uintptr_t address = 0;
  std::string function;  // demangled; empty when no symbol covers the address
  std::string module;    // the mapped file, "" when the address lies in no file
  std::string file;      // source file, "" without line information
  int line = 0;
};

// The calling thread's return addresses, innermost first, this function's own frame left out.
std::vector<std::uintptr_t> capture();

// The text of /proc/self/maps.
std::string self_maps();

// Names each address, innermost first as given. The first address is taken as an exact
// instruction when `first_is_exact`; every other one is a return address, looked up one byte
// earlier so that the frame names the call, not the line after it.
std::vector<Frame> symbolize(std::span<const std::uintptr_t> addresses, std::string_view maps,
                             bool first_is_exact = false);

// Drops the innermost frames whose functions begin with one of `prefixes` (the reporting
// machinery between the error and the trace).
void drop_innermost(std::vector<Frame>& frames, std::span<const std::string_view> prefixes);

}  // namespace tarnwick_desktop::logging::stack_trace
