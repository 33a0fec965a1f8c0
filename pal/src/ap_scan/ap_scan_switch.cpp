#include "pal/src/ap_scan/ap_scan_switch.hpp"

#include "runtime/src/utils/log.hpp"

#include <mutex>

namespace pal::ap_scan {
namespace {

constexpr const char* log_target = "pal::ap_scan::common";

// Created on first use and never destroyed, so it is usable until the process ends.
struct Switch {
  std::mutex mutex;
  bool enabled = true;
};

Switch& ap_scans_switch() {
  static Switch* instance = new Switch;
  return *instance;
}

void set(bool enabled) {
  Switch& s = ap_scans_switch();
  std::lock_guard lock(s.mutex);
  s.enabled = enabled;
}

}  // namespace

void enable_ap_scans() {
  tarnwick::log::info(log_target, "ENABLING AP SCANS");
  set(true);
}

void disable_ap_scans() {
  tarnwick::log::info(log_target, "DISABLING AP SCANS");
  set(false);
}

bool ap_scans_enabled() {
  Switch& s = ap_scans_switch();
  std::lock_guard lock(s.mutex);
  return s.enabled;
}

}  // namespace pal::ap_scan
