// Facts about this build and this run, set once when logging starts and read by the debug context.
#pragma once

#include <string>

namespace tarnwick_desktop {

inline constexpr std::string_view kZeruzVersion = TARNWICK_RELEASE_VERSION;

struct ZeruzInfo {
  std::string version;
  std::string commit_hash;       // 40 lower-case hexadecimal digits, fixed by the build
  std::string zeruz_start_time;  // RFC 3339 in UTC, "+00:00"
};

// The first call stores the record with the current time; later calls keep it.
void init_zeruz_info();
// Null until init_zeruz_info() has run.
const ZeruzInfo* zeruz_info();
// The build's commit.
std::string_view build_commit_hash();

}  // namespace tarnwick_desktop
