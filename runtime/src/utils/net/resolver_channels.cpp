/*
 * Keeps a pool of c-ares channels copied from one template channel built from the system's
 * resolver configuration. take rebuilds the template, dropping every idle channel, whenever a
 * watched file's stamp changes, and bumps a generation number that each lease carries. A lease
 * given back goes to the idle list only if its generation is still current and the list is below
 * its limit; any other channel is destroyed.
 */
#include "runtime/src/utils/net/resolver_channels.hpp"

#include <utility>

namespace tarnwick::net {

ResolverChannels::ResolverChannels(std::vector<std::string> watched_files, std::size_t max_idle)
    : watched_(std::move(watched_files)), max_idle_(max_idle) {
  static std::once_flag library;
  // c-ares's library set-up runs once per process, whichever pool is built first.
  std::call_once(library, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

ResolverChannels::~ResolverChannels() {
  std::lock_guard lock(mutex_);
  clear_locked();
}

std::vector<std::string> ResolverChannels::default_watched_files() {
  return {"/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/host.conf"};
}

namespace {

// The channel's look-up order ("fb" when c-ares was given none): files first unless it says otherwise.
bool resolver_channels_files_first(ares_channel channel) {
  ares_options options{};
  int mask = 0;
  if (ares_save_options(channel, &options, &mask) != ARES_SUCCESS) return false;
  const bool first = (mask & ARES_OPT_LOOKUPS) == 0 || options.lookups == nullptr || options.lookups[0] == 'f';
  ares_destroy_options(&options);
  return first;
}

}  // namespace

std::vector<FileStamp> ResolverChannels::stamps() const {
  std::vector<FileStamp> out;
  out.reserve(watched_.size());
  for (const auto& path : watched_) out.push_back(FileStamp::of(path));
  return out;
}

void ResolverChannels::clear_locked() {
  for (ares_channel c : idle_) ares_destroy(c);
  idle_.clear();
  if (template_ != nullptr) ares_destroy(template_);
  template_ = nullptr;
}

std::expected<ResolverChannels::Lease, std::string> ResolverChannels::take() {
  // Looked at outside the lock: a few stat calls, and a file changing in between only means the
  // next take sees it.
  auto now = stamps();
  std::lock_guard lock(mutex_);
  // The first take, or any change in a watched file, builds a new template.
  if (template_ == nullptr || now != stamps_) {
    clear_locked();
    ares_channel fresh = nullptr;
    // On failure the pool is left without a template, so the next take tries again.
    if (int rc = ares_init(&fresh); rc != ARES_SUCCESS) return std::unexpected(std::string(ares_strerror(rc)));
    template_ = fresh;
    files_first_ = resolver_channels_files_first(fresh);
    stamps_ = std::move(now);
    ++generation_;
  }
  // Idle channels are reused last in, first out.
  if (!idle_.empty()) {
    ares_channel c = idle_.back();
    idle_.pop_back();
    return Lease(this, c, generation_, files_first_);
  }
  ares_channel copy = nullptr;
  // A new channel copies the template's configuration.
  if (int rc = ares_dup(&copy, template_); rc != ARES_SUCCESS) return std::unexpected(std::string(ares_strerror(rc)));
  return Lease(this, copy, generation_, files_first_);
}

void ResolverChannels::give_back(ares_channel channel, unsigned generation) {
  {
    std::lock_guard lock(mutex_);
    // A channel from an older generation, or one past max_idle_, is destroyed after the lock is
    // released.
    if (generation == generation_ && idle_.size() < max_idle_) {
      idle_.push_back(channel);
      return;
    }
  }
  ares_destroy(channel);
}

unsigned ResolverChannels::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// The moved-from lease is left with a null channel, so its destructor does nothing.
ResolverChannels::Lease::Lease(Lease&& other) noexcept
    : owner_(other.owner_), channel_(std::exchange(other.channel_, nullptr)), generation_(other.generation_),
      files_first_(other.files_first_), keep_(other.keep_) {}

ResolverChannels::Lease::~Lease() {
  if (channel_ == nullptr) return;
  // Only a lease marked kept returns its channel; an unkept one, as after a cancelled query, is
  // destroyed.
  if (keep_) {
    owner_->give_back(channel_, generation_);
  } else {
    ares_destroy(channel_);
  }
}

ResolverChannels& resolver_channels() {
  // Never destroyed: look-ups on other threads may still hold leases while the process exits.
  static auto* pool = new ResolverChannels();
  return *pool;
}

}  // namespace tarnwick::net
