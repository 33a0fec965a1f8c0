// The desktop's secrets through the privileged service's vault: each read and write is one
// blocking exchange with the service.
#pragma once

#include <string>

#include "desktop/shell/src/utils/secret_store/secret_access.hpp"
#include "desktop/vornhelm/src/client/client.hpp"

namespace tarnwick_desktop::secret_store {

// The vault at `stronghold_path`, reached through `client`. Failures carry the client's display text.
SecretAccess vornhelm_secret_access(std::string stronghold_path, vornhelm::client::Client client = vornhelm::client::Client());

}  // namespace tarnwick_desktop::secret_store
