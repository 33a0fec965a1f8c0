// The service's log: every event of its own modules ("vornhelm…" targets, every level) becomes one
// line "<UTC time> <target>: <message>[ name=value…]". Each line goes to standard error (the
// journal), and the lines a connection's thread writes while it is served are also kept in a
// bounded buffer that the request's handler drains into `execution_logs`. Lines of other threads
// (a running capture) and between connections reach the journal only, so no reply carries lines
// that belong to another client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/vornhelm/src/models/vornhelm_error.hpp"
#include "runtime/src/utils/log.hpp"

namespace vornhelm::logging {

inline constexpr std::size_t kLogBufferCapacity = 100000;

// Installs the service's sinks once per process; later calls do nothing.
void init();

// While it lives, the current thread's lines are captured; it starts with an empty buffer.
class ConnectionCapture {
 public:
  ConnectionCapture();
  ~ConnectionCapture();
  ConnectionCapture(const ConnectionCapture&) = delete;
  ConnectionCapture& operator=(const ConnectionCapture&) = delete;
};

// Drains the buffer. A buffer that overflowed may begin inside a multi-byte character: those
// leading bytes are dropped, so a cut never fails the reply.
models::VornhelmResult<std::string> read_log_buffer();

// Exposed for tests.
std::string format_line(const tarnwick::log::Event& event);
void capture_line(std::string_view line);  // as the sink does for a captured thread

}  // namespace vornhelm::logging
