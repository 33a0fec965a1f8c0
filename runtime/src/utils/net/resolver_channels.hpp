// Initialised c-ares channels for the probe's name look-ups, kept between calls.
//
// Initialising a channel reads the resolver configuration (resolv.conf, nsswitch.conf, host.conf),
// seeds its random source and asks for the host name: several times the cost of a look-up answered
// from the hosts file. One channel is initialised from the files and every further channel is
// duplicated from it without reading them again; an idle channel goes back to the pool after its
// look-up. A c-ares channel is not safe for concurrent use, so each look-up holds a channel of its
// own for as long as it runs.
//
// The configuration is re-validated on every take: when one of the files changed (another inode,
// size or modification time, or it appeared or went), the pool starts again from the files, so a
// changed network configuration counts from the next look-up on.
#pragma once

#include <ares.h>

#include "runtime/src/utils/net/file_stamp.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwick::net {

class ResolverChannels {
 public:
  // The files whose change makes the pool start again.
  explicit ResolverChannels(std::vector<std::string> watched_files = default_watched_files(),
                            std::size_t max_idle = 8);
  ~ResolverChannels();
  ResolverChannels(const ResolverChannels&) = delete;
  ResolverChannels& operator=(const ResolverChannels&) = delete;

  // A channel owned by one look-up. `keep` returns it to the pool (the look-up ended with nothing
  // pending on it); otherwise it is destroyed with the lease.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    ares_channel get() const { return channel_; }
    void keep() { keep_ = true; }
    // Whether the configured look-up order asks the hosts file before DNS (c-ares's "f" first).
    bool files_first() const { return files_first_; }

   private:
    friend class ResolverChannels;
    Lease(ResolverChannels* owner, ares_channel channel, unsigned generation, bool files_first)
        : owner_(owner), channel_(channel), generation_(generation), files_first_(files_first) {}
    ResolverChannels* owner_;
    ares_channel channel_;
    unsigned generation_;
    bool files_first_;
    bool keep_ = false;
  };

  // A ready channel, or the c-ares text of why none could be made.
  std::expected<Lease, std::string> take();

  // How many times the pool was started from the files (for tests).
  unsigned generation() const;

  static std::vector<std::string> default_watched_files();

 private:
  std::vector<FileStamp> stamps() const;
  void give_back(ares_channel channel, unsigned generation);
  void clear_locked();

  const std::vector<std::string> watched_;
  const std::size_t max_idle_;
  mutable std::mutex mutex_;
  std::vector<FileStamp> stamps_;
  ares_channel template_ = nullptr;  // read from the files; only duplicated, never used for a query
  bool files_first_ = true;          // the template's look-up order
  std::vector<ares_channel> idle_;
  unsigned generation_ = 0;
};

// The process's pool, made on first use.
ResolverChannels& resolver_channels();

}  // namespace tarnwick::net
