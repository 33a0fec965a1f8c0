/*
 * Configures the runtime either from a provisioning token or from a stored provisioned device,
 * chosen by the variant in the runtime parameters. The token path generates a key, decrypts the
 * token, reads the MAC address and device identity, and registers the device with the backend. It
 * then saves the key in the vault, sets the global state and saves the device. The stored path
 * checks that the device UID still matches, loads the private key from the vault and sets the same
 * state. Most failures on either path set an error state through the services before returning the
 * error.
 */
#include "runtime/src/runtimes/qev/configure_runtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/log.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace tarnwick::runtimes::qev {

namespace {

// The log target for the provisioning reply's failure text, kept apart from the runtime's own
// target.
constexpr const char* kProvisionTarget = "tarnwick::utils::api::provision_device";

// Maps one hex digit of either case to 0–15 and anything else to -1, which the MAC parser rejects
// as an invalid digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct ProvisionRequest {
  std::string public_key;
  std::string customer_uid;
  std::string mac_address;
  std::string provision_token;
  std::string sensor_serial;
  std::string uid;
};

// Keys are written in a fixed order, and platform_name is a constant. With with_token false the
// token is left out, so the body can be logged without it.
std::string request_body(const ProvisionRequest& r, bool with_token) {
  json::Writer w;
  w.begin_object();
  w.key("authentication_public_key").string(r.public_key);
  w.key("customer_uid").string(r.customer_uid);
  w.key("mac_address").string(r.mac_address);
  w.key("platform_name").string("tarnwick");
  if (with_token) w.key("provision_token").string(r.provision_token);
  w.key("sensor_serial").string(r.sensor_serial);
  w.key("uid").string(r.uid);
  w.end_object();
  return w.take();
}

TarnwickResult<ProvisionedDevice> read_provisioned_device(const std::string& body, const std::string& gateway_url) {
  // Every decode failure becomes an unhandled API error of kind Decode, with the reason appended
  // to a fixed prefix.
  auto decoding = [](const std::string& what) {
    return TarnwickError::unhandled_api_error(ForeignError("error decoding response body: " + what, "Decode"));
  };
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(decoding(e.what()));
  }
  if (!parsed.is_object()) return std::unexpected(decoding("expected an object"));
  ProvisionedDevice device;
  // All three fields must be present strings before any of them is read; after that, the two UIDs
  // must also parse.
  for (const char* key : {"uid", "customer_uid", "customer_name"}) {
    if (!parsed.contains(key) || !parsed[key].is_string()) {
      return std::unexpected(decoding(fmt::format("missing or invalid field `{}`", key)));
    }
  }
  auto uid = Uuid::parse(parsed["uid"].get<std::string>());
  auto customer = Uuid::parse(parsed["customer_uid"].get<std::string>());
  if (!uid) return std::unexpected(decoding("uid: " + uid.error().message()));
  if (!customer) return std::unexpected(decoding("customer_uid: " + customer.error().message()));
  device.uid = *uid;
  device.customer_uid = *customer;
  device.customer_name = parsed["customer_name"].get<std::string>();
  // The gateway URL is the one the request was sent to, not a value from the reply.
  device.sensor_gateway_url = gateway_url;
  return device;
}

// Why a reply's body could not be read, in the client's words where it gave them.
ForeignError unreadable(const HttpReply& reply, const char* fallback, const char* kind) {
  // Uses the client's own reason when it gave one, and the fallback text otherwise.
  return ForeignError(reply.body_error.empty() ? std::string(fallback) : reply.body_error, kind);
}

asio::awaitable<TarnwickResult<ProvisionedDevice>> provision_device(BackendApi& backend, const ProvisionRequest& request,
                                                                    const std::string& gateway_url) {
  const std::string url = gateway_url + "/sensor/actions/provision";
  auto reply = co_await backend.post_plain_json(url, request_body(request, true));
  if (!reply) co_return std::unexpected(TarnwickError::unhandled_api_error(reply.error()));
  // Only a 2xx reply is read as a device. A 2xx with an unreadable body fails as Decode; any other
  // status with an unreadable body fails as Body.
  if (reply->status >= 200 && reply->status <= 299) {
    if (!reply->body) co_return std::unexpected(TarnwickError::unhandled_api_error(unreadable(*reply, "error decoding response body", "Decode")));
    co_return read_provisioned_device(*reply->body, gateway_url);
  }
  if (!reply->body) co_return std::unexpected(TarnwickError::unhandled_api_error(unreadable(*reply, "error reading response body", "Body")));
  // Every other status becomes a provisioning error whose text is the reply body plus the URL; the
  // status code is not part of the message.
  const std::string text = fmt::format("{} for URL {}", *reply->body, url);
  log::error(kProvisionTarget, text);
  co_return std::unexpected(TarnwickError::provisioning_error(text));
}

GlobalStateValues state_values(utils::api::SharedPem private_key, const ProvisionedDevice& device,
                               const RuntimeParams& params) {
  // The positional order must match GlobalStateValues: key, gateway URL, version, commit hash,
  // customer UID, device UID.
  return GlobalStateValues{std::move(private_key), device.sensor_gateway_url, params.app_version, params.commit_hash,
                           device.customer_uid, device.uid};
}

// The state is set once per device: a later configuration for the same device keeps it, one for
// another device (re-provisioned after a deprovision, a new key) replaces it whole.
void set_global_state(GlobalStateCell& cell, GlobalStateValues values) {
  auto current = cell.get();
  // Equal values leave the cell untouched, so a repeated configuration does not rebuild the state
  // or its client.
  if (current && *current == values) return;
  cell.set(std::move(values));
}

asio::awaitable<TarnwickResult<Configuration>> from_token(const RuntimeParams& params, const ProvisioningToken& token,
                                                          const models::NetworkInterface& interface,
                                                          ConfigureServices& s) {
  log::trace(kRuntimeTarget, "Attempting to configure runtime using provisioning token");
  // A new key on every token configuration; a key or public-key failure returns without setting
  // any error state.
  auto generated = s.keys.generate_private_key();
  if (!generated) co_return std::unexpected(generated.error());
  // From here on the key lives only in the wiped holder, on every path out of this function.
  const utils::api::SharedPem private_key(std::move(*generated));
  auto public_key = s.keys.public_key_pem(private_key.view());
  if (!public_key) co_return std::unexpected(public_key.error());
  log::trace(kRuntimeTarget, "Generated public key from new private key");

  // Decrypted with the production and staging keys, checked against the token clock; any failure
  // sets InvalidProvisioningToken.
  auto payload = models::decrypt_provisioning_token(token.token, token.production_key, token.staging_key, s.token_clock);
  if (!payload) {
    log::error(kRuntimeTarget, "Error while trying to decode the provisioning token: " + payload.error().message());
    co_await s.states.create_error(ErrorState::InvalidProvisioningToken);
    co_return std::unexpected(payload.error());
  }
  log::trace(kRuntimeTarget, "Provisioning device to customer with UID: " + payload->customer_uid);

  auto mac = parse_mac_address(interface.mac_address);
  if (!mac) {
    // Without a MAC address the device cannot register: show it, rather than failing silently.
    auto error = TarnwickError::mac_address_parsing_error(mac.error());
    log::error(kRuntimeTarget, "Unable to read the MAC address of the default network interface: " + error.message());
    co_await s.states.create_error(ErrorState::MacAddressUnretrievable);
    co_return std::unexpected(error);
  }

  // The shared exit for identity and backend failures: it logs, sets UnableToProvisionDevice and
  // returns the same error.
  auto fail = [&s](TarnwickError error) -> asio::awaitable<TarnwickResult<Configuration>> {
    log::error(kRuntimeTarget, "Error while trying to provision device: " + error.message());
    co_await s.states.create_error(ErrorState::UnableToProvisionDevice);
    co_return std::unexpected(std::move(error));
  };
  auto uid = utils::os::generate_device_uid(s.identity);
  if (!uid) co_return co_await fail(uid.error());
  auto zeruz_id = utils::os::get_zeruz_id(s.identity);
  if (!zeruz_id) co_return co_await fail(zeruz_id.error());

  // Brace order follows ProvisionRequest's fields: public key, customer UID, formatted MAC, token,
  // the serial from get_zeruz_id, and the device UID as text.
  const ProvisionRequest request{*public_key,           payload->customer_uid, format_mac_address(*mac),
                                 payload->provision_token, *zeruz_id,         uid->to_string()};
  log::trace(kRuntimeTarget, "Provisioning device with details: " + request_body(request, false));
  // Registration goes to the gateway URL carried in the token.
  auto device = co_await provision_device(s.backend, request, payload->sensor_gateway_url);
  if (!device) co_return co_await fail(device.error());

  log::trace(kRuntimeTarget, "Successfully provisioned device to customer with UID: " + device->customer_uid.to_string());
  log::trace(kRuntimeTarget, "Provisioning successful, saving private key on `head`");
  // The one copy the request needs; the call wipes it once it is sent.
  auto saved = co_await s.vault.set_secret("private_key", std::string(private_key.view()));
  // Reached only after the backend accepted the device. If the key cannot be saved, neither the
  // global state nor the stored device is written.
  if (!saved) {
    log::error(kRuntimeTarget, "Error while trying to save private key, resetting provisioning: " + saved.error().message());
    co_await s.states.create_error(ErrorState::UnableToProvisionDevice);
    co_return std::unexpected(saved.error());
  }
  log::trace(kRuntimeTarget, "Saving configuration to global state for further use");
  // The key is saved first, then the global state is set, and the provisioned device is saved
  // last.
  set_global_state(s.global_state, state_values(private_key, *device, params));
  log::trace(kRuntimeTarget, "Saving provisioned device to `head`");
  co_await s.vault.update_provisioned_device(*device);
  co_return Configuration{*device, std::move(*payload)};
}

asio::awaitable<TarnwickResult<Configuration>> from_stored_device(const RuntimeParams& params,
                                                                  const ProvisionedDevice& device,
                                                                  ConfigureServices& s) {
  log::trace(kRuntimeTarget, "Attempting to configure runtime using config from a stored provisioned device");
  auto uid = utils::os::generate_device_uid(s.identity);
  if (!uid) co_return std::unexpected(uid.error());
  // A changed UID means the stored record no longer matches this machine, so the record is deleted
  // before failing.
  if (*uid != device.uid) {
    log::warn(kRuntimeTarget, "Device UID has changed, resetting provisioning");
    co_await s.vault.delete_provisioned_device();
    co_await s.states.create_error(ErrorState::UnableToProvisionDevice);
    co_return std::unexpected(TarnwickError::provisioning_error("Device UID has changed. Device must be re-provisioned."));
  }
  auto key = co_await s.vault.get_secret("private_key");
  // The outer result fails when the vault read fails, and the inner optional is empty when no key
  // is stored; only the empty case deletes the stored device.
  if (!key) {
    log::trace(kRuntimeTarget,
               "Runtime configuration failed, there was an error while trying to retrieve the private key.This is likely "
               "just caused by the user cancelling the prompt, if it's something worse it will be logged in the head");
    co_await s.states.create_error(ErrorState::UnableToProvisionDevice);
    co_return std::unexpected(key.error());
  }
  if (!*key) {
    log::warn(kRuntimeTarget,
              "Runtime configuration failed, a provisioned device was provided but no private key exists,deleting the "
              "existing provisioned device to clean up");
    co_await s.vault.delete_provisioned_device();
    co_await s.states.create_error(ErrorState::UnableToProvisionDevice);
    co_return std::unexpected(
        TarnwickError::provisioning_error("No private key found for provisioned device. Device must be re-provisioned."));
  }
  log::trace(kRuntimeTarget, "Successfully got a private key, using it to configure the runtime");
  utils::api::SharedPem private_key(std::move(**key));
  // The stored device is written back before the state is set, and the configuration carries no
  // token payload.
  co_await s.vault.update_provisioned_device(device);
  set_global_state(s.global_state, state_values(std::move(private_key), device, params));
  co_return Configuration{device, std::nullopt};
}

}  // namespace

std::expected<std::array<std::uint8_t, 6>, TarnwickError::MacParseFailure> parse_mac_address(std::string_view text) {
  std::array<std::uint8_t, 6> mac{};
  // Accepts 12 bare hex digits, or 17 characters in which each pair is followed by ':' or '-'. For
  // "00:1A:2B:3C:4D:5E", i=1 gives at=3, checks text[2]==':' and reads '1','A' as 1*16+10 = 26.
  const bool plain = text.size() == 12;
  if (!plain && text.size() != 17) return std::unexpected(TarnwickError::MacParseFailure::InvalidLength);
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t at = plain ? i * 2 : i * 3;
    if (!plain && i > 0 && text[at - 1] != ':' && text[at - 1] != '-') {
      return std::unexpected(TarnwickError::MacParseFailure::InvalidDigit);
    }
    const int high = hex_value(text[at]);
    const int low = hex_value(text[at + 1]);
    if (high < 0 || low < 0) return std::unexpected(TarnwickError::MacParseFailure::InvalidDigit);
    mac[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return mac;
}

std::string format_mac_address(const std::array<std::uint8_t, 6>& mac) {
  // Always upper-case and colon-separated, two digits per byte, so byte 10 prints as 0A.
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

asio::awaitable<TarnwickResult<Configuration>> configure_runtime(const RuntimeParams& params,
                                                                 const models::NetworkInterface& interface,
                                                                 ConfigureServices& services) {
  // A token takes this path; otherwise std::get requires the variant to hold a ProvisionedDevice.
  if (const auto* token = std::get_if<ProvisioningToken>(&params.provisioning)) {
    co_return co_await from_token(params, *token, interface, services);
  }
  co_return co_await from_stored_device(params, std::get<ProvisionedDevice>(params.provisioning), services);
}

}  // namespace tarnwick::runtimes::qev
