// The StatusNotifierItem back end: libayatana-appindicator exports the item and its menu over
// D-Bus (dbusmenu). The host reads the image from a PNG file, so it is written to a folder only this
// user can read, as a file only this user can read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libayatana-appindicator/app-indicator.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "desktop/shell/src/utils/system_tray/gtk/gtk_menu.hpp"
#include "desktop/shell/src/utils/system_tray/gtk/gtk_tray.hpp"

namespace tarnwick_desktop::utils::system_tray::gtk {
namespace {

// Reads errno when called, so it must be called before anything else that may change errno.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The folder for the image: made 0700 when missing; an existing one must be a real folder of ours,
// and is narrowed to 0700.
std::expected<void, std::string> private_folder(const std::filesystem::path& dir) {
  // EEXIST is no failure: an existing path goes on to the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("Cannot make " + dir.string()));
  struct stat info {};
  // lstat, not stat, so a symbolic link at the path is seen as a link and fails the S_ISDIR test
  // instead of being followed.
  if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(errno_text("Cannot inspect " + dir.string()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return std::unexpected(dir.string() + " is not a folder of this user");
  }
  // Any group or other bit, as in mode 0755, narrows the folder to 0700; a folder already at 0700
  // is left alone.
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text("Cannot restrict " + dir.string()));
  return {};
}

std::expected<void, std::string> write_png(const TrayImage& image, const std::filesystem::path& file) {
  GdkPixbuf* pixbuf = pixbuf_of(image);
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  // The image is encoded in memory first, so no file is opened when encoding fails.
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) {
    // The message is copied before the error is freed.
    std::string text = error ? error->message : "unknown failure";
    if (error) g_error_free(error);
    return std::unexpected("Cannot encode the tray image: " + text);
  }
  // O_NOFOLLOW refuses a symbolic link as the file itself; O_TRUNC replaces an earlier image; the
  // 0600 mode applies only to a newly created file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    g_free(buffer);
    return std::unexpected(errno_text("Cannot write " + file.string()));
  }
  // fchmod narrows an existing file too, which open's mode argument does not.
  bool written = ::fchmod(fd, 0600) == 0;
  // Loops over partial writes and retries after EINTR; a zero or failed write stops the loop.
  for (gsize done = 0; written && done < length;) {
    const ssize_t n = ::write(fd, buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<gsize>(n);
  }
  // The error text is taken before close, which may change errno.
  std::string failure = written ? std::string() : errno_text("Cannot write " + file.string());
  ::close(fd);
  g_free(buffer);
  if (!written) return std::unexpected(failure);
  return {};
}

class StatusNotifierTray final : public TrayBackend {
 public:
  explicit StatusNotifierTray(TraySettings settings) : settings_(std::move(settings)) {}
  ~StatusNotifierTray() override {
    // Drops the references this object holds, menu first.
    if (menu_) g_object_unref(menu_);
    if (indicator_) g_object_unref(indicator_);
  }

  std::string_view name() const override { return "sni"; }
  bool reports_pointer_entry() const override { return false; }

  std::expected<void, std::string> create(TrayIconSettings settings) override {
    // create may succeed only once per object.
    if (indicator_) return std::unexpected(std::string("The tray icon exists already"));
    // With no runtime folder set, the image goes under the system's temporary folder.
    const std::filesystem::path base = settings_.runtime_dir.empty() ? std::filesystem::temp_directory_path()
                                                                     : std::filesystem::path(settings_.runtime_dir);
    const auto dir = base / settings_.application_id;
    if (auto made = private_folder(dir); !made) return made;
    // The same name, without ".png", is what the indicator looks up in dir.
    const std::string icon_name = settings.id + "-icon";
    if (auto written = write_png(settings.image, dir / (icon_name + ".png")); !written) return written;

    // The library would otherwise make a GtkStatusIcon of its own when no host is there, with
    // behaviour of its own; the XEmbed back end is ours.
    auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    klass->fallback = nullptr;
    klass->unfallback = nullptr;
    g_type_class_unref(klass);

    // Kept as a member so the address handed to build_gtk_menu stays valid as long as the menus it
    // serves.
    menu_event_ = settings.handlers.menu_event;
    indicator_ = app_indicator_new_with_path(settings.id.c_str(), icon_name.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!indicator_) return std::unexpected(std::string("Cannot make the StatusNotifier item"));
    if (auto set = set_menu(std::move(settings.menu)); !set) return set;
    // The item is made active only after its menu is attached.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  std::expected<void, std::string> set_menu(TrayMenu menu) override {
    if (!indicator_) return std::unexpected(std::string("The tray icon does not exist"));
    GtkWidget* next = build_gtk_menu(menu, &menu_event_);
    // Sinking the floating reference makes this object the menu's owner.
    g_object_ref_sink(next);
    app_indicator_set_menu(indicator_, GTK_MENU(next));
    // The old menu is released only after the indicator holds the new one.
    if (menu_) g_object_unref(menu_);
    menu_ = next;
    return {};
  }

 private:
  TraySettings settings_;
  std::function<void(std::string_view)> menu_event_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace

std::shared_ptr<TrayBackend> make_status_notifier_tray(const TraySettings& settings) {
  // The settings are copied into the back end.
  return std::make_shared<StatusNotifierTray>(settings);
}

}  // namespace tarnwick_desktop::utils::system_tray::gtk
