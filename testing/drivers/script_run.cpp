// script_run [--pal HOST:PORT] [--rpc-token TOKEN] [--linger-ms MS]: runs one procedure script with the real
// interpreter and host functions and prints, one JSON object a line, every log event, every entity
// handed to the uploader, and last the run's result. The uploader is a recorder; the issue tracker
// is the real one (known issues inserted into it), feeding the recorder; Pal calls go to --pal, or
// fail as a closed port would. Exit 0 whatever the script did.
#include <grpcpp/grpcpp.h>

#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/src/as_lookup/grpc_dns_txt_lookup.hpp"
#include "runtime/src/entity_uploader/issue_tracker.hpp"
#include "runtime/src/models/config/device_config.hpp"
#include "runtime/src/models/config/procedure.hpp"
#include "runtime/src/models/entity_records.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/pal_call.hpp"
#include "runtime/src/procedure/javascript/qev/interpreter.hpp"
#include "runtime/src/runtimes/adapters/script_entity_sink.hpp"
#include "runtime/src/runtimes/adapters/script_issue_store.hpp"
#include "runtime/src/utils/json_value.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/memory_release.hpp"
#include "testing/drivers/driver_io.hpp"
#include "testing/drivers/json_log_sink.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::procedure::javascript;
using Json = tarnwick::json::Value;

// Thrown for input that parses as JSON but has the wrong shape; main turns it into one {"error":
// ...} line.
struct InputError {
  std::string text;
};

// Stands in for the uploader: prints each entity it is handed (by the script host directly or by
// the issue tracker) and ignores capture requests.
class RecordingUploader : public entity_uploader::EntitySink {
 public:
  // Each entity becomes one line such as {"entity":{"endpoint":"<path segment of
  // type>","body":"<text>"}}; the body stays a string and is not parsed.
  void send_entity(entity_uploader::EntityType type, std::string text) override {
    json::Writer w;
    w.begin_object().key("entity").begin_object();
    w.key("endpoint").string(entity_uploader::path_segment(type)).key("body").string(text);
    w.end_object().end_object();
    testing::print_line(w.take());
  }
  void spawn_pcap_retrieval(std::optional<std::string>, std::uint64_t, entity_uploader::PcapUploadType) override {}
};

// Serves one fixed snapshot. When built with nullopt, as happens when the input's global_state is
// null, every get returns global_state_not_initialized.
class FixedGlobalState : public GlobalStateSource {
 public:
  explicit FixedGlobalState(std::optional<GlobalStateSnapshot> state) : state_(std::move(state)) {}
  TarnwickResult<GlobalStateSnapshot> get() const override {
    if (!state_) return std::unexpected(TarnwickError::global_state_not_initialized());
    return *state_;
  }

 private:
  std::optional<GlobalStateSnapshot> state_;
};

// The member is dumped back to text and parsed with the type's own reader, so the reader sees it
// as a whole document. A failure throws InputError prefixed with the member's name, e.g.
// "arguments: ...".
template <class T, class F>
T read_member(const Json& doc, const char* name, F read) {
  auto parsed = json::from_str<T>(doc.dump(), read);
  if (!parsed) throw InputError{std::string(name) + ": " + parsed.error().to_string()};
  return std::move(*parsed);
}

// Absent and null both give the fallback; a present non-string, such as a number, throws instead
// of being converted.
std::string text_at(const Json& obj, const char* name, std::string fallback = {}) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw InputError{std::string(name) + " must be a string"};
  return it->get<std::string>();
}
// Absent and null are filtered here, so only a present value reaches text_at, which then rejects
// non-strings.
std::optional<std::string> opt_text_at(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return text_at(obj, name);
}
// Returns a pointer into obj, valid as long as obj lives; nullptr for absent or null, so callers
// skip that sub-context.
const Json* object_at(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw InputError{std::string(name) + " must be an object"};
  return &*it;
}

// Every sub-context is optional and each missing text field becomes empty, except data_version,
// which defaults to "2".
models::Context read_context(const Json& c) {
  models::Context out;
  out.global_config_metadata = text_at(c, "global_config_metadata");
  out.network_key = text_at(c, "network_key");
  if (const Json* i = object_at(c, "interface_context")) {
    out.interface_context = {text_at(*i, "interface_name"), text_at(*i, "interface_type"), text_at(*i, "operator")};
  }
  if (const Json* d = object_at(c, "dhcp_context")) {
    out.dhcp_context = {opt_text_at(*d, "ip_address"), opt_text_at(*d, "dhcp_server"), opt_text_at(*d, "gateway"),
                        opt_text_at(*d, "primary_dns"), opt_text_at(*d, "secondary_dns")};
  }
  if (const Json* w = object_at(c, "wifi_context")) {
    models::WiFiContext wifi;
    wifi.ap_name = opt_text_at(*w, "ap_name");
    wifi.ssid = text_at(*w, "ssid");
    wifi.channel = text_at(*w, "channel");
    // The band is read with the device config's WiFi band reader, so it must be written as that
    // reader expects.
    if (auto band = w->find("band"); band != w->end() && !band->is_null()) {
      wifi.band = read_member<DeviceConfigWifiBand>(*band, "band", read_wifi_band);
    }
    wifi.frequency = opt_text_at(*w, "frequency");
    wifi.ap_mac = text_at(*w, "ap_mac");
    wifi.bit_rate = text_at(*w, "bit_rate");
    // A missing signal_level reads as 0.
    wifi.signal_level = w->value("signal_level", 0);
    wifi.phy_mode = text_at(*w, "phy_mode");
    out.wifi_context = wifi;
  }
  if (const Json* e = object_at(c, "ethernet_context")) {
    out.ethernet_context = models::EthernetContext{e->value("carrier_present", false), text_at(*e, "duplex_mode"),
                                                   e->value("link_speed_bps", std::uint64_t{0})};
  }
  out.mac_address = text_at(c, "mac_address");
  out.data_version = text_at(c, "data_version", "2");
  return out;
}

// The text, or the fallback when absent or null, must parse as a UUID; otherwise InputError names
// the member and carries the parser's message.
Uuid uuid_at(const Json& obj, const char* name, const char* fallback) {
  std::string text = text_at(obj, name, fallback);
  auto parsed = Uuid::parse(text);
  if (!parsed) throw InputError{std::string(name) + ": " + parsed.error().message()};
  return *parsed;
}

// Produces {"error": msg} when the interpreter could not be made or the run failed outright.
// Otherwise it produces {"result":{"success":bool}}, with "message" added when the script failed.
std::string result_line(const TarnwickResult<ExecutionResult>& r) {
  json::Writer w;
  w.begin_object();
  if (!r) {
    w.key("error").string(r.error().message());
  } else {
    w.key("result").begin_object().key("success").boolean(r->succeeded());
    // When succeeded() is false, value is read as its Failure alternative.
    if (!r->succeeded()) w.key("message").string(std::get<ExecutionResult::Failure>(r->value).message);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

// Members are read in a fixed order and the first bad one throws, so a run reports one input error
// at most.
void run(const Json& input, const std::string& pal, const std::string& token, std::chrono::milliseconds linger) {
  if (!input.is_object()) throw InputError{"input must be a JSON object"};
  auto script = input.find("script");
  if (script == input.end() || !script->is_string()) throw InputError{"script (text) is required"};

  std::optional<Test> arguments;
  if (auto a = input.find("arguments"); a != input.end() && !a->is_null()) {
    arguments = read_member<Test>(*a, "arguments", Test::read);
  }
  // The timeout defaults to 300 seconds; a negative or fractional number is refused, not rounded.
  std::uint64_t timeout = 300;
  if (auto t = input.find("timeout_secs"); t != input.end() && !t->is_null()) {
    if (!t->is_number_unsigned()) throw InputError{"timeout_secs must be a whole number"};
    timeout = t->get<std::uint64_t>();
  }
  DeviceConfig device_config;
  if (auto d = input.find("device_config"); d != input.end() && !d->is_null()) {
    device_config = read_member<DeviceConfig>(*d, "device_config", DeviceConfig::read);
  }
  // script_id "test" holds only when no procedure is given; a given procedure replaces the whole
  // object.
  Procedure procedure;
  procedure.script_id = "test";
  if (auto p = input.find("procedure"); p != input.end() && !p->is_null()) {
    procedure = read_member<Procedure>(*p, "procedure", Procedure::read);
  }
  std::optional<models::Context> context;
  if (auto c = input.find("context"); c != input.end() && !c->is_null()) {
    if (!c->is_object()) throw InputError{"context must be an object"};
    context = read_context(*c);
  }
  std::optional<GlobalStateSnapshot> global = GlobalStateSnapshot{
      *Uuid::parse("00000000-0000-4000-8000-000000000001"), *Uuid::parse("00000000-0000-4000-8000-000000000002"),
      "0.0.0-test", "https://gateway.invalid"};
  // An absent global_state keeps the default snapshot and null removes it altogether. An object
  // replaces it, with each missing field taken from the same defaults.
  if (auto g = input.find("global_state"); g != input.end()) {
    if (g->is_null()) {
      global.reset();
    } else {
      if (!g->is_object()) throw InputError{"global_state must be an object"};
      global = GlobalStateSnapshot{uuid_at(*g, "device_uid", "00000000-0000-4000-8000-000000000001"),
                                   uuid_at(*g, "customer_uid", "00000000-0000-4000-8000-000000000002"),
                                   text_at(*g, "version", "0.0.0-test"),
                                   text_at(*g, "sensor_gateway_url", "https://gateway.invalid")};
    }
  }

  RecordingUploader recorder;
  // What the tracker emits goes to the recorder, so it prints just like entities from the script
  // host.
  entity_uploader::IssueTracker tracker(recorder, utils::system_wall_clock());
  if (auto k = input.find("known_issues"); k != input.end() && !k->is_null()) {
    if (!k->is_array()) throw InputError{"known_issues must be a list"};
    // All known issues share one start time and timestamp, taken once before the loop.
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(utils::system_wall_clock().now());
    for (const auto& issue : *k) {
      if (!issue.is_object()) throw InputError{"known_issues: each issue must be an object"};
      models::EmittedIssue known;
      known.code = text_at(issue, "code");
      known.network_key = text_at(issue, "network_key");
      known.service = opt_text_at(issue, "service");
      // The uid text, or the empty fallback, goes through Uuid::parse; a parse failure throws
      // InputError naming uid.
      known.issue_uid = uuid_at(issue, "uid", "");
      // The stored issue body carries only the code.
      known.issue = Json::object({{"code", known.code}});
      known.start_time = now;
      known.timestamp = now;
      // Issues are keyed by code, service and network key, so two entries with the same three
      // values share one key.
      entity_uploader::IssueKey key{known.code, known.service, known.network_key};
      tracker.insert(std::move(key), std::move(known));
    }
  }
  // The script host reaches the recorder and the tracker only through these adapters.
  auto uploader = std::make_shared<runtimes::adapters::ScriptEntitySink>(recorder);
  auto issues = std::make_shared<runtimes::adapters::ScriptIssueStore>(tracker);
  // Port 1 on the loopback address is closed: calls fail as they would with no Pal server.
  // Like the runtime's shared channel, it admits the largest reply of any call.
  grpc::ChannelArguments channel_args;
  channel_args.SetMaxReceiveMessageSize(utils::rpc::largest_receive_bytes);
  // An empty --pal falls back to the closed loopback port.
  auto channel = grpc::CreateCustomChannel(pal.empty() ? "127.0.0.1:1" : pal, grpc::InsecureChannelCredentials(),
                                           channel_args);
  auto pal_target = std::make_shared<qev::functions::pal::PalCallTarget>();
  pal_target->client.emplace(channel, token, std::chrono::seconds(60));
  // The Pal client and the DNS TXT lookup share one channel and token, so both fail together when
  // no Pal server listens.
  HostServices services{std::make_shared<FixedGlobalState>(global), uploader, issues,
                        std::make_shared<as_lookup::GrpcDnsTxtLookup>(channel, token), nullptr, pal_target};
  InterpreterOptions options;
  // The run context is stored only when the input gave one; otherwise an empty Context is passed
  // but not stored.
  options.store_run_context = context.has_value();
  auto interpreter = Interpreter::create(context.value_or(models::Context{}), std::move(procedure),
                                         std::move(device_config), std::move(services), options);
  // Even when the interpreter cannot be created, a result line is printed, in the error form.
  if (!interpreter) {
    testing::print_line(result_line(std::unexpected(interpreter.error())));
    return;
  }
  // Blocks until the script ends or timeout seconds pass; arguments may be empty.
  auto result = (*interpreter)->run_blocking(script->get<std::string>(), std::move(arguments), timeout);
  testing::print_line(result_line(result));
  // The interpreter ends here; with a linger, the process and its channel stay a while, so that a
  // peer sees what the interpreter's end did to calls still in flight.
  interpreter->reset();
  if (linger.count() > 0) std::this_thread::sleep_for(linger);
}

// A count of milliseconds written as up to eight digits.
std::optional<std::chrono::milliseconds> whole_milliseconds(std::string_view text) {
  // Eight digits at most caps the value at 99,999,999 ms, about 27.8 hours, well inside stoll's
  // range. Signs, spaces and an empty value are refused.
  if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::stoll(std::string(text)));
}

}  // namespace

int main(int argc, char** argv) {
  std::string pal, token;
  std::chrono::milliseconds linger{0};
  // A flag given twice keeps its last value.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--pal" || arg == "--rpc-token") && i + 1 < argc) {
      (arg == "--pal" ? pal : token) = argv[++i];
    } else if (arg == "--linger-ms" && i + 1 < argc && whole_milliseconds(argv[i + 1])) {
      // A --linger-ms value that is not a plain count falls through to the usage branch.
      linger = *whole_milliseconds(argv[++i]);
    } else {
      // Any other argument, or a flag missing its value, ends with the usage text.
      return tarnwick::testing::usage("script_run [--pal HOST:PORT] [--rpc-token TOKEN] [--linger-ms MS] < input.json");
    }
  }
  // The allocator as the desktop program sets it, so that what a run holds is what the program
  // would hold.
  tarnwick::utils::memory::tune_allocator();
  // Logs and results share stdout, one JSON object per line.
  tarnwick::testing::log_json_to_stdout();
  try {
    // All of stdin must be one JSON document.
    Json input = Json::parse(tarnwick::testing::read_all(std::cin));
    run(input, pal, token, linger);
  } catch (const InputError& e) {
    tarnwick::testing::print_line("{\"error\":" + tarnwick::json::quote(e.text) + "}");
  } catch (const Json::exception& e) {
    // Any Json::exception that escapes run is reported with this prefix, not only one thrown by
    // parse.
    tarnwick::testing::print_line("{\"error\":" + tarnwick::json::quote(std::string("input is not JSON: ") + e.what()) + "}");
  }
  // Exits 0 even after an input error; the verdict is in the printed line.
  return 0;
}
