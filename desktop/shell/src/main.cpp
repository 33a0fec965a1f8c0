// qev_zeruz: the desktop program.
#include "desktop/shell/src/lib.hpp"
#include "runtime/src/utils/memory_release.hpp"

int main() {
  // Before any thread starts, so that every arena follows it.
  tarnwick::utils::memory::tune_allocator();
  return tarnwick_desktop::run_program({});
}
