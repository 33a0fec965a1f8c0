/*
 * Maps full paths, each built as "/" plus the service name plus "/" plus the method name, to
 * method factories; lookup needs an exact match: "tarnwick.Pal" and "Curl" give
 * "/tarnwick.Pal/Curl".
 */
#include "rpc/src/server/method_table.hpp"

namespace tarnwick_rpc::server {

ServiceTable::ServiceTable(std::string_view service_name)
    : prefix_("/" + std::string(service_name) + "/") {}

void ServiceTable::add(std::string_view method, MethodFactory factory) {
  // Adding a method name twice replaces its earlier factory.
  methods_.insert_or_assign(prefix_ + std::string(method), std::move(factory));
}

const MethodFactory* ServiceTable::find(std::string_view path) const {
  auto found = methods_.find(path);
  return found == methods_.end() ? nullptr : &found->second;
}

}  // namespace tarnwick_rpc::server
