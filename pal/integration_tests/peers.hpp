// Loopback peers for the probe tests: crafted Python servers, nginx and tinyproxy, each started
// with its own temporary configuration on ephemeral ports and stopped when the handle goes away.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pal::testing {

// A child process whose standard output the test may read line by line.
class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> argv, bool pipe_stdout);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  std::string read_line();

 private:
  int pid_ = -1;
  int out_ = -1;
};

std::filesystem::path make_temp_dir(const std::string& tag);
// A port nobody listens on at the moment of asking.
int free_port();
// `count` distinct free loopback ports.
std::vector<int> free_ports(std::size_t count);
// Waits until something accepts on 127.0.0.1:port.
void wait_listening(int port);
// Whether this machine has the IPv6 loopback address (a container may have IPv6 turned off).
bool has_ipv6_loopback();

// The test CA and the server certificate for localhost and 127.0.0.1, made once per process.
struct TestCa {
  std::filesystem::path ca, cert, key;
};
const TestCa& test_ca();
// Another CA made the same way, which nothing trusts: its server certificate names the same hosts.
const TestCa& untrusted_ca();
// A CA made the same way whose server certificate also names `extra_names`.
TestCa make_named_test_ca(const std::string& tag, const std::vector<std::string>& extra_names);

// Where a crafted HTTP server listens, and whether it also serves TLS (with the test CA's
// certificate) on its port.
struct CraftedHttp {
  std::string host = "127.0.0.1";
  bool tls = false;
};

// crafted_server.py: `http` mode, or `proxy` with one of its modes.
class CraftedServer {
 public:
  explicit CraftedServer(const std::string& proxy_mode = "");
  explicit CraftedServer(const CraftedHttp& http);
  int port() const { return port_; }
  // Every request head received so far, as the server read it off the wire.
  std::vector<std::string> heads() const;

 private:
  CraftedServer(std::vector<std::string> arguments, std::filesystem::path dir);

  std::filesystem::path dir_;
  std::filesystem::path record_;
  PeerProcess process_;
  int port_ = 0;
};

// nginx with a plain port, an HTTPS port with HTTP/2 and an HTTPS port offering HTTP/1.1 only,
// its certificate from `ca`; with `ipv6_loopback` the plain and HTTP/2 ports also on [::1].
class Nginx {
 public:
  explicit Nginx(const TestCa& ca = test_ca(), bool ipv6_loopback = false);
  int http_port() const { return http_; }
  int https_port() const { return https_; }
  int https1_port() const { return https1_; }

 private:
  std::filesystem::path dir_;
  int http_, https_, https1_;
  std::unique_ptr<PeerProcess> owned_;
};

class Tinyproxy {
 public:
  Tinyproxy();
  int port() const { return port_; }

 private:
  std::filesystem::path dir_;
  int port_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace pal::testing
