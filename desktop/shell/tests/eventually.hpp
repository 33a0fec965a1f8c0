// Waits, generously for a loaded machine, until a condition holds.
#pragma once

#include <chrono>
#include <thread>

namespace tarnwick_desktop::testing {

template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace tarnwick_desktop::testing
