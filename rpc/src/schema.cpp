#include "rpc/src/schema.hpp"

#include <cstdlib>

#include "rpc/services/head/head.pb.h"
#include "rpc/services/pal/pal.pb.h"

namespace tarnwick_rpc {
namespace {

// Storing the address of the file's descriptor table where the optimiser cannot drop it keeps the
// generated object file, and so its registration with the generated pool, in every program that
// asks for the service (a plain unused reference is optimised away in release builds).
const google::protobuf::ServiceDescriptor& service(
    const google::protobuf::internal::DescriptorTable& table, const char* name) {
  [[maybe_unused]] static const void* volatile keep = nullptr;
  keep = &table;
  const auto* found = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
  if (found == nullptr) std::abort();  // the schema is compiled into this library; never absent
  return *found;
}

}  // namespace

const google::protobuf::ServiceDescriptor& pal_service() {
  static const auto& s = service(descriptor_table_services_2fpal_2fpal_2eproto, "tarnwick.Pal");
  return s;
}

const google::protobuf::ServiceDescriptor& head_service() {
  static const auto& s = service(descriptor_table_services_2fhead_2fhead_2eproto, "tarnwick.Head");
  return s;
}

}  // namespace tarnwick_rpc
