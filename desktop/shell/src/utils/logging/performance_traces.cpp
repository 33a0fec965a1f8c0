#include "desktop/shell/src/utils/logging/performance_traces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace tarnwick_desktop::logging::performance_traces {
namespace {

using tarnwick::log::Level;

struct OpenSpan {
  std::size_t depth = 0;
  bool followed = false;
  std::string span_id;  // set only inside a recorded trace
  std::chrono::system_clock::time_point start;
};

// One thread's spans as one recorder saw them open.
struct ThreadTrace {
  std::uint64_t recorder = 0;
  std::vector<OpenSpan> open;
  std::optional<Transaction> transaction;  // set while a recorded trace is open
};

// A thread may be seen by several recorders (tests make more than one); each keeps its own entry,
// dropped again when the thread's last span of that recorder closes.
thread_local std::vector<ThreadTrace> trace_threads;

ThreadTrace* find_trace_thread(std::uint64_t recorder) {
  for (auto& t : trace_threads) {
    if (t.recorder == recorder) return &t;
  }
  return nullptr;
}

bool any_followed(const std::vector<OpenSpan>& open) {
  return std::any_of(open.begin(), open.end(), [](const OpenSpan& s) { return s.followed; });
}

std::atomic<std::uint64_t> next_recorder_serial{1};

}  // namespace

TraceRecorder::TraceRecorder(double sample_rate, const tarnwick::utils::WallClock& clock,
                             tarnwick::utils::RandomSource& chance)
    : serial_(next_recorder_serial.fetch_add(1)),
      sample_rate_(std::clamp(sample_rate, 0.0, 1.0)),
      clock_(&clock),
      chance_(&chance) {}

TraceRecorder::~TraceRecorder() = default;

std::string TraceRecorder::random_hex(int words) {
  std::string out;
  for (int i = 0; i < words; ++i) out += fmt::format("{:016x}", tarnwick::utils::system_random().next_u64());
  return out;
}

void TraceRecorder::entered(const tarnwick::log::SpanInfo& span) {
  ThreadTrace* t = find_trace_thread(serial_);
  if (!t) {
    trace_threads.push_back({serial_, {}, std::nullopt});
    t = &trace_threads.back();
  }
  OpenSpan open{span.depth, span.level >= Level::Info, {}, clock_->now()};
  if (open.followed && !any_followed(t->open)) {
    // A new trace: recorded or not, by chance, once for the whole trace.
    const bool sampled = sample_rate_ > 0.0 && chance_->uniform(0.0, 1.0) < sample_rate_;
    if (sampled) {
      Transaction tx;
      tx.context = {random_hex(2), random_hex(1)};
      tx.name = span.record.name;
      tx.target = std::string(span.target);
      tx.fields = span.record.fields;
      tx.start = open.start;
      open.span_id = tx.context.span_id;
      t->transaction = std::move(tx);
    }
  } else if (open.followed && t->transaction) {
    open.span_id = random_hex(1);
  }
  t->open.push_back(std::move(open));
}

std::optional<Transaction> TraceRecorder::exited(const tarnwick::log::SpanInfo& span) {
  ThreadTrace* t = find_trace_thread(serial_);
  // A span opened before this recorder was told of spans is not ours to close.
  if (!t || t->open.empty() || t->open.back().depth != span.depth) return std::nullopt;
  OpenSpan closed = std::move(t->open.back());
  t->open.pop_back();
  std::optional<Transaction> finished;
  if (closed.followed && t->transaction) {
    const auto now = clock_->now();
    auto parent = std::find_if(t->open.rbegin(), t->open.rend(), [](const OpenSpan& s) { return s.followed; });
    if (parent == t->open.rend()) {
      t->transaction->end = now;
      finished = std::move(t->transaction);
      t->transaction.reset();
    } else {
      t->transaction->spans.push_back(
          {closed.span_id, parent->span_id, span.record.name, std::string(span.target), span.record.fields, closed.start, now});
    }
  }
  if (t->open.empty()) {
    trace_threads.erase(trace_threads.begin() + (t - trace_threads.data()));
  }
  return finished;
}

std::optional<TraceContext> TraceRecorder::current() const {
  const ThreadTrace* t = find_trace_thread(serial_);
  if (!t || !t->transaction) return std::nullopt;
  for (auto s = t->open.rbegin(); s != t->open.rend(); ++s) {
    if (s->followed) return TraceContext{t->transaction->context.trace_id, s->span_id};
  }
  return std::nullopt;
}

}  // namespace tarnwick_desktop::logging::performance_traces
