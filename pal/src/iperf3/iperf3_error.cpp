/*
 * Turns an iperf3 failure into its display text, which is a fixed prefix for its kind followed by
 * the failure's own text, and into the gRPC status that ends the call.
 */
#include "pal/src/iperf3/iperf3_error.hpp"

namespace pal::iperf3 {

std::string Iperf3Error::display() const {
  switch (kind) {
    case Kind::InvalidConfiguration: return "invalid configuration: " + text;
    case Kind::ClientBuild: return "failed to build iperf3 client: " + text;
    case Kind::TestFailed: return "iperf3 test failed: " + text;
  }
  // Reached only for a kind outside the enumeration, and then gives the bare text.
  return text;
}

grpc::Status iperf3_build_error_status(Iperf3Error error) {
  const auto code = error.kind == Iperf3Error::Kind::InvalidConfiguration ? grpc::StatusCode::INVALID_ARGUMENT
                                                                           : grpc::StatusCode::INTERNAL;
  return grpc::Status(code, error.display());
}

}  // namespace pal::iperf3
