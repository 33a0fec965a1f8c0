#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <variant>

#include "runtime/src/as_lookup/grpc_dns_txt_lookup.hpp"
#include "runtime/src/as_lookup/query.hpp"
#include "testing/rpc_clients/support.hpp"

namespace tarnwick::testing {
namespace {

using AsLookup = PeerTest;

// What the script would read for one answer of the peer's DnsTxtLookup.
std::string look_up(const utils::rpc::Client& client, const std::string& address) {
  as_lookup::GrpcDnsTxtLookup call(client);
  // Shared with the callback: the promise must outlive set_value, which returns on gRPC's thread
  // after this one may already have read the answer.
  auto result = std::make_shared<std::promise<std::string>>();
  auto future = result->get_future();
  as_lookup::query::lookup_asn(&call, address, std::chrono::steady_clock::time_point::max(),
                               [result](std::variant<std::string, as_lookup::query::AsLookupError> r) {
                                 if (auto* asn = std::get_if<std::string>(&r))
                                   result->set_value(*asn);
                                 else
                                   result->set_value(std::get<as_lookup::query::AsLookupError>(r).display());
                               });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
  return future.get();
}

// A stream that ends OK without a reply is a failed call, not an answer without a result; an
// empty reply message is the latter.
TEST_F(AsLookup, MissingReplyMessageIsAStatusNotAnEmptyAnswer) {
  const std::string path = "/tarnwick.Pal/DnsTxtLookup";
  struct Case {
    const char* reply;  // the peer's scripted reply, in its JSON form
    std::string shown;
  };
  const Case cases[] = {
      {R"({"no_message": true})",
       "AS lookup failed for 192.0.2.7: code: 'Internal error', message: Missing response message."},
      {R"({"hex": ""})", "AS lookup failed for 192.0.2.7: Empty PAL response"},
      {R"({"type": "tarnwick.DnsTxtLookupResponse",
           "fields": {"success": {"records": ["64500 | 192.0.2.0/24 | ZZ | test | 2000-01-01"]}}})",
       "AS64500"},
      {R"({"code": 14, "message": "down"})",
       "AS lookup failed for 192.0.2.7: code: 'The service is currently unavailable', message: down"},
  };
  for (const Case& c : cases) {
    peer().reply(path, nlohmann::json::parse(c.reply), true);
    EXPECT_EQ(look_up(client(), "192.0.2.7"), c.shown) << c.reply;
  }
  auto calls = peer().calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0]["method"], path);
  EXPECT_EQ(peer().decode("tarnwick.DnsTxtLookupRequest", calls[0]["request_hex"])["hostname"],
            "7.2.0.192." + std::string(as_lookup::query::ASN_ORIGIN_ZONE_V4));
  EXPECT_EQ(calls[0]["metadata"]["authorization"], "Bearer " + test_token);
}

}  // namespace
}  // namespace tarnwick::testing
