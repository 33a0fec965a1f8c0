/*
 * Gives each DNS error three views: a log sentence from display, a debug form from debug that
 * names the kind and quotes its fields, and a reason number from reason that the reply's failure
 * arm carries. The return after a switch is reached only when kind_ holds a value outside the
 * enumerators.
 */
#include "pal/src/dns/dns_error.hpp"

#include "runtime/src/utils/debug_text.hpp"

namespace pal::dns {

namespace dbg = tarnwick::debug;

std::string ResolveDnsError::display() const {
  switch (kind_) {
    case Kind::InvalidServerAddress: return "The server address given was invalid. Server Address: " + subject_;
    case Kind::DomainNameIsIpAddress: return "Domain name is an IP address: " + subject_;
    case Kind::ResolutionError: return "Error during dns resolution for " + subject_ + " - " + error_;
    case Kind::NoRecordsReturned: return "No records returned for target " + subject_;
    // A timeout keeps no host, so its text names none.
    case Kind::Timeout: return "DNS lookup timed out";
  }
  return {};
}

std::string ResolveDnsError::debug() const {
  switch (kind_) {
    case Kind::InvalidServerAddress: return dbg::tuple("InvalidServerAddress", {dbg::str(subject_)});
    case Kind::DomainNameIsIpAddress: return dbg::tuple("DomainNameIsIpAddress", {dbg::str(subject_)});
    case Kind::ResolutionError: return dbg::tuple("ResolutionError", {dbg::str(subject_), dbg::str(error_)});
    case Kind::NoRecordsReturned: return dbg::tuple("NoRecordsReturned", {dbg::str(subject_)});
    // A bare name, since a timeout holds no fields.
    case Kind::Timeout: return "Timeout";
  }
  return {};
}

// NoRecordsReturned gives 3 and Timeout gives 4. The invalid server address, the IP-address domain
// name and a resolution error all share 2.
std::int32_t ResolveDnsError::reason() const {
  switch (kind_) {
    case Kind::NoRecordsReturned: return 3;
    case Kind::Timeout: return 4;
    default: return 2;
  }
}

std::string DnsTxtLookupError::display() const {
  switch (kind_) {
    case Kind::NoRecords: return "No TXT records found for hostname: " + hostname_;
    case Kind::Timeout: return "DNS TXT lookup timed out for hostname: " + hostname_;
    // The host and the resolver's error text are joined with a colon here, where ResolveDnsError
    // uses a dash.
    case Kind::LookupError: return "Error during DNS TXT lookup for " + hostname_ + ": " + error_;
  }
  return {};
}

std::string DnsTxtLookupError::debug() const {
  switch (kind_) {
    case Kind::NoRecords: return dbg::tuple("NoRecords", {dbg::str(hostname_)});
    case Kind::Timeout: return dbg::tuple("Timeout", {dbg::str(hostname_)});
    case Kind::LookupError: return dbg::tuple("LookupError", {dbg::str(hostname_), dbg::str(error_)});
  }
  return {};
}

// TXT numbering differs from the other look-ups: a general lookup error is 0, no records is 1 and
// a timeout is 2.
std::int32_t DnsTxtLookupError::reason() const {
  switch (kind_) {
    case Kind::NoRecords: return 1;
    case Kind::Timeout: return 2;
    case Kind::LookupError: return 0;
  }
  return 0;
}

std::string ReverseDnsError::display() const {
  switch (kind_) {
    case Kind::InvalidIpAddress: return "Invalid IP address: " + ip_;
    case Kind::NoPtrRecord: return "No PTR record found for IP: " + ip_;
    case Kind::Timeout: return "Reverse DNS lookup timed out for IP: " + ip_;
    case Kind::ResolutionError: return "Error during reverse DNS lookup for " + ip_ + ": " + error_;
  }
  return {};
}

std::string ReverseDnsError::debug() const {
  switch (kind_) {
    case Kind::InvalidIpAddress: return dbg::tuple("InvalidIpAddress", {dbg::str(ip_)});
    case Kind::NoPtrRecord: return dbg::tuple("NoPtrRecord", {dbg::str(ip_)});
    case Kind::Timeout: return dbg::tuple("Timeout", {dbg::str(ip_)});
    case Kind::ResolutionError: return dbg::tuple("ResolutionError", {dbg::str(ip_), dbg::str(error_)});
  }
  return {};
}

// The numbers follow the enumerator order, from 0 for an invalid address to 3 for a resolution
// error.
std::int32_t ReverseDnsError::reason() const {
  switch (kind_) {
    case Kind::InvalidIpAddress: return 0;
    case Kind::NoPtrRecord: return 1;
    case Kind::Timeout: return 2;
    case Kind::ResolutionError: return 3;
  }
  return 0;
}

}  // namespace pal::dns
