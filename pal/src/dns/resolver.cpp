/*
 * Makes one DNS query through c-ares and hands the raw answer to parse_answers. lookup runs a UDP
 * exchange and, with a server and tcp_retry, a TCP one, each of up to `attempts` tries. Each try
 * is a one_try: a fresh Channel, one ares_query whose callback on_answer fills a QueryState on the
 * stack, and drive, which processes the channel until that state is done or `stop` cancels it. The
 * library is initialised once per process before the first try.
 */
#include "pal/src/dns/resolver.hpp"

#include "runtime/src/utils/net/channel_wait.hpp"

#include <ares.h>
#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

namespace pal::dns {
namespace {

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct QueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> answer;
};

// The answer buffer belongs to c-ares and is valid only during the callback, so it is copied. The
// status is kept even when no buffer came, which is how failures reach lookup.
void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* state = static_cast<QueryState*>(arg);
  state->done = true;
  state->status = status;
  if (abuf != nullptr && alen > 0) state->answer.assign(abuf, abuf + alen);
}

// Owns one channel and destroys it on scope exit, with copying deleted so it is destroyed once.
// get hands out a reference so ares_init_options can write the new channel into it.
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }
  ares_channel& get() { return channel_; }

 private:
  ares_channel channel_ = nullptr;
};

// Drives the channel until its query is answered or `stop` is set.
void drive(ares_channel channel, QueryState& state, const std::atomic<bool>& stop) {
  while (!state.done) {
    if (stop.load()) {
      ares_cancel(channel);  // calls back with ARES_ECANCELLED
      return;
    }
    tarnwick::net::wait_and_process(channel, std::chrono::milliseconds(100));  // wakes at least every 100 ms to look at `stop`
  }
}

// One try: a fresh channel, one query, the channel's own retries off. c-ares doubles its time-out on
// each retry round, so the tries are made here one at a time, each with the whole time-out.
QueryState one_try(const ResolverOptions& options, bool use_tcp, const std::string& name, std::uint16_t type,
                   const std::atomic<bool>& stop, std::chrono::steady_clock::time_point* asked_at) {
  QueryState state;
  ares_options opts{};
  // Without a server the mask leaves out ARES_OPT_FLAGS, so the system configuration's flags stay;
  // only the time-out and the single try are forced.
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  opts.timeout = static_cast<int>(options.per_try.count());
  opts.tries = 1;
  if (options.server) {
    mask |= ARES_OPT_FLAGS;
    // NOSEARCH sends the name as given, without search domains. IGNTC keeps a truncated UDP answer
    // when no TCP exchange follows, and USEVC makes the second exchange use TCP.
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    if (options.edns) {
      opts.flags |= ARES_FLAG_EDNS;
      mask |= ARES_OPT_EDNSPSZ;
      opts.ednspsz = 1232;
    }
    if (!options.tcp_retry) opts.flags |= ARES_FLAG_IGNTC;
    if (use_tcp) opts.flags |= ARES_FLAG_USEVC;
  }
  Channel channel;
  int rc = ares_init_options(&channel.get(), &opts, mask);
  // A set-up failure is reported as a finished query with that status, so lookup maps it like any
  // other status.
  if (rc != ARES_SUCCESS) {
    state.done = true;
    state.status = rc;
    return state;
  }
  if (options.server) {
    ares_addr_port_node server{};
    server.next = nullptr;
    unsigned char bytes[16];
    int family = 0;
    parse_ip_address(*options.server, family, bytes);
    server.family = family;
    std::copy(bytes, bytes + (family == AF_INET ? 4 : 16), reinterpret_cast<unsigned char*>(&server.addr));
    server.udp_port = options.port;
    server.tcp_port = options.port;
    rc = ares_set_servers_ports(channel.get(), &server);
    if (rc != ARES_SUCCESS) {
      state.done = true;
      state.status = rc;
      return state;
    }
  }
  // Stamped after the channel and server set-up, so that work is not counted in the query time.
  if (asked_at != nullptr) *asked_at = std::chrono::steady_clock::now();
  ares_query(channel.get(), name.c_str(), 1 /* IN */, type, on_answer, &state);
  drive(channel.get(), state, stop);
  return state;
}

}  // namespace

bool parse_ip_address(const std::string& text, int& family, unsigned char (&bytes)[16]) {
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

std::optional<std::string> name_error(const std::string& name) {
  std::string_view n = name;
  if (n.ends_with('.')) n.remove_suffix(1);
  if (n.empty()) return name.empty() ? std::optional<std::string>("empty name") : std::nullopt;
  if (n.size() > 253) return "name longer than 253 bytes";
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = n.find('.', start);
    const std::size_t len = (dot == std::string_view::npos ? n.size() : dot) - start;
    if (len == 0) return "empty label in name";
    if (len > 63) return "label longer than 63 bytes";
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
}

std::string reverse_name(int family, const unsigned char* bytes) {
  std::string out;
  if (family == AF_INET) {
    for (int i = 3; i >= 0; --i) out += std::to_string(bytes[i]) + ".";
    return out + "in-addr.arpa";
  }
  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    out += digits[bytes[i] & 15];
    out += '.';
    out += digits[bytes[i] >> 4];
    out += '.';
  }
  return out + "ip6.arpa";
}

std::expected<std::vector<AnswerRecord>, LookupFailure> lookup(const ResolverOptions& options, const std::string& name,
                                                                std::uint16_t type, const std::atomic<bool>& stop,
                                                                std::chrono::steady_clock::time_point* asked_at) {
  library_init();
  QueryState state;
  // There are two exchanges only with a server and tcp_retry, and the second is TCP. With
  // build_resolver's two attempts that makes up to four tries of 5 seconds: two over UDP, then two
  // over TCP.
  const int exchanges = options.server && options.tcp_retry ? 2 : 1;
  for (int exchange = 0; exchange < exchanges; ++exchange) {
    for (int attempt = 0; attempt < std::max(options.attempts, 1); ++attempt) {
      // Only the first query's instant: the later tries are part of asking.
      const bool first = exchange == 0 && attempt == 0;
      state = one_try(options, exchange == 1, name, type, stop, first ? asked_at : nullptr);
      // Only a time-out or a refused connection is tried again. Any other status, a cancel
      // included, ends both loops.
      if (state.status != ARES_ETIMEOUT && state.status != ARES_ECONNREFUSED) break;
    }
    if (state.status != ARES_ETIMEOUT && state.status != ARES_ECONNREFUSED) break;
  }
  switch (state.status) {
    case ARES_SUCCESS: {
      auto records = parse_answers(state.answer);
      if (!records) return std::unexpected(LookupFailure{LookupFailure::Kind::Other, records.error()});
      return std::move(*records);
    }
    // A refused connection that lasts through every try falls to the default as Other.
    case ARES_ENODATA:
    case ARES_ENOTFOUND:
      return std::unexpected(LookupFailure{LookupFailure::Kind::NoRecords, ares_strerror(state.status)});
    case ARES_ETIMEOUT:
      return std::unexpected(LookupFailure{LookupFailure::Kind::Timeout, ares_strerror(state.status)});
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return std::unexpected(LookupFailure{LookupFailure::Kind::Cancelled, ares_strerror(state.status)});
    default:
      return std::unexpected(LookupFailure{LookupFailure::Kind::Other, ares_strerror(state.status)});
  }
}

}  // namespace pal::dns
