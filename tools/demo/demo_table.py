"""The live table of what the agent uploads: one row per service and procedure with its latest
figures (and one for the path observations, with their hops), the device's reported state, the service states the agent shows, the error that stopped or
marred its latest test cycle, and counts of what arrived and what was refused.

On a terminal the whole table is drawn again every second; otherwise (`live` false) each change is
printed as one line when it happens: a result, a device status, the service states, a cycle's
error (once per cycle)."""
import json
import re
import shutil
import sys
import textwrap
import threading
import time

STATES = {True: "up", False: "DOWN"}
# Column widths; a longer value widens its column instead of being cut.
COLUMNS = (("time", 8), ("service", 28), ("procedure", 28), ("target", 22), ("state", 5))
# The desktop program's output lines (logging/line_format.hpp): time, level, then the rest.
LOG_LINE = re.compile(r"^\S+Z\s+(TRACE|DEBUG|INFO|WARN|ERROR) (.*)$")
# What the runtime logs at the start of each test cycle.
CYCLE_START = "Start of test runner loop"
# With a window, the states reach the table as the service state tracker's TRACE lines: this line,
# then one "uid - title (category) - state" line per service.
TRACKER_STATES = re.compile(r"tarnwick::utils::service_state_tracker: All service states \((\d+)\):$")
# The tracker's descriptions of its states, and the titles it lists first, in its order.
DESCRIPTIONS = {"good": "Successful", "error": "Failed", "tested": "Tested", "not_tested": "Not tested",
                "test_pending": "Test pending", "partially_tested": "Partially tested"}
CORE_TITLES = ("Gateway", "DNS", "External Connectivity", "QEV Servers")
# What a terminal acts on instead of showing: the C0 controls (ESC among them), DEL and the C1
# controls. The table's text comes from the desktop program's log and from requests, which anyone
# who reaches the backend writes, and the terminal may be root's.
CONTROLS = re.compile("[\x00-\x1f\x7f-\x9f]")


def printable(text):
    """`text` with every control character removed: what the table, or the backend, may print."""
    return CONTROLS.sub("", str(text))


def _figures_text(figures):
    if not isinstance(figures, dict):
        return ""
    return "  ".join("%s %s" % (k, v) for k, v in figures.items())


def _columns(values):
    return " ".join("%-*s" % (width, value) for (_, width), value in zip(COLUMNS, values))


class UploadTable:
    def __init__(self, live=False, out=None, head=()):
        self.live = live
        self.head = list(head)  # lines under the title: how the desktop program shows itself
        self.out = out or sys.stdout
        self.lock = threading.Lock()
        self.rows = {}        # (service, procedure) -> row
        self.devices = {}     # uid -> {"status": ..., "seen": ...}
        self.counts = {}      # what -> number
        self.notes = []       # the last few refusals and events
        self.service_states = None  # the agent's latest service states, as it shows them to the user
        self.cycle_error = None     # (time, text) of the latest cycle's first ERROR, if it had one
        self._cycle_has_error = False
        self._tracker_lines = None  # (lines still to come, states so far) inside a tracker list

    def _say(self, text):
        """One line of the non-terminal output (the caller holds the lock)."""
        if not self.live:
            print(printable(text), file=self.out, flush=True)

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + n

    def note(self, text):
        with self.lock:
            self.notes.append(time.strftime("%H:%M:%S ") + text)
            del self.notes[:-5]

    def device_status(self, uid, status):
        with self.lock:
            device = self.devices.setdefault(uid, {})
            changed = device.get("status") != status
            device["status"] = status
            if changed:
                self._say("%s device %s status %s" % (time.strftime("%H:%M:%S"), uid, status))

    def device_seen(self, uid):
        with self.lock:
            self.devices.setdefault(uid, {})["seen"] = time.strftime("%H:%M:%S")

    def results(self, entities):
        """Takes the entities of one test-result upload; returns the rows it changed."""
        changed = []
        with self.lock:
            for e in entities:
                if not isinstance(e, dict):
                    continue
                procedure = e.get("demo_procedure") or "?"
                service = e.get("service") or procedure
                row = self._update_row(service, procedure, e.get("target") or "", e.get("demo_ok"), e.get("demo_figures"))
                changed.append((service, procedure, row))
        return changed

    def _update_row(self, service, procedure, target, ok, figures):
        """Sets a row's latest values and prints it (the caller holds the lock); returns a copy."""
        row = self.rows.setdefault((service, procedure), {"runs": 0})
        row.update(time=time.strftime("%H:%M:%S"), target=target, ok=ok, figures=_figures_text(figures))
        row["runs"] += 1
        self._say(self.line(service, procedure, row))
        return dict(row)

    def path_observation(self, entity):
        """Takes one uploaded path observation: a row for its target with the hops of its first path."""
        target = str(entity.get("target_ip") or entity.get("target_host") or "")
        paths = entity.get("paths") if isinstance(entity.get("paths"), list) else []
        nodes = paths[0].get("nodes") if paths and isinstance(paths[0], dict) else None
        hops = ", ".join("%s%s" % (n.get("ip_address") or "*", "" if n.get("rtt") is None else " %s ms" % n["rtt"])
                         for n in (nodes or []) if isinstance(n, dict)) or "none"
        figures = {"hops": hops, "paths": len(paths), "total": "%.1f s" % entity["total_time"]
                   if isinstance(entity.get("total_time"), (int, float)) else "-"}
        service = entity.get("service_uid") or "path observation"
        with self.lock:
            self._update_row(service, "path observation", target, entity.get("is_destination_reachable") is True, figures)

    def agent_log_line(self, line):
        """Takes one line of the desktop program's output: keeps the service states it shows and the
        first ERROR of each test cycle."""
        if self._tracker_line(line):
            return
        m = LOG_LINE.match(line)
        if m and CYCLE_START in m.group(2):
            with self.lock:
                if not self._cycle_has_error:
                    self.cycle_error = None
                self._cycle_has_error = False
            return
        if m and m.group(1) == "ERROR":
            with self.lock:
                if not self._cycle_has_error:
                    self._cycle_has_error = True
                    self.cycle_error = (time.strftime("%H:%M:%S"), m.group(2))
                    self._say("%s cycle error: %s" % self.cycle_error)
            return
        if "service_states" not in line or "[" not in line:
            return
        text = line[line.index("["):line.rindex("]") + 1]
        for candidate in (text, text.replace('\\"', '"')):
            try:
                states = json.loads(candidate)
            except ValueError:
                continue
            if isinstance(states, list):
                self._set_service_states(["%s %s" % (s.get("service_title") or s.get("service_uid"),
                                                     s.get("state_description") or s.get("state"))
                                          for s in states if isinstance(s, dict)])
                return

    def _tracker_line(self, line):
        """Takes the tracker's list of states line by line; whether `line` was part of one."""
        if self._tracker_lines is None:
            m = TRACKER_STATES.search(line)
            if not m or not LOG_LINE.match(line):
                return False
            self._tracker_lines = (int(m.group(1)), [])
        elif LOG_LINE.match(line):  # a list cut short: this line is an event of its own
            self._tracker_lines = None
            return self._tracker_line(line)
        else:
            left, states = self._tracker_lines
            uid, _, rest = line.partition(" - ")
            described, _, state = rest.rpartition(" - ")
            title = described.rpartition(" (")[0] if described.endswith(")") else described
            states.append((title, uid, DESCRIPTIONS.get(state, "Unknown")))
            self._tracker_lines = (left - 1, states)
        left, states = self._tracker_lines
        if left <= 0:
            self._tracker_lines = None
            # As the tracker sends them: by title and identifier, the core services first.
            states.sort(key=lambda s: (CORE_TITLES.index(s[0]) if s[0] in CORE_TITLES else len(CORE_TITLES),
                                       s[0] + s[1]))
            self._set_service_states(["%s %s" % (title or uid, description) for title, uid, description in states])
        return True

    def _set_service_states(self, shown):
        with self.lock:
            if shown != self.service_states:
                self._say("%s service states (agent): %s" % (time.strftime("%H:%M:%S"), ", ".join(shown) or "none"))
            self.service_states = shown

    @staticmethod
    def header():
        return _columns([name for name, _ in COLUMNS]) + " key figures"

    @staticmethod
    def line(service, procedure, row):
        state = STATES.get(row.get("ok"), "?")
        return _columns([row.get("time", ""), service, procedure, str(row.get("target", "")), state]) + " " + \
            row.get("figures", "")

    def render(self, title):
        width = shutil.get_terminal_size((120, 40)).columns
        with self.lock:
            out = [title, *self.head, ""]
            for uid, d in sorted(self.devices.items()):
                out.append("device %s  status %s  last request %s" % (uid, d.get("status", "-"), d.get("seen", "-")))
            if self.service_states is not None:
                out.append("service states (agent): " + (", ".join(self.service_states) or "none"))
            if self.cycle_error is not None:
                # Wrapped, not cut: the cause comes last (".. (missing duplex mode)").
                out.extend(textwrap.wrap(printable("cycle error (%s): %s" % self.cycle_error), width, max_lines=4,
                                         subsequent_indent="  "))
            out.append("uploads: " + (", ".join("%s %d" % kv for kv in sorted(self.counts.items())) or "none yet"))
            out.append("")
            out.append(self.header())
            for (service, procedure), row in sorted(self.rows.items()):
                out.append(self.line(service, procedure, row))
            if self.notes:
                out.append("")
                out.extend(self.notes)
        return "\n".join(printable(line)[:width] for line in out)
