"""A StatusNotifierWatcher and host of our own on a private session bus, for the tray's tests: it
takes the items that register, reads their properties and their menu over the dbusmenu interface,
and chooses menu items as a panel would. Runs its own GLib main loop on a thread."""
import threading
import time

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class StatusNotifierHost:
    def __init__(self, bus_address):
        self.items = []  # (bus name, object path)
        self.lock = threading.Lock()
        self.ready = threading.Event()
        self.address = bus_address
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        if not self.ready.wait(10):
            raise RuntimeError("the watcher did not start")

    def _run(self):
        self.context = GLib.MainContext()
        self.context.push_thread_default()
        self.loop = GLib.MainLoop(self.context)
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.bus = Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self._call, self._get, None)
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)), None,
                           Gio.DBusCallFlags.NONE, 5000, None)
        self.ready.set()
        self.loop.run()

    def _call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # An item may name its object path (then the sender is its bus name) or a bus name.
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self.lock:
                self.items.append(item)
            connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   "StatusNotifierItemRegistered", GLib.Variant("(s)", (item[0] + item[1],)))
        invocation.return_value(None)

    def _get(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            with self.lock:
                return GLib.Variant("as", [n + p for n, p in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def stop(self):
        self.loop.quit()
        self.thread.join(5)

    # The host's side, from the calling thread.
    def wait_item(self, timeout=60, replacing=None):
        """The item registered last; with `replacing`, one registered after it (a new start's)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if self.items and self.items[-1] != replacing:
                    return self.items[-1]
            time.sleep(0.1)
        raise AssertionError("no StatusNotifierItem registered")

    def _sync(self, name, path, interface, method, args, reply_type):
        return self.bus.call_sync(name, path, interface, method, args,
                                  GLib.VariantType.new(reply_type) if reply_type else None,
                                  Gio.DBusCallFlags.NONE, 10000, None).unpack()

    def properties(self, item):
        (props,) = self._sync(item[0], item[1], "org.freedesktop.DBus.Properties", "GetAll",
                              GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
        return props

    def menu(self, item):
        """The menu's top-level items as (id, label, visible, enabled), in order."""
        menu_path = self.properties(item)["Menu"]
        _, layout = self._sync(item[0], menu_path, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        out = []
        for child in layout[2]:
            ident, props, _ = child
            out.append((ident, props.get("label", "").replace("_", ""), props.get("visible", True),
                        props.get("enabled", True)))
        return menu_path, out

    def labels(self, item):
        return [label for _, label, visible, _ in self.menu(item)[1] if visible]

    def choose(self, item, label):
        menu_path, entries = self.menu(item)
        for ident, text, _, _ in entries:
            if text == label:
                self._sync(item[0], menu_path, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("s", ""), 0)), None)
                return
        raise AssertionError("no menu item %r among %r" % (label, entries))
