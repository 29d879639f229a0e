"""The two-host harness: two network namespaces joined by a veth pair, one instance in each
(wendro-e2e-probe or wendro-e2e-window), driven over JSON lines, and the runner that gives each
case a pair of its own and removes everything again, also when the case fails.

The case modules (probe_cases.py, window_cases.py, share_cases.py) import this module; the
entry point two_hosts.py gathers their cases and hands them to main().
"""

import argparse
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import uuid

SKIP = 77
TERMINAL = {"completed", "failed", "cancelled"}


class Skipped(Exception):
    pass


class CaseFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailed(message)


def run(*argv, check_status=True):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check_status and result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(argv), result.stderr.strip()))
    return result


def b3sum(path):
    return run("b3sum", "--no-names", path).stdout.strip()


# How long a program may take to answer one command before its threads' stacks are kept.
STACKS_AFTER_S = 10

def wait_until(what, predicate, timeout=30.0, interval=0.1):
    """Polls predicate() until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise CaseFailed("timed out waiting for " + what)
        time.sleep(interval)


# --- the network ----------------------------------------------------------------------------

class Link:
    """Two namespaces a and b joined by one veth pair, 10.77.0.1 <-> 10.77.0.2."""

    def __init__(self):
        tag = uuid.uuid4().hex[:8]
        self.ns = {"a": "wendro-e2e-%s-a" % tag, "b": "wendro-e2e-%s-b" % tag}
        self.dev = {"a": "we%sa" % tag, "b": "we%sb" % tag}  # at most 15 characters
        self.addr = {"a": "10.77.0.1", "b": "10.77.0.2"}
        self.created = []

    def up(self):
        for side in "ab":
            run("ip", "netns", "add", self.ns[side])
            self.created.append(self.ns[side])
        run("ip", "link", "add", self.dev["a"], "type", "veth", "peer", "name", self.dev["b"])
        for side in "ab":
            ns, dev = self.ns[side], self.dev[side]
            run("ip", "link", "set", dev, "netns", ns)
            run("ip", "-n", ns, "addr", "add", self.addr[side] + "/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "link", "set", dev, "up", "multicast", "on")
            # Discovery beacons go to a multicast group; without a default route they need this.
            run("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", dev)

    def set_link(self, side, up):
        ns, dev = self.ns[side], self.dev[side]
        run("ip", "-n", ns, "link", "set", dev, "up" if up else "down")
        if up:
            # Taking the link down dropped the multicast route with it.
            run("ip", "-n", ns, "route", "replace", "224.0.0.0/4", "dev", dev)

    def limit_rate(self, side, rate):
        """Shapes what `side` sends (tbf); rate like "200mbit"."""
        run("tc", "-n", self.ns[side], "qdisc", "replace", "dev", self.dev[side], "root", "tbf",
            "rate", rate, "burst", "1mb", "latency", "100ms")

    def clear_rate(self, side):
        run("tc", "-n", self.ns[side], "qdisc", "del", "dev", self.dev[side], "root", check_status=False)

    def down(self):
        for ns in self.created:
            # Only processes this run started live in these namespaces.
            for pid in run("ip", "netns", "pids", ns, check_status=False).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run("ip", "netns", "del", ns, check_status=False)
        self.created = []
        # Left in this namespace only when moving it failed half-way.
        run("ip", "link", "del", self.dev["a"], check_status=False)


def able_to_run():
    if os.geteuid() != 0:
        return "the two-host tests need root to create network namespaces"
    if shutil.which("ip") is None:
        return "the two-host tests need iproute2 (ip)"
    probe = "wendro-e2e-probe-check-%d" % os.getpid()
    if run("ip", "netns", "add", probe, check_status=False).returncode != 0:
        return "network namespaces cannot be created here"
    run("ip", "netns", "del", probe, check_status=False)
    return None


# --- a display --------------------------------------------------------------------------------

class Display:
    """A private X server (Xvfb) with a window manager (openbox), as on a desktop, and xdotool
    to work it as a person: the mouse moves and clicks, keys are typed at a person's pace. An
    instance reaches it through its socket file, which the network namespaces do not separate."""

    def __init__(self, home):
        """home: a folder of the case's own for the window manager's files."""
        self.home = home
        os.makedirs(home, exist_ok=True)
        self.manager = None
        for tool in ("Xvfb", "xdotool", "openbox"):
            if shutil.which(tool) is None:
                raise Skipped("%s is not installed (scripts/install-deps installs it)" % tool)
        read_end, write_end = os.pipe()
        # "-r": no key repeat. xdotool sends each key's press and release apart; on a loaded machine the
        # release can come later than the server's repeat delay, and the field then holds the key twice
        # or more ("///tmp//…" for "/tmp/…"). A person's keyboard repeats; a typed case wants each key once.
        # "-noreset": by default the server starts over when its last client leaves, and the first client is
        # the probe below that asks whether it answers; a window manager connecting while it starts over
        # fails ("Failed to open the display"), which a loaded machine met in most rounds.
        with open(os.path.join(home, "Xvfb.stderr"), "wb") as said:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-r", "-noreset", "-screen", "0", "1600x1000x24"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=said, start_new_session=True)
        os.close(write_end)
        try:
            self._come_up(read_end, home)
        except BaseException:
            # A server whose manager never came up is this case's to end too.
            self.stop()
            raise

    def _come_up(self, read_end, home):
        """Reads the server's display number, then starts the window manager once the server answers."""
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], 30)
            piece = os.read(read_end, 16) if ready else b""
            if not piece:
                break
            number += piece
        os.close(read_end)
        if not number.strip().isdigit():
            with open(os.path.join(home, "Xvfb.stderr"), errors="replace") as f:
                said = " / ".join(f.read().strip().splitlines()[-3:])
            raise CaseFailed("Xvfb did not start (%s): %s" % (
                "it runs" if self.process.poll() is None else "exit %d" % self.process.returncode, said or "it said nothing"))
        self.name = ":" + number.strip().decode()
        # openbox gives up at once when the display does not answer it; start it once the server answers.
        wait_until("the X server %s to answer" % self.name, lambda: subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self._env(), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode == 0 or self.process.poll() is not None, 30)
        if self.process.poll() is not None:
            raise CaseFailed("Xvfb exited (%d) on %s" % (self.process.returncode, self.name))
        # The window manager places, frames and focuses the windows; it is up once it owns the
        # screen's manager selection, which xdotool sees as the active-window support.
        said_path = os.path.join(home, "openbox.stderr")

        def start_manager():
            with open(said_path, "ab") as said:
                self.manager = subprocess.Popen(["openbox", "--sm-disable"], env=self._env(),
                                                stdout=subprocess.DEVNULL, stderr=said, start_new_session=True)
        start_manager()
        # Should openbox still fail to open the display, a second start finds it; the third failure in a
        # row is the case's.
        starts = [1]

        log_path = os.path.join(home, ".cache", "openbox", "openbox.log")

        def managed():
            if self.manager.poll() is not None and self.process.poll() is None and starts[0] < 3:
                # openbox writes its own log anew at each start: what this start said is read now.
                said = ""
                if os.path.exists(log_path):
                    with open(log_path, errors="replace") as f:
                        said = " / ".join(line.strip() for line in f if "valid menu file" not in line)
                print("openbox exited (%d) at once on %s (%s)%s; starting it again" % (
                    self.manager.returncode, self.name, os.path.basename(home), ": " + said if said else ""),
                    file=sys.stderr, flush=True)
                starts[0] += 1
                start_manager()
                return False
            if self.manager.poll() is not None:
                said = ""
                for path in (said_path, log_path):
                    if os.path.exists(path):
                        with open(path, errors="replace") as f:
                            said += f.read().strip()
                with open(os.path.join(home, "Xvfb.stderr"), errors="replace") as f:
                    server = f.read().strip().splitlines()[-3:]
                raise CaseFailed("openbox exited (%d) on %s: %s; the server %s%s" % (
                    self.manager.returncode, self.name, said or "it said nothing",
                    "runs" if self.process.poll() is None else "has exited (%d)" % self.process.returncode,
                    ", its last words: " + " / ".join(server) if server else ""))
            return subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self._env(),
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True).stdout.find("window id") >= 0
        wait_until("openbox to manage the display", managed, 60)

    def _env(self):
        return {"DISPLAY": self.name, "PATH": os.environ.get("PATH", ""), "HOME": self.home}

    def env(self):
        return {"DISPLAY": self.name, "QT_QPA_PLATFORM": "xcb", "WENDRO_E2E_PANELS": "dialogs"}

    def xdotool(self, *argv, check=True):
        """xdotool's output on this display; with check=False what it said, failure or not."""
        result = subprocess.run(["xdotool"] + [str(a) for a in argv], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=self._env())
        if result.returncode != 0 and check:
            raise CaseFailed("xdotool %s failed: %s" % (" ".join(map(str, argv)), result.stderr.strip()))
        return result.stdout if check else (result.stdout + result.stderr).strip()

    def stop(self):
        for process in (self.manager, self.process):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        # The server's socket, should it outlive the server (a killed server leaves it). Another case's
        # server may have taken the same display number the moment this one ended, so the socket goes
        # only when nothing answers on it.
        if hasattr(self, "name"):
            path = "/tmp/.X11-unix/X%s" % self.name[1:]
            if os.path.exists(path) and not _answers(path):
                try:
                    os.remove(path)
                except FileNotFoundError:
                    pass


def _answers(path):
    """Whether a server listens on the Unix socket at `path`."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(path)
            return True
        except OSError:
            return False


# --- one instance ---------------------------------------------------------------------------

def keep_stacks_of(pid, name, folder, why):
    """Every thread's stack of a running program (gdb, where it is there), kept in `folder` and printed to
    the case's output (the case's folder goes when it ends)."""
    if not shutil.which("gdb"):
        print("%s %s %s (no gdb here to show its threads)" % (time.strftime("%H:%M:%S"), name, why),
              file=sys.stderr, flush=True)
        return
    try:
        stacks = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt 30"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=60).stdout.decode(errors="replace")
    except subprocess.TimeoutExpired:
        stacks = "gdb took over 60 s"
    path = os.path.join(folder, "stacks-%s-%s.txt" % (name.replace(" ", "_"), time.strftime("%H%M%S")))
    with open(path, "w") as out:
        out.write(stacks)
    lines = [line for line in stacks.splitlines() if line.startswith(("Thread ", "#"))]
    print("%s %s %s; its threads (all in %s):\n%s" % (
        time.strftime("%H:%M:%S"), name, why, path, "\n".join(lines[:400])), file=sys.stderr, flush=True)


class Probe:
    """One wendro-e2e-probe inside one namespace, with its own folders."""

    def __init__(self, name, namespace, binary, engine_dir, root, extra_env=None):
        self.name = name
        self.root = root
        for sub in ("data", "config", "cache", "runtime", "files", "received"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        os.chmod(os.path.join(root, "runtime"), 0o700)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": root,
            "XDG_DATA_HOME": os.path.join(root, "data"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_CACHE_HOME": os.path.join(root, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(root, "runtime"),
            "TMPDIR": os.path.join(root, "cache"),
            # No session bus: the host logs that and carries on.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(root, "no-bus"),
            "QT_QPA_PLATFORM": "offscreen",
            "WEND_TRANSFER_FFI_DIR": os.path.abspath(engine_dir),
            "LANG": "C.UTF-8",
        }
        # A sanitizer run's settings reach the programs too (leak checks are off there).
        # So does a log line pattern (QT_MESSAGE_PATTERN="%{time hh:mm:ss.zzz} %{message}" times each line).
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "QT_MESSAGE_PATTERN"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra_env or {})
        self.log_path = os.path.join(root, "probe.log")
        self.log = open(self.log_path, "wb")
        # With its own file dialogs the program runs in its home folder, as a desktop starts it:
        # a dialog opens there until the person goes elsewhere.
        cwd = root if env.get("WENDRO_E2E_PANELS") == "dialogs" else None
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", namespace, "env", "-i"] + ["%s=%s" % kv for kv in env.items()]
            + [os.path.abspath(binary)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, start_new_session=True, cwd=cwd)
        self.buffer = b""

    def wait_ready(self):
        ready = self.read(60)
        if not ready.get("ready"):
            raise CaseFailed("%s did not start: %s" % (self.name, ready))

    def read(self, timeout, stacks=False):
        deadline = time.monotonic() + timeout
        # An answer to a command that takes this long means the program's thread is held: where each
        # of its threads stands then is kept beside its log (once for each wait).
        look_at = time.monotonic() + STACKS_AFTER_S if stacks else None
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise CaseFailed("%s gave no answer within %.0f s" % (self.name, timeout))
            if look_at is not None and time.monotonic() >= look_at:
                look_at = None
                self.keep_stacks()
            wait = min(left, look_at - time.monotonic()) if look_at is not None else left
            ready, _, _ = select.select([self.process.stdout], [], [], max(wait, 0))
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    raise CaseFailed("%s ended (status %s)" % (self.name, self.process.poll()))
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def keep_stacks(self, why=None):
        """Writes every thread's stack of the program (gdb, where it is there) next to its log, and to the
        case's output (the case's folder goes when it ends)."""
        keep_stacks_of(self.process.pid, self.name, self.root, why or "has not answered for %d s" % STACKS_AFTER_S)

    def call(self, cmd, timeout=60, **fields):
        fields["cmd"] = cmd
        self.process.stdin.write((json.dumps(fields) + "\n").encode())
        self.process.stdin.flush()
        # Quitting may take long by right (and a close case times it).
        return self.read(timeout, stacks=cmd != "quit")

    def must(self, cmd, **fields):
        reply = self.call(cmd, **fields)
        check(reply.get("ok"), "%s %s failed: %s" % (self.name, cmd, reply))
        return reply

    def quit(self):
        if self.process.poll() is None:
            try:
                reply = self.call("quit", timeout=20)
                check(reply.get("quit"), "%s did not quit cleanly: %s" % (self.name, reply))
                check(self.process.wait(20) == 0, "%s exited with %s" % (self.name, self.process.returncode))
            finally:
                self.kill()

    def kill(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()
        self.log.close()

    def holds(self, lines=300):
        """What the window's watch said of each time its UI thread was held (its lines start "[Driver] held|")."""
        try:
            with open(self.log_path, "rb") as f:
                said = [line for line in f.read().splitlines() if b"[Driver] held|" in line]
        except OSError:
            return ""
        return b"\n".join(said[:lines]).decode(errors="replace")

    def log_tail(self, lines=40):
        try:
            with open(self.log_path, "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""

    # Conveniences over the commands.
    def snapshots(self):
        return self.must("snapshots")

    def last_stage(self):
        last = self.snapshots().get("last")
        return last["stage"] if last else None

    def wait_terminal(self, timeout=60):
        def terminal():
            snap = self.snapshots()
            last = snap.get("last")
            return snap if last and last["stage"] in TERMINAL else None
        return wait_until("%s to end its transfer" % self.name, terminal, timeout)

    def wait_offer(self, timeout=20, resume=None):
        def offer():
            for item in self.must("offers")["offers"]:
                if resume is None or item["resumeRequested"] == resume:
                    return item
            return None
        return wait_until("an offer at %s" % self.name, offer, timeout)


class Pair:
    """The two namespaces with an instance in each of `sides` ("ab" both, "a" only A)."""

    def __init__(self, args, workdir, env=None, binary=None, sides="ab", side_env=None):
        self.args = args
        self.binary = binary or args.probe
        self.env = env or {}
        self.side_env = side_env or {}
        self.workdir = workdir
        self.sides = sides
        self.link = Link()
        self.probes = {}
        self.display = {}

    def __enter__(self):
        try:
            self.link.up()
            for side, name in (("a", "Alpha"), ("b", "Beta")):
                if side not in self.sides:
                    continue
                self.probes[side] = Probe(name, self.link.ns[side], self.binary, self.args.engine_dir,
                                          os.path.join(self.workdir, side), {**self.env, **self.side_env.get(side, {})})
            for probe in self.probes.values():
                probe.wait_ready()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, kind, value, tb):
        try:
            if kind is None:
                for probe in self.probes.values():
                    probe.quit()
        finally:
            if kind is not None and kind is not Skipped:
                for probe in self.probes.values():
                    sys.stderr.write("---- %s log (last lines) ----\n%s\n" % (probe.name, probe.log_tail()))
                    held = probe.holds()
                    if held:
                        sys.stderr.write("---- where %s's UI thread stood while it was held ----\n%s\n" % (probe.name, held))
            for probe in self.probes.values():
                probe.kill()
            self.link.down()
        return False

    @property
    def a(self):
        return self.probes["a"]

    @property
    def b(self):
        return self.probes["b"]

    def meet(self):
        """Starts both and waits until each lists the other; gives (B as A sees it, A as B sees it)."""
        self.a.must("start", name="Alpha")
        self.b.must("start", name="Beta")
        b_seen = self.a.must("waitPeer", name="Beta", timeoutMs=20000)["peer"]
        a_seen = self.b.must("waitPeer", name="Alpha", timeoutMs=20000)["peer"]
        return b_seen, a_seen


# --- helpers the case modules share ---------------------------------------------------------

def make_file(path, size):
    """A file of `size` random bytes, written in 1 MiB pieces."""
    with open(path, "wb") as f:
        written = 0
        while written < size:
            piece = os.urandom(min(1 << 20, size - written))
            f.write(piece)
            written += len(piece)

def make_folder(root):
    tree = {
        "album/a.txt": b"first file\n",
        "album/empty.bin": b"",
        "album/nested/deeper/b.bin": None,  # 3 MiB of generated bytes
        "album/nested/\u00e9t\u00e9 \u6587\u4ef6.txt": "unicode name \u2713\n".encode(),
    }
    for relative, content in tree.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if content is None:
            make_file(path, 3 * 1024 * 1024 + 7)
        else:
            with open(path, "wb") as f:
                f.write(content)
    os.makedirs(os.path.join(root, "album", "empty-dir"))
    return os.path.join(root, "album")


def tree_listing(root):
    files, dirs = {}, set()
    for current, subdirs, names in os.walk(root):
        for d in subdirs:
            dirs.add(os.path.relpath(os.path.join(current, d), root))
        for n in names:
            path = os.path.join(current, n)
            files[os.path.relpath(path, root)] = b3sum(path)
    return files, dirs


def restart(pair, side, extra_env=None):
    """Starts the side's probe again on the same folders, as after a crash."""
    old = pair.probes[side]
    old.kill()
    env = dict(pair.env)
    env.update(pair.side_env.get(side, {}))
    env.update(extra_env or {})
    probe = Probe(old.name, pair.link.ns[side], pair.binary, pair.args.engine_dir, old.root, env)
    pair.probes[side] = probe
    probe.wait_ready()
    return probe


def window_wait(probe, name, predicate=lambda found: True, timeout=30, what=None):
    """Waits until the control `name` is shown and predicate(its description) holds."""
    def ready():
        found = probe.call("find", name=name)
        return found if found.get("ok") and predicate(found) else None
    return wait_until(what or "%s at %s" % (name, probe.name), ready, timeout)


# --- the runner -----------------------------------------------------------------------------

def main(description, cases, window_cases, case_env, single_instance_cases, display_cases=frozenset()):
    """Runs the chosen cases, each in a pair of its own; the exit status CTest reads.

    cases: name -> function(pair); window_cases: the names that run wendro-e2e-window instead
    of the probe; case_env: name -> the engine settings it needs; single_instance_cases: the
    names that start only side A's instance; display_cases: the names whose windows are drawn
    on private X servers, one for each side (pair.display["a"], ["b"]), with the program's own
    file dialogs."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--probe", help="the wendro-e2e-probe executable")
    parser.add_argument("--window", help="the wendro-e2e-window executable")
    parser.add_argument("--engine-dir", help="the folder holding libwend_transfer_ffi.so")
    parser.add_argument("--case", action="append", choices=sorted(cases), help="run only these cases")
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folders")
    parser.add_argument("--node-modules", help="the node_modules folder with puppeteer-core (browser cases)")
    args = parser.parse_args()
    if args.list:
        print("\n".join(cases))
        return 0
    if not args.probe or not args.engine_dir:
        parser.error("--probe and --engine-dir are required")
    reason = able_to_run()
    if reason:
        print("SKIPPED: " + reason)
        return SKIP
    # A timeout's SIGTERM unwinds like a failure, so the namespaces still go away.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    results = {}
    for name in args.case or list(cases):
        workdir = tempfile.mkdtemp(prefix="wendro-e2e-%s-" % name)
        started = time.monotonic()
        displays = {}
        try:
            if name in window_cases and not args.window:
                raise Skipped("needs --window")
            sides = "a" if name in single_instance_cases else "ab"
            if name in display_cases:
                for side in sides:
                    displays[side] = Display(os.path.join(workdir, "display-" + side))
            side_env = {side: display.env() for side, display in displays.items()}
            with Pair(args, workdir, case_env.get(name), args.window if name in window_cases else None, sides,
                      side_env) as pair:
                pair.display = displays
                cases[name](pair)
            results[name] = "passed"
        except Skipped as skip:
            results[name] = "skipped: %s" % skip
        except Exception:
            traceback.print_exc()
            results[name] = "FAILED"
        finally:
            for display in displays.values():
                display.stop()
            if not args.keep:
                shutil.rmtree(workdir, ignore_errors=True)
        print("%-16s %s (%.1f s)" % (name, results[name], time.monotonic() - started), flush=True)
    if any(r == "FAILED" for r in results.values()):
        return 1
    if all(r.startswith("skipped") for r in results.values()):
        return SKIP
    return 0
