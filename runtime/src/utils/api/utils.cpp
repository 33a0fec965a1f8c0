/*
 * Builds the HTTP message-signature headers and the helpers that send signed or presigned
 * requests. create_signature takes the creation time, signs the signature base with SHA-256
 * through OpenSSL's EVP API, and adds a digest of the body's compact text; its other overloads
 * only supply the clock or parse a key first. sign_request attaches those headers to a request.
 * post_signed_json normalises a body and sends it signed. send_with_retry repeats a request after
 * retryable 403 answers. upload_to_presigned_url PUTs a file without signing it.
 */
#include "runtime/src/utils/api/utils.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "runtime/src/utils/api/key_pair.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::utils::api {
namespace {

constexpr std::string_view kUtilsTarget = "tarnwick::utils::api::utils";
// RFC 8941 integers have at most 15 digits.
constexpr long long kMaxSfInteger = 999'999'999'999'999LL;

// Shared by the Signature-Input header and the last line of the signature base, so the two cannot
// differ. With created=42 it reads ("@method"
// "@path");created=42;keyid="rsa-pss";alg="rsa-v1_5-sha256".
std::string signature_params(long long created) {
  return fmt::format("(\"@method\" \"@path\");created={};keyid=\"rsa-pss\";alg=\"rsa-v1_5-sha256\"", created);
}

}  // namespace

// The three lines are joined by LF, with no newline after the last one.
std::string signature_base(std::string_view method, std::string_view path, long long created) {
  return fmt::format("\"@method\": {}\n\"@path\": {}\n\"@signature-params\": {}", method, path,
                     signature_params(created));
}

std::string content_digest_of(std::string_view json_text) {
  // Hashes exactly the bytes given, so callers must pass the same text they send as the body.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(json_text.data()), json_text.size(), digest);
  return fmt::format("sha-256=:{}:", base64(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)));
}

TarnwickResult<SignatureHeaders> create_signature(std::string_view method, std::string_view path,
                                                  const std::optional<json::Value>& body,
                                                  const SigningKey& signing_key,
                                                  std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A time before the epoch is refused as a system time error instead of being signed with a
  // negative created value.
  if (since_epoch.count() < 0)
    return std::unexpected(TarnwickError::system_time_error(
        ForeignError("second time provided was later than self", "SystemTimeError")));
  // Truncated to whole seconds: a time 1.9 s after the epoch gives created=1.
  const long long created = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const std::string base = signature_base(method, path, created);

  // An absent key becomes global_state_not_initialized. A key whose parsing failed returns that
  // parse error unchanged.
  if (!signing_key) return std::unexpected(TarnwickError::global_state_not_initialized());
  const TarnwickResult<PrivateKey>& key = *signing_key;
  if (!key) return std::unexpected(key.error());

  // The unique_ptr frees the context on every return path, the error return included.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature;
  std::size_t len = 0;
  // The first EVP_DigestSign call, with a null buffer, only reports the maximum signature length
  // in len. The comma operator then sizes the buffer before the second call signs and sets len to
  // the length actually written.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(base.data()), base.size()) != 1 ||
      (signature.resize(len),
       EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                      reinterpret_cast<const unsigned char*>(base.data()), base.size()) != 1)) {
    // Takes the earliest queued OpenSSL error, or keeps "signing failed" when the queue is empty.
    // The queue is then cleared so that a later call does not report a stale error.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buf[256] = "signing failed";
    if (code) ERR_error_string_n(code, buf, sizeof buf);
    return std::unexpected(TarnwickError::rsa_error(ForeignError(buf, fmt::format("{:?}", std::string(buf)))));
  }
  // Trimmed to the length written by the signing call, which may be below the first estimate.
  signature.resize(len);

  SignatureHeaders out;
  // The digest covers json::to_text of the value, so the body sent must be that same text or the
  // backend's digest will not match.
  if (body) out.content_digest = content_digest_of(json::to_text(*body));
  // created must fit an RFC 8941 integer to appear in Signature-Input; a larger value fails with a
  // structured field error and no headers.
  if (created > kMaxSfInteger)
    return std::unexpected(TarnwickError::structured_field_value_error(
        fmt::format("serialize_integer: integer is out of range")));
  // Both headers carry the label pyhms, which ties the signature to its parameters.
  out.signature_input = "pyhms=" + signature_params(created);
  out.signature = fmt::format("pyhms=:{}:", base64(signature));
  return out;
}

TarnwickResult<SignatureHeaders> create_signature(std::string_view method, std::string_view path,
                                                  const std::optional<json::Value>& body,
                                                  const SigningKey& key) {
  return create_signature(method, path, body, key, std::chrono::system_clock::now());
}

TarnwickResult<SignatureHeaders> create_signature(std::string_view method, std::string_view path,
                                                  const std::optional<json::Value>& body,
                                                  std::string_view private_key,
                                                  std::chrono::system_clock::time_point now) {
  return create_signature(method, path, body, parse_signing_key(private_key), now);
}

TarnwickResult<SignatureHeaders> create_signature(std::string_view method, std::string_view path,
                                                  const std::optional<json::Value>& body,
                                                  std::string_view private_key) {
  return create_signature(method, path, body, parse_signing_key(private_key), std::chrono::system_clock::now());
}

TarnwickResult<HttpRequest> sign_request(const GlobalState& state, HttpRequest request, std::string_view method,
                                         std::string_view path, const std::optional<json::Value>& body) {
  auto headers = create_signature(method, path, body, state.signing_key);
  if (!headers) return std::unexpected(headers.error());
  // The digest header is added only when a body was given. push_back appends, so signing a request
  // that is already signed adds a second set of headers.
  if (headers->content_digest) request.headers.push_back({"content-digest", *headers->content_digest});
  request.headers.push_back({"Signature", std::move(headers->signature)});
  request.headers.push_back({"Signature-Input", std::move(headers->signature_input)});
  return request;
}

TarnwickResult<HttpRequest> sign_request(HttpRequest request, std::string_view method, std::string_view path,
                                         const std::optional<json::Value>& body) {
  // Takes a fresh snapshot; if getting it fails, that error is returned and nothing is signed.
  auto state = GlobalState::get();
  if (!state) return std::unexpected(state.error());
  return sign_request(*state, std::move(request), method, path, body);
}

asio::awaitable<TarnwickResult<HttpResponse>> post_signed_json(const GlobalState& state, std::string path,
                                                               std::vector<HttpHeader> headers, std::string body) {
  // Parsing is done without exceptions, so a body that is not JSON gives a discarded value and is
  // refused before anything is sent.
  const json::Value value = json::Value::parse(body, nullptr, false);
  if (value.is_discarded()) {
    co_return std::unexpected(TarnwickError::invalid_argument_error("Signed request body is not JSON"));
  }
  // The body sent is the compact text re-serialised from the parsed value, not the caller's text.
  // This is the same text the digest covers.
  HttpRequest request{.method = "POST", .url = state.sensor_gateway_url + path, .headers = {}, .query = {},
                      .body = json::to_text(value)};
  request.set_header("Content-Type", "application/json");
  // Caller headers are applied after Content-Type.
  for (auto& header : headers) request.set_header(std::move(header.name), std::move(header.value));
  auto signed_request = sign_request(state, std::move(request), "POST", path, value);
  if (!signed_request) co_return std::unexpected(std::move(signed_request.error()));
  // Each awaitable is named before co_await (GCC 12 mishandles temporaries inside co_await).
  auto send = state.api_client->send(std::move(*signed_request));
  HttpOutcome outcome = co_await std::move(send);
  if (!outcome) co_return std::unexpected(outcome.error().to_request_sending_error());
  co_return std::move(*outcome);
}

asio::awaitable<TarnwickResult<HttpResponse>> send_with_retry(ApiClient& client, HttpRequest request) {
  constexpr int kMaxAttempts = 10;
  bool trade_restricted = false;
  // attempt is incremented at the top of the body, so at most kMaxAttempts sends happen. The tenth
  // retryable answer still waits 500 ms before the loop ends.
  for (int attempt = 0; attempt < kMaxAttempts;) {
    ++attempt;
    // The request is passed by copy, so every try resends the same request with the same signature
    // headers.
    HttpOutcome outcome = co_await client.send(request);  // a copy per try
    if (!outcome) co_return std::unexpected(outcome.error().to_request_sending_error());
    HttpResponse response = std::move(*outcome);
    // A body that could not be read is treated as empty text from here on.
    if (response.body_error) {
      response.body.clear();
      response.body_error.reset();
    }
    // Only 403 can lead to a retry; any other status returns at once as a response.
    if (response.status != 403) co_return response;

    const std::string text = utf8_lossy(response.body);
    // The strict reader judges the text, so the error shows the reader's own message.
    auto syntax = json::read_document(text, [](json::Deserializer& d) -> json::Status {
      auto content = d.read_content();
      if (!content) return std::unexpected(content.error());
      return {};
    });
    // A 403 body that the strict reader rejects ends the call with InvalidJsonDataEmitted instead
    // of returning the 403.
    if (!syntax) co_return std::unexpected(TarnwickError::invalid_json_data_emitted(syntax.error()));
    // A second, lenient parse picks out the fields. A missing or non-object payload, or fields
    // that are not strings, leave subcode and submessage empty.
    const json::Value parsed = json::Value::parse(text, nullptr, false);
    std::optional<std::string> subcode, submessage;
    if (parsed.is_object()) {
      auto payload = parsed.find("payload");
      if (payload != parsed.end() && payload->is_object()) {
        auto s = payload->find("subcode");
        if (s != payload->end() && s->is_string()) subcode = s->get<std::string>();
        auto m = payload->find("submessage");
        if (m != payload->end() && m->is_string()) submessage = m->get<std::string>();
      }
    }
    // An empty subcode compares unequal here, so a 403 without payload.subcode "retryable_error"
    // is returned as a plain response.
    if (subcode != "retryable_error") co_return response;
    log::warn(kUtilsTarget, fmt::format("Retryable error encountered with message: {}. Retrying...", text));
    // Overwritten on every retryable answer, so only the last answer decides between
    // GlobalTradeError and RetryableError.
    trade_restricted = submessage == "Global Trade Error";
    // The wait uses the client's monotonic clock, so the delay does not depend on the wall clock.
    co_await client.monotonic_clock().sleep_for(std::chrono::milliseconds(500));
  }
  if (trade_restricted) co_return std::unexpected(TarnwickError::global_trade_error());
  co_return std::unexpected(TarnwickError::retryable_error("Exceeded maximum retry attempts"));
}

asio::awaitable<HttpOutcome> upload_to_presigned_url(std::string file, std::string url, std::string filename,
                                                     bool encrypted) {
  // Only the URL without its query is logged, so the presigned query string stays out of the log.
  log::trace(kUtilsTarget,
             fmt::format("Uploading {} to presigned url {}", filename, url_without_query(url)));
  auto state = GlobalState::get();
  if (!state) {
    // The state error becomes an HttpError with no status, marked from_middleware, because this
    // function returns HttpOutcome rather than TarnwickResult.
    co_return std::unexpected(HttpError{state.error().message(), std::nullopt, /*from_middleware=*/true});
  }
  // Unlike the other requests here, no signature headers and no Content-Type are added.
  HttpRequest request{.method = "PUT", .url = std::move(url), .headers = {}, .query = {}, .body = std::move(file)};
  if (encrypted) request.headers.push_back({"x-amz-server-side-encryption", "AES256"});
  request.headers.push_back({"Content-Disposition", "attachment; filename=\"" + filename + "\""});
  // The client's outcome is returned as it is; send errors are not converted to TarnwickError.
  co_return co_await state->api_client->send(std::move(request));
}

}  // namespace tarnwick::utils::api
