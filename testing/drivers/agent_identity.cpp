// agent_identity: prints the agent id and the device UID on two lines, read from the process
// environment (QEV_ZERUZ_ID) and the machine id exactly as the programs read them; a failure prints
// "ERR" and the error's text instead.
//
// usage: agent_identity
#include <iostream>

#include "runtime/src/utils/identity/zeruz_identity.hpp"
#include "testing/drivers/driver_io.hpp"

int main(int argc, char**) {
  if (argc != 1) return tarnwick::testing::usage("agent_identity");
  namespace os = tarnwick::utils::os;
  auto id = os::get_zeruz_id();
  if (!id) {
    std::cout << "ERR\n" << id.error().message() << "\n";
    return 0;
  }
  auto uid = os::generate_device_uid();
  if (!uid) {
    std::cout << "ERR\n" << uid.error().message() << "\n";
    return 0;
  }
  std::cout << *id << "\n" << uid->to_string() << "\n";
  return 0;
}
