/*
 * A wait is over once the stop flag is set or the deadline, if any, has passed.
 */
#include "runtime/src/utils/net/bounds.hpp"

namespace tarnwick::net {

bool Bounds::over() const { return stopped() || (deadline && Clock::now() >= *deadline); }

}  // namespace tarnwick::net
