"""The live table of what the agent uploads: one row per service and procedure with its latest
figures, the device's reported state, and counts of what arrived and what was refused."""
import json
import shutil
import threading
import time

STATES = {True: "up", False: "DOWN"}


def _figures_text(figures):
    if not isinstance(figures, dict):
        return ""
    return "  ".join("%s %s" % (k, v) for k, v in figures.items())


class UploadTable:
    def __init__(self):
        self.lock = threading.Lock()
        self.rows = {}        # (service, procedure) -> row
        self.devices = {}     # uid -> {"status": ..., "seen": ...}
        self.counts = {}      # what -> number
        self.notes = []       # the last few refusals and events
        self.service_states = None  # the agent's latest service states, as it shows them to the user

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + n

    def note(self, text):
        with self.lock:
            self.notes.append(time.strftime("%H:%M:%S ") + text)
            del self.notes[:-5]

    def device_status(self, uid, status):
        with self.lock:
            self.devices.setdefault(uid, {})["status"] = status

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
                row = self.rows.setdefault((service, procedure), {"runs": 0})
                row.update(time=time.strftime("%H:%M:%S"), target=e.get("target") or "", ok=e.get("demo_ok"),
                           figures=_figures_text(e.get("demo_figures")))
                row["runs"] += 1
                changed.append((service, procedure, dict(row)))
        return changed

    def agent_log_line(self, line):
        """Takes one line of the desktop program's output; keeps the service states it shows."""
        if "service_states" not in line or "[" not in line:
            return
        text = line[line.index("["):line.rindex("]") + 1]
        for candidate in (text, text.replace('\\"', '"')):
            try:
                states = json.loads(candidate)
            except ValueError:
                continue
            if isinstance(states, list):
                with self.lock:
                    self.service_states = ["%s %s" % (s.get("service_title") or s.get("service_uid"),
                                                      s.get("state_description") or s.get("state"))
                                           for s in states if isinstance(s, dict)]
                return

    @staticmethod
    def line(service, procedure, row):
        state = STATES.get(row.get("ok"), "?")
        return "%-8s %-28s %-26s %-22s %-5s %s" % (row.get("time", ""), service[:28], procedure[:26],
                                                   str(row.get("target", ""))[:22], state, row.get("figures", ""))

    def render(self, title):
        width = shutil.get_terminal_size((120, 40)).columns
        with self.lock:
            out = [title, ""]
            for uid, d in sorted(self.devices.items()):
                out.append("device %s  status %s  last request %s" % (uid, d.get("status", "-"), d.get("seen", "-")))
            if self.service_states is not None:
                out.append("service states (agent): " + (", ".join(self.service_states) or "none"))
            out.append("uploads: " + (", ".join("%s %d" % kv for kv in sorted(self.counts.items())) or "none yet"))
            out.append("")
            out.append("%-8s %-28s %-26s %-22s %-5s %s" % ("time", "service", "procedure", "target", "state",
                                                           "key figures"))
            for (service, procedure), row in sorted(self.rows.items()):
                out.append(self.line(service, procedure, row))
            if self.notes:
                out.append("")
                out.extend(self.notes)
        return "\n".join(line[:width] for line in out)
