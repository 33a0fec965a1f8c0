// The connected-interface look-up on the real rtnetlink back end, inside a network namespace of
// the test's own: a veth pair whose far end sits in a second namespace acting as the gateway.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <thread>

#include "pal/src/network_interface/network_interface.hpp"
#include "pal/src/windows_wrappers/interface_listing/linux_interface_listing.hpp"

namespace pal::network_interface {
namespace {

using namespace std::chrono_literals;

// Runs a shell command with standard error discarded; a non-zero exit gives "<failed>", while a
// popen failure gives an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  return ::pclose(p) == 0 ? out : "<failed>";
}

class Namespaces {
 public:
  // The names carry the PID so that runs in parallel do not collide.
  Namespaces() : client_("tw-client-" + std::to_string(::getpid())), gateway_("tw-gateway-" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      reason_ = "making network namespaces needs root";
      return;
    }
    // vc0 gets .2 before .3, which is why .2 is expected as the first address, and the client's
    // default route points at the gateway end.
    const std::string steps[] = {
        "ip netns add " + client_,
        "ip netns add " + gateway_,
        "ip link add vc0 netns " + client_ + " type veth peer name vg0 netns " + gateway_,
        "ip -n " + client_ + " link set lo up",
        "ip -n " + client_ + " addr add 10.77.0.2/24 dev vc0",
        "ip -n " + client_ + " addr add 10.77.0.3/24 dev vc0",
        "ip -n " + client_ + " link set vc0 up",
        "ip -n " + gateway_ + " addr add 10.77.0.1/24 dev vg0",
        "ip -n " + gateway_ + " link set vg0 up",
        "ip -n " + client_ + " route add default via 10.77.0.1",
    };
    for (const auto& step : steps) {
      // Stops at the first failing step and keeps it as the skip reason; the destructor still
      // removes both namespaces.
      if (run(step) == "<failed>") {
        reason_ = "network namespaces cannot be made here (" + step + " failed)";
        return;
      }
    }
    // Parsing without exceptions gives a discarded value on bad output, which fails is_array and
    // leaves gateway_mac_ empty.
    auto link = nlohmann::json::parse(run("ip -j -n " + gateway_ + " link show vg0"), nullptr, false);
    if (link.is_array() && !link.empty()) gateway_mac_ = link[0].value("address", "");
  }
  ~Namespaces() {
    run("ip netns del " + client_);
    run("ip netns del " + gateway_);
  }

  const std::string& skip_reason() const { return reason_; }
  const std::string& client() const { return client_; }
  // Uppercased to match MacAddress::to_string, as the expectations below show.
  std::string gateway_mac_upper() const {
    std::string s = gateway_mac_;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  // Runs `fn` on a thread that has entered the client namespace (a network namespace is per thread).
  template <class F>
  void inside(F fn) const {
    // A new thread does the switch, so only it changes namespace. A failed ASSERT here returns
    // from the lambda, and fn is then not run.
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    });
    t.join();
  }

 private:
  std::string client_, gateway_, gateway_mac_, reason_;
};

TEST(ConnectedInterfaceNamespace, FoundThroughRtnetlink) {
  Namespaces ns;
  if (!ns.skip_reason().empty()) GTEST_SKIP() << ns.skip_reason();
  // Reads link data from /sys and allows 3 seconds for resolving the gateway.
  const windows_wrappers::LinuxInterfaceListing listing("/sys", 3000ms);
  ns.inside([&] {
    // The gateway has never been spoken to: its hardware address must be resolved on demand.
    auto found = get_connected_network_interface(listing, std::nullopt);
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value()) << "the veth end with a resolved gateway is connected";
    const NetworkInterface& i = **found;
    EXPECT_EQ(i.name, "vc0");
    EXPECT_EQ(i.interface_type.type, InterfaceType::Ethernet);
    EXPECT_EQ(i.ip_address->to_string(), "10.77.0.2") << "the first address";
    EXPECT_EQ(i.gateway_ip_address->to_string(), "10.77.0.1");
    ASSERT_TRUE(i.gateway_mac_address.has_value());
    EXPECT_EQ(i.gateway_mac_address->to_string(), ns.gateway_mac_upper());

    // Checks that the listing reports a /24 prefix for vc0's first address.
    for (const auto& e : listing.list()) {
      if (e.name != "vc0") continue;
      ASSERT_FALSE(e.ipv4.empty());
      EXPECT_EQ(e.ipv4.front().prefix_length, 24);
    }

    // Dashes and lowercase are accepted, and the reply uses colons and uppercase.
    auto overridden = get_connected_network_interface(listing, std::string("00-1a-2b-3c-4d-5e"));
    ASSERT_TRUE(overridden.has_value() && overridden->has_value());
    EXPECT_EQ(network_interface_to_rpc(**overridden)->mac_address(), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(get_connected_network_interface(listing, std::string("0G:1A:2B:3C:4D:5E")).error().message(), "invalid digit");
    EXPECT_EQ(get_connected_network_interface(listing, std::string("00:1A")).error().message(), "invalid length");
  });
}

TEST(ConnectedInterfaceNamespace, NoneWithoutAnAnsweringGateway) {
  Namespaces ns;
  if (!ns.skip_reason().empty()) GTEST_SKIP() << ns.skip_reason();
  // A shorter 1-second timeout, because resolution is expected to fail.
  const windows_wrappers::LinuxInterfaceListing listing("/sys", 1000ms);
  // A default route through an address nobody holds: the gateway never resolves.
  run("ip -n " + ns.client() + " route replace default via 10.77.0.9");
  ns.inside([&] {
    auto found = get_connected_network_interface(listing, std::nullopt);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value());
  });
  // No default route at all.
  run("ip -n " + ns.client() + " route del default");
  ns.inside([&] {
    auto found = get_connected_network_interface(listing, std::nullopt);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value());
  });
}

}  // namespace
}  // namespace pal::network_interface
