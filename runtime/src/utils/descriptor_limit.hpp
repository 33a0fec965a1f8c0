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

// Just before an exec: puts back the soft limit found before the raise (nothing if there was none).
// In a child between fork and exec, so that the program started gets the session's limit; and in
// this process before it executes a new image of itself in its place, so that the new image finds
// that limit, raises it and remembers it in its turn. Only async-signal-safe calls.
void restore_descriptor_limit_for_exec();

// After an exec in this process failed: the raised limit again, as before
// restore_descriptor_limit_for_exec (nothing if there was no raise).
void raise_descriptor_limit_again();

}  // namespace tarnwick::utils
