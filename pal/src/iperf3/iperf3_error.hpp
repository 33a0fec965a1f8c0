// Failures of an iperf3 run's set-up and of the run itself, and the status each ends the call with.
#pragma once

#include <grpcpp/support/status.h>

#include <string>

namespace pal::iperf3 {

struct Iperf3Error {
  enum class Kind { InvalidConfiguration, ClientBuild, TestFailed };
  Kind kind;
  std::string text;

  std::string display() const;
};

// InvalidArgument for a refused request, Internal otherwise; the display text as the message.
grpc::Status iperf3_build_error_status(Iperf3Error error);

}  // namespace pal::iperf3
