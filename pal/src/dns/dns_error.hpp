// The failures of the three DNS look-ups. A failed look-up is not a failed call: each error gives
// the reason number that the reply's failure arm carries, and its display text goes to the log.
#pragma once

#include <cstdint>
#include <string>

namespace pal::dns {

// The failure of a forward resolution. The constructor is private, so values come only from the
// five factories, and subject_ is empty for a timeout.
class ResolveDnsError {
 public:
  // display, debug and reason each switch on these kinds, so a new kind needs a case in all three.
  enum class Kind { InvalidServerAddress, DomainNameIsIpAddress, ResolutionError, NoRecordsReturned, Timeout };

  static ResolveDnsError invalid_server_address(std::string server) { return {Kind::InvalidServerAddress, std::move(server), {}}; }
  static ResolveDnsError domain_name_is_ip_address(std::string host) { return {Kind::DomainNameIsIpAddress, std::move(host), {}}; }
  static ResolveDnsError resolution_error(std::string host, std::string error) {
    return {Kind::ResolutionError, std::move(host), std::move(error)};
  }
  static ResolveDnsError no_records_returned(std::string host) { return {Kind::NoRecordsReturned, std::move(host), {}}; }
  // No host is kept, unlike the timeouts of the other two look-ups.
  static ResolveDnsError timeout() { return {Kind::Timeout, {}, {}}; }

  Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;
  std::int32_t reason() const;

 private:
  ResolveDnsError(Kind kind, std::string subject, std::string error)
      : kind_(kind), subject_(std::move(subject)), error_(std::move(error)) {}
  Kind kind_;
  std::string subject_;  // the server address or the host
  // The resolver's error text, filled only by resolution_error and empty for the other kinds.
  std::string error_;
};

// The failure of a TXT look-up. Every kind keeps the hostname, and only lookup_error sets error_.
class DnsTxtLookupError {
 public:
  enum class Kind { NoRecords, Timeout, LookupError };

  static DnsTxtLookupError no_records(std::string hostname) { return {Kind::NoRecords, std::move(hostname), {}}; }
  static DnsTxtLookupError timeout(std::string hostname) { return {Kind::Timeout, std::move(hostname), {}}; }
  static DnsTxtLookupError lookup_error(std::string hostname, std::string error) {
    return {Kind::LookupError, std::move(hostname), std::move(error)};
  }

  Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;
  std::int32_t reason() const;

 private:
  DnsTxtLookupError(Kind kind, std::string hostname, std::string error)
      : kind_(kind), hostname_(std::move(hostname)), error_(std::move(error)) {}
  Kind kind_;
  // Named in every display text, the timeout's included.
  std::string hostname_;
  std::string error_;
};

// The failure of a reverse (address-to-name) look-up. Every kind keeps the address text as it was
// passed in, and only resolution_error sets error_.
class ReverseDnsError {
 public:
  enum class Kind { InvalidIpAddress, NoPtrRecord, Timeout, ResolutionError };

  static ReverseDnsError invalid_ip_address(std::string ip) { return {Kind::InvalidIpAddress, std::move(ip), {}}; }
  static ReverseDnsError no_ptr_record(std::string ip) { return {Kind::NoPtrRecord, std::move(ip), {}}; }
  static ReverseDnsError timeout(std::string ip) { return {Kind::Timeout, std::move(ip), {}}; }
  static ReverseDnsError resolution_error(std::string ip, std::string error) {
    return {Kind::ResolutionError, std::move(ip), std::move(error)};
  }

  Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;
  std::int32_t reason() const;

 private:
  ReverseDnsError(Kind kind, std::string ip, std::string error)
      : kind_(kind), ip_(std::move(ip)), error_(std::move(error)) {}
  Kind kind_;
  // For InvalidIpAddress this is the rejected text itself.
  std::string ip_;
  std::string error_;
};

}  // namespace pal::dns
