/*
 * Converts the backend's flat, loosely typed test configurations into typed Test variants, groups
 * them into one ServiceConfig, and writes both back out as JSON for procedure scripts.
 * test_from_test_config picks a variant by the exact type text and checks the details that variant
 * needs, returning TestDetailsMissing or TestImplementationMissing otherwise.
 * service_config_from_test_configs takes the service-wide fields from the first test and passes
 * every test through test_from_test_config, logging and dropping failures instead of failing the
 * service. The serialize functions walk the result with a variant visitor, so each Test becomes a
 * type tag plus a content object.
 */
#include "runtime/src/models/service_config_builder.hpp"

#include "runtime/src/models/config_lookups.hpp"
#include "runtime/src/models/unicode_case.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::models {

namespace {

// Log target under which conversion warnings and errors are reported.
constexpr std::string_view kServiceConfigBuilderTarget = "tarnwick::models::service_config";

// Byte-wise comparison that folds only A to Z, so "INTERNAL" and "Internal" both equal "internal",
// while non-ASCII bytes must match exactly; a length mismatch returns false before any byte is
// compared.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Turns an absent detail into TestDetailsMissing carrying the detail's name and the service uid,
// whose message then reads "port is missing in test config for <uid>"; a present value is returned
// by value.
template <class T>
TarnwickResult<T> required(const std::optional<T>& value, std::string_view name, const TestConfigBase& config) {
  if (!value) return std::unexpected(TarnwickError::test_details_missing(std::string(name), config.service_uid));
  return *value;
}

// Declares var##_result and var in the enclosing scope and returns early with the moved error when
// the result is empty; because it declares names, each var can appear only once per scope.
#define REQUIRE(var, expr)                                    \
  auto var##_result = (expr);                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

// Always writes the key, then the value widened to u64 or a JSON null, so readers find every field
// whether or not it was configured.
template <class T>
void optional_number(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}

void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// Visitor over Test::params writing each variant's content object with a fixed key order; ICMP
// ping has no parameters and writes an empty object.
struct ContentWriter {
  json::Writer& w;
  void operator()(const IcmpPingParams&) const { w.begin_object().end_object(); }
  void operator()(const TcpPingParams& p) const { w.begin_object().key("port").u64(p.port).end_object(); }
  void operator()(const VoipMosParams& p) const { w.begin_object().key("port").u64(p.port).end_object(); }
  void operator()(const HttpGetParams& p) const {
    w.begin_object();
    w.key("secure").boolean(p.secure);
    w.key("port").u64(p.port);
    optional_string(w, "path", p.path);
    w.key("validate_status_code").boolean(p.validate_status_code);
    w.key("validate_ssl_cert").boolean(p.validate_ssl_cert);
    w.end_object();
  }
  void operator()(const DeviceGatewayConnectivityParams& p) const {
    w.begin_object().key("url").string(p.url).end_object();
  }
  void operator()(const Iperf3Params& p) const {
    w.begin_object();
    optional_string(w, "host", p.host);
    w.key("protocol").string(p.protocol);
    w.key("direction").string(p.direction);
    w.key("port_start").u64(p.port_start);
    w.key("port_end").u64(p.port_end);
    optional_number(w, "target_bandwidth", p.target_bandwidth);
    w.key("window_size_kbyte").u64(p.window_size_kbyte);
    w.key("test_time_seconds").u64(p.test_time_seconds);
    w.key("parallel_streams").u64(p.parallel_streams);
    w.end_object();
  }
};

}  // namespace

// The port is looked up for every type before branching, but only types that need a port return
// its error, so ping succeeds without one. Type texts are matched exactly and case-sensitively.
TarnwickResult<Test> test_from_test_config(const TestConfigBase& config) {
  const auto port = required(config.port, "port", config);
  const std::string& type = config.type;
  if (type == "ping") return Test{IcmpPingParams{}};
  if (type == "port_open") {
    if (!port) return std::unexpected(port.error());
    return Test{TcpPingParams{*port}};
  }
  if (type == "voip_mos") {
    if (!port) return std::unexpected(port.error());
    return Test{VoipMosParams{*port}};
  }
  if (type == "http_get") {
    // Protocol must be exactly "HTTP" or "HTTPS"; any other value, lowercase included, is reported
    // as a missing protocol. Checks run protocol, status-code validation, then port, so the first
    // absent one is reported.
    if (!config.protocol || (*config.protocol != "HTTP" && *config.protocol != "HTTPS")) {
      return std::unexpected(TarnwickError::test_details_missing("protocol", config.service_uid));
    }
    REQUIRE(validate_status_code, required(config.validate_status_code, "error_on_status_code", config));
    if (!port) return std::unexpected(port.error());
    // With protocol "HTTPS" and port 443 this gives secure true on port 443; an absent
    // SSL-validation flag means false and an absent path stays absent.
    return Test{HttpGetParams{*config.protocol == "HTTPS", *port, config.path, validate_status_code,
                              config.validate_ssl_certificate.value_or(false)}};
  }
  if (type == "iperf3") {
    // Required details are checked in this order and the first missing one is reported; host and
    // target bandwidth may be absent.
    REQUIRE(protocol, required(config.protocol, "protocol", config));
    REQUIRE(direction, required(config.direction, "direction", config));
    REQUIRE(port_start, required(config.port_start, "port_start", config));
    REQUIRE(port_end, required(config.port_end, "port_end", config));
    REQUIRE(parallel_streams, required(config.parallel_streams, "parallel_streams", config));
    REQUIRE(window_size_kbyte, required(config.window_size_kbyte, "window_size_kbyte", config));
    REQUIRE(test_time_seconds, required(config.test_time_seconds, "test_time_seconds", config));
    Iperf3Params params;
    params.host = config.host;
    // Trimmed and upper-cased, so " tcp " becomes "TCP".
    params.protocol = unicode_upper(unicode_trim(protocol));
    params.direction = unicode_upper(unicode_trim(direction));
    params.port_start = port_start;
    params.port_end = port_end;
    params.target_bandwidth = config.target_bandwidth;
    params.window_size_kbyte = window_size_kbyte;
    params.test_time_seconds = test_time_seconds;
    params.parallel_streams = parallel_streams;
    return Test{std::move(params)};
  }
  // The unrecognised type text becomes the error's first text, which
  // service_config_from_test_configs reads back for its warning.
  return std::unexpected(TarnwickError::test_implementation_missing(type));
}

TarnwickResult<ServiceConfig> service_config_from_test_configs(std::span<const TestConfigBase* const> tests) {
  if (tests.empty()) {
    return std::unexpected(
        TarnwickError::service_config_parsing_error("Can't parse service config from empty list of tests"));
  }
  // Every pointer in tests is dereferenced and must be non-null.
  const TestConfigBase& first = *tests.front();
  if (!first.host) return std::unexpected(TarnwickError::test_details_missing("host", first.service_uid));
  ServiceConfig out;
  // Any category other than "internal" in any ASCII case, including an empty one, is External.
  out.common.service_category =
      equals_ignoring_ascii_case(first.service_category, "internal") ? ServiceCategory::Internal : ServiceCategory::External;
  out.common.host = *first.host;
  out.common.path_analysis = first.path_analysis;
  out.service_test_interval = test_interval(first);
  out.service_test_period = test_period(first);
  // A test that fails to convert is skipped, so the result can hold fewer tests than given, or
  // none; unsupported types only warn, other failures log the error message.
  for (const TestConfigBase* config : tests) {
    auto test = test_from_test_config(*config);
    if (test) {
      out.tests_for_service.push_back(std::move(*test));
    } else if (test.error().kind() == TarnwickError::Kind::TestImplementationMissing) {
      log::warn(kServiceConfigBuilderTarget, "Received configuration for unsupported test type " + test.error().texts()[0]);
    } else {
      log::error(kServiceConfigBuilderTarget, "Error while parsing ServiceConfig Test", {{"err", test.error().message()}});
    }
  }
  return out;
}

TarnwickResult<ServiceConfig> service_config_from_test_configs(const std::vector<TestConfigBase>& tests) {
  std::vector<const TestConfigBase*> refs;
  refs.reserve(tests.size());
  for (const auto& t : tests) refs.push_back(&t);
  return service_config_from_test_configs(std::span<const TestConfigBase* const>(refs));
}

void serialize(const Test& test, json::Writer& w) {
  w.begin_object();
  w.key("type").string(kind_name(test.kind()));
  w.key("content");
  std::visit(ContentWriter{w}, test.params);
  w.end_object();
}

void serialize(const ServiceConfig& config, json::Writer& w) {
  w.begin_object();
  w.key("common").begin_object();
  w.key("service_category").string(wire_text(config.common.service_category));
  w.key("host").string(config.common.host);
  w.key("path_analysis");
  // Path analysis becomes an object holding only its timeout, or null when not configured.
  if (config.common.path_analysis) {
    w.begin_object();
    optional_number(w, "timeout", config.common.path_analysis->timeout);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  w.key("tests_for_service").begin_array();
  for (const auto& test : config.tests_for_service) serialize(test, w);
  w.end_array();
  w.end_object();
}

std::string to_json_text(const Test& test) {
  json::Writer w;
  serialize(test, w);
  return w.take();
}

std::string to_json_text(const ServiceConfig& config) {
  json::Writer w;
  serialize(config, w);
  return w.take();
}

}  // namespace tarnwick::models
