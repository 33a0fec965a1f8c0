// Suspend and resume from systemd-logind's PrepareForSleep signal on the system bus. Without a
// system bus or logind the registration fails, and no power event ever arrives.
#pragma once

#include <memory>

#include "pal/src/windows_wrappers/windows_api/wlan_api.hpp"

namespace pal::windows_wrappers {

class LogindPowerApi final : public PowerApi {
 public:
  LogindPowerApi();
  ~LogindPowerApi() override;
  Win32Error register_suspend_resume_notification(PowerEventCallback callback) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pal::windows_wrappers
