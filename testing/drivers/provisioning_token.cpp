// provisioning_token: decrypts a provisioning token read from stdin with the production key, then
// the staging key, and prints "OK" and the payload's debug rendering, or "ERR" and the error's text,
// on two lines. What the decryption logs goes to stderr. The registration credential inside the
// payload is masked in the rendering.
//
// usage: provisioning_token PRODUCTION_KEY STAGING_KEY < token
// stdin holds the token; one final line feed (and a carriage return before it) is not part of it.
#include <iostream>
#include <string>

#include "runtime/src/models/provisioning_token.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "testing/drivers/driver_io.hpp"
#include "testing/drivers/stderr_log_sink.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return tarnwick::testing::usage("provisioning_token PRODUCTION_KEY STAGING_KEY < token");
  std::string token = tarnwick::testing::read_all(std::cin);
  if (!token.empty() && token.back() == '\n') token.pop_back();
  if (!token.empty() && token.back() == '\r') token.pop_back();
  tarnwick::testing::log_to_stderr();
  auto payload = tarnwick::models::decrypt_provisioning_token(token, argv[1], argv[2]);
  if (!payload) {
    std::cout << "ERR\n" << payload.error().message() << "\n";
    return 0;
  }
  namespace dbg = tarnwick::debug;
  auto opt = [](const std::optional<std::string>& v) { return dbg::option(v, [](const auto& s) { return dbg::str(s); }); };
  std::cout << "OK\n"
            << dbg::Struct("ProvisioningPayload")
                   .field("customer_uid", dbg::str(payload->customer_uid))
                   .field("provision_token", "***")
                   .field("sensor_gateway_url", dbg::str(payload->sensor_gateway_url))
                   .field("dashgroup_uid", opt(payload->dashgroup_uid))
                   .field("hierarchy_node_uid", opt(payload->hierarchy_node_uid))
                   .finish()
            << "\n";
  return 0;
}
