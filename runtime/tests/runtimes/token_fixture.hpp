// Provisioning tokens made by python3-cryptography, the independent Fernet implementation.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "runtime/tests/records/python_reference.hpp"

namespace tarnwick::runtimes::qev::testing {

// Matches now in the script; token_clock returns it so decoding sees the same time the tokens were
// made at.
inline constexpr std::int64_t kTokenNow = 1'700'000'000;

// production and staging hold the two generated keys, and tokens maps each token name printed by
// the script to its text.
struct Tokens {
  std::string production, staging;
  std::map<std::string, std::string> tokens;
};

inline const Tokens& tokens() {
  // A function-local static is built once on first call and shared by every test, so the Python
  // script runs once per test process.
  static const Tokens t = [] {
    const std::string script = R"PY(
from cryptography.fernet import Fernet
now = 1700000000
keys = [Fernet.generate_key() for _ in range(2)]
for k in keys: print(k.decode())
full = b'{"customer_uid":"0b5c3e4a-1111-4222-8333-444455556666","provision_token":"reg-secret-9f","sensor_gateway_url":"https://gw.test/","dashgroup_uid":"dg-1","hierarchy_node_uid":"hn-2"}'
bare = b'{"customer_uid":"0b5c3e4a-1111-4222-8333-444455556666","provision_token":"reg-secret-9f","sensor_gateway_url":"https://gw.test"}'
print("production", Fernet(keys[0]).encrypt_at_time(full, now).decode())
print("staging", Fernet(keys[1]).encrypt_at_time(bare, now).decode())
print("foreign", Fernet(Fernet.generate_key()).encrypt_at_time(full, now).decode())
)PY";
    std::istringstream lines(tarnwick::testing_support::run_python(script));
    Tokens r;
    // The script prints the two keys first, one per line, then name and token pairs that the loop
    // reads as whitespace-separated words.
    std::getline(lines, r.production);
    std::getline(lines, r.staging);
    std::string name, token;
    while (lines >> name >> token) r.tokens[name] = token;
    return r;
  }();
  return t;
}

// Passed to gateway_url as its clock, in place of the current time.
inline std::int64_t token_clock() { return kTokenNow; }

}  // namespace tarnwick::runtimes::qev::testing
