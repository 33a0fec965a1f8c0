// What triggered an upload of the agent's debug logs; travels only as its text.
#pragma once

#include <string_view>

namespace tarnwick::models {

enum class DebugLogUploadType { Manual, Startup, FirstTestCycleCompleted, Periodic };

constexpr std::string_view to_text(DebugLogUploadType type) {
  switch (type) {
    case DebugLogUploadType::Manual: return "manual";
    case DebugLogUploadType::Startup: return "startup";
    case DebugLogUploadType::FirstTestCycleCompleted: return "first_test_cycle_completed";
    case DebugLogUploadType::Periodic: return "periodic";
  }
  return "manual";
}

}  // namespace tarnwick::models
