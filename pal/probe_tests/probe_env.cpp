/*
 * Moves the test program during static initialisation into fresh network and mount namespaces with
 * loopback up, and records why when that fails. Peer forks and execs a child that dies with the
 * test and is killed and reaped with its handle. The other helpers run shell commands, bind a file
 * of the test's over /etc/resolv.conf, and find or wait for TCP ports on loopback.
 */
#include "pal/probe_tests/probe_env.hpp"

#include "pal/src/iperf3/helper_protocol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace pal::probe_tests {
namespace {

std::string make_isolation() {
  if (geteuid() != 0) return "not running as root";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Recursively private, so the later bind mount over /etc/resolv.conf stays in this namespace
  // instead of propagating to the host's.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("mount: ") + std::strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // A new network namespace starts with lo down; the comma expression sets IFF_UP and writes the
  // flags back only when reading them succeeded.
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr)) != 0) {
    close(fd);
    return std::string("bringing lo up: ") + std::strerror(errno);
  }
  close(fd);
  return {};
}

// Before main: unshare needs a process that has no other threads yet.
const std::string problem = make_isolation();

// The iperf3 runs use the helper of this build, unless the environment names another.
const bool helper_named = ::setenv(iperf3::kHelperVariable, TARNWICK_IPERF3_HELPER_BUILT, 0) == 0;

}  // namespace

const std::string& isolation_problem() { return problem; }

Peer::Peer(std::vector<std::string> argv) {
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Only stdin goes to /dev/null; stdout and stderr stay the test's.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    execvp(args[0], args.data());
    // Reached only when execvp fails; _exit skips the static destructors and atexit handlers the
    // child copied from the parent.
    _exit(127);
  }
}

Peer::~Peer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaping after SIGKILL leaves no zombie behind.
    waitpid(pid_, nullptr, 0);
  }
}

// WNOHANG returns 0 while the child still runs; once it has exited this call reaps it, so every
// later call also gives false.
bool Peer::running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

int shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  // A command killed by a signal gives -1 rather than an exit status.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void use_resolv_conf(const std::string& text) {
  // The first call binds a file of the test's over the real one; later calls rewrite that file,
  // which is what /etc/resolv.conf now names in this mount namespace.
  static bool mounted = false;
  if (!mounted) {
    char path[] = "/tmp/tarnwick-resolv-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    unlink(path);  // the mount keeps the file alive
    mounted = true;
  }
  std::ofstream out("/etc/resolv.conf", std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.flush().good());
}

unsigned short free_port(const std::string& address, bool udp) {
  const int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  // Port 0 makes the kernel pick one, and getsockname reads it back. Closing frees it again, so
  // another process may take it before the test does.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool wait_for_listener(const std::string& address, unsigned short port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // A fresh socket is made each round; a socket whose connect failed is not reused. At 50 ms
    // apart, ten seconds allow roughly 200 attempts.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace pal::probe_tests
