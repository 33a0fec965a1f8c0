// Request signing, the retry routine of the script download, and the presigned upload.
//
// Signing: every device request except the connectivity check, the provisioning request and the
// presigned uploads carries
//   Signature-Input: pyhms=("@method" "@path");created=<unix s>;keyid="rsa-pss";alg="rsa-v1_5-sha256"
//   Signature:       pyhms=:<base64 RSASSA-PKCS1-v1_5 SHA-256 over the signature base>:
//   content-digest:  sha-256=:<base64 SHA-256 of the compact JSON text of the body value>:  (with a body)
// where the base is the three lines '"@method": M', '"@path": P', '"@signature-params": <the
// Signature-Input value after "pyhms=">' joined by LF. The path is the request's own path (no
// gateway URL, no query). See client.hpp for a whole signed request.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/api/http.hpp"
#include "runtime/src/utils/api/key_pair.hpp"
#include "runtime/src/utils/json_value.hpp"

namespace tarnwick::utils::api {

struct SignatureHeaders {
  std::string signature_input;
  std::string signature;
  std::optional<std::string> content_digest;
};

// `now` is the signing time; the overload without it reads the system clock.
TarnwickResult<SignatureHeaders> create_signature(std::string_view method, std::string_view path,
                                                  const std::optional<json::Value>& body,
                                                  std::string_view private_key,
                                                  std::chrono::system_clock::time_point now);
TarnwickResult<SignatureHeaders> create_signature(std::string_view method, std::string_view path,
                                                  const std::optional<json::Value>& body,
                                                  std::string_view private_key);

// The same with a key parsed beforehand (the global state's): no PEM parsing per signature.
TarnwickResult<SignatureHeaders> create_signature(std::string_view method, std::string_view path,
                                                  const std::optional<json::Value>& body,
                                                  const SigningKey& key,
                                                  std::chrono::system_clock::time_point now);
TarnwickResult<SignatureHeaders> create_signature(std::string_view method, std::string_view path,
                                                  const std::optional<json::Value>& body,
                                                  const SigningKey& key);

// The signature base for a method, path and creation time (what the backend rebuilds to verify).
std::string signature_base(std::string_view method, std::string_view path, long long created);
// "sha-256=:<base64>:" for a JSON text.
std::string content_digest_of(std::string_view json_text);

// Adds "content-digest" (with a body), "Signature" and "Signature-Input" to the request, signed
// with the given state's key. Use the same snapshot the request's URL was built from.
TarnwickResult<HttpRequest> sign_request(const GlobalState& state, HttpRequest request, std::string_view method,
                                         std::string_view path, const std::optional<json::Value>& body);
// The same with a fresh snapshot of the global state.
TarnwickResult<HttpRequest> sign_request(HttpRequest request, std::string_view method, std::string_view path,
                                         const std::optional<json::Value>& body);

// POSTs a JSON body to the state's gateway URL followed by `path`, with "Content-Type:
// application/json" and `headers`, signed with the state's key, through the state's client. The
// body sent is the compact text of its value, the text the digest covers. A body that is not JSON
// is refused before anything is sent (InvalidArgumentError, without the body); a send that got no
// response is the request-sending error; every status is a response.
asio::awaitable<TarnwickResult<HttpResponse>> post_signed_json(const GlobalState& state, std::string path,
                                                               std::vector<HttpHeader> headers, std::string body);

// Sends a built and signed request, again while the backend answers 403 with a JSON body whose
// payload.subcode is "retryable_error" (at most 10 tries, 500 ms after each retryable answer).
// Ten retryable answers end in GlobalTradeError when the last said "Global Trade Error", else
// RetryableError "Exceeded maximum retry attempts". Every try sends the same signature headers.
asio::awaitable<TarnwickResult<HttpResponse>> send_with_retry(ApiClient& client, HttpRequest request);

// PUTs the file to a presigned storage URL (not signed): "Content-Disposition: attachment;
// filename="<filename>"", and "x-amz-server-side-encryption: AES256" when `encrypted`. Returns the
// response whatever its status. Logs the URL without its query.
asio::awaitable<HttpOutcome> upload_to_presigned_url(std::string file, std::string url, std::string filename,
                                                     bool encrypted);

}  // namespace tarnwick::utils::api
