// Connects the script host's PAL bridge to the runtime's RPC client: the target its calls go to.
#pragma once

#include <memory>

#include "runtime/src/procedure/javascript/qev/functions/pal/pal_call.hpp"

namespace tarnwick::runtimes::adapters {

inline std::shared_ptr<const procedure::javascript::qev::functions::pal::PalCallTarget> pal_target_on(
    utils::rpc::Client client) {
  return std::make_shared<const procedure::javascript::qev::functions::pal::PalCallTarget>(
      procedure::javascript::qev::functions::pal::PalCallTarget{std::move(client)});
}

}  // namespace tarnwick::runtimes::adapters
