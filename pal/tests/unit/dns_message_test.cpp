// Reading DNS answers off the wire, TXT texts, names and reverse names.
#include <gtest/gtest.h>

#include "pal/src/dns/message.hpp"
#include "pal/src/dns/resolver.hpp"

#include <arpa/inet.h>

namespace pal::dns {
namespace {

using Bytes = std::vector<unsigned char>;

void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}

void put_name(Bytes& b, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(static_cast<unsigned char>(dot - start));
    b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  b.push_back(0);
}

// A response to one question for www.example with the given answer records (owner compressed to
// the question name).
Bytes response(const std::vector<std::pair<unsigned, Bytes>>& answers) {
  Bytes b = {0x12, 0x34, 0x81, 0x80};
  put16(b, 1);
  put16(b, static_cast<unsigned>(answers.size()));
  put16(b, 0);
  put16(b, 0);
  put_name(b, "www.example");
  put16(b, 1);
  put16(b, 1);
  for (const auto& [type, rdata] : answers) {
    b.push_back(0xC0);
    b.push_back(12);
    put16(b, type);
    put16(b, 1);
    put16(b, 0);
    put16(b, 60);
    put16(b, static_cast<unsigned>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
  }
  return b;
}

TEST(DnsMessage, RecordsInOrderWithTheirOwnTypes) {
  // "edge" then a pointer to "example" in the question (offset 16).
  const Bytes cname = {4, 'e', 'd', 'g', 'e', 0xC0, 16};
  Bytes aaaa(16, 0);
  aaaa[0] = 0x20;
  aaaa[1] = 0x01;
  aaaa[2] = 0x0d;
  aaaa[3] = 0xb8;
  aaaa[15] = 1;
  Bytes txt = {3, 'a', 'b', 'c', 3, 'd', 'e', 'f'};
  const auto msg = response({{5, cname}, {1, {192, 0, 2, 7}}, {28, aaaa}, {16, txt}, {99, {0xAB}}});
  const auto records = parse_answers(msg);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 5u);
  EXPECT_EQ((*records)[0].type_name, "CNAME");
  EXPECT_EQ((*records)[0].data_text, "edge.example.");
  EXPECT_EQ((*records)[1].type_name, "A");
  EXPECT_EQ((*records)[1].data_text, "192.0.2.7");
  EXPECT_EQ((*records)[2].data_text, "2001:db8::1");
  EXPECT_EQ((*records)[3].type_name, "TXT");
  EXPECT_EQ(txt_record_text((*records)[3].txt_strings), "abcdef");
  EXPECT_EQ((*records)[4].type_name, "TYPE99");
}

TEST(DnsMessage, MalformedMessagesAreRefused) {
  auto msg = response({{1, {192, 0, 2, 7}}});
  msg.resize(msg.size() - 2);  // record data cut short
  EXPECT_FALSE(parse_answers(msg));
  EXPECT_FALSE(parse_answers(Bytes{1, 2, 3}));
  // A compression pointer that points at itself never ends.
  Bytes loop = response({});
  loop[6] = 0;
  loop[7] = 1;
  loop.insert(loop.end(), {0xC0, static_cast<unsigned char>(loop.size())});
  EXPECT_FALSE(parse_answers(loop));
}

TEST(DnsMessage, TxtRecordText) {
  EXPECT_EQ(txt_record_text({}), "");
  EXPECT_EQ(txt_record_text({""}), "");
  EXPECT_EQ(txt_record_text({"abc", "def"}), "abcdef");
  // A two-byte character split across two strings: each half is ill-formed on its own.
  EXPECT_EQ(txt_record_text({"a\xC3", "\xA9z"}), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(txt_record_text({"x\xFFy"}), "x\xEF\xBF\xBDy");
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ(txt_record_text({"\xE2\x82z"}), "\xEF\xBF\xBDz");
  EXPECT_EQ(txt_record_text({"caf\xC3\xA9"}), "caf\xC3\xA9");
}

TEST(DnsNames, ValidityAndReverseNames) {
  EXPECT_FALSE(name_error("www.example."));
  EXPECT_FALSE(name_error("www.example"));
  EXPECT_TRUE(name_error(""));
  EXPECT_TRUE(name_error("a..b"));
  EXPECT_TRUE(name_error(std::string(64, 'a') + ".example"));
  unsigned char v4[16] = {192, 0, 2, 7};
  EXPECT_EQ(reverse_name(AF_INET, v4), "7.2.0.192.in-addr.arpa");
  unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 0x1f;
  EXPECT_EQ(reverse_name(AF_INET6, v6), "f.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
}

}  // namespace
}  // namespace pal::dns
