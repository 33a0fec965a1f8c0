// The HTTP probe's libcurl set-up and nothing else: libcurl and OpenSSL initialised as the probe's
// process initialises them, one easy handle per transfer with the probe's options (trust from one
// shared store of the system's roots plus a CA file, TLS 1.2 and up, verification on, the address
// pinned, a socket connected beforehand), and none of the probe's own code. `http_probe_bench`
// runs it beside the probe so that a TLS phase the probe's process makes slower than libcurl alone
// shows as a difference between the two.
//
//   tls_minimal_client CA_FILE
// Reads one `https://HOST:PORT/PATH` a line on standard input (HOST answers at 127.0.0.1), makes
// one transfer of it and writes one line: the seconds libcurl measured from the connect to the end
// of the handshake (`CURLINFO_APPCONNECT_TIME_T - CURLINFO_CONNECT_TIME_T`), or "error TEXT".
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace {

std::string ca_file;

CURLcode ssl_ctx(CURL*, void* ctx, void*) {
  // As the probe does: one store for the process, read on first use and shared by every context.
  static std::once_flag once;
  static X509_STORE* store = nullptr;
  std::call_once(once, [] {
    SSL_CTX* loader = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(loader);
    SSL_CTX_load_verify_locations(loader, ca_file.c_str(), nullptr);
    store = SSL_CTX_get_cert_store(loader);
    X509_STORE_up_ref(store);
    SSL_CTX_free(loader);
  });
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ctx), store);
  return CURLE_OK;
}

struct Socket {
  int fd = -1;
  bool taken = false;
};
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr*) {
  auto* s = static_cast<Socket*>(user);
  if (s->taken) return CURL_SOCKET_BAD;
  s->taken = true;
  return s->fd;
}
int socket_options(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }
int prereq(void*, char*, char*, int, int) { return CURL_PREREQFUNC_OK; }

std::string transfer(const std::string& url) {
  // https://HOST:PORT/...
  const auto host_start = url.find("://") + 3;
  const auto colon = url.find(':', host_start);
  const auto slash = url.find('/', colon);
  const std::string host = url.substr(host_start, colon - host_start);
  const int port = std::stoi(url.substr(colon + 1, slash - colon - 1));

  Socket s;
  // Connected as the probe connects: non-blocking, then waited for.
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{s.fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (errno != EINPROGRESS || ::poll(&p, 1, 5000) != 1 ||
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      ::close(s.fd);
      return "error connect";
    }
  }
  const std::string pin = host + ":" + std::to_string(port) + ":127.0.0.1";
  curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Accept:");
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &s);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, socket_options);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, prereq);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(c);
  curl_off_t connect = 0, appconnect = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &appconnect);
  curl_easy_cleanup(c);
  curl_slist_free_all(resolve);
  curl_slist_free_all(headers);
  if (!s.taken) ::close(s.fd);
  if (rc != CURLE_OK) return std::string("error ") + (error[0] ? error : curl_easy_strerror(rc));
  char out[64];
  std::snprintf(out, sizeof out, "%.6f", static_cast<double>(appconnect - connect) / 1e6);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tls_minimal_client CA_FILE < urls\n");
    return 2;
  }
  ca_file = argv[1];
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  curl_global_init(CURL_GLOBAL_ALL);
  std::string url;
  while (std::getline(std::cin, url)) {
    if (url.empty()) continue;
    std::cout << transfer(url) << std::endl;
  }
  curl_global_cleanup();
  return 0;
}
