#include "runtime/src/utils/net/hosts_file.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "runtime/src/utils/ascii.hpp"

namespace tarnwick::net {
namespace {

std::optional<HostAddress> hosts_file_address(const std::string& text) {
  unsigned char bytes[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN] = {};
  for (int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, text.c_str(), bytes) == 1 && ::inet_ntop(family, bytes, out, sizeof out) != nullptr)
      return HostAddress{family, out};
  }
  return std::nullopt;
}

bool hosts_file_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The whitespace-separated fields of a line before its comment.
std::vector<std::string_view> hosts_file_fields(std::string_view line) {
  if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && hosts_file_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !hosts_file_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

HostsFile::HostsFile(std::string path, unsigned long long max_size) : path_(std::move(path)), max_size_(max_size) {}

std::optional<std::vector<HostAddress>> HostsFile::find(std::string_view name) {
  // Looked at outside the lock, as the resolver configuration is: a change in between only means the
  // next look-up sees it.
  const FileStamp now = FileStamp::of(path_);
  std::lock_guard lock(mutex_);
  if (!loaded_ || now != stamp_) {
    names_ = {};
    unsure_ = {};
    loaded_ = true;
    stamp_ = now;
    if (now.size > max_size_) return std::nullopt;
    ++parses_;
    std::ifstream in(path_);
    std::string line;
    unsigned long long read = 0;
    while (in && std::getline(in, line)) {
      read += line.size() + 1;
      if (read > max_size_ + 1) {  // grew while being read: the next look-up sees its new stamp
        names_ = {};
        unsure_ = {};
        return std::nullopt;
      }
      const auto fields = hosts_file_fields(line);
      if (fields.size() < 2) continue;
      const auto address = hosts_file_address(std::string(fields[0]));
      if (!address) {
        // c-ares's own address parser takes some forms this one does not (hex, for one): such a
        // name is left to c-ares whole.
        for (std::size_t k = 1; k < fields.size(); ++k) unsure_.insert(utils::lower_ascii(fields[k]));
        continue;
      }
      for (std::size_t k = 1; k < fields.size(); ++k) {
        auto& listed = names_[utils::lower_ascii(fields[k])];
        if (std::find(listed.begin(), listed.end(), *address) == listed.end()) listed.push_back(*address);
      }
    }
  }
  const std::string key = utils::lower_ascii(name);
  const auto it = names_.find(key);
  if (it == names_.end() || it->second.empty() || unsure_.contains(key)) return std::nullopt;
  return it->second;
}

unsigned HostsFile::parses() const {
  std::lock_guard lock(mutex_);
  return parses_;
}

HostsFile& system_hosts_file() {
  // Never destroyed: look-ups on other threads may still use it while the process exits.
  static auto* file = new HostsFile();
  return *file;
}

}  // namespace tarnwick::net
