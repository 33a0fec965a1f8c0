#!/usr/bin/python3
"""The packaged unit (packaging/systemd/vornhelm.service), and the service under its restrictions.

Usage: unit_scenarios.py <vornhelm binary> <scenario>. Exits 0 when the scenario holds, 77 when it
cannot run here (saying why), 1 with what failed otherwise.

  verify       `systemd-analyze verify` on a copy of the unit whose ExecStart is the built program.
  security     `systemd-analyze security --offline=true --threshold=30` on the unit.
  confined     the service with exactly the unit's capability bounding set and no_new_privs, its
               umask, no write-and-execute memory (PR_SET_MDWE), its system-call filter and address
               families (a seccomp filter built from them), in a mount namespace of its own: a
               read-only root but for its state, runtime and configuration folders, a /proc that
               hides what it may not read (hidepid=invisible) and only the pseudo devices. It serves
               every request kind to a non-dumpable client of another uid: the vault, the machine
               settings and the token file's deletion, a capture, a 1024-probe trace with its 32 MiB
               receive queue. Under the same confinement, what the client check reads of that
               client is readable: its executable, its tracer and the files behind its mappings.
  systemd_run  the same through `systemd-run` with the unit's own properties, where systemd is PID 1.

The confined service runs inside the first namespace of trace_scenarios' chain of routers. The
client runs from a copy in a folder the scenario makes, so that it reaches nothing of the clone.
"""
import ctypes
import grp
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import trace_scenarios as ts  # noqa: E402  (the chain of routers and the largest trace)

BINARY = os.path.abspath(sys.argv[1])
SCENARIO = sys.argv[2] if len(sys.argv) > 2 else None
UNIT = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", "packaging", "systemd", "vornhelm.service"))
PYTHON = os.path.realpath("/usr/bin/python3")
# Folders the unit names, relative to where systemd makes them.
FOLDER_BASES = {"StateDirectory": "/var/lib", "RuntimeDirectory": "/run", "ConfigurationDirectory": "/etc"}
QUEUE_BYTES = 32 * 1024 * 1024


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def skip(why):
    print("SKIP:", why)
    sys.exit(77)


def run(*args, check_rc=True, timeout=120):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)
    if check_rc and r.returncode != 0:
        raise AssertionError("%s: %s" % (" ".join(args), (r.stderr + r.stdout).strip()))
    return r


def read_unit(path=UNIT):
    """The unit's [Service] settings: {key: [value, ...]} in their order."""
    out, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]":
                key, _, value = line.partition("=")
                out.setdefault(key, []).append(value)
    return out


def one(unit, key):
    values = unit.get(key)
    check(values and len(values) == 1, "the unit sets %s once, not %r" % (key, values))
    return values[0]


def bounding_set(unit):
    """The unit's capability bounding set, as setpriv names it (net_raw, ...)."""
    caps = one(unit, "CapabilityBoundingSet").split()
    check(caps and all(c.startswith("CAP_") for c in caps), "CapabilityBoundingSet: %r" % caps)
    return [c[4:].lower() for c in caps]


def capability_mask(names):
    numbers = {"chown": 0, "dac_read_search": 2, "net_admin": 12, "net_raw": 13, "sys_ptrace": 19, "sys_admin": 21,
               "checkpoint_restore": 40}
    mask = 0
    for n in names:
        check(n in numbers, "capability %s: add its number to this scenario" % n)
        mask |= 1 << numbers[n]
    return mask


def environment(unit):
    env = {}
    for value in unit.get("Environment", []):
        key, _, v = value.partition("=")
        env[key] = v
    return env


def syscall_filter(unit):
    """The unit's SystemCallFilter, SystemCallArchitectures=native and RestrictAddressFamilies as a
    seccomp program's parts: the allowed system call numbers and socket families of this machine
    (x86-64), None where this scenario cannot build them."""
    if os.uname().machine != "x86_64" or not shutil.which("systemd-analyze"):
        return None
    check(one(unit, "SystemCallArchitectures") == "native", "SystemCallArchitectures=native")
    numbers = {}
    with open("/usr/include/x86_64-linux-gnu/asm/unistd_64.h") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "#define" and parts[1].startswith("__NR_"):
                numbers[parts[1][5:]] = int(parts[2])

    def names(group, seen):
        out = set()
        lines = run("systemd-analyze", "syscall-filter", "--no-pager", group).stdout.splitlines()[1:]
        for item in (l.strip() for l in lines):
            if item.startswith("@") and item not in seen:
                seen.add(item)
                out |= names(item, seen)
            elif item and not item.startswith(("#", "@")):
                out.add(item)
        return out
    # Each line adds to the list, or with "~" takes from it; a first line with "~" takes from all.
    lines = unit.get("SystemCallFilter", [])
    check(lines, "the unit sets no SystemCallFilter")
    allowed = set(numbers) if lines[0].startswith("~") else set()
    for line in lines:
        listed = set()
        for item in line.lstrip("~").split():
            listed |= names(item, {item}) if item.startswith("@") else {item}
        allowed = allowed - listed if line.startswith("~") else allowed | listed
    families = [getattr(socket, name) for name in one(unit, "RestrictAddressFamilies").split()]
    return {"syscalls": sorted(numbers[n] for n in allowed if n in numbers), "socket": numbers["socket"],
            "families": families}


def install_syscall_filter(f):
    """A seccomp filter as systemd builds it: another architecture or a system call outside the list
    ends the process; socket() of another family fails with EAFNOSUPPORT."""
    LD, JEQ, RET = 0x20, 0x15, 0x06
    ALLOW, KILL, ERRNO = 0x7FFF0000, 0x80000000, 0x00050000
    prog = [(LD, 0, 0, 4), (JEQ, 1, 0, 0xC000003E), (RET, 0, 0, KILL), (LD, 0, 0, 0),
            (JEQ, 0, 2 + 2 * len(f["families"]), f["socket"]), (LD, 0, 0, 16)]
    for family in f["families"]:
        prog += [(JEQ, 0, 1, family), (RET, 0, 0, ALLOW)]
    prog += [(RET, 0, 0, ERRNO | 97), (LD, 0, 0, 0)]
    for nr in f["syscalls"]:
        if nr != f["socket"]:
            prog += [(JEQ, 0, 1, nr), (RET, 0, 0, ALLOW)]
    prog.append((RET, 0, 0, KILL))

    class Insn(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8), ("k", ctypes.c_uint32)]

    class Prog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(Insn))]
    insns = (Insn * len(prog))(*[Insn(*i) for i in prog])
    program = Prog(len(prog), insns)
    PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 22, 2
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(program), 0, 0) != 0:
        sys.exit("PR_SET_SECCOMP: %s" % os.strerror(ctypes.get_errno()))


# --- verify and security -------------------------------------------------------------------------

def scenario_verify():
    if not shutil.which("systemd-analyze"):
        skip("systemd-analyze is not installed (Debian's systemd package)")
    with tempfile.TemporaryDirectory(prefix="vornhelm-unit-") as root:
        copy = os.path.join(root, "vornhelm.service")
        with open(UNIT) as f:
            text = f.read()
        check("\nExecStart=/usr/bin/vornhelm\n" in text, "the unit starts /usr/bin/vornhelm")
        with open(copy, "w") as f:
            f.write(text.replace("\nExecStart=/usr/bin/vornhelm\n", "\nExecStart=%s\n" % BINARY))
        r = run("systemd-analyze", "verify", copy, check_rc=False)
        # Other units of this machine may have their own complaints: only this one's count.
        ours = [l for l in (r.stdout + r.stderr).splitlines() if "vornhelm" in l]
        check(r.returncode == 0 and not ours, "systemd-analyze verify (%d):\n%s" % (r.returncode, r.stdout + r.stderr))


def scenario_security():
    if not shutil.which("systemd-analyze"):
        skip("systemd-analyze is not installed (Debian's systemd package)")
    r = run("systemd-analyze", "security", "--offline=true", "--threshold=30", "--no-pager", UNIT, check_rc=False)
    lines = [l for l in r.stdout.splitlines() if "Overall exposure level" in l]
    check(r.returncode == 0, "rated above 3.0 (exit %d):\n%s" % (r.returncode, r.stdout + r.stderr))
    print(lines[-1].strip() if lines else r.stdout)


# --- the service under the unit's restrictions ---------------------------------------------------

class Client:
    """nondumpable_client.py as uid `uid` with only the group `gid`, run from a copy in `folder`."""

    def __init__(self, folder, uid, gid, socket_path, dumpable=False):
        os.makedirs(folder, mode=0o755)
        script = os.path.join(folder, "nondumpable_client.py")
        shutil.copyfile(os.path.join(HERE, "nondumpable_client.py"), script)
        os.chmod(script, 0o644)
        self.proc = subprocess.Popen(
            ["/usr/bin/setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--groups=%d" % gid, "--inh-caps=-all",
             "--bounding-set=-all", PYTHON, "-I", script, *(["--dumpable"] if dumpable else []), socket_path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=folder)
        check(self.proc.stdout.readline().strip() == "ready", "the client did not start")
        # A non-dumpable process's /proc entries are root's; a dumpable one's are its account's.
        st = os.stat("/proc/%d/status" % self.proc.pid)
        with open("/proc/%d/status" % self.proc.pid) as f:
            uids = [l.split()[1:] for l in f if l.startswith("Uid:")][0]
        owner = uid if dumpable else 0
        check(uids[0] == str(uid) and st.st_uid == owner, "the client is uid %s, its /proc owned by %d" % (uids, st.st_uid))

    def exchange(self, request):
        self.proc.stdin.write(json.dumps(request, separators=(",", ":")) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        check("reply" in answer, "the client could not reach the service: %r" % answer)
        return answer["reply"]

    def call(self, request):
        reply = self.exchange(request)
        check(reply.startswith("{"), "the service answered %r to %r" % (reply, list(request)))
        envelope = json.loads(reply)
        return json.loads(envelope["json_string"]), envelope["execution_logs"]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def receive_queues(chain, until):
    """The largest receive queue (skmem rb) of a packet socket in h, sampled until `until` is set."""
    seen = [0]

    def sample():
        while not until.is_set():
            out = chain.sh("h", "ss", "-0", "-m", "-n", check_rc=False).stdout
            for rb in re.findall(r"[(,]rb(\d+)", out):
                seen[0] = max(seen[0], int(rb))
            time.sleep(0.05)
    t = threading.Thread(target=sample, daemon=True)
    t.start()
    return t, seen


class ClientTrace(ts.TraceService):
    """trace_scenarios' trace calls, made by the client."""

    def __init__(self, chain, client):  # noqa: super's starts a service of its own
        self.service = client
        self.interface = chain.link(0, "a")


def serve_every_kind(chain, client, vault, settings):
    # The vault: read, write, read back, destroy.
    check(client.call({"GetSecret": {"stronghold_path": vault, "key": "device"}})[0] == {"Ok": None}, "empty vault")
    check(client.call({"StoreSecret": {"stronghold_path": vault, "key": "device", "value": "s3"}})[0] ==
          {"Ok": "Secret stored successfully"}, "store")
    check(os.path.exists(os.path.join(vault, "stronghold")), "no snapshot written")
    check(client.call({"GetSecret": {"stronghold_path": vault, "key": "device"}})[0] == {"Ok": "s3"}, "read back")
    check(client.call({"DestroyStronghold": {"stronghold_path": vault}})[0] ==
          {"Ok": "Stronghold destroyed successfully"}, "destroy")
    check(not os.path.exists(os.path.join(vault, "stronghold")), "the snapshot outlived its destruction")

    # The machine settings, and the token file's deletion (a write to the configuration folder).
    for name, values in (("Preferences", {"ShowAdvancedSection": {"type": "REG_DWORD", "hex": "01000000"}}),
                         ("Provisioning", {"ProvisioningToken": {"type": "REG_SZ", "text": "gAAAAunit"}})):
        with open(os.path.join(settings, name + ".json"), "w") as f:
            json.dump(values, f)
    check(client.call({"GetPreferences": None})[0] ==
          {"Ok": {"showAdvancedSection": True, "customLogoUrl": None}}, "preferences")
    check(client.call({"ReadMdmProvisioningToken": None})[0] == {"Ok": "gAAAAunit"}, "token")
    check(client.call({"ClearMdmProvisioningToken": None})[0] == {"Ok": ""}, "clear")
    check(not os.path.exists(os.path.join(settings, "Provisioning.json")), "the token file was not deleted")

    # A capture on h's first link, of pings from r1.
    interface = chain.link(0, "a")
    check(client.call({"StartPacketCapture": {"interface_name": interface}})[0] == {"Ok": None}, "capture start")
    before = int(time.time()) - 1
    chain.sh("r1", "ping", "-c", "3", "-i", "0.2", "-W", "2", chain.v4(0, 1))
    after = int(time.time()) + 2
    time.sleep(0.3)
    result, logs = client.call({"QueryPacketCapture": {"interface_name": interface, "start_time": before, "end_time": after}})
    check(result.get("Ok"), "no capture: %r %s" % (result, logs))
    pcap = zipfile.ZipFile(io.BytesIO(bytes(result["Ok"]))).read("packet_capture.pcap")
    check(len(pcap) > 24 and pcap[:4] == bytes.fromhex("d4c3b2a1"), "an empty capture: %r" % pcap[:64])
    check(client.call({"StopPacketCapture": {"interface_name": interface}})[0] == {"Ok": None}, "capture stop")

    # The largest trace, 32 series of 32 probes; its receiver's queue forced to 32 MiB, which the
    # kernel counts twice.
    done = threading.Event()
    sampler, seen = receive_queues(chain, done)
    try:
        ts.scenario_largest(chain, ClientTrace(chain, client))
    finally:
        done.set()
        sampler.join()
    check(seen[0] >= 2 * QUEUE_BYTES, "the trace's receive queue was %d bytes, not the forced %d" % (seen[0], 2 * QUEUE_BYTES))


def status_of(pid):
    with open("/proc/%d/status" % pid) as f:
        return dict(l.rstrip("\n").split(":\t", 1) for l in f if ":\t" in l)


def no_write_and_execute(pid):
    with open("/proc/%d/maps" % pid) as f:
        wx = [l.strip() for l in f if "w" in l.split()[1] and "x" in l.split()[1]]
    check(not wx, "writable and executable mappings: %r" % wx)


class Setup:
    """A test group and uid, the unit's environment with its folders under `root`."""

    def __init__(self, root, unit, state_name=None, runtime_name=None, config_name=None):
        self.tag = "vhunit%d" % (os.getpid() % 100000)
        self.uid = 62000 + os.getpid() % 3000
        self.unit = unit
        self.folders = {}
        names = {"StateDirectory": state_name, "RuntimeDirectory": runtime_name, "ConfigurationDirectory": config_name}
        for key, base in FOLDER_BASES.items():
            self.folders[key] = (root or "") + base + "/" + (names[key] or one(unit, key))
        env = environment(unit)
        for key, value in list(env.items()):
            if key == "TARNWICK_VORNHELM_ALLOWED_CLIENTS":
                env[key] = PYTHON
            elif value.startswith("/") and root:
                env[key] = root + value
        env["TARNWICK_VORNHELM_ALLOWED_GROUPS"] = self.tag
        env["QEV_ZERUZ_ID"] = "unit-test-agent"
        self.env = env
        # Made last: a unit the scenario refuses leaves no group behind.
        run("groupadd", "--system", self.tag)
        self.gid = grp.getgrnam(self.tag).gr_gid

    def remove(self):
        run("groupdel", self.tag, check_rc=False)


def confine(confinement_path):
    """Inside its own mount namespace (made by unshare): the root made read-only but for the
    writable folders, then the bounding set, no_new_privs, the umask and MDWE, then the service."""
    with open(confinement_path) as f:
        confinement = json.load(f)
    new = confinement["new_root"]
    libc = ctypes.CDLL(None, use_errno=True)
    run("mount", "--rbind", "/", new)

    class MountAttr(ctypes.Structure):
        _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64),
                    ("propagation", ctypes.c_uint64), ("userns_fd", ctypes.c_uint64)]
    MOUNT_ATTR_RDONLY, AT_RECURSIVE, SYS_MOUNT_SETATTR = 0x1, 0x8000, 442
    attr = MountAttr(MOUNT_ATTR_RDONLY, 0, 0, 0)
    if libc.syscall(SYS_MOUNT_SETATTR, -100, new.encode(), AT_RECURSIVE, ctypes.byref(attr), ctypes.sizeof(attr)) != 0:
        sys.exit("mount_setattr: %s" % os.strerror(ctypes.get_errno()))
    # ProtectProc=invisible, ProcSubset=pid: a /proc of its own that shows only the processes it may read.
    proc = "nosuid,nodev,noexec,hidepid=%s" % confinement["protect_proc"]
    if confinement["proc_subset"]:
        proc += ",subset=" + confinement["proc_subset"]
    run("mount", "-t", "proc", "-o", proc, "proc", new + "/proc")
    # PrivateDevices: only the pseudo devices.
    run("mount", "-t", "tmpfs", "-o", "mode=0755,nosuid,noexec", "tmpfs", new + "/dev")
    for dev in ("null", "zero", "full", "random", "urandom", "tty"):
        open(new + "/dev/" + dev, "w").close()
        run("mount", "--bind", "/dev/" + dev, new + "/dev/" + dev)
    for folder in confinement["writable"]:
        run("mount", "--bind", folder, new + folder)
    os.chroot(new)
    os.chdir("/")
    os.umask(int(confinement["umask"], 8))
    if confinement["mdwe"]:
        PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1
        if libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0:
            sys.exit("PR_SET_MDWE: %s" % os.strerror(ctypes.get_errno()))
    if confinement["syscall_filter"]:
        install_syscall_filter(confinement["syscall_filter"])
    args = ["/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-all," + ",".join("+" + c for c in confinement["caps"])]
    if confinement["no_new_privs"]:
        args.append("--no-new-privs")
    os.execv(args[0], args + ["--"] + confinement["argv"])


class ConfinedService:
    def __init__(self, chain, root, setup):
        unit = setup.unit
        check(one(unit, "ProtectSystem") == "strict" and "ReadWritePaths" not in unit, "a read-only root but its folders")
        check(one(unit, "PrivateDevices") == "yes", "PrivateDevices")
        self.caps = bounding_set(unit)
        for key, folder in setup.folders.items():
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, int(one(unit, key.replace("Directory", "DirectoryMode")), 8))
        os.chmod(os.path.dirname(setup.folders["RuntimeDirectory"]), 0o755)
        new_root = os.path.join(root, "new-root")
        os.mkdir(new_root, 0o700)
        confinement = {"new_root": new_root, "writable": list(setup.folders.values()), "caps": self.caps,
                "umask": one(unit, "UMask"), "mdwe": one(unit, "MemoryDenyWriteExecute") == "yes",
                "no_new_privs": one(unit, "NoNewPrivileges") == "yes", "argv": [BINARY],
                "syscall_filter": syscall_filter(unit), "protect_proc": one(unit, "ProtectProc"),
                "proc_subset": unit.get("ProcSubset", [None])[-1]}
        if confinement["syscall_filter"] is None:
            print("note: no system-call filter here (it is built for x86-64, from systemd-analyze's lists)")
        self.confinement = confinement
        confinement_path = os.path.join(root, "confine.json")
        with open(confinement_path, "w") as f:
            json.dump(confinement, f)
        self.stderr_path = os.path.join(root, "service.log")
        env = dict(os.environ)
        env.update(setup.env)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", chain.ns["h"], "unshare", "--mount", "--propagation", "private",
             PYTHON, os.path.abspath(__file__), BINARY, "confine", confinement_path],
            env=env, stdout=subprocess.DEVNULL, stderr=open(self.stderr_path, "wb"))
        self.pid = self.proc.pid
        wait_for_socket(setup.env["TARNWICK_VORNHELM_SOCKET"], lambda: self.proc.poll() is None, self.log)
        # What the service sees: a read-only root, its folders writable, the hiding /proc.
        with open("/proc/%d/mountinfo" % self.pid) as f:
            mounts = {fields[4]: fields for fields in (line.split() for line in f)}
        check("ro" in mounts["/"][5].split(","), "the service's root is writable: %r" % mounts["/"])
        proc = mounts["/proc"][-1].split(",")
        wanted = ["hidepid=" + confinement["protect_proc"]] + (["subset=" + confinement["proc_subset"]] if confinement["proc_subset"] else [])
        check(all(w in proc for w in wanted), "its /proc: %r, not %r" % (mounts["/proc"], wanted))
        for folder in setup.folders.values():
            check("rw" in mounts[folder][5].split(","), "%s is not writable: %r" % (folder, mounts.get(folder)))

    def log(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        check(self.proc.returncode == 0, "the service ended with %r: %s" % (self.proc.returncode, self.log()))


def wait_for_socket(path, alive, log):
    deadline = time.monotonic() + 30
    while not os.path.exists(path):
        check(alive(), "the service ended early: " + log())
        check(time.monotonic() < deadline, "the service made no socket: " + log())
        time.sleep(0.05)


def check_confinement(pid, caps):
    status = status_of(pid)
    check(int(status["CapBnd"], 16) == capability_mask(caps), "bounding set %s, the unit's %r" % (status["CapBnd"], caps))
    check(int(status["CapEff"], 16) == capability_mask(caps), "effective set %s" % status["CapEff"])
    check(status["NoNewPrivs"].strip() == "1", "no_new_privs")


# What the client check reads of a client, read here under the service's own confinement: its
# executable, its tracer, and the file behind each mapping (map_files, CAP_CHECKPOINT_RESTORE).
CLIENT_READER = """
import os, sys
pid = sys.argv[1]
print(os.readlink("/proc/%s/exe" % pid))
print([l for l in open("/proc/%s/status" % pid) if l.startswith("TracerPid:")][0].split()[1])
links = os.listdir("/proc/%s/map_files" % pid)
print(sum(1 for name in links if os.stat("/proc/%s/map_files/%s" % (pid, name)).st_ino))
"""


def read_client_as_the_service(root, service_confinement, pid):
    confinement = dict(service_confinement, new_root=os.path.join(root, "reader-root"), writable=[],
                argv=[PYTHON, "-I", "-c", CLIENT_READER, str(pid)])
    os.mkdir(confinement["new_root"], 0o700)
    confinement_path = os.path.join(root, "reader.json")
    with open(confinement_path, "w") as f:
        json.dump(confinement, f)
    r = run("unshare", "--mount", "--propagation", "private", PYTHON, os.path.abspath(__file__), BINARY, "confine",
            confinement_path, check_rc=False)
    lines = r.stdout.split()
    check(r.returncode == 0 and len(lines) == 3, "the service's confinement cannot read its client: %s" % (r.stderr or r.stdout))
    check(lines[0] == PYTHON and lines[1] == "0" and int(lines[2]) > 0, "the client as the service reads it: %r" % lines)


def serve_through(chain, svc, setup, client_folder, also=None):
    """Every request kind, from a non-dumpable client of the test's account, served by `svc` under
    the unit's restrictions; `also(client)` before; `svc` is stopped after."""
    client = None
    try:
        check_confinement(svc.pid, bounding_set(setup.unit))
        client = Client(client_folder, setup.uid, setup.gid, setup.env["TARNWICK_VORNHELM_SOCKET"])
        if also:
            also(client)
        serve_every_kind(chain, client, setup.folders["StateDirectory"], setup.folders["ConfigurationDirectory"])
        # A client still dumpable (its /proc/PID/map_files its account's, mode 0500) is checked
        # too, not failed for want of a capability.
        early = Client(client_folder + "-dumpable", setup.uid, setup.gid, setup.env["TARNWICK_VORNHELM_SOCKET"],
                       dumpable=True)
        try:
            check(early.call({"GetPreferences": None})[0] == {"Ok": {"showAdvancedSection": True, "customLogoUrl": None}},
                  "the dumpable client was not served")
        finally:
            early.stop()
        no_write_and_execute(svc.pid)
    finally:
        if client:
            client.stop()
        svc.stop()
    check("Client connection rejected" not in svc.log(), svc.log())


def scenario_confined():
    if os.geteuid() != 0:
        skip("the unit's restrictions are set up as root (mount namespace, bounding set, network namespaces)")
    for tool in ("unshare", "setpriv", "ss"):
        if not shutil.which(tool):
            skip("%s is not installed" % tool)
    unit = read_unit()
    chain = ts.Chain()
    # Under /tmp, root's sticky folder, whatever TMPDIR says: the client's account reaches it.
    root = tempfile.mkdtemp(prefix="vornhelm-unit-", dir="/tmp")
    setup = None
    try:
        chain.build()
        os.chmod(root, 0o755)
        setup = Setup(root, unit)
        svc = ConfinedService(chain, root, setup)
        serve_through(chain, svc, setup, os.path.join(root, "client"),
                      also=lambda client: read_client_as_the_service(root, svc.confinement, client.proc.pid))
    finally:
        if setup:
            setup.remove()
        chain.remove()
        shutil.rmtree(root, ignore_errors=True)


class TransientService:
    """The service through systemd-run, with the unit's own [Service] settings; its folders named
    for the test so that the machine's own are left alone."""
    SKIPPED = {"ExecStart", "Restart", "RestartSec", "StateDirectory", "RuntimeDirectory", "ConfigurationDirectory",
               "Environment"}

    def __init__(self, chain, setup):
        self.name = setup.tag + ".service"
        props = []
        for key, values in setup.unit.items():
            if key not in self.SKIPPED:
                for v in values:
                    props += ["-p", "%s=%s" % (key, v)]
        for key in FOLDER_BASES:
            props += ["-p", "%s=%s" % (key, setup.folders[key][len(FOLDER_BASES[key]) + 1:])]
        for key, value in setup.env.items():
            props += ["-p", "Environment=%s=%s" % (key, value)]
        props += ["-p", "NetworkNamespacePath=/run/netns/" + chain.ns["h"]]
        run("systemd-run", "--unit", self.name, *props, BINARY)
        try:
            self.pid = int(run("systemctl", "show", "-p", "MainPID", "--value", self.name).stdout.strip())
            wait_for_socket(setup.env["TARNWICK_VORNHELM_SOCKET"],
                            lambda: run("systemctl", "is-active", self.name, check_rc=False).stdout.strip() == "active",
                            self.log)
        except BaseException:
            run("systemctl", "stop", self.name, check_rc=False)
            run("systemctl", "reset-failed", self.name, check_rc=False)
            raise

    def log(self):
        return run("journalctl", "-u", self.name, "--no-pager", "-o", "cat", check_rc=False).stdout

    def stop(self):
        run("systemctl", "stop", self.name, check_rc=False)
        result = run("systemctl", "show", "-p", "Result", "--value", self.name, check_rc=False).stdout.strip()
        run("systemctl", "reset-failed", self.name, check_rc=False)
        check(result in ("success", ""), "the service ended with %s: %s" % (result, self.log()))


def scenario_systemd_run():
    if os.geteuid() != 0:
        skip("systemd-run starts a system service as root only")
    with open("/proc/1/comm") as f:
        init = f.read().strip()
    if init != "systemd":
        skip("PID 1 is %s, not systemd: there is no service manager to start the unit's transient copy" % init)
    unit = read_unit()
    chain = ts.Chain()
    setup = None
    try:
        chain.build()
        tag = "vhunit%d" % (os.getpid() % 100000)
        setup = Setup(None, unit, state_name=tag + "-state", runtime_name=tag, config_name=tag)
        setup.env["TARNWICK_VORNHELM_SOCKET"] = setup.folders["RuntimeDirectory"] + "/vornhelm.sock"
        setup.env["TARNWICK_VORNHELM_VAULT_DIR"] = setup.folders["StateDirectory"]
        setup.env["TARNWICK_MACHINE_SETTINGS_DIR"] = setup.folders["ConfigurationDirectory"]
        root = tempfile.mkdtemp(prefix="vornhelm-unit-", dir="/tmp")
        os.chmod(root, 0o755)
        try:
            serve_through(chain, TransientService(chain, setup), setup, os.path.join(root, "client"))
        finally:
            shutil.rmtree(root, ignore_errors=True)
            for key in ("StateDirectory", "ConfigurationDirectory"):
                shutil.rmtree(setup.folders[key], ignore_errors=True)
    finally:
        if setup:
            setup.remove()
        chain.remove()


def main():
    if SCENARIO == "confine":
        confine(sys.argv[3])
        return
    globals()["scenario_" + SCENARIO]()
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)
