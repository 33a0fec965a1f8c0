// The DNS look-ups against real servers in the test's own namespace: dnsmasq with records of the
// test's choosing on 127.0.0.1, and a crafted server (silent, SERVFAIL, truncated, TCP-only) on
// 127.0.0.2 and 127.0.0.3.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames
#include "pal/probe_tests/probe_env.hpp"
#include "runtime/src/utils/log.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace pal::probe_tests {
namespace {

using namespace std::chrono_literals;

class DnsProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ISOLATED();
    // The path is keyed by the process id and removed before the crafted server starts, so
    // queries_for sees only this test's queries.
    log_path_ = "/tmp/tarnwick-crafted-dns-" + std::to_string(getpid()) + ".log";
    std::remove(log_path_.c_str());
    // The --local zones make dnsmasq answer any unlisted name under probe.test or 10.1.0.x as
    // non-existent, and --no-resolv leaves it nowhere to forward. alias resolves through two
    // CNAMEs (alias to mid to www), so its answer has three records.
    dnsmasq_.emplace(std::vector<std::string>{
        "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
        "--listen-address=127.0.0.1", "--port=53", "--pid-file", "--user=root",
        "--host-record=www.probe.test,10.1.0.1,fd00::1", "--host-record=multi.probe.test,10.1.0.2",
        "--host-record=multi.probe.test,10.1.0.3", "--host-record=v4only.probe.test,10.1.0.4",
        "--cname=alias.probe.test,mid.probe.test", "--cname=mid.probe.test,www.probe.test",
        "--txt-record=two.probe.test,abc,def", "--txt-record=pair.probe.test,first",
        "--txt-record=pair.probe.test,second", "--local=/probe.test/", "--local=/0.1.10.in-addr.arpa/"});
    crafted_.emplace(std::vector<std::string>{"/usr/bin/python3", TARNWICK_SOURCE_DIR "/pal/probe_tests/crafted_dns.py",
                                              "--both", "127.0.0.2", "--tcp-only", "127.0.0.3", "--log", log_path_});
    // A failed ASSERT in SetUp ends the test before its body, so no query goes to a server that is
    // not yet listening.
    ASSERT_TRUE(wait_for_listener("127.0.0.1", 53)) << "dnsmasq did not start";
    ASSERT_TRUE(wait_for_listener("127.0.0.2", 53)) << "the crafted server did not start";
    use_resolv_conf("nameserver 127.0.0.1\noptions timeout:2 attempts:1\n");
  }
  void TearDown() override { std::remove(log_path_.c_str()); }

  // An empty server leaves dns_server unset, and the look-up goes through the system resolver's
  // resolv.conf. ipv6 asks for AAAA, no_edns drops the EDNS OPT record, and no_tcp forbids a TCP
  // retry.
  tarnwick::ResolveDnsResponse resolve(const std::string& host, std::optional<std::string> server, bool ipv6 = false,
                                       bool no_edns = false, bool no_tcp = false) {
    tarnwick::ResolveDnsRequest r;
    r.set_host(host);
    if (server) r.set_dns_server(*server);
    r.set_ipv6(ipv6);
    r.set_no_edns(no_edns);
    r.set_no_tcp(no_tcp);
    return *harness_.run(harness_.service().resolve_dns(request(r)));
  }

  // The crafted server's lines for one name.
  std::vector<std::string> queries_for(const std::string& name) {
    std::ifstream in(log_path_);
    std::vector<std::string> out;
    // Matching the name between spaces keeps a longer name that ends in it from counting. Each
    // kept line is cut to its first and last words, the last with its leading space: "udp opt=1".
    for (std::string line; std::getline(in, line);)
      if (line.find(" " + name + " ") != std::string::npos) out.push_back(line.substr(0, line.find(' ')) + line.substr(line.rfind(' ')));
    return out;
  }

  // Gives (type, value) pairs in reply order. A failure reply gives none, since the unset success
  // message reads as a default instance.
  static std::vector<std::pair<std::string, std::string>> answers(const tarnwick::ResolveDnsResponse& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : r.success().answers()) out.emplace_back(a.record_type(), a.ip());
    return out;
  }

  std::string log_path_;
  std::optional<Peer> dnsmasq_, crafted_;
  Harness harness_;
};

using Answers = std::vector<std::pair<std::string, std::string>>;

TEST_F(DnsProbe, ServerLookupGivesEveryRecordInOrder) {
  auto www = resolve("www.probe.test", "127.0.0.1");
  ASSERT_TRUE(www.has_success());
  EXPECT_EQ(answers(www), (Answers{{"A", "10.1.0.1"}}));
  // query_time is in milliseconds, judged against the 300 ms delay in the next test.
  EXPECT_LT(www.success().query_time(), 5000u);
  EXPECT_EQ(answers(resolve("www.probe.test", "127.0.0.1", true)), (Answers{{"AAAA", "fd00::1"}}));
  EXPECT_EQ(answers(resolve("multi.probe.test", "127.0.0.1")).size(), 2u);
  EXPECT_EQ(answers(resolve("alias.probe.test", "127.0.0.1")),
            (Answers{{"CNAME", "mid.probe.test."}, {"CNAME", "www.probe.test."}, {"A", "10.1.0.1"}}));
}

// Building the resolver reads the system's resolver configuration, the look-up order in
// nsswitch.conf among it. Served through a pipe that gives its text only after 300 ms, the build
// takes that long, while dnsmasq answers the query itself at once: the query time counts the
// exchange, not the build.
TEST_F(DnsProbe, QueryTimeStartsOnceTheResolverIsBuilt) {
  // A named pipe is bind-mounted over nsswitch.conf for this test, which needs the mount rights of
  // the test's namespace.
  const std::string fifo = "/tmp/tarnwick-slow-resolv-" + std::to_string(getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(fifo.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  std::thread writer([&] {
    // A writer can open the pipe only once a reader has it open; give up after 10 s.
    int fd = -1;
    // 2000 tries 5 ms apart make the 10 s. A non-blocking open for writing fails until the
    // resolver opens the pipe for reading.
    for (int i = 0; i < 2000 && fd < 0; ++i) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(5ms);
    }
    if (fd < 0) return;
    // The reader blocks in read for these 300 ms, so building the resolver takes at least that
    // long.
    std::this_thread::sleep_for(300ms);
    const std::string text = "hosts: files dns\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  const auto www = resolve("www.probe.test", "127.0.0.1");
  const auto took = std::chrono::steady_clock::now() - start;
  writer.join();
  ::umount2("/etc/nsswitch.conf", 0);
  ::unlink(fifo.c_str());
  ASSERT_TRUE(www.has_success());
  EXPECT_GE(took, 300ms) << "the resolver was built without reading nsswitch.conf";
  // The query time stays under 250 ms although the call took over 300 ms: the wait on the pipe
  // falls before the query time starts.
  EXPECT_LT(www.success().query_time(), 250u);
}

// Reason 3 means no record of the asked type, or no name at all. Reason 2 covers an IP address as
// host, an empty label, SERVFAIL, a server given by name, and 0.0.0.0.
TEST_F(DnsProbe, ServerLookupFailuresAndTheirReasons) {
  tarnwick::log::Capture capture;
  EXPECT_EQ(resolve("nope.probe.test", "127.0.0.1").failure().reason(), 3);
  EXPECT_EQ(resolve("v4only.probe.test", "127.0.0.1", true).failure().reason(), 3);
  EXPECT_EQ(resolve("10.1.0.1", "127.0.0.1").failure().reason(), 2);
  EXPECT_EQ(resolve("::1", std::nullopt).failure().reason(), 2);
  EXPECT_EQ(resolve("a..b", "127.0.0.1").failure().reason(), 2);
  EXPECT_EQ(resolve("servfail.crafted.test", "127.0.0.2").failure().reason(), 2);
  EXPECT_EQ(resolve("www.probe.test", "dns.example").failure().reason(), 2);
  EXPECT_EQ(resolve("www.probe.test", "0.0.0.0").failure().reason(), 2);
  const auto warns = capture.with_message("DNS lookup error The server address given was invalid. Server Address: 0.0.0.0");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, tarnwick::log::Level::Warn);
  EXPECT_EQ(warns[0].target, "pal::rpc::service");
  EXPECT_EQ(capture.with_message("DNS lookup error Domain name is an IP address: 10.1.0.1").size(), 1u);
}

// With no_tcp set, two UDP tries of 5 s each end in reason 4 after at least 9.5 s, and no TCP
// query follows.
TEST_F(DnsProbe, SilentServerTimesOutAfterTwoTriesOfFiveSeconds) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = resolve("silent.crafted.test", "127.0.0.2", false, false, true);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.failure().reason(), 4);
  EXPECT_GE(elapsed, 9500ms);
  EXPECT_LT(elapsed, 30s);
  EXPECT_EQ(queries_for("silent.crafted.test"), (std::vector<std::string>{"udp opt=1", "udp opt=1"}));
}

TEST_F(DnsProbe, TcpAfterUdpTimesOut) {
  const auto r = resolve("tcponly.crafted.test", "127.0.0.2");
  EXPECT_EQ(answers(r), (Answers{{"A", "10.2.0.2"}}));
  EXPECT_EQ(queries_for("tcponly.crafted.test"), (std::vector<std::string>{"udp opt=1", "udp opt=1", "tcp opt=1"}));
}

TEST_F(DnsProbe, TcpAfterUdpIsRefused) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(answers(resolve("any.crafted.test", "127.0.0.3")), (Answers{{"A", "10.2.0.3"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // a refusal is not waited out
}

TEST_F(DnsProbe, TruncatedAnswerAndNoTcp) {
  EXPECT_EQ(answers(resolve("trunc.crafted.test", "127.0.0.2")), (Answers{{"A", "10.2.0.1"}}));
  // Without the TCP retry a truncated reply fails with reason 3 after the single UDP query.
  EXPECT_EQ(resolve("trunc.again.test", "127.0.0.2", false, false, true).failure().reason(), 3);
  EXPECT_EQ(queries_for("trunc.again.test"), (std::vector<std::string>{"udp opt=1"}));
}

TEST_F(DnsProbe, NamesLongerThan255OctetsMakeTheReplyMalformed) {
  // The crafted target of name255: labels of 63, 63, 63 and 40 x's (4 + 229 octets), then a jump to
  // the question's name (22 octets).
  const std::string x63(63, 'x');
  // In wire form this is 4 length octets plus 229 characters, then name255.crafted.test at
  // 1+7+1+7+1+4 plus the root octet, 22. That totals 255; name256 is one octet longer.
  const std::string exact = x63 + "." + x63 + "." + x63 + "." + std::string(40, 'x') + ".name255.crafted.test.";
  // Over UDP to 127.0.0.2; over TCP to 127.0.0.3, which refuses UDP.
  for (const char* server : {"127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(server);
    EXPECT_EQ(answers(resolve("name255.crafted.test", server)), (Answers{{"CNAME", exact}, {"A", "10.2.0.4"}}));
    tarnwick::log::Capture capture;
    EXPECT_EQ(resolve("name256.crafted.test", server).failure().reason(), 2);
    EXPECT_EQ(capture.with_message("DNS lookup error Error during dns resolution for name256.crafted.test - "
                                   "malformed name in record data").size(), 1u);
  }
  EXPECT_EQ(queries_for("name256.crafted.test"), (std::vector<std::string>{"udp opt=1", "tcp opt=1"}));
}

TEST_F(DnsProbe, EdnsUnlessTurnedOff) {
  resolve("edns.crafted.test", "127.0.0.2");
  resolve("plain.crafted.test", "127.0.0.2", false, true);
  EXPECT_EQ(queries_for("edns.crafted.test"), (std::vector<std::string>{"udp opt=1"}));
  EXPECT_EQ(queries_for("plain.crafted.test"), (std::vector<std::string>{"udp opt=0"}));
}

// Through the system resolver, a name without AAAA succeeds with no answers instead of reason 3,
// and an unknown name gives reason 2.
TEST_F(DnsProbe, SystemResolver) {
  EXPECT_EQ(answers(resolve("www.probe.test", std::nullopt)), (Answers{{"A", "10.1.0.1"}}));
  EXPECT_EQ(answers(resolve("www.probe.test", std::nullopt, true)), (Answers{{"AAAA", "fd00::1"}}));
  const auto v4only = resolve("v4only.probe.test", std::nullopt, true);
  ASSERT_TRUE(v4only.has_success());
  EXPECT_EQ(v4only.success().answers_size(), 0);
  tarnwick::log::Capture capture;
  EXPECT_EQ(resolve("nope.probe.test", std::nullopt).failure().reason(), 2);
  bool named = false;
  for (const auto& e : capture.events())
    named = named || e.message.starts_with("DNS lookup error Error during dns resolution for nope.probe.test - ");
  EXPECT_TRUE(named);
}

TEST_F(DnsProbe, SystemResolverIsBoundedToFiveSeconds) {
  // The resolver would wait 8 s, but the look-up ends between 4.5 and 7.5 s, so the service itself
  // bounds it at about 5 s.
  use_resolv_conf("nameserver 127.0.0.2\noptions timeout:8 attempts:1\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve("silent.crafted.test", std::nullopt).failure().reason(), 4);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LT(elapsed, 7500ms);
}

tarnwick::ReverseDnsResponse reverse(Harness& h, const std::string& ip) {
  tarnwick::ReverseDnsRequest r;
  r.set_ip(ip);
  return *h.run(h.service().reverse_dns(request(r)));
}

tarnwick::DnsTxtLookupResponse txt(Harness& h, const std::string& name) {
  tarnwick::DnsTxtLookupRequest r;
  r.set_hostname(name);
  return *h.run(h.service().dns_txt_lookup(request(r)));
}

TEST_F(DnsProbe, ReverseLookups) {
  // Reason 1 means an address with no name, and reason 0 a string that is not an address.
  EXPECT_EQ(reverse(harness_, "10.1.0.1").success().hostname(), "www.probe.test");
  EXPECT_EQ(reverse(harness_, "fd00::1").success().hostname(), "www.probe.test");
  EXPECT_EQ(reverse(harness_, "10.1.0.99").failure().reason(), 1);
  EXPECT_EQ(reverse(harness_, "not-an-address").failure().reason(), 0);
  use_resolv_conf("nameserver 127.0.0.2\n");
  const auto start = std::chrono::steady_clock::now();
  // Against the silent crafted server, this fails with reason 2.
  EXPECT_EQ(reverse(harness_, "10.3.0.99").failure().reason(), 2);  // one try of five seconds
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
}

TEST_F(DnsProbe, TxtLookups) {
  const auto two = txt(harness_, "two.probe.test");
  ASSERT_TRUE(two.has_success());
  // dnsmasq serves "abc" and "def" as two strings of one TXT record, and the reply joins them into
  // one.
  EXPECT_EQ(std::vector<std::string>(two.success().records().begin(), two.success().records().end()),
            std::vector<std::string>{"abcdef"});
  const auto pair = txt(harness_, "pair.probe.test");
  std::vector<std::string> records(pair.success().records().begin(), pair.success().records().end());
  // The two TXT records may come in either order, so they are sorted before the comparison.
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(txt(harness_, "nope.probe.test").failure().reason(), 1);
  EXPECT_EQ(txt(harness_, "www.probe.test").failure().reason(), 1);  // records, none of them TXT
  use_resolv_conf("nameserver 127.0.0.2\n");
  // Against the crafted server, SERVFAIL gives reason 0 and silence gives reason 2.
  EXPECT_EQ(txt(harness_, "servfail.crafted.test").failure().reason(), 0);
  EXPECT_EQ(txt(harness_, "silent.crafted.test").failure().reason(), 2);
}

}  // namespace
}  // namespace pal::probe_tests
