#include "rpc/src/schema.hpp"

#include "rpc/services/head/head.pb.h"
#include "rpc/services/pal/pal.pb.h"

namespace tarnwick_rpc {
namespace {

// Naming the file's descriptor table keeps its object file, and so its registration with the
// generated pool, in every program that asks for the service.
const google::protobuf::ServiceDescriptor& service(
    const google::protobuf::internal::DescriptorTable& table, const char* name) {
  (void)&table;
  return *google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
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
