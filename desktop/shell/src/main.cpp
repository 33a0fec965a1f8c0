// qev_zeruz: the desktop program.
#include "desktop/shell/src/lib.hpp"

int main() { return tarnwick_desktop::run_program({}); }
