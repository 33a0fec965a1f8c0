// The desktop's client against a scripted Unix-socket server of the test's own.
#include <grp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/vornhelm/src/client/client.hpp"
#include "runtime/src/utils/log.hpp"
#include "testing/allocation_watch/allocation_watch.hpp"

namespace vornhelm::client {
namespace {

using namespace std::chrono_literals;
using models::VornhelmError;

std::string temp_socket_path() {
  char dir[] = "/tmp/vornhelm-client-XXXXXX";
  return std::string(::mkdtemp(dir)) + "/s.sock";
}

// Accepts connections and answers each with the script's reply; records what each client sent.
class ScriptedServer {
 public:
  struct Step {
    std::vector<std::string> chunks;  // written in order, with a pause between
    bool read_request = true;         // false: answer without reading, so the close resets the client
  };

  explicit ScriptedServer(std::string path, std::function<Step(const std::string&)> script)
      : path_(std::move(path)), script_(std::move(script)) {}
  ~ScriptedServer() { stop(); }

  void listen() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int connections() const { return connections_; }
  std::string last_request() const {
    std::lock_guard lock(m_);
    return last_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::string request;
      Step step = script_("");
      if (step.read_request) {
        char buf[65536];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) request.append(buf, static_cast<std::size_t>(n));
        step = script_(request);
      } else {
        pollfd q{c, POLLIN, 0};
        ::poll(&q, 1, 5000);  // the request has arrived and stays unread
      }
      {
        std::lock_guard lock(m_);
        last_ = request;
      }
      for (std::size_t i = 0; i < step.chunks.size(); ++i) {
        if (i) std::this_thread::sleep_for(20ms);
        ::send(c, step.chunks[i].data(), step.chunks[i].size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string path_;
  std::function<Step(const std::string&)> script_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex m_;
  std::string last_;
};

std::string envelope(const std::string& json_string, const std::string& logs = "") {
  return models::write_envelope({json_string, logs});
}

ClientSettings settings_for(const std::string& path) {
  ClientSettings s;
  s.socket_path = path;
  s.exchange_timeout = 30s;
  return s;
}

TEST(ClientExchange, NoServiceGivesUpAfterTenAttempts) {
  tarnwick::log::Capture log;
  Client client(settings_for(temp_socket_path()));
  auto r = client.get_preferences();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, VornhelmError::Kind::UnexpectedError);
  EXPECT_EQ(r.error().text.rfind("Failed to open vornhelm pipe after trying 10 times: No such file or directory (os error 2)", 0), 0u)
      << r.error().text;
  std::size_t warnings = 0;
  for (const auto& e : log.events())
    if (e.level == tarnwick::log::Level::Warn && e.message == "Failed to open pipe for GetPreferences: No such file or directory (os error 2)")
      ++warnings;
  EXPECT_EQ(warnings, 10u);
}

TEST(ClientExchange, ServiceThatComesUpDuringTheRetriesIsReached) {
  tarnwick::log::Capture log;
  auto path = temp_socket_path();
  ScriptedServer server(path, [](const std::string&) { return ScriptedServer::Step{{envelope(R"({"Ok":null})")}}; });
  std::thread late([&] {
    for (int i = 0; i < 500; ++i) {
      if (log.with_message("Failed to open pipe for StopPacketCapture: No such file or directory (os error 2)").size() >= 3) break;
      std::this_thread::sleep_for(5ms);
    }
    server.listen();
  });
  auto r = Client(settings_for(path)).stop_packet_capture({"eth0"});
  late.join();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_GE(log.with_message("Failed to open pipe for StopPacketCapture: No such file or directory (os error 2)").size(), 3u);
}

TEST(ClientExchange, ReplyInSeveralWritesIsReassembled) {
  tarnwick::log::Capture log;
  auto path = temp_socket_path();
  std::string logs(10000 - envelope(R"({"Ok":null})").size(), 'x');
  std::string whole = envelope(R"({"Ok":null})", logs);
  ASSERT_EQ(whole.size(), 10000u);
  ScriptedServer server(path, [&](const std::string&) {
    return ScriptedServer::Step{{whole.substr(0, 3000), whole.substr(3000, 4000), whole.substr(7000)}};
  });
  server.listen();
  auto r = Client(settings_for(path)).start_packet_capture({"eth0"});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(server.last_request(), R"({"StartPacketCapture":{"interface_name":"eth0"}})");
  EXPECT_EQ(log.with_message("Total response size: 10000").size(), 1u);
  EXPECT_EQ(log.with_message("Logs for StartPacketCapture:\n" + logs).size(), 1u);
}

TEST(ClientExchange, ResetAfterTheReplyEndsTheReply) {
  auto path = temp_socket_path();
  ScriptedServer server(path, [](const std::string&) {
    ScriptedServer::Step s{{envelope(R"({"Ok":"Secret stored successfully"})")}};
    s.read_request = false;
    return s;
  });
  server.listen();
  auto r = Client(settings_for(path)).store_secret({"/v", "k", "value"});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "Secret stored successfully");
}

TEST(ClientExchange, RepliesThatAreNoEnvelopeAndServiceErrors) {
  auto path = temp_socket_path();
  std::string reply;
  ScriptedServer server(path, [&](const std::string&) { return ScriptedServer::Step{{reply}}; });
  server.listen();
  Client client(settings_for(path));
  struct Case {
    std::string reply;
    VornhelmError::Kind kind;
    std::string text_prefix;
  } cases[] = {
      {"Connection rejected", VornhelmError::Kind::OperationalError, "Could not deserialize data read from pipe: expected value"},
      {"", VornhelmError::Kind::OperationalError, "Could not deserialize data read from pipe: EOF while parsing a value"},
      {R"({"json_string":"{}"})", VornhelmError::Kind::OperationalError, "Could not deserialize data read from pipe: missing field `execution_logs`"},
      {envelope(R"({"Err":"NotInstalled"})"), VornhelmError::Kind::NotInstalled, ""},
      {envelope(R"({"Err":{"NotAllowed":"no"}})"), VornhelmError::Kind::NotAllowed, "no"},
      {envelope(R"({"Ok":"done"})"), VornhelmError::Kind::UnexpectedError,
       "Unable to deserialize into the expected client response from the vornhelm communication result: invalid type: string \"done\", expected unit"},
      {envelope("{\"Ok\":null} \t\r\nx"), VornhelmError::Kind::UnexpectedError,
       "Unable to deserialize into the expected client response from the vornhelm communication result: trailing characters"},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    auto r = client.stop_packet_capture({"eth0"});
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().kind, c.kind) << c.reply;
    EXPECT_EQ(r.error().text.rfind(c.text_prefix, 0), 0u) << c.reply << " gave " << r.error().text;
  }
  reply = envelope("{\"Ok\":null} \t\r\n");
  EXPECT_TRUE(client.stop_packet_capture({"eth0"}));
  reply = envelope(R"({"Ok":null})");
  EXPECT_FALSE(client.store_secret({"/v", "k", "v"}));  // its value must be text
  auto secret = client.get_secret({"/v", "k"});
  ASSERT_TRUE(secret);
  EXPECT_FALSE(secret->has_value());
}

// A listener in a process of its own, run under `uid`: it accepts connections at `path`, reads each
// to its end, answers it with `reply` (nothing when empty) and, once finished, tells how many
// connections it had and how many bytes they brought. The child makes system calls only.
class ListenerOfUid {
 public:
  struct Seen {
    long connections = -1;
    long bytes = -1;
  };

  ListenerOfUid(const std::string& path, uid_t uid, const std::string& reply) {
    int ready[2], stop[2], seen[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0 || ::pipe(seen) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      ::close(seen[0]);
      serve(path.c_str(), uid, reply, ready[1], stop[0], seen[1]);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    ::close(seen[1]);
    stop_ = stop[1];
    seen_ = seen[0];
    char c = 0;
    listening_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~ListenerOfUid() { finish(); }
  bool listening() const { return listening_; }

  Seen finish() {
    if (stop_ >= 0) ::close(stop_);
    stop_ = -1;
    if (seen_ >= 0) {
      long counts[2];
      if (::read(seen_, counts, sizeof counts) == sizeof counts) result_ = {counts[0], counts[1]};
      ::close(seen_);
      seen_ = -1;
    }
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return result_;
  }

 private:
  [[noreturn]] static void serve(const char* path, uid_t uid, const std::string& reply, int ready, int stop, int seen) {
    ::umask(0);  // the socket may be connected to by any uid
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 32) != 0) ::_exit(3);
    if (::write(ready, "r", 1) != 1) ::_exit(4);
    long counts[2] = {0, 0};
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, 20000) <= 0) break;
      // Connections still waiting are taken before the stop.
      if (!(p[0].revents & POLLIN)) break;
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      ++counts[0];
      char buffer[4096];
      for (pollfd q{c, POLLIN, 0}; ::poll(&q, 1, 5000) > 0;) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        counts[1] += n;
      }
      if (!reply.empty()) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
    ssize_t written = ::write(seen, counts, sizeof counts);
    ::_exit(written == sizeof counts ? 0 : 5);
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  int seen_ = -1;
  bool listening_ = false;
  Seen result_;
};

// The test runs under another effective uid until the end of the scope; its saved uid stays root.
class EffectiveUid {
 public:
  explicit EffectiveUid(uid_t uid) : changed_(uid != 0 && ::seteuid(uid) == 0) {}
  ~EffectiveUid() {
    if (changed_) (void)::seteuid(0);
  }
  bool held(uid_t uid) const { return ::geteuid() == uid; }

 private:
  bool changed_;
};

uid_t free_uid(uid_t not_this) {
  for (uid_t uid = 64999; uid > 60000; --uid)
    if (uid != not_this && ::getpwuid(uid) == nullptr) return uid;
  return 64999;
}

TEST(ClientServer, OnlyASocketServedByRootOrThisUserIsWrittenTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the socket's listeners run under other uids";
  const passwd* nobody_entry = ::getpwnam("nobody");
  const uid_t nobody = nobody_entry ? nobody_entry->pw_uid : 65534;
  const uid_t user = free_uid(nobody);
  const models::StoreSecret store{"/v", "store_encryption_key", "the key"};
  const std::string request = models::serialize_request(store);
  struct Case {
    const char* name;
    uid_t client;
    uid_t server;
    bool served;
  } cases[] = {
      {"root's client, another account's listener", 0, nobody, false},
      {"a user's client, another account's listener", user, nobody, false},
      {"a user's client, root's service", user, 0, true},
      {"a user's client, a service of its own user", user, user, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root's folder that every account may add to, as /tmp.
    const std::string path = temp_socket_path();
    const std::string folder = path.substr(0, path.rfind('/'));
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    ListenerOfUid listener(path, c.server, envelope(R"({"Ok":"Secret stored successfully"})"));
    ASSERT_TRUE(listener.listening());
    tarnwick::log::Capture log;
    std::string outcome;
    {
      EffectiveUid as(c.client);
      ASSERT_TRUE(as.held(c.client));
      models::StoreSecret payload = store;
      auto r = Client(settings_for(path)).store_secret(std::move(payload));
      outcome = r ? *r : r.error().display();
    }
    const auto seen = listener.finish();
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
    const std::string refusal = fmt::format("served by uid {}, neither root nor this user", c.server);
    const auto warnings = log.with_message("Failed to open pipe for StoreSecret: " + refusal);
    if (c.served) {
      EXPECT_EQ(outcome, "Secret stored successfully");
      EXPECT_EQ(seen.connections, 1);
      EXPECT_EQ(seen.bytes, static_cast<long>(request.size()));
      EXPECT_TRUE(warnings.empty());
    } else {
      // Every attempt is opened, refused and closed before a byte is written.
      EXPECT_EQ(outcome, "Unexpected error: Failed to open vornhelm pipe after trying 10 times: " + refusal);
      EXPECT_EQ(seen.connections, 10);
      EXPECT_EQ(seen.bytes, 0);
      EXPECT_EQ(warnings.size(), 10u);
      for (const auto& warning : warnings) EXPECT_EQ(warning.level, tarnwick::log::Level::Warn);
    }
  }
}

TEST(ClientLimits, RequestSizeIsCheckedBeforeAnyConnection) {
  auto path = temp_socket_path();
  ScriptedServer server(path, [](const std::string&) { return ScriptedServer::Step{{envelope(R"({"Ok":"ok"})")}}; });
  server.listen();
  Client client(settings_for(path));
  const std::size_t overhead = models::serialize_request(models::StoreSecret{"/v", "k", ""}).size();
  tarnwick::log::Capture log;
  auto over = client.store_secret({"/v", "k", std::string(256001 - overhead, 'a')});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), VornhelmError::operational("Request size 256001 exceeds maximum request size 256000"));
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(log.events().empty());
  auto exact = client.store_secret({"/v", "k", std::string(256000 - overhead, 'a')});
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(server.last_request().size(), 256000u);
}

TEST(ClientLimits, ResponseSizeAppliesToEverythingButCaptureQueries) {
  auto path = temp_socket_path();
  std::string json_string;
  ScriptedServer server(path, [&](const std::string&) { return ScriptedServer::Step{{envelope(json_string)}}; });
  server.listen();
  Client client(settings_for(path));
  auto text_of = [](std::size_t size) { return R"({"Ok":")" + std::string(size - 9, 'a') + R"("})"; };
  json_string = text_of(256000);
  auto exact = client.destroy_stronghold({"/v"});
  EXPECT_TRUE(exact) << exact.error().display();
  tarnwick::log::Capture log;
  json_string = text_of(256001);
  auto over = client.destroy_stronghold({"/v"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), VornhelmError::operational("Response size 256001 exceeds maximum response size 256000"));
  EXPECT_EQ(log.with_message("Response size 256001 exceeds maximum response size 256000").size(), 1u);
  // A capture archive of several megabytes is taken whole, and logged by its length only.
  models::Bytes archive(3 * 1024 * 1024, 200);
  json_string = models::write_operation_result<std::optional<models::Bytes>>(archive, models::write_optional_bytes);
  auto big = client.query_packet_capture({"eth0", 1, 2});
  ASSERT_TRUE(big) << big.error().display();
  EXPECT_EQ(big->value(), archive);
  EXPECT_EQ(log.with_message("Response to QueryPacketCapture: " + std::to_string(json_string.size()) + " bytes").size(), 1u);
}

TEST(ClientLogging, SecretsNeverReachTheLog) {
  auto path = temp_socket_path();
  ScriptedServer server(path, [](const std::string& request) {
    bool store = request.find("StoreSecret") != std::string::npos;
    return ScriptedServer::Step{{envelope(store ? R"({"Ok":"Secret stored successfully"})" : R"({"Ok":"hunter2"})")}};
  });
  server.listen();
  tarnwick::log::Capture log;
  Client client(settings_for(path));
  ASSERT_TRUE(client.get_secret({"/v", "k"}));
  ASSERT_TRUE(client.read_mdm_provisioning_token());
  ASSERT_TRUE(client.store_secret({"/v", "k", "hunter3"}));
  for (const auto& e : log.events()) {
    EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("hunter3"), std::string::npos) << e.message;
  }
  EXPECT_EQ(log.with_message("Attempting to send StoreSecret across pipe").size(), 1u);
}

// Answers one connection with a reply made beforehand and keeps what it read in a buffer allocated
// up front: while the heap is watched, the peer frees nothing of its own that held the secret.
class QuietPeer {
 public:
  static constexpr std::size_t kCapacity = 1 << 20;

  QuietPeer(const std::string& path, std::string reply) : reply_(std::move(reply)), received_(new char[kCapacity]) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~QuietPeer() {
    join();
    ::close(fd_);
  }
  bool listening() const { return listening_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string_view received() const { return {received_.get(), size_}; }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    for (ssize_t n; size_ < kCapacity && (n = ::recv(c, received_.get() + size_, kCapacity - size_, 0)) > 0;)
      size_ += static_cast<std::size_t>(n);
    ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  std::string reply_;
  std::unique_ptr<char[]> received_;
  std::size_t size_ = 0;
  int fd_ = -1;
  bool listening_ = false;
  std::thread thread_;
};

TEST(ClientSecrets, NoBlockFreedDuringTheExchangeStillHoldsTheSecret) {
  // A key's PEM text: longer than one read of the reply, CR LF lines (escaped in the JSON, so the
  // readers decode it piece by piece), the marker one of its early lines.
  const std::string marker = "MIIEpAIBAAKCAQEA-marker-of-the-device-key-never-freed-unwiped";
  std::string secret = "-----BEGIN RSA PRIVATE KEY-----\r\n";
  for (int line = 0; line < 100; ++line)
    secret += (line == 20 ? marker + "abc" : std::string(64, static_cast<char>('A' + line % 26))) + "\r\n";
  secret += "-----END RSA PRIVATE KEY-----\r\n";
  ASSERT_GT(secret.size(), 4096u);
  const models::StoreSecret store{"/v", "device", secret};

  struct Row {
    const char* name;
    std::string reply;
    std::string expected_request;
    std::string expected_outcome;
    std::function<std::string(Client&)> call;
  };
  const Row rows[] = {
      {"StoreSecret", envelope(R"({"Ok":"Secret stored successfully"})"), models::serialize_request(store),
       "Secret stored successfully",
       [&](Client& client) {
         models::StoreSecret payload = store;
         auto r = client.store_secret(std::move(payload));
         return r ? std::move(*r) : r.error().display();
       }},
      {"GetSecret",
       envelope(models::write_operation_result<std::optional<std::string>>(std::optional<std::string>(secret),
                                                                           models::write_optional_text)),
       models::serialize_request(models::GetSecret{"/v", "device"}), secret,
       [](Client& client) {
         auto r = client.get_secret({"/v", "device"});
         if (!r) return r.error().display();
         return r->has_value() ? std::move(**r) : std::string("none");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = temp_socket_path();
    QuietPeer peer(path, row.reply);
    ASSERT_TRUE(peer.listening());
    Client client(settings_for(path));
    std::string outcome;
    bool marker_freed = false;
    {
      tarnwick::testing::AllocationWatch watch(marker);
      outcome = row.call(client);
      marker_freed = watch.marker_freed();
    }
    peer.join();
    EXPECT_EQ(outcome, row.expected_outcome);
    EXPECT_EQ(peer.received(), row.expected_request);
    EXPECT_FALSE(marker_freed);
  }
}

}  // namespace
}  // namespace vornhelm::client
