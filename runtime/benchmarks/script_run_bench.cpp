// The engine's overhead for one script run: a fresh interpreter (its thread, engine and context),
// the ten globals, the evaluation of a 10 KB script that only sets its result, and the teardown.
// Prints the median of many runs and the engine memory held at the end of a run. Run by hand:
//   build/runtime/script_run_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/src/procedure/javascript/qev/interpreter.hpp"

using namespace tarnwick::procedure::javascript;

namespace {

// About 10 KB of ordinary code in a function that is compiled but never called, then the result.
std::string make_script() {
  std::string body = "function measure(target) {\n  const samples = [];\n";
  for (int i = 0; body.size() < 10 * 1024 - 200; ++i) {
    body += "  samples.push({ index: " + std::to_string(i) + ", label: 'sample-" + std::to_string(i) +
            "', ok: target.length > " + std::to_string(i % 7) + " });\n";
  }
  body += "  return samples;\n}\n_tarnwickSetExecutionResult({ success: true });\n";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const std::string script = make_script();
  std::vector<double> micros, creates, evaluations, teardowns;
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count();
  };
  std::size_t peak = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    {
      auto step = std::chrono::steady_clock::now();
      auto interpreter = Interpreter::create(tarnwick::models::Context{}, tarnwick::Procedure{}, tarnwick::DeviceConfig{},
                                             HostServices{});
      if (!interpreter) {
        std::fprintf(stderr, "interpreter: %s\n", interpreter.error().message().c_str());
        return 1;
      }
      creates.push_back(since(step));
      step = std::chrono::steady_clock::now();
      auto result = (*interpreter)->run_blocking(script, std::nullopt, 300);
      evaluations.push_back(since(step));
      if (!result || !result->succeeded()) {
        std::fprintf(stderr, "the script run failed\n");
        return 1;
      }
      peak = std::max(peak, (*interpreter)->peak_memory_bytes());
      step = std::chrono::steady_clock::now();
      interpreter->reset();
      teardowns.push_back(since(step));
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("script bytes: %zu\nruns: %d\nmedian per run: %.1f us (create %.1f, globals and evaluation %.1f, "
              "teardown %.1f)\nengine memory at end of run: %zu bytes\n",
              script.size(), runs, median(micros), median(creates), median(evaluations), median(teardowns), peak);
  return 0;
}
