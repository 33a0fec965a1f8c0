// The runtime's process-wide record of who the device is and how it talks to the backend: the
// private key, the gateway URL, the backend client, version and commit hash, customer and device
// UIDs, and the restrictions of the configuration in force.
//
// Setting it again replaces it whole (a new device after deprovisioning, a new key after
// re-provisioning) with a client built for the new gateway URL. get() hands out a consistent
// snapshot: a request takes one snapshot when it starts and builds its URL, signature and client
// from it alone, so no request ever mixes the key of one state with the UID of another, and nothing
// signs with a key that was replaced before the request started.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/src/models/config/global.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/api/client.hpp"
#include "runtime/src/utils/api/key_pair.hpp"
#include "runtime/src/utils/uuid.hpp"

namespace tarnwick {

struct GlobalState {
  utils::api::SharedPem private_key;  // PKCS#1 PEM, shared by every copy; never logged
  // The same key parsed once when the state is set, shared by every copy of this state and freed
  // (its secret numbers cleared) with the last; requests sign with it.
  utils::api::SigningKey signing_key;
  std::string sensor_gateway_url;
  std::vector<Restriction> restrictions;
  std::string version;
  std::string commit_hash;
  std::shared_ptr<utils::api::ApiClient> api_client;
  Uuid customer_uid;
  Uuid device_uid;

  struct Input {
    utils::api::SharedPem private_key;
    std::string sensor_gateway_url;
    std::string version;
    std::string commit_hash;
    Uuid customer_uid;
    Uuid device_uid;
  };

  // Builds the client for the input's gateway URL and makes this the state every later request
  // uses. Returns true when no state was set before, false when it replaced one.
  static bool init(Input input, utils::api::ApiClientEnvironment environment);
  // A copy of the current state (the client is shared); GlobalStateNotInitialized before init.
  static TarnwickResult<GlobalState> get();
  // Replaces the restrictions of the current state; GlobalStateNotInitialized before init.
  static TarnwickResult<void> set_restrictions(std::vector<Restriction> restrictions);
};

// The cell behind GlobalState's functions; tests make their own.
class GlobalStateCell {
 public:
  bool init(GlobalState::Input input, utils::api::ApiClientEnvironment environment);
  TarnwickResult<GlobalState> get() const;
  TarnwickResult<void> set_restrictions(std::vector<Restriction> restrictions);

 private:
  mutable std::mutex mutex_;
  // Replaced whole on every change, so a reader's copy is never half old, half new.
  std::shared_ptr<const GlobalState> state_;
};

GlobalStateCell& process_global_state();

}  // namespace tarnwick
