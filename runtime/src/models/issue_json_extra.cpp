/*
 * Reads the detail text into ApiIssueJsonExtra one field at a time and writes it back as compact
 * JSON. Each record has a table of keys, and json::read_record hands the record's callback an
 * index into that table; the callback stores the value it reads in the matching member. Nested
 * records are read by calling the inner reader from the outer callback, so an error at any depth
 * becomes the outer result's error. Writers walk the same members in the same order and emit every
 * key, writing null for a text that is absent.
 */
#include "runtime/src/models/issue_json_extra.hpp"

#include <array>

namespace tarnwick::models {

namespace {

using json::Deserializer;
using json::FieldSpec;
using json::Status;

// Reads a text member into std::optional, with the passed-in reader doing the plain string read;
// it serves every optional text field below.
json::Result<std::optional<std::string>> optional_text(Deserializer& d) {
  return json::read_optional<std::string>(d, [](Deserializer& e) { return e.read_string(); });
}

// The reader stores field i into context_members(c)[i] and the writer names members[i] by
// kContextFields[i].key, so this table and the pointer list must keep the same order.
constexpr std::array<FieldSpec, 16> kContextFields = {{
    {"network_key", false},  {"interface_name", false}, {"interface_type", false}, {"ip_address", false},
    {"dhcp_server", false},  {"gateway", false},        {"primary_dns", false},    {"secondary_dns", false},
    {"wifi_ssid", false},    {"wifi_channel", false},   {"wifi_frequency", false}, {"wifi_ap_mac", false},
    {"wifi_bit_rate", false}, {"wifi_signal_level", false}, {"wifi_phy_mode", false}, {"mac_address", false},
}};

// Pointers into c in the order of kContextFields, so reader and writer can address members by
// field index; they are only valid while c lives.
std::array<std::optional<std::string>*, 16> context_members(ApiIssueJsonExtraContext& c) {
  return {&c.network_key,  &c.interface_name, &c.interface_type, &c.ip_address,    &c.dhcp_server, &c.gateway,
          &c.primary_dns,  &c.secondary_dns,  &c.wifi_ssid,      &c.wifi_channel,  &c.wifi_frequency,
          &c.wifi_ap_mac,  &c.wifi_bit_rate,  &c.wifi_signal_level, &c.wifi_phy_mode, &c.mac_address};
}

constexpr std::array<FieldSpec, 4> kTestFields = {{{"host", false}, {"protocol", false}, {"service", false}, {"type", false}}};

// Indices 0 to 8 are the cases of read_test_error's switch, and the last key, type, is reached
// through its default branch; reordering this table changes which member each value lands in.
constexpr std::array<FieldSpec, 9> kTestErrorFields = {{
    {"code"}, {"command", false}, {"detail", false}, {"message", false}, {"returncode"},
    {"slug", false}, {"stderr", false}, {"stdout", false}, {"type", false},
}};

// Indices match read_detail's switch: 0 context, 1 interface, 2 interface_type, 3 ssid, 4 test,
// and the default branch takes test_error.
constexpr std::array<FieldSpec, 6> kDetailFields = {{
    {"context", false}, {"interface", false}, {"interface_type"}, {"ssid", false}, {"test"}, {"test_error"},
}};

constexpr std::array<FieldSpec, 2> kExtraFields = {{{"detail"}, {"service", false}}};

// Indexed by IssueInterfaceType's value, so Ethernet (0) reads and writes as "ethernet" and Wifi
// (1) as "wifi"; the enum and this array must keep the same order.
constexpr std::array<std::string_view, 2> kInterfaceTypes = {"ethernet", "wifi"};

template <class T>
Status store_record(T& target, json::Result<T> value) {
  return json::store(target, std::move(value));
}

// Always writes the key first, so an absent value shows up as null instead of the key being left
// out.
void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

}  // namespace

std::string_view to_text(IssueInterfaceType type) { return kInterfaceTypes[static_cast<std::size_t>(type)]; }

json::Result<ApiIssueJsonExtraContext> read_api_issue_json_extra_context(Deserializer& d) {
  ApiIssueJsonExtraContext c;
  auto members = context_members(c);
  auto st = json::read_record(d, "ApiIssueJsonExtraContext", kContextFields,
                              [&](std::size_t i, Deserializer& f) { return json::store(*members[i], optional_text(f)); });
  // A failure in any field is passed up as is, and the partly filled record is dropped.
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

json::Result<ApiIssueTest> read_api_issue_test(Deserializer& d) {
  ApiIssueTest t;
  std::array<std::optional<std::string>*, 4> members = {&t.host, &t.protocol, &t.service, &t.type};
  auto st = json::read_record(d, "Test", kTestFields,
                              [&](std::size_t i, Deserializer& f) { return json::store(*members[i], optional_text(f)); });
  if (!st) return std::unexpected(std::move(st.error()));
  return t;
}

json::Result<TestError> read_test_error(Deserializer& d) {
  TestError e;
  auto st = json::read_record(d, "TestError", kTestErrorFields, [&](std::size_t i, Deserializer& f) -> Status {
    switch (i) {
      case 0: return json::store(e.code, f.read_string());
      case 1: return json::store(e.command, optional_text(f));
      case 2: return json::store(e.detail, optional_text(f));
      case 3: return json::store(e.message, optional_text(f));
      // Read as a signed 64-bit integer, the same width the writer emits with i64.
      case 4: return json::store(e.returncode, json::read_integer<std::int64_t>(f));
      case 5: return json::store(e.slug, optional_text(f));
      case 6: return json::store(e.stderr_text, optional_text(f));
      case 7: return json::store(e.stdout_text, optional_text(f));
      default: return json::store(e.type, optional_text(f));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return e;
}

json::Result<Detail> read_detail(Deserializer& d) {
  Detail out;
  auto st = json::read_record(d, "Detail", kDetailFields, [&](std::size_t i, Deserializer& f) -> Status {
    switch (i) {
      case 0:
        // context may be null in the text; when it has a value, it is read by the nested context
        // reader.
        return json::store(out.context, json::read_optional<ApiIssueJsonExtraContext>(f, read_api_issue_json_extra_context));
      case 1: return json::store(out.interface, optional_text(f));
      case 2: {
        // The reader yields a position in kInterfaceTypes, which is cast straight to the enum,
        // relying on both sharing one order.
        auto v = f.read_unit_enum(kInterfaceTypes);
        if (!v) return std::unexpected(std::move(v.error()));
        out.interface_type = static_cast<IssueInterfaceType>(*v);
        return {};
      }
      case 3: return json::store(out.ssid, optional_text(f));
      case 4: return store_record(out.test, read_api_issue_test(f));
      default: return store_record(out.test_error, read_test_error(f));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<ApiIssueJsonExtra> read_api_issue_json_extra(Deserializer& d) {
  ApiIssueJsonExtra out;
  auto st = json::read_record(d, "ApiIssueJsonExtra", kExtraFields, [&](std::size_t i, Deserializer& f) -> Status {
    // Index 0 is detail; any other index can only be service, the table's second field.
    if (i == 0) return store_record(out.detail, read_detail(f));
    return json::store(out.service, optional_text(f));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<ApiIssueJsonExtra> api_issue_json_extra_from_str(std::string_view text) {
  return json::from_str<ApiIssueJsonExtra>(text, read_api_issue_json_extra);
}

void write(json::Writer& w, const ApiIssueJsonExtraContext& c) {
  // context_members needs a mutable record, so the writer copies c in order to reuse the same
  // pointer table as the reader.
  auto copy = c;
  auto members = context_members(copy);
  w.begin_object();
  for (std::size_t i = 0; i < members.size(); ++i) optional_string(w, kContextFields[i].key, *members[i]);
  w.end_object();
}

void write(json::Writer& w, const ApiIssueTest& t) {
  w.begin_object();
  optional_string(w, "host", t.host);
  optional_string(w, "protocol", t.protocol);
  optional_string(w, "service", t.service);
  optional_string(w, "type", t.type);
  w.end_object();
}

void write(json::Writer& w, const TestError& e) {
  w.begin_object();
  w.key("code").string(e.code);
  optional_string(w, "command", e.command);
  optional_string(w, "detail", e.detail);
  optional_string(w, "message", e.message);
  w.key("returncode").i64(e.returncode);
  optional_string(w, "slug", e.slug);
  optional_string(w, "stderr", e.stderr_text);
  optional_string(w, "stdout", e.stdout_text);
  optional_string(w, "type", e.type);
  w.end_object();
}

void write(json::Writer& w, const Detail& d) {
  w.begin_object();
  w.key("context");
  if (d.context) {
    write(w, *d.context);
  } else {
    w.null();
  }
  optional_string(w, "interface", d.interface);
  // interface_type is not optional, so it is always written as its text name and never as null.
  w.key("interface_type").string(to_text(d.interface_type));
  optional_string(w, "ssid", d.ssid);
  w.key("test");
  write(w, d.test);
  w.key("test_error");
  write(w, d.test_error);
  w.end_object();
}

void write(json::Writer& w, const ApiIssueJsonExtra& extra) {
  w.begin_object();
  w.key("detail");
  write(w, extra.detail);
  optional_string(w, "service", extra.service);
  w.end_object();
}

std::string to_json_text(const ApiIssueJsonExtra& extra) {
  json::Writer w;
  write(w, extra);
  return w.take();
}

}  // namespace tarnwick::models
