/*
 * Checks the error type's public contract from a table, comparing each kind's kind tag, display
 * message, debug form and optional cause message against expected text. Each table row pairs a
 * kind with a factory lambda, so every test run builds a fresh error. The first test walks the
 * rows and also checks that the kinds it saw cover every declared kind. The second test pins enum
 * positions to names, and the third checks that a copy keeps its wrapped chain after its source is
 * reassigned.
 */
#include "runtime/src/models/tarnwick_error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace tarnwick {
namespace {

using Kind = TarnwickError::Kind;

// Builds a two-level chain with message "inner failure", type label "Inner", wrapping "root
// cause"/"Root". Rows that pass it show the two wrapping styles. Most wrappers expose the inner
// error itself as the cause, e.g. RpcQueryStatusFailure gives cause "inner failure".
// UnhandledApiError instead adopts the inner message as its own and exposes the inner's cause,
// "root cause".
ForeignError inner() { return ForeignError("inner failure", "Inner", ForeignError("root cause", "Root")); }

// One expectation per factory call; several rows may share a kind when that kind has more than one
// constructor or payload.
struct Row {
  Kind kind;
  // A factory rather than a built error, so constructing the error happens inside the test loop
  // where failures are traced to the row.
  std::function<TarnwickError()> make;
  std::string message;
  // The expected debug form names a wrapped foreign error by its type label (the second
  // ForeignError argument), not its message, e.g. "UnhandledApiError(Inner)".
  std::string debug;
  std::optional<std::string> cause;  // the cause's message, if any
};

json::Error json_error() { return json::Error{"missing field `url`", 1, 9}; }

std::vector<Row> rows() {
  using E = TarnwickError;
  const std::string j = "missing field `url` at line 1 column 9";
  // Debug form of json_error(), embedded inside the debug text of wrappers such as JsonError and
  // InvalidJsonDataEmitted.
  const std::string jd = R"(Error("missing field `url`", line: 1, column: 9))";
  // Distinct kinds appear here in enum order, e.g. JsonParsingError is the 23rd distinct kind and
  // index 22. Some messages are fixed text that drops the wrapped error, e.g.
  // IcmpPingTestClientError, SystemTimeError and JsonError, while the cause still carries it. The
  // io-based rows embed numeric OS error codes in the expected text, so they depend on the
  // platform's errno numbering.
  return {
      {Kind::FernetDecryptionError, [] { return E::fernet_decryption_error(ForeignError("bad mac", "DecryptionError")); },
       "Failed to decrypt provisioning token.", "FernetDecryptionError(DecryptionError)", "bad mac"},
      {Kind::InvalidFernetSecret, [] { return E::invalid_fernet_secret(); },
       "Invalid Fernet Secret - the secret given is invalid.", "InvalidFernetSecret", {}},
      {Kind::ProvisioningTokenDecodingError, [] { return E::provisioning_token_decoding_error(json_error()); },
       "Failed to decode provisioning token.", "ProvisioningTokenDecodingError(" + jd + ")", j},
      {Kind::ProvisioningError, [] { return E::provisioning_error("x"); }, "Failed to provision device - x",
       R"(ProvisioningError("x"))", {}},
      {Kind::AutoConfiguredSsidError, [] { return E::auto_configured_ssid_error("x"); },
       "Error while trying to auto-configure SSID - x", R"(AutoConfiguredSsidError("x"))", {}},
      {Kind::ErrorResponseFromServer, [] { return E::error_response_from_server("503"); },
       "Error response from server - 503", R"(ErrorResponseFromServer("503"))", {}},
      {Kind::UnhandledApiError, [] { return E::unhandled_api_error(inner()); }, "inner failure",
       "UnhandledApiError(Inner)", "root cause"},
      {Kind::RequestSendingError, [] { return E::request_sending_error_middleware(inner()); },
       "Middleware error: inner failure", "RequestSendingError(Middleware(Inner))", "inner failure"},
      {Kind::RequestSendingError, [] { return E::request_sending_error_request(inner()); },
       "Request error: inner failure", "RequestSendingError(Reqwest(Inner))", "inner failure"},
      {Kind::HostnameRetrieveError, [] { return E::hostname_retrieve_error("x"); },
       "Error while retrieving hostname for device - x", R"(HostnameRetrieveError("x"))", {}},
      {Kind::MacAddressRetrieveError, [] { return E::mac_address_retrieve_error(); }, "Internal API error",
       "MacAddressRetrieveError(InternalError)", {}},
      {Kind::MacAddressParsingError,
       [] { return E::mac_address_parsing_error(E::MacParseFailure::InvalidDigit); }, "invalid digit",
       "MacAddressParsingError(InvalidDigit)", {}},
      {Kind::MacAddressParsingError,
       [] { return E::mac_address_parsing_error(E::MacParseFailure::InvalidLength); }, "invalid length",
       "MacAddressParsingError(InvalidLength)", {}},
      {Kind::MissingDefaultNetworkInterface, [] { return E::missing_default_network_interface(); },
       "No default network interface found", "MissingDefaultNetworkInterface", {}},
      {Kind::MissingDefaultGateway, [] { return E::missing_default_gateway(); }, "No default gateway found",
       "MissingDefaultGateway", {}},
      {Kind::OsCommandInvocationError,
       [] { return E::os_command_invocation_error(ForeignError::from_io(std::make_error_code(std::errc::no_such_file_or_directory))); },
       "OS command invocation failure - No such file or directory (os error 2)",
       R"(OsCommandInvocationError(Os { code: 2, kind: NotFound, message: "No such file or directory" }))",
       "No such file or directory (os error 2)"},
      {Kind::OsCommandProgramError, [] { return E::os_command_program_error("exit 1"); },
       "OS command program failure - exit 1", R"(OsCommandProgramError("exit 1"))", {}},
      {Kind::PlatformInitializationError, [] { return E::platform_initialization_error("x"); },
       "Platform initialization error - x", R"(PlatformInitializationError("x"))", {}},
      {Kind::IcmpPingTestClientError,
       [] { return E::icmp_ping_test_client_error(ForeignError::from_io(std::make_error_code(std::errc::permission_denied))); },
       "Error creating ICMP ping client",
       R"(IcmpPingTestClientError(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))",
       "Permission denied (os error 13)"},
      {Kind::TestDetailsMissing, [] { return E::test_details_missing("port", "svc-1"); },
       "port is missing in test config for svc-1", R"(TestDetailsMissing("port", "svc-1"))", {}},
      {Kind::TestImplementationMissing, [] { return E::test_implementation_missing("dns"); },
       "Testing code for this service is not implemented yet - dns", R"(TestImplementationMissing("dns"))", {}},
      {Kind::SpecificScriptInterpreterError, [] { return E::specific_script_interpreter_error("x"); },
       "Could not effectively interpret the script: x", R"(SpecificScriptInterpreterError("x"))", {}},
      {Kind::ScriptInterpreterError, [] { return E::script_interpreter_error(); },
       "Could not effectively interpret the script", "ScriptInterpreterError", {}},
      {Kind::ScriptInterpreterScriptException, [] { return E::script_interpreter_script_exception("boom"); },
       "Script threw exception: boom", R"(ScriptInterpreterScriptException("boom"))", {}},
      {Kind::JsonParsingError, [] { return E::json_parsing_error("WifiBitRate", "{\"a\":\n1}"); },
       "Unable to parse type WifiBitRate from string {\"a\":\n1}",
       R"(JsonParsingError { type_being_parsed: "WifiBitRate", input_string: "{\"a\":\n1}" })", {}},
      {Kind::JsonError, [] { return E::json_error(json_error()); }, "JSON related error", "JsonError(" + jd + ")", j},
      {Kind::ScriptRuntimeError, [] { return E::script_runtime_error("late"); },
       "The Script failed to complete it's run late", R"(ScriptRuntimeError("late"))", {}},
      {Kind::ScriptFetchingError, [] { return E::script_fetching_error("ping", "1.2", "404"); },
       "Failed to retrieve script id:ping version1.2: 404", R"(ScriptFetchingError("ping", "1.2", "404"))", {}},
      {Kind::RpcConnectionFailure, [] { return E::rpc_connection_failure("refused"); },
       "Failed to connect to the server: refused", R"(RpcConnectionFailure("refused"))", {}},
      {Kind::RpcQueryStatusFailure, [] { return E::rpc_query_status_failure(inner()); },
       "Error making the querying: inner failure", "RpcQueryStatusFailure(Inner)", "inner failure"},
      {Kind::RpcServerInstantiationError,
       [] { return E::rpc_server_instantiation_error(ForeignError("transport error", "Transport")); },
       "Error provisioning RPC Server: transport error.", "RpcServerInstantiationError(Transport)", "transport error"},
      {Kind::RpcEncodeError, [] { return E::rpc_encode_error(inner()); },
       "Failure encoding the GRPC Response: inner failure", "RpcEncodeError(Inner)", "inner failure"},
      {Kind::RpcRequestDecodeFailure, [] { return E::rpc_request_decode_failure(inner()); },
       "Failed to decode message: inner failure", "RpcRequestDecodeFailure(Inner)", "inner failure"},
      {Kind::DeviceGatewayUnreachable, [] { return E::device_gateway_unreachable(); },
       "Unable to reach device gateway", "DeviceGatewayUnreachable", {}},
      {Kind::InvalidJsonDataEmitted, [] { return E::invalid_json_data_emitted(json_error()); },
       "Failed to coerce emitted data to JSON value: " + j, "InvalidJsonDataEmitted(" + jd + ")", j},
      {Kind::InterpreterRunContextError,
       [] {
         // Only the first argument reaches the display message; the second appears only in the
         // debug form, and this kind has no cause.
         return E::interpreter_run_context_error("Couldn't get a lock on INTERPRETER_CONTEXT_STATE while calling update",
                                                 "poisoned lock: another task failed inside");
       },
       "There was an issue while updating or getting the context for an interpreter run: Couldn't get a lock on "
       "INTERPRETER_CONTEXT_STATE while calling update",
       R"(InterpreterRunContextError("Couldn't get a lock on INTERPRETER_CONTEXT_STATE while calling update", "poisoned lock: another task failed inside"))",
       {}},
      {Kind::InvalidDataEmitted, [] { return E::invalid_data_emitted("Invalid Common Data created."); },
       "Failed to coerce emitted data to type: Invalid Common Data created.",
       R"(InvalidDataEmitted("Invalid Common Data created."))", {}},
      {Kind::UnrecognizedEntityEmitted, [] { return E::unrecognized_entity_emitted("blob"); },
       "Unrecognized entity type emitted: blob", R"(UnrecognizedEntityEmitted("blob"))", {}},
      {Kind::NetworkInterfaceError, [] { return E::network_interface_error("x"); },
       "Failure to retrieve the Network Interface: x", R"(NetworkInterfaceError("x"))", {}},
      {Kind::InvalidArgumentError, [] { return E::invalid_argument_error("x"); }, "Invalid argument passed: x",
       R"(InvalidArgumentError("x"))", {}},
      {Kind::Utf8Error, [] { return E::utf8_error(inner()); }, "UTF8 error: inner failure", "Utf8Error(Inner)",
       "inner failure"},
      {Kind::RsaNoPresentPrivateKeyError, [] { return E::rsa_no_present_private_key_error(); },
       "No Private Key present when parsing the given pem file.", "RsaNoPresentPrivateKeyError", {}},
      {Kind::RsaPkcsError, [] { return E::rsa_pkcs_error(inner()); }, "RSA PKCS Error: inner failure",
       "RsaPkcsError(Inner)", "inner failure"},
      {Kind::RsaPkcsDerError, [] { return E::rsa_pkcs_der_error(inner()); }, "RSA PKCS Der Error: inner failure",
       "RsaPkcsDerError(Inner)", "inner failure"},
      {Kind::RsaError, [] { return E::rsa_error(inner()); }, "RSA Error: inner failure", "RsaError(Inner)",
       "inner failure"},
      {Kind::SystemTimeError, [] { return E::system_time_error(inner()); }, "System Time Error",
       "SystemTimeError(Inner)", "inner failure"},
      {Kind::StructuredFieldValueError, [] { return E::structured_field_value_error("x"); },
       "Structured Field Value Error: x", R"(StructuredFieldValueError("x"))", {}},
      {Kind::MachineUidError, [] { return E::machine_uid_error("no key"); },
       "Error while getting machine UID: no key", R"(MachineUidError("no key"))", {}},
      {Kind::LocationPermissionError, [] { return E::location_permission_error("x"); },
       "Error while trying to get location permission: x", R"(LocationPermissionError("x"))", {}},
      {Kind::MissingProcedureManifest, [] { return E::missing_procedure_manifest("ping.js"); },
       "Missing procedure manifest for script ping.js", R"(MissingProcedureManifest("ping.js"))", {}},
      {Kind::GlobalStateNotInitialized, [] { return E::global_state_not_initialized(); },
       "Tried to use global state before it was initialized", "GlobalStateNotInitialized", {}},
      {Kind::GlobalStateUpdateError, [] { return E::global_state_update_error("x"); },
       "Error while trying to update the global state: x", R"(GlobalStateUpdateError("x"))", {}},
      {Kind::RestrictedOperation, [] { return E::restricted_operation_named("DoNotUploadTestResults"); },
       "Tried to perform an action that was restricted by agent configuration: DoNotUploadTestResults",
       "RestrictedOperation(DoNotUploadTestResults)", {}},
      {Kind::NtpError, [] { return E::ntp_error("timed out"); }, "NTP related error: timed out",
       R"(NtpError("timed out"))", {}},
      {Kind::NtpAllowableError, [] { return E::ntp_allowable_error("x"); }, "NTP allowable error: x",
       R"(NtpAllowableError("x"))", {}},
      {Kind::HttpError, [] { return E::http_error(ForeignError("invalid status code", "InvalidStatusCode")); },
       "HTTP error: invalid status code", "HttpError(InvalidStatusCode)", "invalid status code"},
      {Kind::RetryableError, [] { return E::retryable_error("x"); }, "Retryable error: x", R"(RetryableError("x"))",
       {}},
      {Kind::NoTestsConfiguredForNetwork, [] { return E::no_tests_configured_for_network(); },
       "No tests configured for this network", "NoTestsConfiguredForNetwork", {}},
      {Kind::InterfaceTypeParsingError, [] { return E::interface_type_parsing_error("x"); },
       "Error while parsing interface type: x", R"(InterfaceTypeParsingError("x"))", {}},
      {Kind::ServiceConfigParsingError,
       [] { return E::service_config_parsing_error("Can't parse service config from empty list of tests"); },
       "Error parsing service config: Can't parse service config from empty list of tests",
       R"(ServiceConfigParsingError("Can't parse service config from empty list of tests"))", {}},
      {Kind::GlobalTradeError, [] { return E::global_trade_error(); }, "Global trade restriction", "GlobalTradeError",
       {}},
  };
}

// Relies on rows() listing each kind at least once; adding a kind without a row fails the final
// size check.
TEST(TarnwickError, EveryKindHasItsMessageDebugFormAndCause) {
  // A set, so the kinds with two rows (RequestSendingError, MacAddressParsingError) count once
  // toward coverage.
  std::set<Kind> covered;
  for (const Row& row : rows()) {
    // Labels any failure with the kind's name. Two rows of the same kind share a label, so their
    // message or debug text tells them apart.
    SCOPED_TRACE(std::string(kind_name(row.kind)));
    // Fresh error per row from the stored factory; nothing is shared between rows.
    const TarnwickError e = row.make();
    // Confirms the factory produces the kind the row claims, so a row cannot count toward coverage
    // under the wrong kind.
    EXPECT_EQ(e.kind(), row.kind);
    EXPECT_EQ(e.message(), row.message);
    EXPECT_EQ(e.debug(), row.debug);
    const ForeignError* cause = e.cause();
    // An ASSERT, so a missing or unexpected cause ends the whole test here and the remaining rows
    // go unchecked. Dereferencing *row.cause below is only reached when both sides agree that a
    // cause exists.
    ASSERT_EQ(cause != nullptr, row.cause.has_value());
    // Only kinds built from a wrapped error expose a cause; plain string or unit kinds return
    // null.
    if (cause) {
      // Compares only the cause's message, not its type label or its own deeper chain.
      EXPECT_EQ(cause->message(), *row.cause);
      // A chain never repeats the error's own text.
      EXPECT_NE(cause->message(), e.message());
    }
    // Counted after the checks, but EXPECT failures above do not stop the loop, so a row with a
    // wrong message still counts as covered.
    covered.insert(row.kind);
  }
  // Passes only if the number of distinct kinds seen equals the declared count; a duplicate row
  // cannot make up for a missing kind.
  EXPECT_EQ(covered.size(), TarnwickError::kind_count);
}

// Pins selected enum positions to names, so inserting or reordering a kind before any of these
// indices breaks this test. It also checks kind_name against the exact identifier spelling.
TEST(TarnwickError, KindsAreDeclaredInListingOrder) {
  // Index 0 matches the first row of rows(), consistent with the table following declaration
  // order.
  EXPECT_EQ(kind_name(static_cast<Kind>(0)), "FernetDecryptionError");
  EXPECT_EQ(kind_name(static_cast<Kind>(22)), "JsonParsingError");
  EXPECT_EQ(kind_name(static_cast<Kind>(45)), "MachineUidError");
  EXPECT_EQ(kind_name(static_cast<Kind>(50)), "RestrictedOperation");
  // Index 58 is the last listed kind, GlobalTradeError, the final row of the table.
  EXPECT_EQ(kind_name(static_cast<Kind>(58)), "GlobalTradeError");
}

// Builds a wrapped error, copies it, then overwrites the source with a kind that has no cause. The
// copy must still report "inner failure" as its message and "root cause" as its cause, so a copy
// cannot rely on storage owned by the source.
TEST(TarnwickError, CopiesOwnTheirWrappedErrors) {
  TarnwickError original = TarnwickError::unhandled_api_error(inner());
  TarnwickError copy = original;
  // Reassigning replaces the source's wrapped chain; if the copy shared that chain, the checks
  // below would read replaced data.
  original = TarnwickError::global_trade_error();
  // ASSERT so a null cause stops the test before the dereference on the next line.
  ASSERT_NE(copy.cause(), nullptr);
  // Follows the same rule as the UnhandledApiError table row: the cause is the inner error's own
  // cause, not the inner error.
  EXPECT_EQ(copy.cause()->message(), "root cause");
  EXPECT_EQ(copy.message(), "inner failure");
}

}  // namespace
}  // namespace tarnwick
