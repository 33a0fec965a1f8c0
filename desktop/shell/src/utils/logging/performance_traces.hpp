// Performance traces: spans at info level and above are followed as a trace per thread. The
// outermost followed span is the trace's transaction, the followed spans inside it its child
// spans. Whether a trace is recorded at all is decided by chance when its transaction opens, at
// the traces sample rate (0 records none, 1 every one); a recorded transaction is handed back
// when it closes, for the error-reporting client to send.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/src/utils/clock.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/log_spans.hpp"

namespace tarnwick_desktop::logging::performance_traces {

struct TraceContext {
  std::string trace_id;  // 32 hexadecimal digits
  std::string span_id;   // 16 hexadecimal digits
};

struct FinishedSpan {
  std::string span_id, parent_span_id;
  std::string name, target;
  tarnwick::log::Fields fields;
  std::chrono::system_clock::time_point start, end;
};

struct Transaction {
  TraceContext context;
  std::string name, target;
  tarnwick::log::Fields fields;
  std::chrono::system_clock::time_point start, end;
  std::vector<FinishedSpan> spans;  // in the order they closed
};

// Spans are told to it on the thread they open and close on; each thread's trace is its own.
class TraceRecorder {
 public:
  // `sample_rate` outside [0, 1] is clamped.
  // `chance` decides which traces are recorded; identifiers come from the system's random source.
  TraceRecorder(double sample_rate, const tarnwick::utils::WallClock& clock, tarnwick::utils::RandomSource& chance);
  ~TraceRecorder();
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  void entered(const tarnwick::log::SpanInfo& span);
  // The transaction, when this closes the transaction of a recorded trace.
  std::optional<Transaction> exited(const tarnwick::log::SpanInfo& span);
  // The innermost followed span of the calling thread's recorded trace, if one is open.
  std::optional<TraceContext> current() const;

 private:
  static std::string random_hex(int words);

  std::uint64_t serial_;
  double sample_rate_;
  const tarnwick::utils::WallClock* clock_;
  tarnwick::utils::RandomSource* chance_;
};

}  // namespace tarnwick_desktop::logging::performance_traces
