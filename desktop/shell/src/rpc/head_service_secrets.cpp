// Secrets, the settings store and the provisioned device: what the runtime keeps through the
// desktop. Secrets go to the vault of the privileged service, one request each; settings go to the
// encrypted "store.json". None of these operations logs a key or a value. The privileged requests
// block the calling worker for their exchange, as the runtime expects of these calls.
#include "desktop/shell/src/rpc/head_service.hpp"

#include "desktop/shell/src/utils/config/encrypted_store.hpp"
#include "desktop/shell/src/utils/config/settings_store.hpp"
#include "desktop/shell/src/utils/logging/error_reporting.hpp"
#include "desktop/shell/src/utils/provisioned_device/stored_provisioned_device.hpp"
#include "desktop/shell/src/utils/secret_store/secret_store.hpp"
#include "desktop/shell/src/utils/system_tray/tray.hpp"
#include "desktop/vornhelm/src/client/client.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/uuid.hpp"

namespace tarnwick_desktop::rpc {
namespace {

constexpr const char* secrets_log_target = "tarnwick_desktop::rpc::head_service";

// The settings store's key stays out of `Head`'s reach: no caller needs it, and a replaced key
// would leave the store undecryptable.
bool is_store_key(std::string_view key) { return key == encrypted_store::kStoreEncryptionKeySecret; }

grpc::Status store_failure(const std::string& display) {
  return grpc::Status(grpc::StatusCode::INTERNAL, "Error getting store: " + display);
}

grpc::Status secret_write_failure(const std::string& display) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Error storing secret key: " + display);
}

}  // namespace

asio::awaitable<Response<tarnwick::GetKeyValueResponse>> HeadService::get_secret(Request<tarnwick::GetKeyValuePayload> request) const {
  tarnwick::GetKeyValueResponse reply;
  if (is_store_key(request.message.key())) co_return reply;
  auto value = secret_store::get_secret(request.message.key(), app_);
  // The cause may name the vault's state; the caller learns only that the secret is unavailable.
  if (!value) co_return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Secret is unavailable"));
  if (*value) reply.set_value(std::move(**value));
  co_return reply;
}

asio::awaitable<Response<Empty>> HeadService::set_secret(Request<tarnwick::SetKeyValuePayload> request) const {
  if (is_store_key(request.message.key())) {
    co_return std::unexpected(secret_write_failure("the key is reserved for the settings store"));
  }
  auto stored = secret_store::store_secret(request.message.key(), request.message.value(), app_);
  tarnwick_rpc::wipe_secret_fields(request.message);
  if (!stored) co_return std::unexpected(secret_write_failure(stored.error()));
  co_return Empty();
}

asio::awaitable<Response<tarnwick::GetKeyValueResponse>> HeadService::get_key_value(Request<tarnwick::GetKeyValuePayload> request) const {
  auto store = settings_store::open(app_);
  if (!store) co_return std::unexpected(store_failure(store.error()));
  tarnwick::GetKeyValueResponse reply;
  if (auto value = (*store)->get(request.message.key())) {
    reply.set_value(value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  co_return reply;
}

asio::awaitable<Response<Empty>> HeadService::set_key_value(Request<tarnwick::SetKeyValuePayload> request) const {
  auto store = settings_store::open(app_);
  if (!store) co_return std::unexpected(store_failure(store.error()));
  // Saved by the store's own delayed save; its failure is the store's to report.
  (*store)->set(request.message.key(), nlohmann::json(request.message.value()));
  co_return Empty();
}

asio::awaitable<Response<Empty>> HeadService::update_provisioned_device(
    Request<tarnwick::UpdateProvisionedDeviceRequest> request) const {
  if (tarnwick::log::enabled(tarnwick::log::Level::Trace, secrets_log_target)) {
    tarnwick::log::trace(secrets_log_target,
                         "Received Update Provisioned Device request: " + pal::rpc::service::request_debug_text(request));
  }
  const auto& m = request.message;
  logging::error_reporting::update_error_scope(m.customer_uid(), m.sensor_gateway_url());
  auto customer_uid = tarnwick::Uuid::parse(m.customer_uid());
  if (!customer_uid) {
    co_return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                           "Invalid customer_uid format: " + customer_uid.error().message()));
  }
  auto uid = tarnwick::Uuid::parse(m.uid());
  if (!uid) {
    co_return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid uid format:" + uid.error().message()));
  }
  const ProvisionedDevice device{m.customer_name(), *customer_uid, *uid, m.sensor_gateway_url()};
  // A device that is not wholly stored is no provisioning: the caller hears of it, and the
  // management token stays so that the next cycle can provision again.
  if (auto stored = store_provisioned_device(device, app_); !stored) co_return std::unexpected(secret_write_failure(stored.error()));
  utils::system_tray::provisioned_device_changed(app_);
  vornhelm::client::Client client;
  if (auto cleared = client.clear_mdm_provisioning_token(); !cleared) {
    tarnwick::log::error(secrets_log_target, "Failed to clear MDM provisioning token after successful provisioning",
                         {{"error", cleared.error().display()}});
  }
  co_return Empty();
}

asio::awaitable<Response<Empty>> HeadService::delete_provisioned_device(Request<Empty>) const {
  vornhelm::client::Client client;
  if (auto destroyed = client.destroy_stronghold({secret_store::vault_path(app_)}); !destroyed) {
    tarnwick::log::error(secrets_log_target, "Failed to destroy stronghold while deleting provisioned device",
                         {{"error", destroyed.error().display()}});
  }
  // Does not return where the program can restart itself; where it cannot (the reason is logged),
  // the caller gets an empty reply and the program goes on without the vault's secrets.
  if (auto restarted = app_.restart(); !restarted) {
    tarnwick::log::error(secrets_log_target, "Failed to restart the program after deleting the provisioned device",
                         {{"error", restarted.error()}});
  }
  utils::system_tray::provisioned_device_changed(app_);
  co_return Empty();
}

}  // namespace tarnwick_desktop::rpc
