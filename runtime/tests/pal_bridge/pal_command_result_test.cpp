// The result record's JSON form and the failure texts a script reads.
#include <gtest/gtest.h>

#include "runtime/src/procedure/javascript/qev/functions/pal/pal_command_result.hpp"
#include "runtime/src/utils/rpc/status_description.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {
namespace {

TEST(PalCommandResult, JsonIsCompactWithKeysInOrder) {
  // The response bytes become a JSON array of numbers, so "\x08\x01" becomes [8,1].
  EXPECT_EQ((PalCommandResult{true, "\x08\x01", ""}).to_json(),
            R"({"success":true,"response":[8,1],"error_message":""})");
  // The length 2 keeps the leading NUL byte. Bytes are read unsigned, so \xff becomes 255 rather
  // than -1.
  EXPECT_EQ((PalCommandResult{true, std::string("\x00\xff", 2), ""}).to_json(),
            R"({"success":true,"response":[0,255],"error_message":""})");
  EXPECT_EQ(pal_result_from_message("a\"b\\c\b\t\n\f\r\x01\x1f é").to_json(),
            R"({"success":false,"response":[],"error_message":"a\"b\\c\b\t\n\f\r\u0001\u001f é"})");
}

TEST(PalCommandResult, StatusTextNamesTheCodeAndEscapesTheMessage) {
  struct Case {
    grpc::Status status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), "code: 'Operation is not implemented or not supported'"},
      {grpc::Status(grpc::StatusCode::OK, ""), "code: 'The operation completed successfully'"},
      {grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no"),
       "code: 'The request does not have valid authentication credentials', message: \"no\""},
      {grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "it's"),
       "code: 'The system is not in a state required for the operation's execution', message: \"it's\""},
      {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string("q\"b\\n\nt\tr\rz\0e", 13)),
       "code: 'Deadline expired before operation could complete', message: \"q\\\"b\\\\n\\nt\\tr\\rz\\0e\""},
      // DEL, NEL, no-break space, zero-width space, a combining accent, private use, an emoji,
      // a broken UTF-8 byte.
      {grpc::Status(grpc::StatusCode::INTERNAL, "\x7f|\u0085|\u00a0|\u200b|e\u0301|\ue000|\U0001F600|\xff| "),
       "code: 'Internal error', message: \"\\u{7f}|\\u{85}|\\u{a0}|\\u{200b}|e\\u{301}|\\u{e000}|\U0001F600|\uFFFD| \""},
  };
  // Only the error text is compared here.
  for (const auto& c : cases) EXPECT_EQ(pal_result_from_status(c.status).error_message, c.text);
  // The description takes the raw gRPC code number: 15 is DATA_LOSS and 8 is RESOURCE_EXHAUSTED.
  EXPECT_EQ(utils::rpc::status_code_description(15), "Unrecoverable data loss or corruption");
  EXPECT_EQ(utils::rpc::status_code_description(8), "Some resource has been exhausted");
}

}  // namespace
}  // namespace tarnwick::procedure::javascript::qev::functions::pal
