// The runtime's one error type. Every fallible runtime operation returns its value or a
// TarnwickError; the message text is what users, logs and procedure scripts see of a failure, so
// each kind keeps a fixed wording into which only its payload is inserted.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick {

// The error of another facility (JSON reader, HTTP client, gRPC, RSA, the operating system...)
// carried inside a TarnwickError: its own message, its own debug text and, when it has one, its
// own underlying cause. Copies are deep; nothing is shared between errors.
class ForeignError {
 public:
  ForeignError(std::string message, std::string debug);
  ForeignError(std::string message, std::string debug, ForeignError source);
  ForeignError(const ForeignError& other);
  ForeignError(ForeignError&&) noexcept = default;
  ForeignError& operator=(const ForeignError& other);
  ForeignError& operator=(ForeignError&&) noexcept = default;

  const std::string& message() const { return message_; }
  const std::string& debug() const { return debug_; }
  const ForeignError* source() const { return source_.get(); }
  // A copy whose texts (its cause's too) keep at most `max_bytes` each, cut with a marker: what a
  // log line may repeat of an error that carries someone else's text.
  ForeignError cut(std::size_t max_bytes) const;

  // A JSON reader or writer error: its message with position; debug `Error("...", line: L, column: C)`.
  static ForeignError from_json(const json::Error& error);
  // An operating-system error: "<description> (os error N)"; debug `Os { code: N, kind: .., message: ".." }`.
  static ForeignError from_io(std::error_code code);

 private:
  std::string message_;
  std::string debug_;
  std::unique_ptr<ForeignError> source_;
};

class TarnwickError {
 public:
  // Declaration order matters: it is the order of the debug listing and of the numbering.
  enum class Kind {
    FernetDecryptionError,
    InvalidFernetSecret,
    ProvisioningTokenDecodingError,
    ProvisioningError,
    AutoConfiguredSsidError,
    ErrorResponseFromServer,
    UnhandledApiError,
    RequestSendingError,
    HostnameRetrieveError,
    MacAddressRetrieveError,
    MacAddressParsingError,
    MissingDefaultNetworkInterface,
    MissingDefaultGateway,
    OsCommandInvocationError,
    OsCommandProgramError,
    PlatformInitializationError,
    IcmpPingTestClientError,
    TestDetailsMissing,
    TestImplementationMissing,
    SpecificScriptInterpreterError,
    ScriptInterpreterError,
    ScriptInterpreterScriptException,
    JsonParsingError,
    JsonError,
    ScriptRuntimeError,
    ScriptFetchingError,
    RpcConnectionFailure,
    RpcQueryStatusFailure,
    RpcServerInstantiationError,
    RpcEncodeError,
    RpcRequestDecodeFailure,
    DeviceGatewayUnreachable,
    InvalidJsonDataEmitted,
    InterpreterRunContextError,
    InvalidDataEmitted,
    UnrecognizedEntityEmitted,
    NetworkInterfaceError,
    InvalidArgumentError,
    Utf8Error,
    RsaNoPresentPrivateKeyError,
    RsaPkcsError,
    RsaPkcsDerError,
    RsaError,
    SystemTimeError,
    StructuredFieldValueError,
    MachineUidError,
    LocationPermissionError,
    MissingProcedureManifest,
    GlobalStateNotInitialized,
    GlobalStateUpdateError,
    RestrictedOperation,
    NtpError,
    NtpAllowableError,
    HttpError,
    RetryableError,
    NoTestsConfiguredForNetwork,
    InterfaceTypeParsingError,
    ServiceConfigParsingError,
    GlobalTradeError,
  };
  static constexpr std::size_t kind_count = 59;

  // The two ways a MAC address text fails to parse.
  enum class MacParseFailure { InvalidDigit, InvalidLength };

  // ---- Construction, one function per kind (snake_case of the kind's name) ----
  static TarnwickError fernet_decryption_error(ForeignError decryption_failure);
  static TarnwickError invalid_fernet_secret();
  static TarnwickError provisioning_token_decoding_error(const json::Error& error);
  static TarnwickError provisioning_error(std::string text);
  static TarnwickError auto_configured_ssid_error(std::string text);
  static TarnwickError error_response_from_server(std::string text);
  // The HTTP client's error; its message is shown as it is, its own cause becomes the cause.
  static TarnwickError unhandled_api_error(ForeignError http_error);
  // A failure raised by a request middleware ("Middleware error: ...") or by the HTTP client
  // itself ("Request error: ..."); `inner` is the failure inside.
  static TarnwickError request_sending_error_middleware(ForeignError inner);
  static TarnwickError request_sending_error_request(ForeignError inner);
  static TarnwickError hostname_retrieve_error(std::string text);
  static TarnwickError mac_address_retrieve_error();
  static TarnwickError mac_address_parsing_error(MacParseFailure failure);
  static TarnwickError missing_default_network_interface();
  static TarnwickError missing_default_gateway();
  static TarnwickError os_command_invocation_error(ForeignError io_error);
  static TarnwickError os_command_program_error(std::string text);
  static TarnwickError platform_initialization_error(std::string text);
  static TarnwickError icmp_ping_test_client_error(ForeignError io_error);
  // `detail` names the missing detail ("port", "host"); `test` the service uid it is missing from.
  static TarnwickError test_details_missing(std::string detail, std::string test);
  static TarnwickError test_implementation_missing(std::string text);
  static TarnwickError specific_script_interpreter_error(std::string text);
  static TarnwickError script_interpreter_error();
  static TarnwickError script_interpreter_script_exception(std::string text);
  static TarnwickError json_parsing_error(std::string type_being_parsed, std::string input_string);
  static TarnwickError json_error(const json::Error& error);
  static TarnwickError script_runtime_error(std::string text);
  static TarnwickError script_fetching_error(std::string script_id, std::string version, std::string reason);
  static TarnwickError rpc_connection_failure(std::string text);
  static TarnwickError rpc_query_status_failure(ForeignError status);
  static TarnwickError rpc_server_instantiation_error(ForeignError transport_error);
  static TarnwickError rpc_encode_error(ForeignError encode_error);
  static TarnwickError rpc_request_decode_failure(ForeignError decode_error);
  static TarnwickError device_gateway_unreachable();
  static TarnwickError invalid_json_data_emitted(const json::Error& error);
  // `step` names what was being done; `failure` is only shown in the debug form.
  static TarnwickError interpreter_run_context_error(std::string step, std::string failure);
  static TarnwickError invalid_data_emitted(std::string text);
  static TarnwickError unrecognized_entity_emitted(std::string text);
  static TarnwickError network_interface_error(std::string text);
  static TarnwickError invalid_argument_error(std::string text);
  static TarnwickError utf8_error(ForeignError decode_error);
  static TarnwickError rsa_no_present_private_key_error();
  static TarnwickError rsa_pkcs_error(ForeignError error);
  static TarnwickError rsa_pkcs_der_error(ForeignError error);
  static TarnwickError rsa_error(ForeignError error);
  static TarnwickError system_time_error(ForeignError clock_error);
  static TarnwickError structured_field_value_error(std::string text);
  static TarnwickError machine_uid_error(std::string text);
  static TarnwickError location_permission_error(std::string text);
  static TarnwickError missing_procedure_manifest(std::string script_name);
  static TarnwickError global_state_not_initialized();
  static TarnwickError global_state_update_error(std::string text);
  // The restriction's variant name, "DoNotUploadFiles" and so on (see restricted_operation.hpp for
  // the overload that takes the configuration's Restriction).
  static TarnwickError restricted_operation_named(std::string variant_name);
  static TarnwickError ntp_error(std::string text);
  static TarnwickError ntp_allowable_error(std::string text);
  static TarnwickError http_error(ForeignError building_error);
  static TarnwickError retryable_error(std::string text);
  static TarnwickError no_tests_configured_for_network();
  static TarnwickError interface_type_parsing_error(std::string text);
  static TarnwickError service_config_parsing_error(std::string text);
  static TarnwickError global_trade_error();

  Kind kind() const { return kind_; }
  // The message shown wherever the error is shown.
  std::string message() const;
  // The one-line debug form used in log lines.
  std::string debug() const;
  // The underlying error, or null.
  const ForeignError* cause() const;
  // A copy of the same kind whose every text payload keeps at most `max_bytes`, cut with a marker,
  // so that its message and debug form repeat a bounded part of what a script or a peer wrote.
  TarnwickError cut(std::size_t max_bytes) const;

  // Payload access for callers that branch on it.
  const std::vector<std::string>& texts() const { return texts_; }
  const ForeignError* wrapped() const { return foreign_ ? &*foreign_ : nullptr; }

 private:
  TarnwickError(Kind kind, std::vector<std::string> texts, std::optional<ForeignError> foreign = {});
  Kind kind_;
  std::vector<std::string> texts_;
  std::optional<ForeignError> foreign_;
};

// The kind's name as declared ("FernetDecryptionError").
std::string_view kind_name(TarnwickError::Kind kind);

template <class T>
using TarnwickResult = std::expected<T, TarnwickError>;

}  // namespace tarnwick
