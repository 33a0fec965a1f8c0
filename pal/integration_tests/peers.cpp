/*
 * Starts and stops the loopback peers the probe tests talk to, and supplies the helpers they share
 * for ports, temporary directories and test certificates. PeerProcess spawns a child with
 * posix_spawn, optionally piping its standard output back, and its destructor sends SIGTERM and
 * reaps it. CraftedServer launches the Python script, learns its port from the first line the
 * script prints, and later decodes the hex-encoded request heads the script appends to a
 * JSON-lines file. Nginx and Tinyproxy write a configuration into a fresh temporary directory,
 * pick ports with free_ports or free_port, start the binary and block in wait_listening until each
 * port accepts. test_ca and untrusted_ca build their CA once per process through function-local
 * statics.
 */
#include "pal/integration_tests/peers.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

// Passed to posix_spawn so each child inherits this process's environment, including the removal
// of the proxy variables done at test set-up.
extern char** environ;

namespace pal::testing {

PeerProcess::PeerProcess(std::vector<std::string> argv, bool pipe_stdout) {
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_stdout) {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // The child's standard output becomes the pipe's write end, and the child closes its copy of
    // the read end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // posix_spawn does no PATH search, so every caller passes an absolute program path first.
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_stdout) {
    ::close(fds[1]);
    out_ = fds[0];
  }
}

// waitpid blocks until the child has ended, so each peer is reaped before its handle goes away.
PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
}

// Reading one byte at a time leaves everything after the newline in the pipe; on end-of-file or
// error the partial line, possibly empty, is returned.
std::string PeerProcess::read_line() {
  std::string line;
  char c;
  while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::filesystem::path make_temp_dir(const std::string& tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("pal-" + tag + "-XXXXXX")).string();
  // mkdtemp rewrites the trailing XXXXXX in place, giving a name like pal-nginx-followed by six
  // random characters; nothing here removes the directory.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::vector<int> free_ports(std::size_t count) {
  // Every socket stays bound until all are chosen: ports picked one after another may repeat.
  std::vector<int> sockets, ports;
  for (std::size_t i = 0; i < count; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero from value-initialisation, so bind lets the kernel choose a port, which
    // getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    sockets.push_back(s);
    ports.push_back(ntohs(a.sin_port));
  }
  for (const int s : sockets) ::close(s);
  return ports;
}

int free_port() { return free_ports(1)[0]; }

void wait_listening(int port) {
  // At most 200 attempts, 50 ms apart, about ten seconds in total, before giving up with an
  // exception.
  for (int i = 0; i < 200; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("peer never listened on port " + std::to_string(port));
}

TestCa make_named_test_ca(const std::string& tag, const std::vector<std::string>& extra_names) {
  const auto dir = make_temp_dir(tag);
  // The script is expected to write ca.pem, server.pem and server.key into the new directory, the
  // three paths returned below.
  std::string cmd = "sh " TARNWICK_SOURCE_DIR "/testing/peers/make_test_ca.sh " + dir.string();
  for (const auto& name : extra_names) cmd.append(" ").append(name);  // the script checks each name
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_test_ca.sh failed");
  return TestCa{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

// Binding to ::1 succeeds only where the IPv6 loopback address exists; the socket is closed
// straight away either way.
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return bound;
}

const TestCa& test_ca() {
  // Built on the first call; the static's initialisation runs once even under concurrent callers,
  // and later calls share the same files.
  static const TestCa ca = make_named_test_ca("ca", {});
  return ca;
}

const TestCa& untrusted_ca() {
  static const TestCa ca = make_named_test_ca("untrusted-ca", {});
  return ca;
}

// An empty mode starts the script's plain HTTP mode; any other value starts its proxy mode with
// that value.
CraftedServer::CraftedServer(const std::string& proxy_mode)
    : CraftedServer(proxy_mode.empty() ? std::vector<std::string>{"http"} : std::vector<std::string>{"proxy", proxy_mode},
                    make_temp_dir("crafted")) {}

// With tls set, the test CA's server certificate and key go on the command line.
CraftedServer::CraftedServer(const CraftedHttp& http)
    : CraftedServer(http.tls ? std::vector<std::string>{"http", "--host", http.host, "--tls", test_ca().cert.string(),
                                                        test_ca().key.string()}
                             : std::vector<std::string>{"http", "--host", http.host},
                    make_temp_dir("crafted")) {}

// The lambda runs while process_ is initialised, after dir_ and record_, which are declared before
// it, so record_ already holds the heads file's path.
CraftedServer::CraftedServer(std::vector<std::string> arguments, std::filesystem::path dir)
    : dir_(std::move(dir)), record_(dir_ / "heads.jsonl"), process_([&] {
        arguments.insert(arguments.begin(),
                         {"/usr/bin/python3", TARNWICK_SOURCE_DIR "/pal/integration_tests/peers/crafted_server.py"});
        arguments.push_back(record_.string());
        return arguments;
      }(), true) {
  // Blocks until the script prints its first line; "PORT 41234" yields 41234 through substr(5).
  const auto line = process_.read_line();
  if (!line.starts_with("PORT ")) throw std::runtime_error("crafted server did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

std::vector<std::string> CraftedServer::heads() const {
  std::vector<std::string> out;
  std::ifstream in(record_);
  std::string line;
  while (std::getline(in, line)) {
    // Each line's "hex" field is decoded two digits per byte, so "4745" becomes "GE"; a trailing
    // odd digit is ignored.
    const auto hex = nlohmann::json::parse(line).at("hex").get<std::string>();
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    out.push_back(std::move(bytes));
  }
  return out;
}

Nginx::Nginx(const TestCa& ca, bool ipv6_loopback) : dir_(make_temp_dir("nginx")) {
  // Two servers on one port would merge their listen options, and nginx would refuse the plain one.
  const auto ports = free_ports(3);
  http_ = ports[0];
  https_ = ports[1];
  https1_ = ports[2];
  std::filesystem::create_directories(dir_ / "www");
  // This text is the body the tests expect from /index.html.
  std::ofstream(dir_ / "www" / "index.html") << "hello from nginx\n";
  {
    std::ofstream big(dir_ / "www" / "big.bin", std::ios::binary);
    std::string block(1 << 16, 'b');
    for (int i = 0; i < 32; ++i) big << block;  // 2 MiB
  }
  // Shared by all three servers, so every port serves the same files, redirects and /echo-host
  // answer.
  const std::string common =
      "    root " + (dir_ / "www").string() + ";\n"
      "    location = /moved { return 301 /index.html; }\n"
      "    location = /elsewhere { return 302 http://localhost:" + std::to_string(http_) + "/index.html; }\n"
      "    location = /to-https { return 302 https://localhost:" + std::to_string(https_) + "/index.html; }\n"
      "    location = /echo-host { default_type text/plain; return 200 \"$host|$http_user_zeruz|$server_protocol\"; }\n";
  // Adds a listen line on [::1] only when IPv6 loopback was asked for, and otherwise nothing.
  auto six = [&](int port, const char* options) {
    return ipv6_loopback ? "    listen [::1]:" + std::to_string(port) + options + ";\n" : std::string();
  };
  const std::string tls = "    ssl_certificate " + ca.cert.string() + ";\n    ssl_certificate_key " + ca.key.string() + ";\n";
  // daemon off and master_process off keep nginx in the foreground as the spawned process itself,
  // so the handle's SIGTERM reaches it; every temporary path and the pid file live in dir_.
  std::ofstream(dir_ / "nginx.conf")
      << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir_ / "nginx.pid").string() << ";\n"
      << "error_log " << (dir_ / "error.log").string() << ";\n"
      << "events { worker_connections 128; }\n"
      << "http {\n  access_log off;\n"
      << "  client_body_temp_path " << dir_.string() << "/body;\n  proxy_temp_path " << dir_.string() << "/proxy;\n"
      << "  fastcgi_temp_path " << dir_.string() << "/fcgi;\n  uwsgi_temp_path " << dir_.string() << "/uwsgi;\n"
      << "  scgi_temp_path " << dir_.string() << "/scgi;\n"
      << "  server {\n    listen 127.0.0.1:" << http_ << ";\n" << six(http_, "") << common << "  }\n"
      << "  server {\n    listen 127.0.0.1:" << https_ << " ssl http2;\n    listen 127.0.0.2:" << https_ << " ssl http2;\n"
      << six(https_, " ssl http2") << tls << common << "  }\n"
      << "  server {\n    listen 127.0.0.1:" << https1_ << " ssl;\n" << tls << common << "  }\n"
      << "}\n";
  owned_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string(), "-e",
                               (dir_ / "error.log").string()},
      false);
  // All three ports must accept before the constructor returns, so tests may connect at once.
  wait_listening(http_);
  wait_listening(https_);
  wait_listening(https1_);
}

Tinyproxy::Tinyproxy() : dir_(make_temp_dir("tinyproxy")), port_(free_port()) {
  // Only loopback clients are allowed, and the Via header is disabled.
  std::ofstream(dir_ / "tinyproxy.conf") << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                         << "Allow 127.0.0.1\nLogLevel Critical\nDisableViaHeader Yes\n";
  process_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}, false);
  wait_listening(port_);
}

}  // namespace pal::testing
