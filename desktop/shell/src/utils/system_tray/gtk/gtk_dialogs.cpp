/*
 * Shows GTK save and message dialogs without blocking, and writes text to the clipboard. Each
 * dialog moves the caller's callback into a heap Pending object passed as the "response" signal's
 * data; the handler's destroy notifier deletes that object. The response handler takes the
 * callback out, releases the dialog, and only then runs the callback with the result.
 */
#include "desktop/shell/src/utils/system_tray/gtk/gtk_dialogs.hpp"

#include <gtk/gtk.h>

namespace tarnwick_desktop::utils::system_tray::gtk {
namespace {

// Lets a captureless lambda, usable as a C function pointer, reach a std::function through the
// signal's user data.
template <class Done>
struct Pending {
  Done done;
};

}  // namespace

void GtkDialogs::save_file(shell::SaveDialogOptions options,
                           std::function<void(std::optional<std::filesystem::path>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title.c_str(), nullptr,
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  // Fills the name field so the user starts from the proposed file name.
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), options.proposed_name.c_str());
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  using SaveDone = Pending<std::function<void(std::optional<std::filesystem::path>)>>;
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        std::optional<std::filesystem::path> path;
        // Any other response, such as cancel or closing the chooser, leaves path empty, so done
        // receives std::nullopt.
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = std::filesystem::path(file);
            g_free(file);
          }
        }
        auto* pending = static_cast<SaveDone*>(data);
        // The callback is moved into a local first: dropping the chooser's last reference may
        // disconnect the handler and delete pending. The callback survives that, and an emptied
        // one is skipped if the signal fires again.
        auto finish = std::move(pending->done);
        pending->done = nullptr;
        g_object_unref(dialog);
        if (finish) finish(std::move(path));
      }),
      new SaveDone{std::move(done)}, [](gpointer data, GClosure*) { delete static_cast<SaveDone*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkDialogs::message(shell::MessageDialogOptions options, std::function<void(bool)> done) {
  // GTK_BUTTONS_NONE because the buttons are added below; the "%s" format prints any percent signs
  // in the text literally.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                             options.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  // The program's windows stay above others; so must a dialog that speaks for them.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Without a cancel label the dialog has the OK button alone.
  if (options.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.c_str(), GTK_RESPONSE_OK);
  // Pressing Enter answers OK.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  using MessageDone = Pending<std::function<void(bool)>>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
        auto* pending = static_cast<MessageDone*>(data);
        auto finish = std::move(pending->done);
        pending->done = nullptr;
        gtk_widget_destroy(GTK_WIDGET(box));
        // Only OK counts as confirmed; Cancel or closing the window gives false.
        if (finish) finish(response == GTK_RESPONSE_OK);
      }),
      new MessageDone{std::move(done)}, [](gpointer data, GClosure*) { delete static_cast<MessageDone*>(data); },
      G_CONNECT_DEFAULT);
  gtk_widget_show_all(dialog);
  // Raises the dialog and asks for the focus.
  gtk_window_present(GTK_WINDOW(dialog));
}

std::expected<void, std::string> GtkClipboardText::write_text(std::string text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::unexpected(std::string("No clipboard on this display"));
  // The explicit length copies text.size() bytes; GTK keeps its own copy.
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  return {};
}

}  // namespace tarnwick_desktop::utils::system_tray::gtk
