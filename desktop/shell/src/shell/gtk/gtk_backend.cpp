/*
 * Hosts the shell's windows on GTK with WebKit. Each window is undecorated, kept above others, off
 * the taskbar and realised hidden. Its web view loads pages from the program's own URI scheme,
 * which on_scheme_request fills from the asset server. Page messages go to the bridge host, and
 * replies and events go back to pages on the UI thread. Other threads reach windows through
 * run_on_ui_and_wait, which queues work on one idle-drained queue; mutex_ guards the sinks, live
 * labels, that queue and the exit count. Windows are created first, then run fires Ready, loads
 * every page and returns the exit status.
 */
#include "desktop/shell/src/shell/gtk/gtk_backend.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <utility>

#include "desktop/shell/src/shell/assets/asset_server.hpp"
#include "desktop/shell/src/shell/bridge/bridge_script.hpp"
#include "runtime/src/utils/descriptor_limit.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::shell::gtk {

constexpr std::string_view gtk_log_target = "tarnwick_desktop::shell::gtk";

// Per-window record owned by windows_; its address is the user data of every signal handler
// create_window connects, so it must stay put while those handlers can fire.
struct GtkBackend::WindowState {
  GtkBackend* backend = nullptr;
  WindowDefinition definition;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Physical size from the last configure event that changed it; it filters repeated configure
  // events and rides along in every window event.
  PhysicalSize last_size{};
  // When the page was last loaded again after its web process ended; a page whose process keeps
  // ending is given up on.
  std::deque<std::chrono::steady_clock::time_point> reloads;
  // Set once the reload limit is reached; after that the view's terminations are only ignored.
  bool given_up = false;
};

namespace {

// An owned copy of kNoSuchWindow, the error every window query returns for an unknown label.
std::string no_such_window() { return std::string(kNoSuchWindow); }

// Clamped to at least 1, so sizes multiplied by it never become zero and positions divided by it
// never divide by zero.
int gtk_scale_of(GtkWidget* widget) { return std::max(1, gtk_widget_get_scale_factor(widget)); }

// The window's one size: its smallest and its largest.
void fix_size(GtkWindow* window, int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  // Equal minimum and maximum hints pin the size: fix_size(w, 300, 400) leaves the window manager
  // only 300×400 to choose.
  gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// A web process that ends is started again with the page: at most this many times in this span,
// so that a page that brings its process down each time it loads is not loaded for ever.
constexpr std::size_t kReloadsAllowed = 3;
// Example: terminations at 0 s, 10 s and 20 s fill the three slots, so one at 30 s gives up; one
// at 65 s instead first drops the 0 s entry and is reloaded.
constexpr std::chrono::seconds kReloadSpan{60};

// The scope's own origin joined to the window's url by one slash; an origin O and url "popup.html"
// give "O/popup.html".
std::string page_uri(const GtkBackendSettings& settings, const WindowDefinition& window) {
  return settings.scope.own_origin + "/" + window.url;
}

// Text for the termination log; a value outside the three known ones is written as "unknown (n)"
// with its number.
std::string termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "ended by the program";
  }
  return "unknown (" + std::to_string(static_cast<int>(reason)) + ")";
}

// GDK reports in logical pixels; each value is multiplied by the integer scale to give physical
// pixels, so a 1280-wide monitor at scale 2 becomes 2560 wide. Work area is the monitor minus
// panels.
Monitor monitor_of(GdkMonitor* monitor) {
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  return Monitor{{geometry.x * scale, geometry.y * scale},
                 {geometry.width * scale, geometry.height * scale},
                 {work.x * scale, work.y * scale},
                 {work.width * scale, work.height * scale},
                 static_cast<double>(scale)};
}

// In the handler's process, between fork and exec.
void give_handler_the_session_descriptor_limit(gpointer) { tarnwick::utils::restore_descriptor_limit_for_exec(); }

// Opens `url` with the user's default handler for its scheme, without waiting for the handler. A
// handler started from its desktop entry gets the descriptor limit the program found at start, as
// every program it starts does. Any other kind (one already running, one D-Bus starts) never had
// the program's limit; it, and a scheme with no handler of its own, go through GIO's default launch.
bool open_with_default_handler(const std::string& url, GError** error) {
  // A URL with no parsable scheme, or an empty one, has no handler lookup and falls to GIO's
  // default launch.
  char* scheme = g_uri_parse_scheme(url.c_str());
  GAppInfo* handler = scheme && *scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  g_free(scheme);
  if (!handler || !G_IS_DESKTOP_APP_INFO(handler)) {
    if (handler) g_object_unref(handler);
    return g_app_info_launch_default_for_uri(url.c_str(), nullptr, error);
  }
  // A one-node list on the stack that borrows the URL's buffer; it is only read during the launch
  // call.
  GList uris{};
  uris.data = const_cast<char*>(url.c_str());
  // GIO's own flags for a launch: without G_SPAWN_DO_NOT_REAP_CHILD, GLib reaps the handler itself.
  const bool launched = g_desktop_app_info_launch_uris_as_manager(
      G_DESKTOP_APP_INFO(handler), &uris, nullptr, G_SPAWN_SEARCH_PATH, give_handler_the_session_descriptor_limit,
      nullptr, nullptr, nullptr, error);
  // The launch keeps what it needs; the handler reference from the lookup is dropped on both
  // outcomes.
  g_object_unref(handler);
  return launched;
}

}  // namespace

// Starts GTK; on failure the message tells an unset or empty DISPLAY apart from a display that
// could not be opened.
std::expected<void, std::string> open_display() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::unexpected(std::string("DISPLAY is not set"));
    return std::unexpected("cannot open display " + std::string(display));
  }
  return {};
}

// The constructing thread is recorded as the UI thread, the one replies and posted work are
// measured against.
GtkBackend::GtkBackend(GtkBackendSettings settings)
    : settings_(std::move(settings)), ui_thread_(std::this_thread::get_id()) {
  // Owned by the backend and released in the destructor; the first window's view takes this
  // context and later views follow it.
  context_ = webkit_web_context_new();
  // Two small pages of its own: no page cache, no memory cache beyond what a document needs.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The backend is the scheme handler's data, so it must live as long as the context, which it
  // does by owning it.
  webkit_web_context_register_uri_scheme(context_, std::string(kOwnScheme).c_str(), &GtkBackend::on_scheme_request, this,
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  // Secure, so the page is a secure context; CORS-enabled, so module scripts load from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kOwnScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kOwnScheme).c_str());

  bridge::BridgeFacilities facilities;
  // The sink is copied under the lock and called outside it, so a sink may call back into the
  // backend; with none attached, a command that wants a reply is told it was not found.
  facilities.invoke = [this](Invocation invocation) {
    std::function<void(Invocation)> invoke;
    {
      std::lock_guard lock(mutex_);
      invoke = sinks_.invoke;
    }
    if (invoke) {
      invoke(std::move(invocation));
    } else if (invocation.reply) {
      invocation.reply(std::unexpected("Command " + invocation.command + " not found"));
    }
  };
  // Page events go to the from_front_end sink, copied under the lock like invoke; with no sink
  // they are dropped.
  facilities.emit = [this](std::string_view event, std::string_view payload) {
    std::function<void(std::string_view, std::string_view)> inbox;
    {
      std::lock_guard lock(mutex_);
      inbox = sinks_.from_front_end;
    }
    if (inbox) inbox(event, payload);
  };
  facilities.act = [this](std::string_view label, WindowAction action) -> WindowResult<void> {
    if (!window_action(label, action)) return std::unexpected(no_such_window());
    return {};
  };
  facilities.set_size = [this](std::string_view label, LogicalSize size) { return set_size(label, size); };
  // The GError's message becomes the error; a failed launch that set none is reported as "no
  // handler".
  facilities.open_address = [](const std::string& url) -> std::expected<void, std::string> {
    GError* error = nullptr;
    if (!open_with_default_handler(url, &error)) {
      std::string why = error ? error->message : "no handler";
      if (error) g_error_free(error);
      return std::unexpected(std::move(why));
    }
    return {};
  };
  facilities.version = settings_.version;
  // Every facility captures this, so the bridge host, a member, never outlives the backend it
  // calls.
  bridge_ = std::make_unique<bridge::BridgeHost>(settings_.scope, std::move(facilities));
}

// Handlers are disconnected before each window is destroyed so its destroy signal does not run
// window_gone, which would erase from windows_ while this loop walks it.
GtkBackend::~GtkBackend() {
  for (auto& [label, state] : windows_) {
    if (state->window) {
      g_signal_handlers_disconnect_by_data(state->window, state.get());
      gtk_widget_destroy(state->window);
    }
    if (state->content) g_object_unref(state->content);
  }
  windows_.clear();
  if (context_) g_object_unref(context_);
  if (icon_) g_object_unref(icon_);
  if (loop_) g_main_loop_unref(loop_);
}

// Swapped under mutex_, the same lock every reader copies a sink under, so attach may run on any
// thread.
void GtkBackend::attach(BackendSinks sinks) {
  std::lock_guard lock(mutex_);
  sinks_ = std::move(sinks);
}

// Lookup by string_view; null for an unknown label. windows_ is read without mutex_; the shown
// callers reach it inside UI-thread tasks.
GtkBackend::WindowState* GtkBackend::find(std::string_view label) const {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

GtkWindow* GtkBackend::gtk_window(std::string_view label) const {
  auto* state = find(label);
  return state ? GTK_WINDOW(state->window) : nullptr;
}

WebKitWebView* GtkBackend::web_view(std::string_view label) const {
  auto* state = find(label);
  return state ? state->view : nullptr;
}

// Only requests whose origin is kOwnOrigin are served; any other host is finished with NOT_FOUND.
// A null path is served as the empty path. The asset server's status, content type, headers and
// body become the response.
void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (bridge::origin_of(uri ? uri : "") != bridge::kOwnOrigin) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = assets::serve_asset(*backend->settings_.assets, path ? path : "", backend->settings_.csp);
  // The body is copied into GBytes, so the response does not depend on served after this returns.
  GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : served.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request now holds what it needs, so this function's references are released.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Builds one window, hidden but realised, with its view, bridge script and signal handlers; its
// page is not loaded until load_windows runs.
void GtkBackend::create_window(const WindowDefinition& definition) {
  auto state = std::make_unique<WindowState>();
  state->backend = this;
  state->definition = definition;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state->window = window;
  gtk_window_set_title(GTK_WINDOW(window), definition.title.c_str());
  // No frame, always on top, and absent from taskbar and pager.
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  // Resizable for GTK, fixed for the user: a window GTK holds non-resizable is kept at its
  // content's natural size, and a web view's natural height is its document's, never less than the
  // view it has, so such a window never shrinks to its page. The page's size is the smallest and the
  // largest size instead (set_size).
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  fix_size(GTK_WINDOW(window), definition.width, definition.height);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), TRUE);
  // Transparent: an RGBA visual where the screen has one, and a page background left clear.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);

  state->content = webkit_user_content_manager_new();
  // Injected into the top frame at document start, so the bridge exists before any page script
  // runs.
  WebKitUserScript* script =
      webkit_user_script_new(std::string(bridge::bridge_user_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(state->content, script);
  webkit_user_script_unref(script);
  // Messages to this name carry a reply; the "qev" detail of the signal connected below selects
  // messages by handler name, so the two names must agree.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      state->content, std::string(bridge::kMessageHandlerName).c_str(), nullptr);

  // Later windows share the first one's web process: the pages are the program's own, and one
  // process less is a third less memory.
  WebKitWebView* first = windows_.empty() ? nullptr : windows_.begin()->second->view;
  // related-view places the new view in the existing view's web process and context; only a view
  // made when windows_ is empty is given context_ directly.
  auto* view = first ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "user-content-manager",
                                                    state->content, nullptr))
                     : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                    state->content, nullptr));
  state->view = view;
  WebKitSettings* web_settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(web_settings, settings_.debug_build ? TRUE : FALSE);
  // Scripts cannot open windows without a user gesture; the create handler below refuses the rest.
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  const GdkRGBA clear{0, 0, 0, 0};
  // A clear page background, with the RGBA visual and app-paintable window, lets the desktop show
  // through.
  webkit_web_view_set_background_color(view, &clear);
  gtk_widget_set_size_request(GTK_WIDGET(view), definition.width, definition.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  // The unique_ptr keeps this address fixed after the state moves into windows_ at the end.
  WindowState* raw = state.get();
  g_signal_connect(state->content, "script-message-with-reply-received::qev",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* s = static_cast<WindowState*>(data);
                     // The bridge gets the window's label, the origin of the page now shown and
                     // the message text, and decides what the message may do.
                     char* text = jsc_value_to_string(value);
                     const char* page = webkit_web_view_get_uri(s->view);
                     const std::string origin = bridge::origin_of(page ? page : "");
                     // The reply and the JS context are referenced because the bridge may answer
                     // later and from another thread; answer releases both.
                     webkit_script_message_reply_ref(reply);
                     JSCContext* js = jsc_value_get_context(value);
                     g_object_ref(js);
                     GtkBackend* backend = s->backend;
                     backend->bridge_->handle(
                         s->definition.label, origin, text ? text : "",
                         [backend, reply, js](std::string envelope) {
                           // Hands the envelope back to the page as a string and drops the
                           // references taken above, once.
                           auto answer = [reply, js, envelope = std::move(envelope)] {
                             JSCValue* v = jsc_value_new_string(js, envelope.c_str());
                             webkit_script_message_reply_return_value(reply, v);
                             g_object_unref(v);
                             webkit_script_message_reply_unref(reply);
                             g_object_unref(js);
                           };
                           // Replies are made on the UI thread.
                           if (backend->on_ui_thread()) {
                             answer();
                           } else {
                             backend->post(std::move(answer));
                           }
                         });
                     g_free(text);
                     // TRUE tells WebKit the message is taken and a reply will follow.
                     return TRUE;
                   }),
                   raw);
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     auto* s = static_cast<WindowState*>(data);
                     // Response decisions are left to WebKit's default; only navigations and
                     // new-window requests are checked.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     const std::string origin = bridge::origin_of(uri ? uri : "");
                     // Both sides go through origin_of, the own origin with a slash added so it
                     // parses like a page URI.
                     const bool own = origin == bridge::origin_of(s->backend->settings_.scope.own_origin + "/");
                     // A new-window request is refused even for the own origin; an ordinary
                     // navigation only when its origin differs. A URI with no origin is logged as
                     // "(none)".
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !own) {
                       tarnwick::log::warn(gtk_log_target, "Navigation refused",
                                           {{"window", s->definition.label},
                                            {"origin", origin.empty() ? std::string("(none)") : origin},
                                            {"new_window", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "true" : "false"}});
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     // FALSE leaves the navigation to WebKit's default, which lets it proceed.
                     return FALSE;
                   }),
                   raw);
  // Returning no widget means no new view is created for a page's window request.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   raw);
  if (!settings_.debug_build) {
    // Its popup would take the focus, and a window that loses the focus hides.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                       // TRUE means handled, so no menu appears.
                       return TRUE;
                     }),
                     raw);
  }
  // Both windows share one web process, so both pages go blank when it ends: each is loaded again,
  // which starts a new process.
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* ended, WebKitWebProcessTerminationReason why, gpointer data) {
                     auto* s = static_cast<WindowState*>(data);
                     if (s->given_up) return;
                     const std::string reason = termination_reason(why);
                     const auto now = std::chrono::steady_clock::now();
                     while (!s->reloads.empty() && now - s->reloads.front() >= kReloadSpan) s->reloads.pop_front();
                     if (s->reloads.size() >= kReloadsAllowed) {
                       s->given_up = true;
                       tarnwick::log::error(gtk_log_target, "Web process ended again; the page is not loaded again",
                                            {{"window", s->definition.label},
                                             {"reason", reason},
                                             {"reloads", std::to_string(s->reloads.size())},
                                             {"within_seconds", std::to_string(kReloadSpan.count())}});
                       return;
                     }
                     s->reloads.push_back(now);
                     tarnwick::log::warn(gtk_log_target, "Web process ended; loading the page again",
                                         {{"window", s->definition.label}, {"reason", reason}});
                     // The same URI load_windows used, which starts a new web process for this
                     // view.
                     webkit_web_view_load_uri(ended, page_uri(s->backend->settings_, s->definition).c_str());
                   }),
                   raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* s = static_cast<WindowState*>(data);
                     // A new document has none of the old one's listeners.
                     if (event == WEBKIT_LOAD_COMMITTED) s->backend->bridge_->forget_page(s->definition.label);
                   }),
                   raw);

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* s = static_cast<WindowState*>(data);
                     // The sink hears of the close before GTK destroys the window; the destroy
                     // handler then runs window_gone.
                     s->backend->window_event(s, WindowEventKind::CloseRequested);
                     return FALSE;  // GTK's default: the window is destroyed
                   }),
                   raw);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<WindowState*>(data);
                     // window_gone frees s, so nothing may touch it after this call.
                     s->backend->window_gone(s->definition.label);
                   }),
                   raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* s = static_cast<WindowState*>(data);
                     s->backend->window_event(s, WindowEventKind::Focused);
                     return FALSE;
                   }),
                   raw);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* s = static_cast<WindowState*>(data);
                     s->backend->window_event(s, WindowEventKind::Unfocused);
                     return FALSE;
                   }),
                   raw);
  // Logical configure size times the scale gives physical pixels: 300×400 at scale 2 is 600×800. A
  // configure event with an unchanged size, such as a move, sends no Resized.
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventConfigure* event, gpointer data) -> gboolean {
                     auto* s = static_cast<WindowState*>(data);
                     const int scale = gtk_scale_of(widget);
                     PhysicalSize size;
                     size.width = event->width * scale;
                     size.height = event->height * scale;
                     if (size == s->last_size) return FALSE;
                     s->last_size = size;
                     s->backend->window_event(s, WindowEventKind::Resized);
                     return FALSE;
                   }),
                   raw);

  // An icon set before this window existed is applied here; later icons reach it through
  // set_window_icon.
  if (icon_) gtk_window_set_icon(GTK_WINDOW(window), icon_);
  // Realised but not shown: the window exists on the display, hidden, from the start.
  gtk_widget_realize(window);
  {
    // live_ mirrors windows_ labels under mutex_ so has_window can answer from any thread.
    std::lock_guard lock(mutex_);
    live_.insert(definition.label);
  }
  windows_[definition.label] = std::move(state);
}

// Runs on the UI thread. The buffer must hold width×height×4 bytes, 1024 for 16×16; otherwise
// icon_ is left empty and the function returns before touching any window.
void GtkBackend::set_window_icon(std::vector<unsigned char> rgba, int width, int height) {
  run_on_ui_and_wait([&] {
    if (icon_) g_object_unref(icon_);
    icon_ = nullptr;
    if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) return;
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    // Non-premultiplied RGBA, 8 bits per channel, rows width×4 bytes apart; the pixbuf holds its
    // own reference to the bytes.
    icon_ = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
    g_bytes_unref(bytes);
    for (auto& [label, state] : windows_) gtk_window_set_icon(GTK_WINDOW(state->window), icon_);
  });
}

// The sink is copied under the lock and called outside it, with the window's last known physical
// size.
void GtkBackend::window_event(WindowState* state, WindowEventKind kind) {
  std::function<void(const WindowEvent&)> sink;
  {
    std::lock_guard lock(mutex_);
    sink = sinks_.window_event;
  }
  if (sink) sink(WindowEvent{state->definition.label, kind, state->last_size});
}

// Loads each window's page; run calls it right after the Ready event.
void GtkBackend::load_windows() {
  for (auto& [label, state] : windows_) webkit_web_view_load_uri(state->view, page_uri(settings_, state->definition).c_str());
}

// Takes the state out of windows_ first so find no longer sees the window, then under one lock
// removes it from live_ and reads whether any is left. The bridge forgets the page, the sink gets
// Destroyed with the last size, and the content manager's handlers and reference are dropped. The
// state is freed on return; when this was the last window, an exit is requested with no code.
void GtkBackend::window_gone(const std::string& label) {
  auto found = windows_.find(label);
  if (found == windows_.end()) return;
  std::unique_ptr<WindowState> state = std::move(found->second);
  windows_.erase(found);
  bool none_left;
  std::function<void(const WindowEvent&)> sink;
  {
    std::lock_guard lock(mutex_);
    live_.erase(label);
    none_left = live_.empty();
    sink = sinks_.window_event;
  }
  bridge_->forget_page(label);
  if (sink) sink(WindowEvent{label, WindowEventKind::Destroyed, state->last_size});
  g_signal_handlers_disconnect_by_data(state->content, state.get());
  if (state->content) g_object_unref(state->content);
  // A destroyed window is not made again; when none is left, the shell itself asks to end.
  if (none_left) request_exit(std::nullopt);
}

// Reads live_ under the lock, so it may be asked from any thread.
bool GtkBackend::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return live_.contains(label);
}

// Runs the task inline on the UI thread, which would otherwise wait on itself. Other threads post
// it and wait, checking ended_ every 100 ms; once the loop has ended they return without the task
// having run, and callers keep their initial results, such as a no-such-window error.
void GtkBackend::run_on_ui_and_wait(const std::function<void()>& task) {
  if (on_ui_thread()) {
    task();
    return;
  }
  if (ended_) return;
  // Shared, so the posted task still owns the promise if the waiter has already returned.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post([task, done] {
    task();
    done->set_value();
  });
  while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (ended_) return;
  }
}

// Returns whether the label named a window when the task ran.
bool GtkBackend::window_action(std::string_view label, WindowAction action) {
  bool exists = false;
  const std::string name(label);
  run_on_ui_and_wait([&] {
    auto* state = find(name);
    if (!state) return;
    exists = true;
    GtkWindow* window = GTK_WINDOW(state->window);
    switch (action) {
      case WindowAction::Show: gtk_widget_show(state->window); break;
      case WindowAction::Hide: gtk_widget_hide(state->window); break;
      case WindowAction::SetFocus:
        // Focus is given, not visibility: a hidden window stays hidden.
        // The time of the event being handled (a tray click), so the window manager lets it take the focus.
        if (gtk_widget_get_visible(state->window)) gtk_window_present_with_time(window, gtk_get_current_event_time());
        break;
      // GTK treats this like the window manager's close button: delete-event fires, then destroy
      // and window_gone.
      case WindowAction::Close: gtk_window_close(window); break;
    }
  });
  return exists;
}

// Logical size is rounded to whole pixels, 300.5 to 301. The size hints are replaced too, because
// the old minimum and maximum would hold the window at its former size.
WindowResult<void> GtkBackend::set_size(std::string_view label, LogicalSize size) {
  WindowResult<void> result = std::unexpected(no_such_window());
  const std::string name(label);
  run_on_ui_and_wait([&] {
    auto* state = find(name);
    if (!state) return;
    const int w = static_cast<int>(std::lround(size.width));
    const int h = static_cast<int>(std::lround(size.height));
    // Not resizable by the user: the window follows its page's size request.
    gtk_widget_set_size_request(GTK_WIDGET(state->view), w, h);
    fix_size(GTK_WINDOW(state->window), w, h);
    gtk_window_resize(GTK_WINDOW(state->window), w, h);
    result = {};
  });
  return result;
}

// Physical position divided by the scale with integer division: x = 1001 at scale 2 moves to 500.
WindowResult<void> GtkBackend::set_position(std::string_view label, PhysicalPosition position) {
  WindowResult<void> result = std::unexpected(no_such_window());
  const std::string name(label);
  run_on_ui_and_wait([&] {
    auto* state = find(name);
    if (!state) return;
    const int scale = gtk_scale_of(state->window);
    gtk_window_move(GTK_WINDOW(state->window), position.x / scale, position.y / scale);
    result = {};
  });
  return result;
}

// A mapped window reports its frame extents; an unmapped one the size GTK holds for it; both are
// scaled to physical pixels.
WindowResult<PhysicalSize> GtkBackend::outer_size(std::string_view label) {
  WindowResult<PhysicalSize> result = std::unexpected(no_such_window());
  const std::string name(label);
  run_on_ui_and_wait([&] {
    auto* state = find(name);
    if (!state) return;
    const int scale = gtk_scale_of(state->window);
    GdkWindow* gdk = gtk_widget_get_window(state->window);
    if (gdk && gtk_widget_get_mapped(state->window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      result = PhysicalSize{frame.width * scale, frame.height * scale};
      return;
    }
    int w = 0;
    int h = 0;
    gtk_window_get_size(GTK_WINDOW(state->window), &w, &h);
    result = PhysicalSize{w * scale, h * scale};
  });
  return result;
}

WindowResult<bool> GtkBackend::is_visible(std::string_view label) {
  WindowResult<bool> result = std::unexpected(no_such_window());
  const std::string name(label);
  run_on_ui_and_wait([&] {
    auto* state = find(name);
    if (!state) return;
    result = gtk_widget_get_visible(state->window) == TRUE;
  });
  return result;
}

// The monitor of the window's GdkWindow, or the primary monitor if it has none, or monitor 0; with
// none at all the result is an empty optional, not an error.
WindowResult<std::optional<Monitor>> GtkBackend::current_monitor(std::string_view label) {
  WindowResult<std::optional<Monitor>> result = std::unexpected(no_such_window());
  const std::string name(label);
  run_on_ui_and_wait([&] {
    auto* state = find(name);
    if (!state) return;
    GdkDisplay* display = gtk_widget_get_display(state->window);
    GdkWindow* gdk = gtk_widget_get_window(state->window);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) {
      result = std::optional<Monitor>();
      return;
    }
    result = std::optional<Monitor>(monitor_of(monitor));
  });
  return result;
}

// Empty when there is no default display; indices without a monitor are skipped.
std::vector<Monitor> GtkBackend::monitors() {
  std::vector<Monitor> result;
  run_on_ui_and_wait([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) result.push_back(monitor_of(monitor));
    }
  });
  return result;
}

// Queues delivery for the UI thread and always returns true. Text that is not JSON, such as hello,
// is sent as the JSON string "hello"; invalid UTF-8 is replaced rather than thrown on.
bool GtkBackend::emit(std::string_view event, std::string_view payload_json) {
  // The payload becomes part of a script: only a JSON value may go in, so a text that is not one is
  // sent as a string.
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) payload = std::string(payload_json);
  std::string event_text(event);
  std::string payload_text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  tarnwick::log::debug(gtk_log_target, "Event for the window", {{"event", event_text}});
  post([this, event_text = std::move(event_text), payload_text = std::move(payload_text)] {
    deliver_to_pages(event_text, payload_text);
  });
  return true;
}

void GtkBackend::deliver_to_pages(const std::string& event, const std::string& payload_json) {
  // The event name is JSON-encoded as well, so both go into the script as literals; the script is
  // built once for all windows.
  const std::string event_json = nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string script = bridge::event_delivery_script(event_json, payload_json);
  for (auto& [label, state] : windows_) {
    if (!bridge_->listens(label, event)) continue;
    // Results and errors of the script are not collected.
    webkit_web_view_evaluate_javascript(state->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// Any thread may post; drain_scheduled_ keeps at most one idle source pending for the queue.
void GtkBackend::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
    if (!drain_scheduled_) {
      drain_scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) {
    // One idle source drains the queue, so tasks run in the order they were posted.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer self) -> gboolean {
          static_cast<GtkBackend*>(self)->drain_posted();
          // Each source drains once and goes; the next post after the drain schedules a new one.
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
}

// The queue is swapped out and the flag cleared under the lock before any task runs, so a task
// that posts puts its work in a new drain rather than this batch.
void GtkBackend::drain_posted() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(posted_);
    drain_scheduled_ = false;
  }
  for (auto& task : tasks)
    if (task) task();
}

// Each request counts up at once and down when its task runs. After on_event_, a task that sees
// another request still pending leaves the quitting to that one: requests with code 1 then 2 end
// the loop with 2. Before run has made a loop, only the event fires.
void GtkBackend::request_exit(std::optional<int> code) {
  {
    std::lock_guard lock(mutex_);
    ++pending_exits_;
  }
  post([this, code] {
    {
      std::lock_guard lock(mutex_);
      --pending_exits_;
    }
    if (on_event_) on_event_(RunEvent{RunEvent::Kind::ExitRequested, code});
    // A request made while this one was handled supersedes it.
    bool superseded;
    {
      std::lock_guard lock(mutex_);
      superseded = pending_exits_ > 0;
    }
    if (superseded || !loop_) return;
    // No code means status 0.
    status_ = code.value_or(0);
    g_main_loop_quit(loop_);
  });
}

// Blocks on the default main loop until an exit request quits it. Tasks posted before run are
// re-queued after the Ready task, so they run after Ready and the first page loads.
int GtkBackend::run(std::function<void(const RunEvent&)> on_event) {
  on_event_ = std::move(on_event);
  loop_ = g_main_loop_new(nullptr, FALSE);
  // The pages load once set-up has run, so the program listens before a page can say it is live.
  std::deque<std::function<void()>> first;
  {
    std::lock_guard lock(mutex_);
    first.swap(posted_);
    // Cleared so the following post schedules a drain of the refilled queue.
    drain_scheduled_ = false;
  }
  post([this] {
    on_event_(RunEvent{RunEvent::Kind::Ready, std::nullopt});
    load_windows();
  });
  for (auto& task : first) post(std::move(task));
  g_main_loop_run(loop_);
  // Set once the loop has stopped, so callers waiting in run_on_ui_and_wait give up; the Exit
  // event carries the same status run returns.
  ended_ = true;
  on_event_(RunEvent{RunEvent::Kind::Exit, status_});
  return status_;
}

}  // namespace tarnwick_desktop::shell::gtk
