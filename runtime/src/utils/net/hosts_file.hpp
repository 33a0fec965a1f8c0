// The hosts file's names for the probe's look-ups, parsed once and parsed again only when the file
// changes (checked by its stamp on every look-up), so a name it lists is answered without reading
// and parsing the file each time.
//
// The format is the resolver's: an address, a canonical name and any aliases per line, "#" starting
// a comment, names matched without regard to ASCII case. A name's addresses are kept once each, in the
// file's order; a name also on a line whose address is not a plain IPv4 or IPv6 address is not
// answered (the resolver's parser may still take that address).
//
// A file larger than `max_size` (block lists of a hundred thousand names) is not kept in memory:
// every look-up is then left to the resolver, which reads the file itself.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/src/utils/net/file_stamp.hpp"

namespace tarnwick::net {

struct HostAddress {
  int family;        // AF_INET or AF_INET6
  std::string text;  // the address as the system writes it (inet_ntop)
  bool operator==(const HostAddress&) const = default;
};

class HostsFile {
 public:
  static constexpr unsigned long long default_max_size = 256 * 1024;
  explicit HostsFile(std::string path = "/etc/hosts", unsigned long long max_size = default_max_size);

  // The addresses the file lists for `name`; none when the name is not listed or the file cannot be
  // read (the resolver then decides, as it would without this cache).
  std::optional<std::vector<HostAddress>> find(std::string_view name);

  // How many times the file was parsed (for tests).
  unsigned parses() const;

 private:
  const std::string path_;
  const unsigned long long max_size_;
  mutable std::mutex mutex_;
  bool loaded_ = false;
  FileStamp stamp_;
  std::unordered_map<std::string, std::vector<HostAddress>> names_;  // lower-case name -> addresses
  std::unordered_set<std::string> unsure_;  // names also on a line whose address this parser does not take
  unsigned parses_ = 0;
};

// The system's hosts file, shared by every look-up of the process.
HostsFile& system_hosts_file();

}  // namespace tarnwick::net
