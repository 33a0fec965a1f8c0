"""qev_zeruz's window read as assistive technology reads it: the page's accessibility tree, which
WebKit's web process exposes over AT-SPI, walked with pyatspi (imported by the caller once the
session's bus is in its environment)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tray"))
from desktop_session import wait_until  # noqa: E402


class Node:
    """One accessible as read at one moment."""

    def __init__(self, accessible, pyatspi, depth):
        self.accessible = accessible
        self.depth = depth
        self.role = accessible.getRoleName()
        self.name = accessible.name or ""
        self.states = {pyatspi.stateToString(s) for s in accessible.getState().getStates()}
        try:
            self.text = accessible.queryText().getText(0, -1)
        except NotImplementedError:
            self.text = None

    def label(self):
        return "%s %r%s" % (self.role, self.name, " text=%r" % self.text if self.text else "")


class Tree:
    """The page's accessibility tree, read afresh on every call (WebKit changes it as React renders)."""

    def __init__(self, pyatspi, title):
        self.pyatspi = pyatspi
        self.title = title

    def document(self):
        for app in self.pyatspi.Registry.getDesktop(0):
            if app is None or app.name != "qev_zeruz":
                continue
            for frame in app:
                if frame is not None and frame.name == self.title:
                    doc = self.pyatspi.findDescendant(frame, lambda n: n.getRole() == self.pyatspi.ROLE_DOCUMENT_WEB)
                    if doc is not None:
                        return doc
        return None

    def nodes(self):
        """Every node below the document, depth first, or None while the tree changes under us (a
        node gone between two calls)."""
        from gi.repository import GLib
        try:
            top = self.document()
            if top is None:
                return None
            top.clearCache()
            out = []

            def walk(accessible, depth):
                for child in accessible:
                    if child is not None:
                        out.append(Node(child, self.pyatspi, depth))
                        walk(child, depth + 1)
            walk(top, 0)
            return out
        except GLib.Error:
            return None

    def find(self, nodes, role, name=None, text=None):
        return [n for n in nodes if n.role == role and (name is None or n.name == name) and (text is None or n.text == text)]

    def below(self, nodes, node):
        """The nodes of `node`'s subtree in a reading of the whole tree."""
        start = nodes.index(node) + 1
        end = next((i for i in range(start, len(nodes)) if nodes[i].depth <= node.depth), len(nodes))
        return nodes[start:end]

    def alerts(self, nodes, text):
        """The alerts (ARIA's alert is AT-SPI's notification) that read `text`."""
        return [n for n in self.find(nodes, "notification") if [c for c in self.below(nodes, n) if c.text == text]]

    def wait(self, what, condition, timeout=90):
        """The first reading of the tree where `condition(nodes)` holds; the last reading is shown if none."""
        seen = []

        def holds():
            nodes = self.nodes()
            if nodes is None:
                return None
            seen[:] = nodes
            return condition(nodes) and nodes
        try:
            return wait_until(what, holds, timeout, step=0.25)
        except AssertionError:
            raise AssertionError("timed out waiting for %s; the tree:\n  %s" % (what, "\n  ".join(n.label() for n in seen)))
