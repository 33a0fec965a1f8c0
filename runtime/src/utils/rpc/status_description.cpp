/*
 * Maps a gRPC status code number to a fixed description, using an array indexed by the code.
 */
#include "runtime/src/utils/rpc/status_description.hpp"

#include <array>

namespace tarnwick::utils::rpc {

std::string_view status_code_description(int code) {
  static constexpr std::array<std::string_view, 17> descriptions{
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  // The array holds codes 0 to 16 in gRPC order, so 4 gives the deadline text. Values such as -1
  // or 17 fall back to index 2, the UNKNOWN entry, instead of indexing past the array.
  if (code < 0 || code >= static_cast<int>(descriptions.size())) return descriptions[2];
  return descriptions[static_cast<std::size_t>(code)];
}

}  // namespace tarnwick::utils::rpc
