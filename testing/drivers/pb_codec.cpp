// pb_codec: decodes lines of hex as one Pal or Head message and prints, per line, either
// "OK <hex of the message re-encoded> <debug text>" or "ERR <decode failure text>". An empty line is
// the empty encoding. The message is named in full (tarnwick.CurlRequest).
//
// usage: pb_codec MESSAGE < hex-lines      pb_codec --list
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "rpc/src/codec.hpp"
#include "rpc/src/debug_text.hpp"
#include "testing/drivers/driver_io.hpp"

namespace {

constexpr std::string_view kUsage = "pb_codec MESSAGE < hex-lines | pb_codec --list";

void list_messages(const google::protobuf::Descriptor* d) {
  std::cout << d->full_name() << "\n";
  for (int i = 0; i < d->nested_type_count(); ++i)
    if (!d->nested_type(i)->options().map_entry()) list_messages(d->nested_type(i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return tarnwick::testing::usage(kUsage);
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::string_view name = argv[1];
  if (name == "--list") {
    // Every file of the package that the generated code registered.
    std::vector<std::string> files;
    for (const char* f : {"services/pal/pal.proto", "services/head/head.proto"}) {
      const auto* file = pool->FindFileByName(f);
      if (!file) continue;
      std::vector<const google::protobuf::FileDescriptor*> todo{file};
      std::vector<const google::protobuf::FileDescriptor*> seen;
      while (!todo.empty()) {
        const auto* cur = todo.back();
        todo.pop_back();
        if (std::find(seen.begin(), seen.end(), cur) != seen.end()) continue;
        seen.push_back(cur);
        if (cur->package() != "tarnwick") continue;
        for (int i = 0; i < cur->message_type_count(); ++i) list_messages(cur->message_type(i));
        for (int i = 0; i < cur->dependency_count(); ++i) todo.push_back(cur->dependency(i));
      }
    }
    return 0;
  }
  const auto* descriptor = pool->FindMessageTypeByName(std::string(name));
  if (!descriptor || descriptor->options().map_entry()) {
    std::cerr << "pb_codec: unknown message " << name << "\n";
    return tarnwick::testing::usage(kUsage);
  }
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
  for (const auto& line : tarnwick::testing::read_lines(std::cin)) {
    auto bytes = tarnwick::testing::from_hex(line);
    if (!bytes) {
      std::cerr << "pb_codec: not a hex line: " << line << "\n";
      return 2;
    }
    std::unique_ptr<google::protobuf::Message> message(prototype->New());
    auto merged = tarnwick_rpc::merge(*message, *bytes);
    if (!merged) {
      std::cout << "ERR " << merged.error().message() << "\n";
      continue;
    }
    std::cout << "OK " << tarnwick::testing::to_hex(tarnwick_rpc::encode(*message)) << " "
              << tarnwick_rpc::debug_text(*message) << "\n";
  }
  return 0;
}
