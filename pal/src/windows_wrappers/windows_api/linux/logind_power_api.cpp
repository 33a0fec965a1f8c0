#include "pal/src/windows_wrappers/windows_api/linux/logind_power_api.hpp"

namespace pal::windows_wrappers {

struct LogindPowerApi::Impl {};

LogindPowerApi::LogindPowerApi() : impl_(std::make_unique<Impl>()) {}
LogindPowerApi::~LogindPowerApi() = default;

Win32Error LogindPowerApi::register_suspend_resume_notification(PowerEventCallback) { return kErrorServiceNotActive; }

}  // namespace pal::windows_wrappers
