/*
 * Builds the `Head` service's method table: each of its 19 method names is added to a ServiceTable
 * named by head_service_name and bound, through bind_operation, to the HeadService member that
 * serves it, every binding sharing the one service pointer `s`.
 */
#include "desktop/shell/src/rpc/head_server.hpp"

namespace tarnwick_desktop::rpc {

tarnwick_rpc::server::ServiceTable head_service_table(std::shared_ptr<const HeadService> s) {
  tarnwick_rpc::server::ServiceTable table(head_service_name);
  // Names follow the declaration order in head_service.hpp: messages and service states first,
  // then secrets, the key-value store and the provisioned device, then device facts and logs.
  table.add("CreateMessage", tarnwick_rpc::server::bind_operation(s, &HeadService::create_message));
  table.add("CreateWarning", tarnwick_rpc::server::bind_operation(s, &HeadService::create_warning));
  table.add("ClearWarning", tarnwick_rpc::server::bind_operation(s, &HeadService::clear_warning));
  table.add("CreateError", tarnwick_rpc::server::bind_operation(s, &HeadService::create_error));
  table.add("ClearError", tarnwick_rpc::server::bind_operation(s, &HeadService::clear_error));
  table.add("UpdateServiceStates", tarnwick_rpc::server::bind_operation(s, &HeadService::update_service_states));
  table.add("GetSecret", tarnwick_rpc::server::bind_operation(s, &HeadService::get_secret));
  table.add("SetSecret", tarnwick_rpc::server::bind_operation(s, &HeadService::set_secret));
  table.add("GetKeyValue", tarnwick_rpc::server::bind_operation(s, &HeadService::get_key_value));
  table.add("SetKeyValue", tarnwick_rpc::server::bind_operation(s, &HeadService::set_key_value));
  table.add("DeleteProvisionedDevice", tarnwick_rpc::server::bind_operation(s, &HeadService::delete_provisioned_device));
  table.add("UpdateProvisionedDevice", tarnwick_rpc::server::bind_operation(s, &HeadService::update_provisioned_device));
  table.add("GetDeviceContext", tarnwick_rpc::server::bind_operation(s, &HeadService::get_device_context));
  table.add("GetSystemInformation", tarnwick_rpc::server::bind_operation(s, &HeadService::get_system_information));
  table.add("GetAppActivity", tarnwick_rpc::server::bind_operation(s, &HeadService::get_app_activity));
  // Bound like the others; its operation waits on the service's archive builder, so this call's
  // worker is not held while an archive is made.
  table.add("GetDebugLogs", tarnwick_rpc::server::bind_operation(s, &HeadService::get_debug_logs));
  table.add("UpdateLogLevel", tarnwick_rpc::server::bind_operation(s, &HeadService::update_log_level));
  // Shutdown and CheckShutdown are bound, but their operations answer every call with
  // UNIMPLEMENTED.
  table.add("Shutdown", tarnwick_rpc::server::bind_operation(s, &HeadService::shutdown));
  table.add("CheckShutdown", tarnwick_rpc::server::bind_operation(s, &HeadService::check_shutdown));
  return table;
}

}  // namespace tarnwick_desktop::rpc
