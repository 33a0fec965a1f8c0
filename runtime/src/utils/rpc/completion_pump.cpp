#include "runtime/src/utils/rpc/completion_pump.hpp"

#include <thread>

namespace tarnwick::utils::rpc::detail {

namespace {

struct Pump {
  grpc::CompletionQueue queue;
  std::thread thread{[this] {
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
      auto* op = static_cast<PumpTag*>(tag);
      op->complete(ok);
      delete op;
    }
  }};
};

}  // namespace

grpc::CompletionQueue& completion_queue() {
  // Never destroyed: calls may still be completing while the process exits.
  static Pump* pump = new Pump();
  return pump->queue;
}

}  // namespace tarnwick::utils::rpc::detail
