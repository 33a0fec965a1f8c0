// The service descriptors of Pal and Head, for code that dispatches by method name or path.
#pragma once

#include <google/protobuf/descriptor.h>

namespace tarnwick_rpc {

const google::protobuf::ServiceDescriptor& pal_service();
const google::protobuf::ServiceDescriptor& head_service();

}  // namespace tarnwick_rpc
