/*
 * Implements the error types: ForeignError as a deep-copied chain of message, debug text and
 * optional cause, and TarnwickError as a kind plus either text payloads or one ForeignError.
 * Factory functions, most of them generated by four macros, decide which payload each kind
 * carries; message(), debug() and cause() then branch on the kind and read that payload by
 * position, so a kind's factory and its cases in these switches must agree on what was stored.
 * cut() rebuilds either type with every text bounded, leaving kind and structure unchanged.
 */
#include "runtime/src/models/tarnwick_error.hpp"

#include <array>
#include <fmt/format.h>
#include <utility>

#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick {

ForeignError::ForeignError(std::string message, std::string debug)
    : message_(std::move(message)), debug_(std::move(debug)) {}

// The source is moved onto the heap and becomes this error's cause, so errors nest as a singly
// linked chain of owned nodes.
ForeignError::ForeignError(std::string message, std::string debug, ForeignError source)
    : message_(std::move(message)),
      debug_(std::move(debug)),
      source_(std::make_unique<ForeignError>(std::move(source))) {}

// Copies the whole cause chain recursively, one new node per level, so no two errors share a
// cause.
ForeignError::ForeignError(const ForeignError& other)
    : message_(other.message_),
      debug_(other.debug_),
      source_(other.source_ ? std::make_unique<ForeignError>(*other.source_) : nullptr) {}

// Each message and debug text at every level is cut to max_bytes on its own, so a chain of three
// errors keeps up to six texts of that size.
ForeignError ForeignError::cut(std::size_t max_bytes) const {
  ForeignError out(utils::cut_text(message_, max_bytes), utils::cut_text(debug_, max_bytes));
  if (source_) out.source_ = std::make_unique<ForeignError>(source_->cut(max_bytes));
  return out;
}

// Copies into a temporary first and then move-assigns it, so a copy that throws part-way leaves
// this error unchanged; self-assignment does nothing.
ForeignError& ForeignError::operator=(const ForeignError& other) {
  if (this != &other) {
    ForeignError copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The message is the reader error's own to_string; the debug text quotes the reader's bare message
// and adds its line and column unchanged.
ForeignError ForeignError::from_json(const json::Error& error) {
  return ForeignError(error.to_string(), fmt::format("Error({}, line: {}, column: {})", debug::str(error.message),
                                                     error.line, error.column));
}

namespace {

// The operating system's error kinds by the names the logs have always used for them.
std::string_view io_kind_name(std::error_code code) {
  // Normalising to the default condition lets a system-category code be compared against
  // std::errc; a code whose condition falls in any other category has no match here and is named
  // Other.
  const auto cond = code.default_error_condition();
  if (cond.category() != std::generic_category()) return "Other";
  switch (static_cast<std::errc>(cond.value())) {
    case std::errc::no_such_file_or_directory: return "NotFound";
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted: return "PermissionDenied";
    case std::errc::connection_refused: return "ConnectionRefused";
    case std::errc::connection_reset: return "ConnectionReset";
    case std::errc::connection_aborted: return "ConnectionAborted";
    case std::errc::not_connected: return "NotConnected";
    case std::errc::address_in_use: return "AddrInUse";
    case std::errc::address_not_available: return "AddrNotAvailable";
    case std::errc::broken_pipe: return "BrokenPipe";
    case std::errc::file_exists: return "AlreadyExists";
    case std::errc::operation_would_block: return "WouldBlock";
    case std::errc::invalid_argument: return "InvalidInput";
    case std::errc::timed_out: return "TimedOut";
    case std::errc::interrupted: return "Interrupted";
    case std::errc::not_supported: return "Unsupported";
    case std::errc::not_enough_memory: return "OutOfMemory";
    // Generic codes not listed above, such as no space on device, become Uncategorized, which is
    // distinct from Other.
    default: return "Uncategorized";
  }
}

}  // namespace

// The message is "<description> (os error N)" with N the raw code value, and the debug text embeds
// the same number, the kind name from io_kind_name and the quoted description.
ForeignError ForeignError::from_io(std::error_code code) {
  std::string text = code.message();
  return ForeignError(fmt::format("{} (os error {})", text, code.value()),
                      fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code.value(), io_kind_name(code),
                                  debug::str(text)));
}

using Kind = TarnwickError::Kind;

namespace {

// Indexed by each Kind's numeric value, so entries must list every Kind in declaration order; an
// entry added or dropped here alone shifts every later name.
constexpr std::array<std::string_view, TarnwickError::kind_count> kNames = {
    "FernetDecryptionError",
    "InvalidFernetSecret",
    "ProvisioningTokenDecodingError",
    "ProvisioningError",
    "AutoConfiguredSsidError",
    "ErrorResponseFromServer",
    "UnhandledApiError",
    "RequestSendingError",
    "HostnameRetrieveError",
    "MacAddressRetrieveError",
    "MacAddressParsingError",
    "MissingDefaultNetworkInterface",
    "MissingDefaultGateway",
    "OsCommandInvocationError",
    "OsCommandProgramError",
    "PlatformInitializationError",
    "IcmpPingTestClientError",
    "TestDetailsMissing",
    "TestImplementationMissing",
    "SpecificScriptInterpreterError",
    "ScriptInterpreterError",
    "ScriptInterpreterScriptException",
    "JsonParsingError",
    "JsonError",
    "ScriptRuntimeError",
    "ScriptFetchingError",
    "RpcConnectionFailure",
    "RpcQueryStatusFailure",
    "RpcServerInstantiationError",
    "RpcEncodeError",
    "RpcRequestDecodeFailure",
    "DeviceGatewayUnreachable",
    "InvalidJsonDataEmitted",
    "InterpreterRunContextError",
    "InvalidDataEmitted",
    "UnrecognizedEntityEmitted",
    "NetworkInterfaceError",
    "InvalidArgumentError",
    "Utf8Error",
    "RsaNoPresentPrivateKeyError",
    "RsaPkcsError",
    "RsaPkcsDerError",
    "RsaError",
    "SystemTimeError",
    "StructuredFieldValueError",
    "MachineUidError",
    "LocationPermissionError",
    "MissingProcedureManifest",
    "GlobalStateNotInitialized",
    "GlobalStateUpdateError",
    "RestrictedOperation",
    "NtpError",
    "NtpAllowableError",
    "HttpError",
    "RetryableError",
    "NoTestsConfiguredForNetwork",
    "InterfaceTypeParsingError",
    "ServiceConfigParsingError",
    "GlobalTradeError",
};

}  // namespace

// Casts the kind to its position and reads the table, so Kind::InvalidFernetSecret, at index 1,
// yields "InvalidFernetSecret".
std::string_view kind_name(Kind kind) { return kNames[static_cast<std::size_t>(kind)]; }

namespace {
// The texts moved in: a braced list would copy each, and a text may be a script's whole message.
template <class... Texts>
std::vector<std::string> moved_texts(Texts&&... texts) {
  // The fold pushes arguments left to right, so texts land in parameter order and message() can
  // read them by index.
  std::vector<std::string> out;
  out.reserve(sizeof...(texts));
  (out.push_back(std::forward<Texts>(texts)), ...);
  return out;
}
}  // namespace

// Every kind goes through this constructor; which of texts and foreign a kind fills is fixed only
// by its factory.
TarnwickError::TarnwickError(Kind kind, std::vector<std::string> texts, std::optional<ForeignError> foreign)
    : kind_(kind), texts_(std::move(texts)), foreign_(std::move(foreign)) {}

// Four factory shapes: one text, no payload, a wrapped ForeignError, or a JSON reader error
// converted through ForeignError::from_json. Each expands to a full member definition, so each fn
// must also be declared in the class.
#define TEXT_KIND(fn, K) \
  TarnwickError TarnwickError::fn(std::string text) { return TarnwickError(Kind::K, moved_texts(std::move(text))); }
#define UNIT_KIND(fn, K) \
  TarnwickError TarnwickError::fn() { return TarnwickError(Kind::K, {}); }
#define FOREIGN_KIND(fn, K) \
  TarnwickError TarnwickError::fn(ForeignError e) { return TarnwickError(Kind::K, {}, std::move(e)); }
#define JSON_KIND(fn, K)                                        \
  TarnwickError TarnwickError::fn(const json::Error& e) {       \
    return TarnwickError(Kind::K, {}, ForeignError::from_json(e)); \
  }

// The shape chosen for a kind decides what message() may read for it: t(0) for text kinds, f() for
// foreign and JSON kinds, nothing for unit kinds.
FOREIGN_KIND(fernet_decryption_error, FernetDecryptionError)
UNIT_KIND(invalid_fernet_secret, InvalidFernetSecret)
JSON_KIND(provisioning_token_decoding_error, ProvisioningTokenDecodingError)
TEXT_KIND(provisioning_error, ProvisioningError)
TEXT_KIND(auto_configured_ssid_error, AutoConfiguredSsidError)
TEXT_KIND(error_response_from_server, ErrorResponseFromServer)
FOREIGN_KIND(unhandled_api_error, UnhandledApiError)
TEXT_KIND(hostname_retrieve_error, HostnameRetrieveError)
UNIT_KIND(missing_default_network_interface, MissingDefaultNetworkInterface)
UNIT_KIND(missing_default_gateway, MissingDefaultGateway)
FOREIGN_KIND(os_command_invocation_error, OsCommandInvocationError)
TEXT_KIND(os_command_program_error, OsCommandProgramError)
TEXT_KIND(platform_initialization_error, PlatformInitializationError)
FOREIGN_KIND(icmp_ping_test_client_error, IcmpPingTestClientError)
TEXT_KIND(test_implementation_missing, TestImplementationMissing)
TEXT_KIND(specific_script_interpreter_error, SpecificScriptInterpreterError)
UNIT_KIND(script_interpreter_error, ScriptInterpreterError)
TEXT_KIND(script_interpreter_script_exception, ScriptInterpreterScriptException)
JSON_KIND(json_error, JsonError)
TEXT_KIND(script_runtime_error, ScriptRuntimeError)
TEXT_KIND(rpc_connection_failure, RpcConnectionFailure)
FOREIGN_KIND(rpc_query_status_failure, RpcQueryStatusFailure)
FOREIGN_KIND(rpc_server_instantiation_error, RpcServerInstantiationError)
FOREIGN_KIND(rpc_encode_error, RpcEncodeError)
FOREIGN_KIND(rpc_request_decode_failure, RpcRequestDecodeFailure)
UNIT_KIND(device_gateway_unreachable, DeviceGatewayUnreachable)
JSON_KIND(invalid_json_data_emitted, InvalidJsonDataEmitted)
TEXT_KIND(invalid_data_emitted, InvalidDataEmitted)
TEXT_KIND(unrecognized_entity_emitted, UnrecognizedEntityEmitted)
TEXT_KIND(network_interface_error, NetworkInterfaceError)
TEXT_KIND(invalid_argument_error, InvalidArgumentError)
FOREIGN_KIND(utf8_error, Utf8Error)
UNIT_KIND(rsa_no_present_private_key_error, RsaNoPresentPrivateKeyError)
FOREIGN_KIND(rsa_pkcs_error, RsaPkcsError)
FOREIGN_KIND(rsa_pkcs_der_error, RsaPkcsDerError)
FOREIGN_KIND(rsa_error, RsaError)
FOREIGN_KIND(system_time_error, SystemTimeError)
TEXT_KIND(structured_field_value_error, StructuredFieldValueError)
TEXT_KIND(machine_uid_error, MachineUidError)
TEXT_KIND(location_permission_error, LocationPermissionError)
TEXT_KIND(missing_procedure_manifest, MissingProcedureManifest)
UNIT_KIND(global_state_not_initialized, GlobalStateNotInitialized)
TEXT_KIND(global_state_update_error, GlobalStateUpdateError)
TEXT_KIND(restricted_operation_named, RestrictedOperation)
TEXT_KIND(ntp_error, NtpError)
TEXT_KIND(ntp_allowable_error, NtpAllowableError)
FOREIGN_KIND(http_error, HttpError)
TEXT_KIND(retryable_error, RetryableError)
UNIT_KIND(no_tests_configured_for_network, NoTestsConfiguredForNetwork)
TEXT_KIND(interface_type_parsing_error, InterfaceTypeParsingError)
TEXT_KIND(service_config_parsing_error, ServiceConfigParsingError)
UNIT_KIND(global_trade_error, GlobalTradeError)

#undef TEXT_KIND
#undef UNIT_KIND
#undef FOREIGN_KIND
#undef JSON_KIND

TarnwickError TarnwickError::request_sending_error_middleware(ForeignError inner) {
  // Wraps inner in a new ForeignError whose texts prefix the inner ones, so inner message
  // "timeout" gives "Middleware error: timeout"; inner itself becomes the source that cause()
  // reports.
  std::string debug = fmt::format("Middleware({})", inner.debug());
  std::string message = fmt::format("Middleware error: {}", inner.message());
  return TarnwickError(Kind::RequestSendingError, {},
                       ForeignError(std::move(message), std::move(debug), std::move(inner)));
}

TarnwickError TarnwickError::request_sending_error_request(ForeignError inner) {
  // Same layering as the middleware case with a different message prefix and debug wrapper, so
  // both share RequestSendingError and differ only in these texts.
  std::string debug = fmt::format("Reqwest({})", inner.debug());
  std::string message = fmt::format("Request error: {}", inner.message());
  return TarnwickError(Kind::RequestSendingError, {},
                       ForeignError(std::move(message), std::move(debug), std::move(inner)));
}

TarnwickError TarnwickError::mac_address_retrieve_error() {
  // Carries a fixed foreign error with no source; cause() returns null for this kind, so only this
  // message is shown.
  return TarnwickError(Kind::MacAddressRetrieveError, {}, ForeignError("Internal API error", "InternalError"));
}

TarnwickError TarnwickError::mac_address_parsing_error(MacParseFailure failure) {
  // The failure picks one of two fixed foreign errors whose message message() shows unchanged,
  // "invalid digit" or "invalid length".
  return TarnwickError(Kind::MacAddressParsingError, {},
                       failure == MacParseFailure::InvalidDigit ? ForeignError("invalid digit", "InvalidDigit")
                                                                : ForeignError("invalid length", "InvalidLength"));
}

TarnwickError TarnwickError::test_details_missing(std::string detail, std::string test) {
  // texts[0] is the detail and texts[1] the test, the order message() reads them in.
  return TarnwickError(Kind::TestDetailsMissing, moved_texts(std::move(detail), std::move(test)));
}

TarnwickError TarnwickError::json_parsing_error(std::string type_being_parsed, std::string input_string) {
  return TarnwickError(Kind::JsonParsingError, moved_texts(std::move(type_being_parsed), std::move(input_string)));
}

TarnwickError TarnwickError::script_fetching_error(std::string script_id, std::string version, std::string reason) {
  // Stored as id, version, reason and read back as t(0), t(1), t(2).
  return TarnwickError(Kind::ScriptFetchingError, moved_texts(std::move(script_id), std::move(version), std::move(reason)));
}

TarnwickError TarnwickError::interpreter_run_context_error(std::string step, std::string failure) {
  // Only step appears in message(); failure is kept as texts[1] and appears only in debug().
  return TarnwickError(Kind::InterpreterRunContextError, moved_texts(std::move(step), std::move(failure)));
}

std::string TarnwickError::message() const {
  // t indexes texts_ and f dereferences foreign_ directly, so each case may use only the payload
  // its factory stores: one text for single-text kinds, two for TestDetailsMissing and
  // JsonParsingError, three for ScriptFetchingError.
  const auto t = [&](std::size_t i) -> const std::string& { return texts_[i]; };
  const auto f = [&]() -> const std::string& { return foreign_->message(); };
  switch (kind_) {
    case Kind::FernetDecryptionError: return "Failed to decrypt provisioning token.";
    case Kind::InvalidFernetSecret: return "Invalid Fernet Secret - the secret given is invalid.";
    case Kind::ProvisioningTokenDecodingError: return "Failed to decode provisioning token.";
    case Kind::ProvisioningError: return "Failed to provision device - " + t(0);
    case Kind::AutoConfiguredSsidError: return "Error while trying to auto-configure SSID - " + t(0);
    case Kind::ErrorResponseFromServer: return "Error response from server - " + t(0);
    // These kinds show the wrapped error's message as it is, with no prefix of their own.
    case Kind::UnhandledApiError:
    case Kind::RequestSendingError:
    case Kind::MacAddressRetrieveError:
    case Kind::MacAddressParsingError: return f();
    case Kind::HostnameRetrieveError: return "Error while retrieving hostname for device - " + t(0);
    case Kind::MissingDefaultNetworkInterface: return "No default network interface found";
    case Kind::MissingDefaultGateway: return "No default gateway found";
    case Kind::OsCommandInvocationError: return "OS command invocation failure - " + f();
    case Kind::OsCommandProgramError: return "OS command program failure - " + t(0);
    case Kind::PlatformInitializationError: return "Platform initialization error - " + t(0);
    case Kind::IcmpPingTestClientError: return "Error creating ICMP ping client";
    // With detail "port" and test "svc-1" this reads "port is missing in test config for svc-1".
    case Kind::TestDetailsMissing: return t(0) + " is missing in test config for " + t(1);
    case Kind::TestImplementationMissing: return "Testing code for this service is not implemented yet - " + t(0);
    case Kind::SpecificScriptInterpreterError: return "Could not effectively interpret the script: " + t(0);
    case Kind::ScriptInterpreterError: return "Could not effectively interpret the script";
    case Kind::ScriptInterpreterScriptException: return "Script threw exception: " + t(0);
    case Kind::JsonParsingError: return "Unable to parse type " + t(0) + " from string " + t(1);
    case Kind::JsonError: return "JSON related error";
    case Kind::ScriptRuntimeError: return "The Script failed to complete it's run " + t(0);
    case Kind::ScriptFetchingError:
      return "Failed to retrieve script id:" + t(0) + " version" + t(1) + ": " + t(2);
    case Kind::RpcConnectionFailure: return "Failed to connect to the server: " + t(0);
    case Kind::RpcQueryStatusFailure: return "Error making the querying: " + f();
    case Kind::RpcServerInstantiationError: return "Error provisioning RPC Server: " + f() + ".";
    case Kind::RpcEncodeError: return "Failure encoding the GRPC Response: " + f();
    case Kind::RpcRequestDecodeFailure: return "Failed to decode message: " + f();
    case Kind::DeviceGatewayUnreachable: return "Unable to reach device gateway";
    case Kind::InvalidJsonDataEmitted: return "Failed to coerce emitted data to JSON value: " + f();
    case Kind::InterpreterRunContextError:
      return "There was an issue while updating or getting the context for an interpreter run: " + t(0);
    case Kind::InvalidDataEmitted: return "Failed to coerce emitted data to type: " + t(0);
    case Kind::UnrecognizedEntityEmitted: return "Unrecognized entity type emitted: " + t(0);
    case Kind::NetworkInterfaceError: return "Failure to retrieve the Network Interface: " + t(0);
    case Kind::InvalidArgumentError: return "Invalid argument passed: " + t(0);
    case Kind::Utf8Error: return "UTF8 error: " + f();
    case Kind::RsaNoPresentPrivateKeyError: return "No Private Key present when parsing the given pem file.";
    case Kind::RsaPkcsError: return "RSA PKCS Error: " + f();
    case Kind::RsaPkcsDerError: return "RSA PKCS Der Error: " + f();
    case Kind::RsaError: return "RSA Error: " + f();
    case Kind::SystemTimeError: return "System Time Error";
    case Kind::StructuredFieldValueError: return "Structured Field Value Error: " + t(0);
    case Kind::MachineUidError: return "Error while getting machine UID: " + t(0);
    case Kind::LocationPermissionError: return "Error while trying to get location permission: " + t(0);
    case Kind::MissingProcedureManifest: return "Missing procedure manifest for script " + t(0);
    case Kind::GlobalStateNotInitialized: return "Tried to use global state before it was initialized";
    case Kind::GlobalStateUpdateError: return "Error while trying to update the global state: " + t(0);
    case Kind::RestrictedOperation:
      return "Tried to perform an action that was restricted by agent configuration: " + t(0);
    case Kind::NtpError: return "NTP related error: " + t(0);
    case Kind::NtpAllowableError: return "NTP allowable error: " + t(0);
    case Kind::HttpError: return "HTTP error: " + f();
    case Kind::RetryableError: return "Retryable error: " + t(0);
    case Kind::NoTestsConfiguredForNetwork: return "No tests configured for this network";
    case Kind::InterfaceTypeParsingError: return "Error while parsing interface type: " + t(0);
    case Kind::ServiceConfigParsingError: return "Error parsing service config: " + t(0);
    case Kind::GlobalTradeError: return "Global trade restriction";
  }
  // Reached only for a value outside the enumerators, which yields an empty message.
  return {};
}

std::string TarnwickError::debug() const {
  // JsonParsingError becomes a struct with named quoted fields, RestrictedOperation a tuple
  // holding its variant name unquoted, a kind with a foreign error a tuple holding that error's
  // debug text, and every other kind a tuple of its quoted texts, empty for kinds without payload.
  const std::string_view name = kind_name(kind_);
  if (kind_ == Kind::JsonParsingError) {
    return debug::Struct(name)
        .field("type_being_parsed", debug::str(texts_[0]))
        .field("input_string", debug::str(texts_[1]))
        .finish();
  }
  if (kind_ == Kind::RestrictedOperation) return debug::tuple(name, {texts_[0]});
  if (foreign_) return debug::tuple(name, {foreign_->debug()});
  std::vector<std::string> rendered;
  rendered.reserve(texts_.size());
  for (const auto& text : texts_) rendered.push_back(debug::str(text));
  return debug::tuple(name, rendered);
}

TarnwickError TarnwickError::cut(std::size_t max_bytes) const {
  // Keeps the kind and payload shape, so message() and debug() still find every text they index;
  // foreign errors are cut through ForeignError::cut at every level of their chain.
  std::vector<std::string> texts;
  texts.reserve(texts_.size());
  for (const auto& text : texts_) texts.push_back(utils::cut_text(text, max_bytes));
  std::optional<ForeignError> foreign;
  if (foreign_) foreign = foreign_->cut(max_bytes);
  return TarnwickError(kind_, std::move(texts), std::move(foreign));
}

const ForeignError* TarnwickError::cause() const {
  switch (kind_) {
    // These show the wrapped error's own message, so their cause is the one below it: a chain of
    // causes never repeats a text.
    case Kind::UnhandledApiError:
    // These kinds are always built with a foreign error; the result is null when that error has no
    // source of its own.
    case Kind::RequestSendingError: return foreign_->source();
    // The MAC kinds carry a fixed foreign error that message() already shows, so they report no
    // cause.
    case Kind::MacAddressRetrieveError:
    case Kind::MacAddressParsingError: return nullptr;
    // Other kinds with a foreign payload report it as the cause; text-only and payload-free kinds
    // report null.
    default: return foreign_ ? &*foreign_ : nullptr;
  }
}

}  // namespace tarnwick
