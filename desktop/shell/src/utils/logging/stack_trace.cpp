/*
 * Captures and names stack traces. capture records raw return addresses cheaply, and self_maps
 * snapshots the process's module mapping. symbolize later builds a libdwfl session from that
 * mapping text, resolves each address to module, demangled function and source line, and trims
 * nothing itself. drop_innermost then removes leading reporting frames by function-name prefix.
 * The addresses and the maps text must come from the same process for the names to match.
 */
#include "desktop/shell/src/utils/logging/stack_trace.hpp"

#include <cxxabi.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace tarnwick_desktop::logging::stack_trace {
namespace {

// Modules are opened by the path the mapping names; a mapping without a path (the vDSO, anonymous
// memory) has no file to read and stays unnamed.
int stack_trace_find_elf(Dwfl_Module*, void**, const char* name, Dwarf_Addr, char** file_name, Elf**) {
  // Null and relative names (no leading "/") are refused with -1, leaving the module without a
  // file.
  if (name == nullptr || name[0] != '/') return -1;
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  // The strdup copy is handed to libdwfl through `file_name`.
  if (fd >= 0) *file_name = ::strdup(name);
  return fd;
}

const Dwfl_Callbacks kStackTraceCallbacks = {
    .find_elf = stack_trace_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

std::string stack_trace_demangle(const char* name) {
  int status = 0;
  // __cxa_demangle's malloc'd result is freed by the unique_ptr; a name that does not demangle,
  // such as a plain C symbol, is returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct StackTraceDwflDeleter {
  void operator()(Dwfl* d) const { dwfl_end(d); }
};

// The source line of `at`. libdw before 0.191 finds the unit holding an address only through
// .debug_aranges, which clang does not write by default; then each unit's own ranges are asked.
void stack_trace_source(Dwfl_Module* mod, Dwarf_Addr at, Frame& f) {
  // When the module's own lookup finds a line, the search ends here even if no file name comes
  // back.
  if (Dwfl_Line* line = dwfl_module_getsrc(mod, at)) {
    int lineno = 0;
    if (const char* src = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
      f.file = src;
      f.line = lineno;
    }
    return;
  }
  Dwarf_Addr bias = 0;
  // The bias turns the runtime address into a unit-relative one; the first unit whose ranges
  // contain it ends the search, found line or not.
  for (Dwarf_Die* cu = dwfl_module_nextcu(mod, nullptr, &bias); cu; cu = dwfl_module_nextcu(mod, cu, &bias)) {
    if (dwarf_haspc(cu, at - bias) <= 0) continue;
    int lineno = 0;
    Dwarf_Line* line = dwarf_getsrc_die(cu, at - bias);
    if (line && dwarf_lineno(line, &lineno) == 0) {
      if (const char* src = dwarf_linesrc(line, nullptr, nullptr)) {
        f.file = src;
        f.line = lineno;
      }
    }
    return;
  }
}

}  // namespace

std::vector<std::uintptr_t> capture() {
  void* raw[kMaxFrames + 1];
  // One extra slot is asked for because entry 0, capture's own frame, is dropped, leaving up to
  // kMaxFrames addresses.
  const int n = ::backtrace(raw, static_cast<int>(kMaxFrames + 1));
  std::vector<std::uintptr_t> out;
  for (int i = 1; i < n; ++i) out.push_back(reinterpret_cast<std::uintptr_t>(raw[i]));
  return out;
}

std::string self_maps() {
  std::ifstream in("/proc/self/maps");
  // An unreadable file gives an empty string, and symbolize then returns bare addresses.
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<Frame> symbolize(std::span<const std::uintptr_t> addresses, std::string_view maps, bool first_is_exact) {
  std::vector<Frame> frames;
  frames.reserve(addresses.size());
  for (auto a : addresses) {
    Frame f;
    f.address = a;
    frames.push_back(std::move(f));
  }
  // Frames are filled with addresses first, so every early return below still gives one frame per
  // address.
  if (frames.empty() || maps.empty()) return frames;

  std::unique_ptr<Dwfl, StackTraceDwflDeleter> dwfl(dwfl_begin(&kStackTraceCallbacks));
  if (!dwfl) return frames;
  std::string text(maps);
  // fmemopen takes a non-const buffer, hence the copy of the view.
  FILE* in = ::fmemopen(text.data(), text.size(), "r");
  if (!in) return frames;
  dwfl_report_begin(dwfl.get());
  const int reported = dwfl_linux_proc_maps_report(dwfl.get(), in);
  std::fclose(in);
  dwfl_report_end(dwfl.get(), nullptr, nullptr);
  // A mapping libdwfl could not read leaves all frames unnamed.
  if (reported != 0) return frames;

  for (std::size_t i = 0; i < frames.size(); ++i) {
    Frame& f = frames[i];
    // A return address such as 0x401236 is looked up at 0x401235, inside the call instruction;
    // address 0 is not decremented, avoiding a wrap.
    const Dwarf_Addr at = (i == 0 && first_is_exact) || f.address == 0 ? f.address : f.address - 1;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl.get(), at);
    if (!mod) continue;
    const char* main_file = nullptr;
    const char* mod_name = dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, &main_file, nullptr);
    if (mod_name) f.module = mod_name;
    if (const char* sym = dwfl_module_addrname(mod, at)) f.function = stack_trace_demangle(sym);
    stack_trace_source(mod, at, f);
  }
  return frames;
}

// Only the unbroken run of matching frames from the start is dropped: with prefix "report", frames
// report_a, report_b, main, report_c keep main and report_c.
void drop_innermost(std::vector<Frame>& frames, std::span<const std::string_view> prefixes) {
  std::size_t keep_from = 0;
  while (keep_from < frames.size()) {
    const std::string& fn = frames[keep_from].function;
    bool ours = false;
    for (auto p : prefixes) ours = ours || fn.starts_with(p);
    if (!ours) break;
    ++keep_from;
  }
  // A trace that is all machinery (a report raised from inside it) keeps its frames.
  if (keep_from < frames.size()) frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(keep_from));
}

}  // namespace tarnwick_desktop::logging::stack_trace
