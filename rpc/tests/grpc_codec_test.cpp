/*
 * Checks the conversion between gRPC byte buffers and generated messages, the status a decode
 * failure turns into, and the descriptors of the two services. Messages are decoded from buffers
 * built of several slices, re-encoded and compared as spaced hex, and a failed decode is mapped to
 * a gRPC status that carries its text.
 */
#include "rpc/tests/support.hpp"

namespace tarnwick_rpc::testing {
namespace {

// Each piece becomes its own slice, so a buffer of three pieces reaches the decoder in three
// parts.
grpc::ByteBuffer buffer_of(std::initializer_list<std::string> pieces) {
  std::vector<grpc::Slice> slices;
  for (const auto& p : pieces) slices.emplace_back(p);
  return grpc::ByteBuffer(slices.data(), slices.size());
}

TEST(GrpcCodec, DecodesAcrossSlicesAndEncodesBack) {
  // The string value "1.2" is split between the first two pieces, so the decoder must join slices
  // to read it.
  auto r = decode_byte_buffer<tarnwick::TcpPing::Request>(buffer_of({"\x0A\x03" "1.", "2", "\x18\x50"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->target_ip(), "1.2");
  EXPECT_EQ(r->target_port(), 80u);
  EXPECT_EQ(hex(byte_buffer_bytes(encode_byte_buffer(*r))), "0A 03 31 2E 32 18 50");

  tarnwick::TcpPing::Request m;
  // A field set to zero still counts as present after the merge.
  ASSERT_TRUE(merge_byte_buffer(m, buffer_of({unhex("30"), unhex("00")})));
  EXPECT_TRUE(m.has_timeout());
  EXPECT_TRUE(decode_byte_buffer<google::protobuf::Empty>(grpc::ByteBuffer()));
}

TEST(GrpcCodec, DecodeFailureIsInternalWithTheFailureText) {
  auto r = decode_byte_buffer<tarnwick::ResolveDnsRequest>(buffer_of({"\x12\x01\xFF"}));
  ASSERT_FALSE(r);
  const grpc::Status s = decode_failure_status(r.error());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(static_cast<int>(s.error_code()), 13);
  EXPECT_EQ(s.error_message(),
            "failed to decode Protobuf message: ResolveDnsRequest.host: invalid string value: "
            "data is not UTF-8 encoded");
}

TEST(GrpcCodec, ServicePathsAndMethods) {
  EXPECT_STREQ(tarnwick::Pal::service_full_name(), "tarnwick.Pal");
  EXPECT_STREQ(tarnwick::Head::service_full_name(), "tarnwick.Head");
  const auto* pal = &pal_service();
  const auto* head = &head_service();
  EXPECT_EQ(pal->method_count(), 27);
  EXPECT_EQ(head->method_count(), 19);
  EXPECT_NE(pal->FindMethodByName("GetDHCPLeaseInfo"), nullptr);
  EXPECT_NE(pal->FindMethodByName("getPcapBetween"), nullptr);
  EXPECT_EQ(pal->FindMethodByName("Request")->input_type()->full_name(), "tarnwick.HttpRequest");
  EXPECT_EQ(head->FindMethodByName("GetDebugLogs")->output_type()->full_name(),
            "tarnwick.Logging.DebugLogsResponse");
}

}  // namespace
}  // namespace tarnwick_rpc::testing
