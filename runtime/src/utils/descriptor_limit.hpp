// The process's limit of open descriptors. The soft limit a desktop session gives its programs is
// 1024 (the hard limit is far higher); a program that needs more raises its own soft limit to the
// hard one at start, and gives the programs it starts the soft limit it found, since some of them
// may still wait on descriptors with select(), which cannot see one above 1023.
#pragma once

#include <expected>
#include <string>

namespace tarnwick::utils {

// Raises the soft RLIMIT_NOFILE to the hard limit; remembers the soft limit found. Call once, at
// the start of a program, before its threads start.
std::expected<void, std::string> raise_descriptor_limit();

// In a child between fork and exec: puts back the soft limit found before the raise (nothing if
// there was none). Only async-signal-safe calls.
void restore_descriptor_limit_for_exec();

}  // namespace tarnwick::utils
