// The privileged service: a foreground daemon. SIGTERM and SIGINT stop it (exit status 0); a server
// run that fails ends it with status 1. Its status changes go to standard error (the journal under
// its systemd unit).
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "desktop/vornhelm/src/handlers/handlers.hpp"
#include "desktop/vornhelm/src/server/server.hpp"
#include "runtime/src/utils/identity/zeruz_identity.hpp"
#include "runtime/src/utils/memory_release.hpp"

int main() {
  using namespace vornhelm;
  // Before any thread starts: the frames, files and replies of a capture are freed in bursts, and
  // large buffers mapped on their own go back to the system when freed.
  tarnwick::utils::memory::tune_allocator();
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (stop_fd < 0) {
    std::perror("Error: Unexpected error: could not create the stop signal descriptor");
    return 1;
  }

  auto settings = server::ServerSettings::from_environment();
  handlers::packet_capture::PacketCapture capture;
  handlers::Services services;
  services.vault_dir = settings.vault_dir;
  services.machine_settings_dir = settings.machine_settings_dir;
  services.capture = &capture;
  services.trace_limits = {settings.vantrel_max_probes, settings.vantrel_max_timeout_seconds};
  services.device_uid = []() -> std::expected<server::vault::DeviceUid, std::string> {
    auto uid = tarnwick::utils::os::generate_device_uid();
    if (!uid) return std::unexpected(uid.error().message());
    return uid->bytes;
  };

  std::fprintf(stderr, "vornhelm: running\n");
  server::Server server(std::move(settings), std::move(services));
  auto result = server.run(stop_fd);
  if (!result) std::fprintf(stderr, "Error running vornhelm server: %s\n", result.error().display().c_str());
  std::fprintf(stderr, "vornhelm: stopped\n");
  ::close(stop_fd);
  // Under systemd the exit status is the service's status: a server run that failed (its socket
  // taken, say) must read as a failure, so that Restart=on-failure and a launcher see it; a stop is
  // a normal end.
  return result ? 0 : 1;
}
