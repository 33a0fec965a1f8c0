/*
 * Parses URL text into a Url record, following the URL rules as a state machine over the input's
 * bytes, and writes Urls back as text. parse trims and cleans the input, then Parser::run walks it
 * byte by byte plus one end-of-input step, filling scheme, user info, host, port, path segments,
 * query and fragment, resolving relative input against an optional base, and calling parse_host
 * for each host. Methods on Url serialise it, report its port and drop default ports;
 * strip_credentials removes user info from text without parsing it.
 */
#include "pal/src/url/url.hpp"

#include "pal/src/url/host.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace pal::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Lower-cases ASCII letters only; other bytes pass through.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets of the rules, as predicates on one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// Adds to the path set; the range '[' to '^' covers '[', '\', ']' and '^'.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

template <class Set>
void append_encoded(std::string& out, char c, Set in_set) {
  const auto b = static_cast<unsigned char>(c);
  if (in_set(b)) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 15];
  } else {
    out += c;
  }
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Only the exact forms count; "%2e" is matched in either case.
bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
  // Two bytes must be ".." exactly; longer text matches the encoded forms in any case, such as
  // ".%2E" or "%2e%2E".
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
  // normalized_only accepts only the ':' form, as in "C:"; otherwise "C|" counts too.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}
// Whether the rest of the input, from `i`, starts with a Windows drive letter.
bool starts_with_drive_letter(std::string_view in, std::size_t i) {
  if (in.size() - i < 2 || !is_windows_drive_letter(in.substr(i, 2))) return false;
  if (in.size() - i == 2) return true;
  const char c = in[i + 2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void shorten_path(Url& url) {
  // A file URL whose only segment is a normalised drive letter keeps it, so ".." cannot climb
  // above "C:".
  if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};

// The input with leading and trailing C0 controls and spaces removed, and tabs and newlines dropped.
std::string preprocess(std::string_view input) {
  // Bytes up to 0x20 are trimmed only at the ends; inside, only tab, LF and CR are removed, so an
  // inner space stays and is encoded later.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  return out;
}

// run fills url_ in place and returns a copy of it, so each parse uses a fresh Parser.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::expected<Url, ParseError> run() {
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // One past the end is the end-of-input code point; `c` is 0 there.
    for (std::size_t p = 0; p <= in_.size(); ++p) {
      const bool eof = p == in_.size();
      const char c = eof ? '\0' : in_[p];
      // Looks k bytes ahead of p, giving 0 past the end.
      auto remaining = [&](std::size_t k) -> char { return p + k < in_.size() ? in_[p + k] : '\0'; };
      // Goes on in `next` with the same code point (the loop's step brings it back).
      auto reconsume = [&](State next) {
        state = next;
        // p is unsigned, so at 0 this wraps to the maximum and the loop's ++p brings it back to 0;
        // unsigned wrapping is defined.
        --p;
      };
      switch (state) {
        case State::SchemeStart:
          if (!eof && is_alpha(c)) {
            buffer += lower(c);
            state = State::Scheme;
          } else {
            reconsume(State::NoScheme);
          }
          break;
        case State::Scheme:
          if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
            buffer += lower(c);
          } else if (!eof && c == ':') {
            url_.scheme = buffer;
            buffer.clear();
            if (url_.scheme == "file") {
              state = State::File;
            } else if (url_.is_special() && base_ && base_->scheme == url_.scheme) {
              state = State::SpecialRelativeOrAuthority;
            } else if (url_.is_special()) {
              state = State::SpecialAuthoritySlashes;
            } else if (remaining(1) == '/') {
              state = State::PathOrAuthority;
              ++p;
            } else {
              // Anything else, such as "mailto:a@b", gets an opaque path: one segment holding the
              // rest of the input up to '?' or '#'.
              url_.opaque_path = true;
              url_.path.assign(1, "");
              state = State::OpaquePath;
            }
          } else {
            // Not a scheme after all, because of a byte outside the scheme set or the end of
            // input, so "a/b" or "abc" is reparsed from the start as relative input.
            buffer.clear();
            state = State::NoScheme;
            p = static_cast<std::size_t>(-1);  // start over from the first code point
          }
          break;
        case State::NoScheme:
          // Relative input needs a base; against a base with an opaque path, only a fragment-only
          // input such as "#x" is accepted, and it keeps the base's path and query.
          if (!base_ || (base_->opaque_path && c != '#')) {
            return std::unexpected(base_ ? ParseError::RelativeUrlWithCannotBeABaseBase
                                         : ParseError::RelativeUrlWithoutBase);
          } else if (base_->opaque_path && c == '#') {
            url_.scheme = base_->scheme;
            url_.path = base_->path;
            url_.opaque_path = true;
            url_.query = base_->query;
            url_.fragment = "";
            state = State::Fragment;
          } else if (base_->scheme != "file") {
            reconsume(State::Relative);
          } else {
            reconsume(State::File);
          }
          break;
        case State::SpecialRelativeOrAuthority:
          if (c == '/' && remaining(1) == '/') {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            reconsume(State::Relative);
          }
          break;
        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            reconsume(State::Path);
          }
          break;
        case State::Relative:
          url_.scheme = base_->scheme;
          if (c == '/') {
            state = State::RelativeSlash;
          } else if (url_.is_special() && c == '\\') {
            state = State::RelativeSlash;
          } else {
            copy_authority_from_base();
            url_.path = base_->path;
            url_.query = base_->query;
            if (c == '?') {
              url_.query = "";
              state = State::Query;
            } else if (c == '#') {
              url_.fragment = "";
              state = State::Fragment;
            } else if (!eof) {
              url_.query.reset();
              shorten_path(url_);
              reconsume(State::Path);
            }
          }
          break;
        case State::RelativeSlash:
          if (url_.is_special() && (c == '/' || c == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::Authority;
          } else {
            copy_authority_from_base();
            reconsume(State::Path);
          }
          break;
        case State::SpecialAuthoritySlashes:
          if (c == '/' && remaining(1) == '/') {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            reconsume(State::SpecialAuthorityIgnoreSlashes);
          }
          break;
        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            reconsume(State::Authority);
          }
          break;
        case State::Authority:
          if (!eof && c == '@') {
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char bc : buffer) {
              // Only the first ':' splits username from password; later ones are encoded into the
              // password.
              if (bc == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url_.password : url_.username, bc, in_userinfo_set);
            }
            buffer.clear();
          } else if (eof || c == '/' || c == '?' || c == '#' || (url_.is_special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return std::unexpected(ParseError::EmptyHost);
            p -= buffer.size() + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += c;
          }
          break;
        case State::Host:
          // Colons inside brackets belong to an IPv6 address, not to a port.
          if (!eof && c == ':' && !inside_brackets) {
            if (buffer.empty()) return std::unexpected(ParseError::EmptyHost);
            // Non-special schemes get opaque hosts; special schemes get domain or IP processing.
            auto host = parse_host(buffer, !url_.is_special());
            if (!host) return std::unexpected(host.error());
            url_.host = *host;
            buffer.clear();
            state = State::Port;
          } else if (eof || c == '/' || c == '?' || c == '#' || (url_.is_special() && c == '\\')) {
            --p;
            if (url_.is_special() && buffer.empty()) return std::unexpected(ParseError::EmptyHost);
            auto host = parse_host(buffer, !url_.is_special());
            if (!host) return std::unexpected(host.error());
            url_.host = *host;
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += c;
          }
          break;
        case State::Port:
          if (!eof && is_digit(c)) {
            buffer += c;
          } else if (eof || c == '/' || c == '?' || c == '#' || (url_.is_special() && c == '\\')) {
            if (!buffer.empty()) {
              unsigned long value = 0;
              for (char d : buffer) {
                value = value * 10 + static_cast<unsigned long>(d - '0');
                if (value > 65535) return std::unexpected(ParseError::InvalidPort);
              }
              url_.set_port(static_cast<std::uint16_t>(value));
              buffer.clear();
            }
            reconsume(State::PathStart);
          } else {
            return std::unexpected(ParseError::InvalidPort);
          }
          break;
        case State::File:
          url_.scheme = "file";
          // A file URL always has a host, empty unless one is parsed or copied from the base.
          url_.host = "";
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            url_.path = base_->path;
            url_.query = base_->query;
            if (c == '?') {
              url_.query = "";
              state = State::Query;
            } else if (c == '#') {
              url_.fragment = "";
              state = State::Fragment;
            } else if (!eof) {
              url_.query.reset();
              // Input that starts with a drive letter replaces the base path instead of being
              // resolved against it.
              if (!starts_with_drive_letter(in_, p)) {
                shorten_path(url_);
              } else {
                url_.path.clear();
              }
              reconsume(State::Path);
            }
          } else {
            reconsume(State::Path);
          }
          break;
        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            if (base_ && base_->scheme == "file") {
              url_.host = base_->host;
              // A path that does not start with a drive letter inherits the base's drive letter as
              // its first segment.
              if (!starts_with_drive_letter(in_, p) && !base_->path.empty() &&
                  is_windows_drive_letter(base_->path[0], true)) {
                url_.path.push_back(base_->path[0]);
              }
            }
            reconsume(State::Path);
          }
          break;
        case State::FileHost:
          if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            // A two-byte drive letter ("C:" or "C|") is not a host: the buffer goes on to Path as
            // the first segment, where "C|" becomes "C:".
            if (is_windows_drive_letter(buffer)) {
              state = State::Path;
            } else if (buffer.empty()) {
              url_.host = "";
              state = State::PathStart;
            } else {
              auto host = parse_host(buffer, false);
              if (!host) return std::unexpected(host.error());
              // "localhost" is written as an empty host.
              url_.host = *host == "localhost" ? std::string() : *host;
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += c;
          }
          break;
        case State::PathStart:
          if (url_.is_special()) {
            state = State::Path;
            // Special schemes always have a path; a leading slash or backslash is consumed, and
            // any other byte is read again as the start of a segment.
            if (c != '/' && c != '\\') --p;
          } else if (c == '?') {
            url_.query = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::Fragment;
          } else if (!eof) {
            state = State::Path;
            if (c != '/') --p;
          }
          break;
        case State::Path:
          if (eof || c == '/' || (url_.is_special() && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (url_.is_special() && c == '\\');
            // ".." removes the last segment and "." adds nothing; either one at the end of the
            // path, with no slash after it, adds an empty segment, so "/a/b/.." and "/a/." both
            // give "/a/".
            if (is_double_dot(buffer)) {
              shorten_path(url_);
              if (!slash) url_.path.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url_.path.emplace_back();
            } else if (!is_single_dot(buffer)) {
              // Normalises the first segment of a file path from "C|" to "C:".
              if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
              url_.path.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url_.query = "";
              state = State::Query;
            } else if (c == '#') {
              url_.fragment = "";
              state = State::Fragment;
            }
          } else {
            append_encoded(buffer, c, in_path_set);
          }
          break;
        case State::OpaquePath:
          if (c == '?') {
            url_.query = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::Fragment;
          } else if (!eof) {
            // An opaque path encodes only controls and bytes above 0x7E, leaving spaces and all
            // other bytes as written.
            append_encoded(url_.path[0], c, in_c0_control_set);
          }
          break;
        case State::Query:
          if (c == '#' || eof) {
            // Query bytes are gathered raw and encoded at '#' or the end; special schemes also
            // encode the apostrophe.
            for (char bc : buffer)
              append_encoded(*url_.query, bc, url_.is_special() ? in_special_query_set : in_query_set);
            buffer.clear();
            if (c == '#') {
              url_.fragment = "";
              state = State::Fragment;
            }
          } else {
            buffer += c;
          }
          break;
        case State::Fragment:
          if (!eof) append_encoded(*url_.fragment, c, in_fragment_set);
          break;
      }
    }
    // Checked once the whole input has been walked: input longer than 0xFFFFFFFF bytes fails.
    if (in_.size() > 0xFFFFFFFFu) return std::unexpected(ParseError::Overflow);
    return url_;
  }

 private:
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  std::string in_;
  const Url* base_;
  Url url_;
};

}  // namespace

std::string_view text(ParseError error) {
  switch (error) {
    case ParseError::EmptyHost: return "empty host";
    case ParseError::IdnaError: return "invalid international domain name";
    case ParseError::InvalidPort: return "invalid port number";
    case ParseError::InvalidIpv4Address: return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter: return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    case ParseError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case ParseError::Overflow: return "URLs more than 4 GB are not supported";
  }
  // Reached only for values outside the listed ones.
  return "invalid URL";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // Schemes without a known default, "file" among them, give none.
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::port_or_known_default() const { return port ? port : default_port(scheme); }

std::string Url::path_text() const {
  // An opaque path is its one segment as written; otherwise each segment gets a leading '/', so no
  // segments give "" and ["a", ""] gives "/a/".
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

static std::string serialize_url(const Url& u, bool with_credentials) {
  std::string out = u.scheme + ":";
  if (u.host) {
    out += "//";
    // User info is written only when asked for and when username or password is non-empty; the ':'
    // appears only with a non-empty password.
    if (with_credentials && (!u.username.empty() || !u.password.empty())) {
      out += u.username;
      if (!u.password.empty()) out += ":" + u.password;
      out += "@";
    }
    out += *u.host;
    if (u.port) out += ":" + std::to_string(*u.port);
  } else if (!u.opaque_path && u.path.size() > 1 && u.path[0].empty()) {
    out += "/.";
  }
  out += u.path_text();
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

std::string Url::serialize() const { return serialize_url(*this, true); }
std::string Url::serialize_without_credentials() const { return serialize_url(*this, false); }

// A port needs a non-empty host and a scheme other than "file".
bool Url::can_take_port() const { return host && !host->empty() && scheme != "file"; }

void Url::set_port(std::optional<std::uint16_t> value) {
  // Stores none when the value equals the scheme's default, so https with 443 keeps no port; none
  // also clears the port.
  port = (value && value == default_port(scheme)) ? std::nullopt : value;
}

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  // Cleans the input and runs a fresh Parser; base may be null, and relative input then fails.
  return Parser(preprocess(input), base).run();
}

std::string strip_credentials(std::string_view href) {
  // Textual, so that a URL that does not parse (or has no scheme yet) still loses its user info.
  const auto scheme_end = href.find("://");
  // Without "://" the authority is taken from the start of the text.
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto end = href.find_first_of("/?#", start);
  const auto authority = href.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(href);
  return std::string(href.substr(0, start)) + std::string(href.substr(start + at + 1));
}

}  // namespace pal::url
