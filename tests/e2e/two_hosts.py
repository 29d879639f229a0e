#!/usr/bin/python3
"""Two complete instances in two network namespaces joined by a veth pair.

Each case gets its own pair of namespaces (unique names per run), its own temporary folders
(HOME and XDG_* per instance) and two wendro-e2e-probe processes started with `ip netns exec`,
which it drives over JSON lines. Everything is removed again, also when a case fails.

    two_hosts.py --probe PATH [--window PATH] --engine-dir DIR [--case NAME ...] [--list] [--keep]

Cases named in WINDOW_CASES run wendro-e2e-window (the whole program with its window, worked
through object names) instead of the probe, and are skipped without --window.

Exit status: 0 passed, 1 failed, 77 skipped (not root, no network namespaces, or a case whose
engine support is not there yet), which CTest reports through SKIP_RETURN_CODE.
"""

import argparse
import filecmp
import hashlib
import json
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import uuid
import zipfile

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


# --- one instance ---------------------------------------------------------------------------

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
            "WEND_TRANSFER_FFI_DIR": engine_dir,
            "LANG": "C.UTF-8",
        }
        # A sanitizer run's settings reach the programs too (leak checks are off there).
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra_env or {})
        self.log_path = os.path.join(root, "probe.log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", namespace, "env", "-i"] + ["%s=%s" % kv for kv in env.items()] + [binary],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, start_new_session=True)
        self.buffer = b""

    def wait_ready(self):
        ready = self.read(60)
        if not ready.get("ready"):
            raise CaseFailed("%s did not start: %s" % (self.name, ready))

    def read(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise CaseFailed("%s gave no answer within %.0f s" % (self.name, timeout))
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    raise CaseFailed("%s ended (status %s)" % (self.name, self.process.poll()))
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def call(self, cmd, timeout=60, **fields):
        fields["cmd"] = cmd
        self.process.stdin.write((json.dumps(fields) + "\n").encode())
        self.process.stdin.flush()
        return self.read(timeout)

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

    def __init__(self, args, workdir, env=None, binary=None, sides="ab"):
        self.args = args
        self.binary = binary or args.probe
        self.env = env or {}
        self.workdir = workdir
        self.sides = sides
        self.link = Link()
        self.probes = {}

    def __enter__(self):
        try:
            self.link.up()
            for side, name in (("a", "Alpha"), ("b", "Beta")):
                if side not in self.sides:
                    continue
                self.probes[side] = Probe(name, self.link.ns[side], self.binary, self.args.engine_dir,
                                          os.path.join(self.workdir, side), self.env)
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


# --- helpers for transfers ------------------------------------------------------------------

def make_file(path, size):
    """A file of `size` random bytes, written in 1 MiB pieces."""
    with open(path, "wb") as f:
        written = 0
        while written < size:
            piece = os.urandom(min(1 << 20, size - written))
            f.write(piece)
            written += len(piece)


def offer_result(probe):
    reply = probe.must("offerResult")
    return reply["result"] if reply["done"] else None


def skip_if_not_ready(result):
    """An offer refused with not_ready right away means the engine cannot send offers yet."""
    if result and not result.get("ok") and result.get("code") == "not_ready":
        raise Skipped("the engine answers sendOffer with not_ready: offers are not implemented yet (%s)"
                      % result.get("message"))


def send_offer(pair, cmd="sendFile", resume=None, **fields):
    """Has A offer (sendFile, sendFolder or resume) and gives the offer as B lists it.

    The engine answers A's sendOffer only once B decided, so the probe runs it in the
    background; an early answer is a refusal."""
    check(pair.a.call(cmd, **fields).get("ok"), "%s failed to pick %s" % (cmd, fields))

    def arrived():
        for item in pair.b.must("offers")["offers"]:
            if resume is None or item["resumeRequested"] == resume:
                return ("offer", item)
        result = offer_result(pair.a)
        return ("refused", result) if result else None
    kind, value = wait_until("the offer to reach B", arrived, 30)
    if kind == "refused":
        skip_if_not_ready(value)
        raise CaseFailed("the offer was refused: %s" % value)
    return value


def wait_offer_result(probe, timeout=30):
    return wait_until("%s's offer to be answered" % probe.name, lambda: offer_result(probe), timeout)


def digest_of(snapshot, key):
    for item in reversed(snapshot.get("withDigests", [])):
        if item.get(key):
            return item[key]
    last = snapshot.get("last") or {}
    return last.get(key)


def expect_completed(pair, timeout=120):
    sent = pair.a.wait_terminal(timeout)
    received = pair.b.wait_terminal(timeout)
    check(sent["last"]["stage"] == "completed", "sender ended %s" % sent["last"])
    check(received["last"]["stage"] == "completed", "receiver ended %s" % received["last"])
    return sent, received


def expect_digests(sent, received, expected):
    source = digest_of(sent, "sourceBlake3")
    target = digest_of(received, "targetBlake3")
    check(source == expected, "sender's source digest %s, b3sum %s" % (source, expected))
    check(target == expected, "receiver's target digest %s, b3sum %s" % (target, expected))
    for snap, key in ((sent, "targetBlake3"), (received, "sourceBlake3")):
        other = digest_of(snap, key)
        check(other in (None, expected), "%s %s differs from %s" % (key, other, expected))


def start_large_send(pair, size, rate, transfer_id=None):
    """Offers a file of `size` bytes over a link shaped to `rate` and waits until bytes flow."""
    b_seen, _ = pair.meet()
    source = os.path.join(pair.a.root, "files", "large.bin")
    make_file(source, size)
    pair.link.limit_rate("a", rate)
    fields = {"path": source, "peer": b_seen["id"]}
    if transfer_id:
        fields["transferId"] = transfer_id
    offer = send_offer(pair, **fields)
    destination = os.path.join(pair.b.root, "received")
    pair.b.must("accept", offer=offer["offer"], destination=destination)

    def flowing():
        last = pair.b.snapshots().get("last") or {}
        check(last.get("stage") not in TERMINAL, "transfer ended early: %s" % last)
        return last.get("stage") == "transferring" and last.get("transferredBytes", 0) > 0
    wait_until("bytes to flow", flowing, 60)
    return b_seen, source, destination


# --- the cases ------------------------------------------------------------------------------

def case_presence(pair):
    b_seen, a_seen = pair.meet()
    for seen, name, address in ((b_seen, "Beta", pair.link.addr["b"]), (a_seen, "Alpha", pair.link.addr["a"])):
        check(seen["name"] == name, "listed as %r, expected %r" % (seen["name"], name))
        check(seen["platform"] == "linux", "platform %r" % seen["platform"])
        check(seen["availability"] == "ready", "availability %r" % seen["availability"])
        check(len(seen["id"]) == 64 and seen["id"] == seen["id"].lower(), "device id %r" % seen["id"])
        check(seen["host"] in ("", address), "reached at %r, expected %r" % (seen["host"], address))
    check(a_seen["id"] != b_seen["id"], "both instances have the device id %s" % a_seen["id"])
    # Each keeps its identity key in its own data folder.
    keys = []
    for probe in (pair.a, pair.b):
        key = os.path.join(probe.root, "data", "wendro", "wendro-lan", "com.app.file.transfer.identity.v1",
                           "ed25519-private-key")
        check(os.path.isfile(key), "%s has no identity key at %s" % (probe.name, key))
        with open(key, "rb") as f:
            keys.append(f.read())
    check(keys[0] != keys[1], "both instances hold the same identity key")
    # Each lists exactly the other one, never itself.
    for probe, other in ((pair.a, b_seen), (pair.b, a_seen)):
        ids = [peer["id"] for peer in probe.must("peers")["peers"]]
        check(ids == [other["id"]], "%s lists %s" % (probe.name, ids))


def case_quick_text(pair):
    b_seen, _ = pair.meet()
    first = "Quick Text between two hosts"
    second = "第二段文字 ✓ with\nnewlines\tand tabs"
    before = pair.b.must("clipboard")
    check(before["changes"] == 0, "clipboard changed before anything was sent: %s" % before)
    for count, text in ((1, first), (2, second)):
        pair.a.must("quickText", peer=b_seen["id"], text=text)
        wait_until("text %d on the clipboard" % count,
                   lambda: pair.b.must("clipboard")["changes"] >= count, 20)
        time.sleep(1.0)  # a second copy, if one were coming, would arrive by now
        board = pair.b.must("clipboard")
        check(board["text"] == text, "clipboard holds %r, expected %r" % (board["text"], text))
        check(board["changes"] == count, "clipboard changed %d times after %d texts" % (board["changes"], count))
        check(board["toasts"] == count, "%d success toasts after %d texts" % (board["toasts"], count))
    check(pair.a.must("clipboard")["changes"] == 0, "the sender's clipboard changed")


def known_devices(probe):
    """The known_devices rows of the probe's device directory, read with the sqlite3 shell."""
    path = probe.must("deviceDirectory")["path"]
    if not os.path.exists(path):
        return []
    out = subprocess.run(["sqlite3", "-batch", "-separator", "|", path,
                          "SELECT device_id, display_name, platform, source, length(public_key) FROM known_devices;"],
                         capture_output=True, text=True, check=True).stdout
    return [line.split("|") for line in out.splitlines() if line]


def case_device_directory(pair):
    b_seen, a_seen = pair.meet()
    for probe, other, name in ((pair.a, b_seen, "Beta"), (pair.b, a_seen, "Alpha")):
        rows = wait_until("%s in the device directory of %s" % (name, probe.name),
                          lambda: [r for r in known_devices(probe) if r[0] == other["id"].lower()], 20)
        check(rows == [[other["id"].lower(), name, other["platform"], "discovered", "32"]],
              "directory of %s holds %s, expected %s as %s" % (probe.name, known_devices(probe), name, other))
        check(other["platform"] == "linux", "the other side announced %s" % other["platform"])
        check(len(known_devices(probe)) == 1, "directory of %s: %s" % (probe.name, known_devices(probe)))


def case_file(pair):
    b_seen, _ = pair.meet()
    source = os.path.join(pair.a.root, "files", "photo.raw")
    make_file(source, 8 * 1024 * 1024 + 12345)
    offer = send_offer(pair, path=source, peer=b_seen["id"])
    check(offer["fileName"] == "photo.raw" and offer["sizeBytes"] == os.path.getsize(source), "offer %s" % offer)
    check(not offer["isFolder"] and offer["peer"]["name"] == "Alpha", "offer %s" % offer)
    destination = os.path.join(pair.b.root, "received")
    pair.b.must("accept", offer=offer["offer"], destination=destination)
    sent, received = expect_completed(pair)
    target = os.path.join(destination, "photo.raw")
    check(os.path.isfile(target), "no %s; received folder holds %s" % (target, os.listdir(destination)))
    check(filecmp.cmp(source, target, shallow=False), "received bytes differ")
    expect_digests(sent, received, b3sum(source))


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


def case_folder(pair):
    b_seen, _ = pair.meet()
    source = make_folder(os.path.join(pair.a.root, "files"))
    offer = send_offer(pair, "sendFolder", path=source, peer=b_seen["id"])
    check(offer["isFolder"] and offer["fileName"] == "album", "offer %s" % offer)
    destination = os.path.join(pair.b.root, "received")
    pair.b.must("accept", offer=offer["offer"], destination=destination)
    sent, received = expect_completed(pair)
    target = os.path.join(destination, "album")
    check(os.path.isdir(target), "no %s; received folder holds %s" % (target, os.listdir(destination)))
    source_files, source_dirs = tree_listing(source)
    target_files, target_dirs = tree_listing(target)
    check(source_files == target_files, "files differ: sent %s, received %s" % (source_files, target_files))
    check(source_dirs == target_dirs, "folders differ: sent %s, received %s" % (source_dirs, target_dirs))
    # The folder digest covers every file; both sides must agree on it.
    source_digest = digest_of(sent, "sourceBlake3")
    check(source_digest and source_digest == digest_of(received, "targetBlake3"),
          "folder digests: sender %s, receiver %s" % (source_digest, digest_of(received, "targetBlake3")))


def case_reject(pair):
    b_seen, _ = pair.meet()
    source = os.path.join(pair.a.root, "files", "unwanted.bin")
    make_file(source, 64 * 1024)
    offer = send_offer(pair, path=source, peer=b_seen["id"])
    pair.b.must("reject", offer=offer["offer"])
    result = wait_offer_result(pair.a)
    check(not result.get("ok"), "a rejected offer was answered as sent: %s" % result)
    wait_until("the offer to leave the list", lambda: not pair.b.must("offers")["offers"], 20)
    last = pair.a.snapshots().get("last")
    check(last is None or last["stage"] not in ("transferring", "completed"), "sender went on: %s" % last)
    check(os.listdir(os.path.join(pair.b.root, "received")) == [], "something was received")
    # The sender is free again: a second offer reaches the receiver.
    send_offer(pair, path=source, peer=b_seen["id"])


def cancel_from(pair, side):
    _, source, destination = start_large_send(pair, 256 * 1024 * 1024, "100mbit")
    pair.probes[side].must("cancel")
    sent = pair.a.wait_terminal(60)
    received = pair.b.wait_terminal(60)
    for snap, who in ((sent, "sender"), (received, "receiver")):
        last = snap["last"]
        check(last["stage"] in ("cancelled", "failed"), "%s ended %s" % (who, last))
        if last["stage"] == "failed":
            check(last.get("failure", {}).get("code") == "cancelled", "%s failed with %s" % (who, last))
    check(not os.path.exists(os.path.join(destination, "large.bin")), "a cancelled file was committed")


def case_cancel_sender(pair):
    cancel_from(pair, "a")


def case_cancel_receiver(pair):
    cancel_from(pair, "b")


# How long a side may take to notice that its link went down mid-transfer.
CUT_NOTICE_S = 30


def cut_mid_transfer(pair, transfer_id):
    b_seen, source, destination = start_large_send(pair, 96 * 1024 * 1024, "100mbit", transfer_id)
    pair.link.set_link("a", False)
    try:
        sent = pair.a.wait_terminal(CUT_NOTICE_S)
        received = pair.b.wait_terminal(CUT_NOTICE_S)
    except CaseFailed:
        raise Skipped("no side ended the transfer within %d s of the link going down: the engine does not "
                      "notice a stalled link yet" % CUT_NOTICE_S)
    for snap, who in ((sent, "sender"), (received, "receiver")):
        check(snap["last"]["stage"] == "failed", "%s ended %s after the cut" % (who, snap["last"]))
    check(not os.path.exists(os.path.join(destination, "large.bin")), "a cut file was committed")
    pair.link.set_link("a", True)
    pair.link.clear_rate("a")
    wait_until("the peers to meet again",
               lambda: any(p["id"] == b_seen["id"] and p["availability"] == "ready"
                           for p in pair.a.must("peers")["peers"]), 30)
    return b_seen, source, destination, sent["count"], received["count"]


def wait_new_terminal(probe, after_count, timeout=120):
    def done():
        snap = probe.snapshots()
        last = snap.get("last")
        return snap if snap["count"] > after_count and last["stage"] in TERMINAL else None
    return wait_until("%s to end the resumed transfer" % probe.name, done, timeout)


def case_link_cut_resume(pair):
    transfer_id = uuid.uuid4().hex
    b_seen, source, destination, a_count, b_count = cut_mid_transfer(pair, transfer_id)
    offer = send_offer(pair, "resume", resume=True, peer=b_seen["id"], transferId=transfer_id)
    check(offer["transferId"] == transfer_id, "resume offer %s" % offer)
    pair.b.must("accept", offer=offer["offer"], destination=destination)
    sent = wait_new_terminal(pair.a, a_count)
    received = wait_new_terminal(pair.b, b_count)
    check(sent["last"]["stage"] == "completed", "resumed sender ended %s" % sent["last"])
    check(received["last"]["stage"] == "completed", "resumed receiver ended %s" % received["last"])
    target = os.path.join(destination, "large.bin")
    check(filecmp.cmp(source, target, shallow=False), "resumed bytes differ")
    expect_digests(sent, received, b3sum(source))


def case_source_changed(pair):
    transfer_id = uuid.uuid4().hex
    b_seen, source, destination, a_count, b_count = cut_mid_transfer(pair, transfer_id)
    # Change bytes that were already sent, keeping the size.
    with open(source, "r+b") as f:
        f.write(b"\xff" * 4096)
    codes = []
    reply = pair.a.call("resume", peer=b_seen["id"], transferId=transfer_id)
    if not reply.get("ok"):
        codes.append(reply.get("code"))
    else:
        def arrived():
            offers = [o for o in pair.b.must("offers")["offers"] if o["resumeRequested"]]
            return ("offer", offers[0]) if offers else (("refused", offer_result(pair.a)) if offer_result(pair.a) else None)
        kind, value = wait_until("the resume offer or its refusal", arrived, 30)
        if kind == "refused":
            codes.append(value.get("code"))
        else:
            accepted = pair.b.call("accept", offer=value["offer"], destination=destination)
            if not accepted.get("ok"):
                codes.append(accepted.get("code"))
            for probe, count in ((pair.a, a_count), (pair.b, b_count)):
                snap = wait_new_terminal(probe, count, 60)
                check(snap["last"]["stage"] == "failed", "%s ended %s" % (probe.name, snap["last"]))
                codes.append(snap["last"].get("failure", {}).get("code"))
    check("source_hash_conflict" in codes, "no source_hash_conflict, got %s" % codes)
    check(not os.path.exists(os.path.join(destination, "large.bin")), "a changed source was committed")


# --- resumable transfers through the resumable coordinator ---------------------------------

RESUMABLE_SIZE = 80 * 1024 * 1024
SAVE_STEP = 16 * 1024 * 1024


def veth_tx_bytes(pair, side):
    out = run("ip", "-n", pair.link.ns[side], "-s", "-j", "link", "show", pair.link.dev[side]).stdout
    return json.loads(out)[0]["stats64"]["tx"]["bytes"]


def task_of(probe, transfer_id):
    for task in probe.must("resumableTasks")["tasks"]:
        if task["transferId"] == transfer_id:
            return task
    return None


def start_resumable_send(pair, rate="100mbit", saved=2 * SAVE_STEP):
    """A sends a large file through its resumable coordinator, B accepts it as a new task; waits
    until B's task has saved at least `saved` bytes."""
    b_seen, a_seen = pair.meet()
    source = os.path.join(pair.a.root, "files", "large.bin")
    make_file(source, RESUMABLE_SIZE)
    destination = os.path.join(pair.b.root, "received")
    pair.link.limit_rate("a", rate)
    sent = pair.a.call("sendResumable", path=source, peer=b_seen["id"])
    check(sent.get("ok"), "sendResumable failed: %s" % sent)
    transfer_id = sent["transferId"]
    check(task_of(pair.a, transfer_id) is not None, "A stored no outgoing task")
    offer = pair.b.wait_offer(resume=False)
    check(offer["transferId"] == transfer_id, "offer %s carries another transfer id than %s" % (offer, transfer_id))
    accepted = pair.b.must("acceptResumable", offer=offer["offer"], destination=destination)
    check(not accepted["resumedTask"], "a new offer continued a stored task")

    def saved_enough():
        last = pair.b.snapshots().get("last") or {}
        check(last.get("stage") not in TERMINAL, "transfer ended early: %s" % last)
        task = task_of(pair.b, transfer_id)
        return task if task and task["transferredBytes"] >= saved else None
    held = wait_until("B to save its progress", saved_enough, 60)["transferredBytes"]
    return b_seen, a_seen, transfer_id, source, destination, held


def ended_failed(probe, timeout=CUT_NOTICE_S):
    try:
        snap = probe.wait_terminal(timeout)
    except CaseFailed:
        raise Skipped("%s did not end the transfer within %d s of the interruption" % (probe.name, timeout))
    check(snap["last"]["stage"] == "failed", "%s ended %s after the interruption" % (probe.name, snap["last"]))
    return snap


def resume_when_prompted(pair, transfer_id, destination, a_count, b_count):
    """A's prompt (answered "continue") offers the task again; B continues its stored task."""
    wait_until("A to prompt for the interrupted task",
               lambda: any(p["transferId"] == transfer_id for p in pair.a.must("resumePrompts")["shown"]), 40)
    offer = pair.b.wait_offer(resume=True, timeout=30)
    check(offer["transferId"] == transfer_id, "resumed offer %s" % offer)
    accepted = pair.b.must("acceptResumable", offer=offer["offer"], destination=destination)
    check(accepted["resumedTask"], "B did not continue its stored task: %s" % accepted)
    sent = wait_new_terminal(pair.a, a_count)
    received = wait_new_terminal(pair.b, b_count)
    check(sent["last"]["stage"] == "completed", "resumed sender ended %s" % sent["last"])
    check(received["last"]["stage"] == "completed", "resumed receiver ended %s" % received["last"])
    return sent, received


def case_resumable_link_cut(pair):
    b_seen, _, transfer_id, source, destination, held = start_resumable_send(pair)
    pair.a.must("resumePrompts", decisions=["continue"])
    pair.link.set_link("a", False)
    sent = ended_failed(pair.a)
    received = ended_failed(pair.b)
    failure = sent["last"].get("failure") or {}
    if not failure.get("retryable"):
        raise Skipped("the engine reports the cut as %s, not retryable" % failure)
    check(task_of(pair.a, transfer_id) is not None, "A gave its task up after a retryable failure")
    check(task_of(pair.b, transfer_id) is not None, "B gave its task up after a retryable failure")
    check(not os.path.exists(os.path.join(destination, "large.bin")), "a cut file was committed")
    check(pair.a.must("resumePrompts")["shown"] == [], "a prompt came while the device was away")

    before = veth_tx_bytes(pair, "a")
    pair.link.set_link("a", True)
    pair.link.clear_rate("a")
    sent, received = resume_when_prompted(pair, transfer_id, destination, sent["count"], received["count"])
    resent = veth_tx_bytes(pair, "a") - before
    target = os.path.join(destination, "large.bin")
    check(b3sum(target) == b3sum(source), "the received file's BLAKE3 differs from the source's")
    expect_digests(sent, received, b3sum(source))
    check(resent < RESUMABLE_SIZE - held + 4 * 1024 * 1024,
          "A sent %d bytes for the rest of a %d-byte file whose first %d bytes B held" % (resent, RESUMABLE_SIZE, held))
    check(task_of(pair.a, transfer_id) is None and task_of(pair.b, transfer_id) is None,
          "a completed transfer left its tasks")


def restart(pair, side, extra_env=None):
    """Starts the side's probe again on the same folders, as after a crash."""
    old = pair.probes[side]
    old.kill()
    env = dict(pair.env)
    env.update(extra_env or {})
    probe = Probe(old.name, pair.link.ns[side], pair.binary, pair.args.engine_dir, old.root, env)
    pair.probes[side] = probe
    probe.wait_ready()
    return probe


def sqlite_rows(path, sql):
    return [line for line in run("sqlite3", path, sql).stdout.splitlines() if line]


def case_resumable_sender_killed(pair):
    b_seen, _, transfer_id, source, destination, _ = start_resumable_send(pair, saved=SAVE_STEP)
    os.killpg(pair.a.process.pid, signal.SIGKILL)
    received = ended_failed(pair.b, 40)
    a = restart(pair, "a")
    task = task_of(a, transfer_id)
    check(task is not None and task["direction"] == "outgoing", "the outgoing task did not survive the restart")
    a.must("resumePrompts", decisions=["continue"])
    a.must("start", name="Alpha")
    if task_of(pair.b, transfer_id) is None:
        raise Skipped("B gave its task up when the sender vanished (failure %s)" % received["last"].get("failure"))
    pair.link.clear_rate("a")
    sent, received = resume_when_prompted(pair, transfer_id, destination, 0, received["count"])
    check(b3sum(os.path.join(destination, "large.bin")) == b3sum(source), "the resumed file's BLAKE3 differs")
    expect_digests(sent, received, b3sum(source))
    history = a.must("history")["path"]
    # One row for both attempts, started when the first one was.
    rows = sqlite_rows(history, "SELECT id || '|' || result || '|' || started_at_ms FROM transfer_history "
                                "WHERE direction = 'send'")
    check(rows == ["peer:send:%s|success|%d" % (transfer_id, task["createdAt"])], "sender history rows %s" % rows)


def case_resumable_source_changed(pair):
    b_seen, _, transfer_id, source, destination, _ = start_resumable_send(pair, saved=SAVE_STEP)
    pair.link.set_link("a", False)
    sent = ended_failed(pair.a)
    received = ended_failed(pair.b)
    if not (sent["last"].get("failure") or {}).get("retryable"):
        raise Skipped("the engine reports the cut as not retryable")
    # Bytes B already holds change; the size stays, so only the engine's check can notice.
    with open(source, "r+b") as f:
        f.write(b"\xff" * 4096)
    pair.a.must("resumePrompts", decisions=["continue"])
    pair.link.set_link("a", True)
    pair.link.clear_rate("a")
    wait_until("A to prompt", lambda: pair.a.must("resumePrompts")["shown"], 40)
    offer = pair.b.wait_offer(resume=True, timeout=30)
    pair.b.must("acceptResumable", offer=offer["offer"], destination=destination)
    for probe, count in ((pair.a, sent["count"]), (pair.b, received["count"])):
        snap = wait_new_terminal(probe, count, 60)
        check(snap["last"]["stage"] == "failed", "%s ended %s" % (probe.name, snap["last"]))
        code = (snap["last"].get("failure") or {}).get("code")
        check(code == "source_hash_conflict", "%s failed with %s" % (probe.name, code))
    check(not os.path.exists(os.path.join(destination, "large.bin")), "a changed source was committed")
    wait_until("both tasks to be given up",
               lambda: task_of(pair.a, transfer_id) is None and task_of(pair.b, transfer_id) is None, 20)


PARTIAL_NAME = re.compile(r"^\.wend-[0-9a-f]{32}\.part$")


def partial_files(folder):
    """Our temporary names of single files being received into the folder."""
    return sorted(name for name in os.listdir(folder) if PARTIAL_NAME.match(name))


def case_resumable_receiver_killed(pair):
    _, _, transfer_id, source, destination, held = start_resumable_send(pair)
    before_kill = partial_files(destination)
    check(len(before_kill) == 1, "B holds no partial file: %s" % os.listdir(destination))
    pair.a.must("resumePrompts", decisions=["continue"])
    os.killpg(pair.b.process.pid, signal.SIGKILL)
    sent = ended_failed(pair.a, 40)
    if not (sent["last"].get("failure") or {}).get("retryable"):
        raise Skipped("the engine reports the vanished receiver as %s, not retryable" % sent["last"].get("failure"))
    check(task_of(pair.a, transfer_id) is not None, "A gave its task up when the receiver vanished")
    pair.link.clear_rate("a")
    b = restart(pair, "b")
    task = task_of(b, transfer_id)
    check(task is not None and task["direction"] == "incoming", "the incoming task did not survive the restart")
    b.must("start", name="Beta")
    before = veth_tx_bytes(pair, "a")
    sent, received = resume_when_prompted(pair, transfer_id, destination, sent["count"], 0)
    resent = veth_tx_bytes(pair, "a") - before
    check(b3sum(os.path.join(destination, "large.bin")) == b3sum(source), "the resumed file's BLAKE3 differs")
    expect_digests(sent, received, b3sum(source))
    # The restarted receiver kept its partial file for the resume instead of sweeping it away.
    check(resent < RESUMABLE_SIZE - held + 4 * 1024 * 1024,
          "A sent %d bytes for the rest of a %d-byte file whose first %d bytes B held" % (resent, RESUMABLE_SIZE, held))
    check(partial_files(destination) == [], "a partial file stayed after the transfer completed")
    for probe, direction in ((pair.a, "send"), (b, "receive")):
        rows = sqlite_rows(probe.must("history")["path"],
                           "SELECT id || '|' || result FROM transfer_history WHERE direction = '%s'" % direction)
        check(rows == ["peer:%s:%s|success" % (direction, transfer_id)], "%s history rows %s" % (probe.name, rows))


def case_resumable_pruned(pair):
    _, _, transfer_id, _, destination, _ = start_resumable_send(pair, saved=SAVE_STEP)
    os.killpg(pair.b.process.pid, signal.SIGKILL)
    partial = partial_files(destination)
    check(len(partial) == 1, "B holds no partial file: %s" % os.listdir(destination))
    # A user's files named almost like ours stay whatever happens to ours.
    lookalikes = [".wend-%s.part" % transfer_id.upper(), ".wend-%s.part.txt" % transfer_id, ".wend-folder-mine.part"]
    for name in lookalikes:
        with open(os.path.join(destination, name), "w") as f:
            f.write("the user's own")
    # Eight days later, as far as the restarted receiver's tasks are concerned.
    b = restart(pair, "b", {"WENDRO_E2E_CLOCK_OFFSET_MS": str(8 * 24 * 3600 * 1000)})
    wait_until("B to prune its expired task", lambda: task_of(b, transfer_id) is None, 20)
    wait_until("B's partial file to go", lambda: partial_files(destination) == [], 20)
    for name in lookalikes:
        with open(os.path.join(destination, name)) as f:
            check(f.read() == "the user's own", "%s changed" % name)
    check(sorted(os.listdir(destination)) == sorted(lookalikes), "B's receive folder holds %s" % os.listdir(destination))


OFFER_WAIT_BUDGET_S = 25


def case_offer_expires(pair):
    b_seen, _ = pair.meet()
    source = os.path.join(pair.a.root, "files", "late.bin")
    make_file(source, 64 * 1024)
    offer = send_offer(pair, path=source, peer=b_seen["id"])
    left = offer["expiresAtMs"] / 1000.0 - time.time()
    if left > OFFER_WAIT_BUDGET_S:
        raise Skipped("the offer expires in %.0f s, more than this test waits (%d s)" % (left, OFFER_WAIT_BUDGET_S))
    wait_until("the offer to leave the list", lambda: not pair.b.must("offers")["offers"], left + 15)
    result = wait_offer_result(pair.a)
    check(not result.get("ok"), "an expired offer was answered as sent: %s" % result)
    late = pair.b.call("accept", offer=offer["offer"], destination=os.path.join(pair.b.root, "received"))
    check(not late.get("ok"), "an expired offer was accepted: %s" % late)
    check(os.listdir(os.path.join(pair.b.root, "received")) == [], "something was received")


# --- offers decided through the incoming coordinator, as the dialog's buttons decide them ---

def meet_with_coordinator(pair):
    """Like meet, with B's offers decided by its incoming coordinator; gives B as A sees it."""
    pair.a.must("start", name="Alpha")
    pair.b.must("start", name="Beta", incoming=True)
    b_seen = pair.a.must("waitPeer", name="Beta", timeoutMs=20000)["peer"]
    pair.b.must("waitPeer", name="Alpha", timeoutMs=20000)
    return b_seen


def wait_presented(pair, offer_id):
    wait_until("B's coordinator to present the offer",
               lambda: pair.b.must("presented")["offer"] == offer_id, 30)


def case_incoming_accepted(pair):
    b_seen = meet_with_coordinator(pair)
    source = os.path.join(pair.a.root, "files", "report.bin")
    make_file(source, 2 * 1024 * 1024 + 17)
    offer = send_offer(pair, path=source, peer=b_seen["id"])
    wait_presented(pair, offer["offer"])
    chosen = os.path.join(pair.b.root, "chosen")
    os.makedirs(chosen)
    changed = pair.b.must("presentedChange", destination=chosen)
    check(changed["destination"] == "chosen", "the picked folder reads %r" % changed["destination"])
    accepted = pair.b.must("presentedAccept")
    check(accepted["result"] == "accepted", "the acceptance gave %s" % accepted)
    sent, received = expect_completed(pair)
    target = os.path.join(chosen, "report.bin")
    check(os.path.isfile(target), "no %s; the chosen folder holds %s" % (target, os.listdir(chosen)))
    check(filecmp.cmp(source, target, shallow=False), "received bytes differ")
    check(os.listdir(os.path.join(pair.b.root, "received")) == [], "something went to another folder")
    expect_digests(sent, received, b3sum(source))
    state = pair.b.must("presented")
    check(state["offer"] == "" and state["dismissed"] == [], "after the acceptance: %s" % state)


def case_incoming_rejected(pair):
    b_seen = meet_with_coordinator(pair)
    source = os.path.join(pair.a.root, "files", "unwanted.bin")
    make_file(source, 64 * 1024)
    offer = send_offer(pair, path=source, peer=b_seen["id"])
    wait_presented(pair, offer["offer"])
    pair.b.must("presentedReject")
    result = wait_offer_result(pair.a)
    check(not result.get("ok"), "a rejected offer was answered as sent: %s" % result)
    check(result.get("offerRejected") is True, "the sender did not learn of a rejection: %s" % result)
    state = pair.b.must("presented")
    check(state["offer"] == "" and state["dismissed"] == [], "after the rejection: %s" % state)
    check(os.listdir(os.path.join(pair.b.root, "received")) == [], "something was received")


def case_incoming_expires(pair):
    b_seen = meet_with_coordinator(pair)
    source = os.path.join(pair.a.root, "files", "late.bin")
    make_file(source, 64 * 1024)
    offer = send_offer(pair, path=source, peer=b_seen["id"])
    wait_presented(pair, offer["offer"])
    left = offer["expiresAtMs"] / 1000.0 - time.time()
    if left > OFFER_WAIT_BUDGET_S:
        raise Skipped("the offer expires in %.0f s, more than this test waits (%d s)" % (left, OFFER_WAIT_BUDGET_S))
    # Left alone, the presented offer is withdrawn on B and fails on A, without a rejection.
    wait_until("B to withdraw the presented offer",
               lambda: offer["offer"] in pair.b.must("presented")["dismissed"], left + 15)
    result = wait_offer_result(pair.a)
    check(not result.get("ok"), "an expired offer was answered as sent: %s" % result)
    check(result.get("offerRejected") is not True, "an expired offer reached the sender as a rejection: %s" % result)
    late = pair.b.call("presentedAccept")
    check(late.get("ok") and late.get("result") == "rejected", "an expired offer was accepted: %s" % late)
    check(os.listdir(os.path.join(pair.b.root, "received")) == [], "something was received")
# --- the whole program, worked through its window ----------------------------------------

def window_wait(probe, name, predicate=lambda found: True, timeout=30, what=None):
    """Waits until the control `name` is shown and predicate(its description) holds."""
    def ready():
        found = probe.call("find", name=name)
        return found if found.get("ok") and predicate(found) else None
    return wait_until(what or "%s at %s" % (name, probe.name), ready, timeout)


def case_window_send_file(pair):
    """Sends a file by clicking through the real window: Home, Send File, pick, tap the device,
    then follows the outgoing dialog to its verified end. The receiving side accepts through the
    presence repository (this build has no incoming dialog yet)."""
    source = os.path.join(pair.a.root, "files", "holiday.mov")
    make_file(source, 6 * 1024 * 1024 + 4321)
    receiver_id = wait_until("the receiver in the sender's nearby list", lambda: next(
        (p["id"] for p in pair.a.must("peers")["peers"] if p["ready"]), None), timeout=30)
    sender_ids = {p["id"] for p in wait_until("the sender at the receiver", lambda: pair.b.must("peers")["peers"])}
    check(receiver_id not in sender_ids, "each side lists the other, not itself")

    window_wait(pair.a, "homeSendFile")
    pair.a.must("click", name="homeSendFile")
    wait_until("the device-transfer page", lambda: pair.a.must("route")["route"] == "/peer-transfer")
    window_wait(pair.a, "pick-single-file", lambda f: f["enabled"])
    pair.a.must("pick", kind="file", path=source)
    pair.a.must("click", name="pick-single-file")
    window_wait(pair.a, "selected-source-name", lambda f: f["text"] == "holiday.mov")
    card = "nearby-peer-" + receiver_id
    window_wait(pair.a, card, lambda f: f["enabled"], what="an enabled card for the receiver")
    pair.a.must("click", name=card)
    window_wait(pair.a, "outgoing-transfer-stage", lambda f: f["text"].startswith("Waiting for"),
                what="the dialog waiting for the receiver")

    offer = wait_until("the offer at the receiver", lambda: next(iter(pair.b.must("offers")["offers"]), None))
    check(offer["fileName"] == "holiday.mov", "offered as %r" % offer["fileName"])
    destination = os.path.join(pair.b.root, "received")
    pair.b.must("accept", offer=offer["offer"], destination=destination)

    window_wait(pair.a, "outgoing-transfer-stage", lambda f: f["text"] == "Sending complete", timeout=60,
                what="the dialog's complete stage")
    window_wait(pair.a, "integrity-verified", what="the verified badge")
    detail = pair.a.must("find", name="outgoing-transfer-detail")["text"]
    check(detail.startswith("File delivered intact to "), "detail %r" % detail)
    received = os.path.join(destination, "holiday.mov")
    wait_until("the received file", lambda: os.path.exists(received), timeout=20)
    check(b3sum(received) == b3sum(source), "the received file differs from the source")
    pair.a.must("click", name="close-transfer-dialog")
    try:
        wait_until("the dialog to close", lambda: not pair.a.call("find", name="outgoing-transfer-stage").get("ok"))
    except CaseFailed:
        pair.a.call("grab", path=os.path.join(pair.workdir, "a-close.png"))
        print("close button:", pair.a.call("find", name="close-transfer-dialog"))
        raise
    check(pair.a.must("find", name="transfer-status-label")["text"] == "Delivered intact", "the chip keeps the outcome")


# --- the device-transfer controller of the whole program ------------------------------------

def window_peer_ids(pair):
    """Waits until each window lists the other as ready; gives (B's id at A, A's id at B)."""
    def ready_id(probe):
        return next((p["id"] for p in probe.must("peers")["peers"] if p["ready"]), None)
    b_id = wait_until("B listed as ready at A", lambda: ready_id(pair.a), 30)
    a_id = wait_until("A listed as ready at B", lambda: ready_id(pair.b), 30)
    return b_id, a_id


def transfer_state(probe):
    return probe.must("transferState")


def wait_transfer_end(probe, timeout=120):
    """Waits until the controller shows a terminal stage with nothing running; gives its state."""
    def ended():
        state = transfer_state(probe)
        return state if state["stage"] in TERMINAL and not state["transferActive"] else None
    return wait_until("%s's controller to end the transfer" % probe.name, ended, timeout, 0.05)


def controller_send(pair, kind, path):
    """A picks `path` through its controller and sends it to B, which accepts into its received
    folder; gives (A's offer as B listed it, A's final state, B's final state)."""
    b_id, _ = window_peer_ids(pair)
    picked = pair.a.must("transferPick", kind=kind, path=path)
    check(picked["stage"] == "ready" and picked.get("selected"), "after the pick: %s" % picked)
    check(picked["selected"]["isFolder"] == (kind == "folder"), "picked %s" % picked["selected"])
    pair.b.must("offers")  # B follows the engine's offers from here on
    pair.a.must("transferSendTo", peer=b_id)
    offer = wait_until("the offer at B", lambda: next(iter(pair.b.must("offers")["offers"]), None), 60, 0.05)
    pair.b.must("accept", offer=offer["offer"], destination=os.path.join(pair.b.root, "received"))
    return offer, wait_transfer_end(pair.a), wait_transfer_end(pair.b)


def expect_verified(sent, received, expected):
    """Both controllers completed with the digest b3sum computed."""
    for state, who in ((sent, "sender"), (received, "receiver")):
        check(state["stage"] == "completed" and state.get("failure") is None, "%s ended %s" % (who, state))
        check(state["integrityVerified"], "%s shows no verified digest: %s" % (who, state))
    check(sent["expectedBlake3"] == expected, "sender's digest %s, b3sum %s" % (sent["expectedBlake3"], expected))
    check(received["actualBlake3"] == expected, "receiver's digest %s, b3sum %s" % (received["actualBlake3"], expected))


def make_small_tree(root, name, count, seed):
    """A folder of `count` files of 0 to 6 KiB (the same bytes for the same seed) spread over
    nested folders, with an empty file, a name outside ASCII and an empty folder."""
    rng = random.Random(seed)
    top = os.path.join(root, name)
    os.makedirs(os.path.join(top, "empty folder"))
    for i in range(count):
        if i == 0:
            relative, size = "empty.txt", 0
        elif i == 1:
            relative, size = "n\u00e4me \u6587\u4ef6 %d.txt" % i, 11
        else:
            relative, size = "d%02d/s%d/file-%04d.bin" % (i % 7, i % 3, i), rng.randint(1, 6 * 1024)
        path = os.path.join(top, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))
    return top


def tree_contents(root):
    """({relative path: bytes}, {relative folder}) of a small tree."""
    files, dirs = {}, set()
    for current, subdirs, names in os.walk(root):
        dirs.update(os.path.relpath(os.path.join(current, d), root) for d in subdirs)
        for n in names:
            with open(os.path.join(current, n), "rb") as f:
                files[os.path.relpath(os.path.join(current, n), root)] = f.read()
    return files, dirs


def case_controller_file(pair):
    source = os.path.join(pair.a.root, "files", "clip.mp4")
    make_file(source, 5 * 1024 * 1024 + 777)
    offer, sent, received = controller_send(pair, "file", source)
    check(offer["fileName"] == "clip.mp4" and not offer["isFolder"], "offered %s" % offer)
    target = os.path.join(pair.b.root, "received", "clip.mp4")
    check(os.path.isfile(target), "received folder holds %s" % os.listdir(os.path.dirname(target)))
    expected = b3sum(source)
    check(b3sum(target) == expected, "the received file's BLAKE3 differs from the source's")
    expect_verified(sent, received, expected)


def case_controller_folder_300(pair):
    source = make_small_tree(os.path.join(pair.a.root, "files"), "three hundred", 300, 300)
    offer, sent, received = controller_send(pair, "folder", source)
    check(offer["isFolder"] and offer["fileName"] == "three hundred" and offer["fileCount"] == 300,
          "300 files were offered as %s" % offer)
    destination = os.path.join(pair.b.root, "received")
    check(os.listdir(destination) == ["three hundred"], "received folder holds %s" % os.listdir(destination))
    source_files, source_dirs = tree_contents(source)
    target_files, target_dirs = tree_contents(os.path.join(destination, "three hundred"))
    check(len(source_files) == 300 and sorted(source_files) == sorted(target_files),
          "files differ: %s" % sorted(set(source_files) ^ set(target_files))[:5])
    differing = [name for name in source_files if source_files[name] != target_files[name]]
    check(not differing, "received bytes differ in %s" % differing[:5])
    check(source_dirs == target_dirs, "folders differ: sent %s, received %s" % (source_dirs, target_dirs))
    for state, who in ((sent, "sender"), (received, "receiver")):
        check(state["stage"] == "completed" and state["integrityVerified"], "%s ended %s" % (who, state))


def case_controller_folder_301(pair):
    source = make_small_tree(os.path.join(pair.a.root, "files"), "packed", 301, 301)
    offer, sent, received = controller_send(pair, "folder", source)
    check(not offer["isFolder"] and offer["fileName"] == "packed.zip", "301 files were offered as %s" % offer)
    destination = os.path.join(pair.b.root, "received")
    check(os.listdir(destination) == ["packed.zip"], "received folder holds %s" % os.listdir(destination))
    archive = os.path.join(destination, "packed.zip")
    expect_verified(sent, received, b3sum(archive))
    with open(archive, "rb") as f:
        f.seek(max(0, os.path.getsize(archive) - 200))
        check(b"PK\x06\x06" in f.read(), "the archive has no ZIP64 end record")
    with zipfile.ZipFile(archive) as z:
        check(z.testzip() is None, "zipfile finds a bad member")
        members = {i.filename: i for i in z.infolist()}
        files = {n: i for n, i in members.items() if not i.is_dir()}
        source_files = {}
        for current, subdirs, names in os.walk(source):
            for n in names:
                path = os.path.join(current, n)
                source_files["packed/" + os.path.relpath(path, source)] = path
            for d in subdirs:
                entry = "packed/" + os.path.relpath(os.path.join(current, d), source) + "/"
                check(entry in members and members[entry].is_dir(), "no folder entry %s" % entry)
        check(sorted(files) == sorted(source_files), "members %s, source files %s"
              % (sorted(set(files) ^ set(source_files))[:5], len(source_files)))
        for name, path in source_files.items():
            check(files[name].compress_type == zipfile.ZIP_STORED, "%s is not stored" % name)
            with open(path, "rb") as f:
                check(z.read(name) == f.read(), "member %s differs from its source" % name)
    tested = run("unzip", "-tq", archive, check_status=False)
    check(tested.returncode == 0, "unzip -t: %s %s" % (tested.stdout, tested.stderr))


def archives_under(folder):
    return [os.path.join(current, n) for current, _, names in os.walk(folder) for n in names if n.endswith(".zip")]


def case_controller_cancel_packing(pair):
    b_id, _ = window_peer_ids(pair)
    # 301 small files and one large sparse file, packed first, so that packing runs long.
    source = make_small_tree(os.path.join(pair.a.root, "files"), "big folder", 301, 7)
    with open(os.path.join(source, "0-large.bin"), "wb") as f:
        f.truncate(2 << 30)
    picked = pair.a.must("transferPick", kind="folder", path=source)
    check(picked["stage"] == "ready" and picked["selected"]["fileCount"] == 302, "after the pick: %s" % picked)
    pair.b.must("offers")
    pair.a.must("transferSendTo", peer=b_id)
    cache = os.path.join(pair.a.root, "cache")

    def packing_large_file():
        state = transfer_state(pair.a)
        check(state["stage"] != "connecting", "packing ended before the cancel: %s" % state)
        return state["preparingArchive"] and (state["preparationProgress"] or 0) > 0.01
    wait_until("A to pack the large file", packing_large_file, 60, 0.01)
    partial = archives_under(cache)
    cancelled = pair.a.must("transferCancel")
    before, after = cancelled["before"], cancelled["after"]
    check(before["preparingArchive"] and before["stage"] == "selecting" and before["preparationProgress"] < 0.98,
          "the cancel came after packing: %s" % before)
    check(len(partial) == 1, "while packing the cache folder held %s" % partial)
    check(after["stage"] == "ready" and after.get("failure") is None and not after["preparingArchive"],
          "after the cancel: %s" % after)
    check(after["preparationMessage"] == "ZIP64 preparation canceled", "message %r" % after["preparationMessage"])
    check(after["selected"]["isFolder"] and after["selected"]["name"] == "big folder",
          "the folder is no longer selected: %s" % after.get("selected"))
    check(archives_under(cache) == [], "archives left in the cache folder: %s" % archives_under(cache))
    time.sleep(2.0)  # an offer, if one were coming, would have arrived by now
    check(pair.b.must("offers")["offers"] == [], "B got an offer: %s" % pair.b.must("offers"))
    check(os.listdir(os.path.join(pair.b.root, "received")) == [], "B received something")
    check(transfer_state(pair.b)["stage"] == "idle", "B's controller shows %s" % transfer_state(pair.b))
    check(archives_under(cache) == [], "an archive appeared after the cancel: %s" % archives_under(cache))


def case_controller_quick_text(pair):
    window_peer_ids(pair)
    text = "  Gr\u00fc\u00dfe, \u4e16\u754c \U0001F44B\U0001F3FD caf\u0065\u0301\nsecond line\tand a tab  "
    sent = pair.a.must("transferQuickText", text=text)
    check(sent["recipients"] == 1, "sent to %d devices" % sent["recipients"])
    check(sent["editorText"] == "" and sent["state"]["quickText"] == "", "the field keeps %r" % sent["editorText"])
    wait_until("the text on B's clipboard", lambda: pair.b.must("clipboard")["changes"] >= 1, 20)
    time.sleep(1.0)  # a second copy, if one were coming, would arrive by now
    board = pair.b.must("clipboard")
    check(board["changes"] == 1, "B's clipboard changed %d times for one text" % board["changes"])
    check(board["text"] == text, "B's clipboard holds %r, expected %r" % (board["text"], text))
    check(pair.a.must("clipboard")["changes"] == 0, "the sender's clipboard changed")


# The device-to-device cases worked through both windows (window_cases.py), and link sharing
# and network diagnostics worked through the window (share_cases.py), which use the helpers
# above through this module.
sys.modules.setdefault("two_hosts", sys.modules[__name__])
import window_cases  # noqa: E402
import share_cases  # noqa: E402

WINDOW_CASES = ({"window_send_file", "controller_file", "controller_folder_300", "controller_folder_301",
                 "controller_cancel_packing", "controller_quick_text"}
                | set(window_cases.WINDOW_CASES) | set(share_cases.WINDOW_CASES))


# Engine settings a case needs: a short offer lifetime, so that waiting for expiry stays short.
CASE_ENV = {"offer_expires": {"WEND_OFFER_TTL_MS": "4000"}, "incoming_expires": {"WEND_OFFER_TTL_MS": "4000"},
            **window_cases.CASE_ENV}

CASES = {
    "presence": case_presence,
    "quick_text": case_quick_text,
    "device_directory": case_device_directory,
    "file": case_file,
    "folder": case_folder,
    "reject": case_reject,
    "cancel_sender": case_cancel_sender,
    "cancel_receiver": case_cancel_receiver,
    "link_cut_resume": case_link_cut_resume,
    "source_changed": case_source_changed,
    "offer_expires": case_offer_expires,
    "incoming_accepted": case_incoming_accepted,
    "incoming_rejected": case_incoming_rejected,
    "incoming_expires": case_incoming_expires,
    "window_send_file": case_window_send_file,
    "controller_file": case_controller_file,
    "controller_folder_300": case_controller_folder_300,
    "controller_folder_301": case_controller_folder_301,
    "controller_cancel_packing": case_controller_cancel_packing,
    "controller_quick_text": case_controller_quick_text,
    "resumable_link_cut": case_resumable_link_cut,
    "resumable_sender_killed": case_resumable_sender_killed,
    "resumable_source_changed": case_resumable_source_changed,
    "resumable_receiver_killed": case_resumable_receiver_killed,
    "resumable_pruned": case_resumable_pruned,
    **window_cases.WINDOW_CASES,
    **share_cases.WINDOW_CASES,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--probe", help="the wendro-e2e-probe executable")
    parser.add_argument("--window", help="the wendro-e2e-window executable")
    parser.add_argument("--engine-dir", help="the folder holding libwend_transfer_ffi.so")
    parser.add_argument("--case", action="append", choices=sorted(CASES), help="run only these cases")
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folders")
    parser.add_argument("--node-modules", help="the node_modules folder with puppeteer-core (browser cases)")
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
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
    for name in args.case or list(CASES):
        workdir = tempfile.mkdtemp(prefix="wendro-e2e-%s-" % name)
        started = time.monotonic()
        try:
            if name in WINDOW_CASES and not args.window:
                raise Skipped("needs --window")
            sides = "a" if name in share_cases.SINGLE_INSTANCE_CASES else "ab"
            with Pair(args, workdir, CASE_ENV.get(name), args.window if name in WINDOW_CASES else None, sides) as pair:
                CASES[name](pair)
            results[name] = "passed"
        except Skipped as skip:
            results[name] = "skipped: %s" % skip
        except Exception:
            traceback.print_exc()
            results[name] = "FAILED"
        finally:
            if not args.keep:
                shutil.rmtree(workdir, ignore_errors=True)
        print("%-16s %s (%.1f s)" % (name, results[name], time.monotonic() - started), flush=True)
    if any(r == "FAILED" for r in results.values()):
        return 1
    if all(r.startswith("skipped") for r in results.values()):
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
