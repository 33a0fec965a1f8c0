/*
 * Reads the small backend reply records from a JSON deserializer. Each reader hands a field list
 * to json::read_record, which calls back with the index of the matched field, and the callback
 * stores the decoded value into the output record. PreSignedUrl and DevProcedureVersion share one
 * template that reads two required text fields through member-pointer functions. The list readers
 * apply the single-record readers to every element.
 */
#include "runtime/src/models/api_records.hpp"

#include <array>

namespace tarnwick::models {

namespace {

using json::Deserializer;
using json::FieldSpec;

// Both fields texts, both required.
template <class T, std::string* (*First)(T&), std::string* (*Second)(T&)>
json::Result<T> read_two_texts(Deserializer& d, std::string_view name, const std::array<FieldSpec, 2>& fields) {
  // out starts default-constructed, and each callback fills the member picked by the field index.
  T out;
  auto st = json::read_record(d, name, fields, [&](std::size_t i, Deserializer& f) {
    // Index 0 is the first entry of the field list and goes to First; any other index goes to
    // Second, matching the two-entry arrays below.
    return json::store(i == 0 ? *First(out) : *Second(out), f.read_string());
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

constexpr std::array<FieldSpec, 2> kPreSigned = {{{"uid"}, {"url"}}};
// The false flag makes encrypted optional, so a reply without it leaves out.encrypted empty.
constexpr std::array<FieldSpec, 2> kPcap = {{{"url"}, {"encrypted", false}}};
constexpr std::array<FieldSpec, 2> kDevProcedure = {{{"procedure"}, {"version"}}};

std::string* pre_uid(PreSignedUrl& r) { return &r.uid; }
std::string* pre_url(PreSignedUrl& r) { return &r.url; }
std::string* dev_procedure(DevProcedureVersion& r) { return &r.procedure; }
std::string* dev_version(DevProcedureVersion& r) { return &r.version; }

}  // namespace

json::Result<PreSignedUrl> read_pre_signed_url(Deserializer& d) {
  return read_two_texts<PreSignedUrl, pre_uid, pre_url>(d, "PreSignedUrl", kPreSigned);
}

json::Result<PcapUploadResponse> read_pcap_upload_response(Deserializer& d) {
  PcapUploadResponse out;
  auto st = json::read_record(d, "PcapUploadResponse", kPcap, [&](std::size_t i, Deserializer& f) -> json::Status {
    if (i == 0) return json::store(out.url, f.read_string());
    // Index 1 is encrypted; read_optional leaves the value empty when it is absent rather than
    // failing.
    return json::store(out.encrypted, json::read_optional<bool>(f, [](Deserializer& e) { return e.read_bool(); }));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<ProcedureVersion> read_procedure_version(Deserializer& d) {
  // Uses the global configuration's reader, which expects "name" and "version", whereas the
  // development manifest spells them "procedure" and "version".
  return ProcedureVersion::read(d);
}

json::Result<DevProcedureVersion> read_dev_procedure_version(Deserializer& d) {
  return read_two_texts<DevProcedureVersion, dev_procedure, dev_version>(d, "DevProcedureVersion", kDevProcedure);
}

json::Result<std::vector<ProcedureVersion>> read_procedure_versions(Deserializer& d) {
  return json::read_list<ProcedureVersion>(d, read_procedure_version);
}

json::Result<std::vector<DevProcedureVersion>> read_dev_procedure_versions(Deserializer& d) {
  return json::read_list<DevProcedureVersion>(d, read_dev_procedure_version);
}

}  // namespace tarnwick::models
