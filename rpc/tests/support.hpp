// Shared by the codec tests: hex texts and messages built from the text format by full name.
#pragma once

#include "rpc/src/messages.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick_rpc::testing {

// "0A 00" -> the two bytes; blanks are ignored.
inline std::string unhex(std::string_view text) {
  std::string out;
  int half = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) ADD_FAILURE() << "bad hex digit in " << text;
    if (half < 0) {
      half = v;
    } else {
      out += static_cast<char>(half * 16 + v);
      half = -1;
    }
  }
  return out;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A fresh message of the named type. Touching one message of every schema file keeps the linker
// from dropping files that a test only reaches by name.
inline std::unique_ptr<google::protobuf::Message> new_message(std::string_view full_name) {
  static const bool linked = [] {
    (void)tarnwick::CreateMessageRequest::descriptor();
    (void)tarnwick::CurlRequest::descriptor();
    (void)tarnwick::ResolveDnsRequest::descriptor();
    (void)tarnwick::HttpRequest::descriptor();
    (void)tarnwick::WifiContext::descriptor();
    (void)tarnwick::Path::descriptor();
    (void)tarnwick::FailedResponse::descriptor();
    (void)tarnwick::Network::descriptor();
    (void)tarnwick::SystemActivity::descriptor();
    (void)tarnwick::Iperf3::descriptor();
    (void)google::protobuf::Empty::descriptor();
    return true;
  }();
  (void)linked;
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      std::string(full_name));
  if (d == nullptr) {
    ADD_FAILURE() << "no message type " << full_name;
    return std::make_unique<google::protobuf::Empty>();
  }
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// A message of the named type holding the fields written in the text format; a field named
// there is set, so presence is stated by naming the field.
inline std::unique_ptr<google::protobuf::Message> from_text(std::string_view full_name,
                                                            std::string_view text) {
  auto m = new_message(full_name);
  if (!google::protobuf::TextFormat::ParseFromString(std::string(text), m.get())) {
    ADD_FAILURE() << "bad text for " << full_name << ": " << text;
  }
  return m;
}

}  // namespace tarnwick_rpc::testing
