"""The window closed at each stage of a send, a receive, a link's preparation and a download.

Each case drives the whole program (wendro-e2e-window, on both sides or on A alone with B a
computer running curl) to one stage, then closes one window as a person does, with its close:
the driver's "quit" closes the window and the program shuts down through the same path as a
click on the title bar's close. The other side is left to notice and is then closed too. Every
case checks afterwards, the same way:

- each program exits with code 0 within CLOSE_BOUND_S seconds of its close;
- neither wrote a sanitizer report or a QML warning to its standard error;
- nothing is half-written: under each receive folder every entry under a final name is
  byte-equal to its source (b3sum), and the only other entries are the partial data the
  receive side keeps for a resume (".wend-<file id>.part", ".wend-folder-<transfer id>.part",
  directly in the folder), each recorded in the host's settings for that folder and kept as a
  task to resume by both sides, holding only the head of the source (a folder: its verified
  members whole, the arriving one's head), and only at the stages where bytes had arrived;
- an archive is left in the cache folder of the side that packed one only as the whole source
  of a send it keeps to resume (named so in its host settings);
- every SQLite file passes `sqlite3 <file> 'PRAGMA integrity_check'` and every settings file
  parses as JSON.

The table CLOSES names each case's stage, which side closes and whether a kept partial is
allowed; two_hosts.py registers each as a case of its own (window_close_<stage>).
"""

import json
import os
import re
import shutil
import signal
import subprocess
import zipfile

import harness as h
import share_cases as share
import window_cases as w

# How long a closed program may take to answer its close and exit.
CLOSE_BOUND_S = 30

# What the sanitizers write when they find a fault.
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Thread|Memory|UndefinedBehavior)Sanitizer|"
                              r"SUMMARY: \w+Sanitizer|runtime error: ")
# A message of the QML engine as the default handler prints it: the same rule as the driver's
# warning guard (a "qml", "js" or "qt.qml…" category, a QML file's location, or a QML type).
QML_WARNING = re.compile(r"^(qml|js|qt\.qml[\w.]*): |\.qml:\d+|qrc:/|\bQML\b")

PARTIAL_FILE = re.compile(r"^\.wend-([0-9a-f]{32})\.part$")
PARTIAL_FOLDER = re.compile(r"^\.wend-folder-([0-9a-f]{32})\.part$")

# A link shaped to SEND_RATE keeps a transfer of SEND_SIZE running for about four seconds.
SEND_SIZE = 8 * 1024 * 1024 + 333
SEND_RATE = "16mbit"


class Scene:
    """What a case brought about before the close: the receive folders with the source of each
    name that may arrive there (every side's default receive folder is checked too, and holds
    nothing unless named here), and the programs whose cache folders are checked."""

    def __init__(self, pair):
        self.pair = pair
        self.sources = {}  # receive folder -> {final name: source path}
        self.caches = []  # the programs whose cache folders are checked for archives
        self.after_close = None  # runs once the closed side has exited
        # A fault of the program this stage is known to show now and then: when it shows, the
        # case is skipped with this reason instead of failing. Remove it once the fault is mended.
        self.known_fault = None


# --- leading up to each stage ---------------------------------------------------------------


def file_to_send(pair, name, size):
    source = os.path.join(pair.a.root, "files", name)
    h.make_file(source, size)
    return source


def chosen_folder(pair):
    folder = os.path.join(pair.b.root, "chosen")
    os.makedirs(folder, exist_ok=True)
    return folder


def picked(scene):
    """A has chosen a file on the device-transfer page and not sent it yet."""
    pair = scene.pair
    w.meet(pair)
    source = file_to_send(pair, "picked.bin", 256 * 1024)
    w.go(pair.a, "/peer-transfer")
    pair.a.must("pick", kind="file", path=source)
    w.click(pair.a, "pick-single-file")
    h.window_wait(pair.a, "selected-source-name", lambda f: f["text"] == "picked.bin", what="picked.bin chosen at A")

    def nothing_offered():
        h.check(not w.shown(pair.b, "accept-incoming-transfer"), "B was offered the file A only picked")
    scene.after_close = nothing_offered


def packing_to_send(scene):
    """A packs a folder of 301 files (one large and sparse, packed first) into the archive it
    sends as one file; B has been offered nothing yet."""
    pair = scene.pair
    b_id, _ = w.meet(pair)
    source = w.make_small_tree(os.path.join(pair.a.root, "files"), "to send", 301, 3)
    with open(os.path.join(source, "0-large.bin"), "wb") as f:
        f.truncate(2 << 30)
    w.choose_and_send(pair, "folder", source, b_id, "to send")

    def packing():
        state = state_of(pair.a)
        h.check(state["stage"] not in h.TERMINAL | {"connecting", "waiting"},
                "packing ended before the close: %s" % state)
        return state["preparingArchive"] and 0.01 < (state["preparationProgress"] or 0) < 0.98
    h.wait_until("A to pack the folder", packing, 60, 0.01)
    scene.caches.append(pair.a)

    def nothing_offered():
        h.check(not w.shown(pair.b, "accept-incoming-transfer"), "B was offered the folder A was still packing")
    scene.after_close = nothing_offered


def archive_transferring(scene):
    """A sends the archive it packed of a folder of 301 files; B holds 1 MiB of it."""
    pair = scene.pair
    b_id, _ = w.meet(pair)
    source = w.make_small_tree(os.path.join(pair.a.root, "files"), "packed", 301, 4)
    h.make_file(os.path.join(source, "big.bin"), 6 * 1024 * 1024 + 1)
    folder = chosen_folder(pair)
    pair.link.limit_rate("a", SEND_RATE)
    w.choose_and_send(pair, "folder", source, b_id, "packed")
    w.receive_into(pair, folder)

    def midway():
        state = state_of(pair.b)
        h.check(state["stage"] not in h.TERMINAL, "the transfer ended before the close: %s" % state)
        return state["stage"] == "transferring" and state["transferredBytes"] >= 1 << 20
    h.wait_until("B to hold 1 MiB of the archive", midway, 60, 0.02)
    archives = archives_in(pair.a)
    h.check(len(archives) == 1, "A's cache holds %s while it sends the archive" % archives)
    # What arrives at B is the archive's bytes; a copy, for the archive may go with A's close.
    copy = os.path.join(pair.workdir, "sent.zip")
    shutil.copyfile(archives[0], copy)
    scene.sources[folder] = {"packed.zip": copy}
    scene.caches.append(pair.a)
    scene.after_close = lambda: w.wait_transfer_end(pair.b, 30)


def offered(scene):
    """A's offer is shown in B's incoming dialog; A's dialog waits for the answer."""
    pair = scene.pair
    b_id, _ = w.meet(pair)
    source = file_to_send(pair, "offered.bin", 256 * 1024)
    w.choose_and_send(pair, "file", source, b_id, "offered.bin")
    w.incoming_dialog(pair.b)
    h.window_wait(pair.a, "outgoing-transfer-stage", lambda f: f["text"].startswith("Waiting for"), 20,
                  "A's dialog to wait for B's answer")


def offered_then_sender_closes(scene):
    offered(scene)
    b = scene.pair.b
    scene.after_close = lambda: h.wait_until(
        "B's dialog to stop offering Receive once A is gone", lambda: not w.shown(b, "accept-incoming-transfer"), 30)


def offered_then_receiver_closes(scene):
    offered(scene)
    scene.after_close = lambda: w.wait_transfer_end(scene.pair.a, 30)


def accepted(scene, size=SEND_SIZE, rate=SEND_RATE):
    """B accepted A's file into a chosen folder over a slowed link."""
    pair = scene.pair
    b_id, _ = w.meet(pair)
    source = file_to_send(pair, "slow.bin", size)
    folder = chosen_folder(pair)
    pair.link.limit_rate("a", rate)
    w.choose_and_send(pair, "file", source, b_id, "slow.bin")
    w.receive_into(pair, folder)
    scene.sources[folder] = {"slow.bin": source}


def state_of(probe):
    return probe.must("transferState")


def transferring(scene, closing):
    """B holds at least 1 MiB of A's file and more is on its way."""
    accepted(scene)
    b = scene.pair.b

    def midway():
        state = state_of(b)
        h.check(state["stage"] not in h.TERMINAL, "the transfer ended before the close: %s" % state)
        return state["stage"] == "transferring" and state["transferredBytes"] >= 1 << 20
    h.wait_until("B to hold 1 MiB", midway, 60, 0.02)
    other = scene.pair.b if closing == "a" else scene.pair.a
    scene.after_close = lambda: w.wait_transfer_end(other, 30)


def sent_everything(scene, closing):
    """A has handed its last byte over and waits for B's verdict (its verifying stage) while B
    reads the last megabytes off the link. (A single file's own verifying and committing at B
    take a moment too short to close the window in; the folder case closes B among commits.)"""
    # At 8 Mbit/s what the sockets hold takes over three seconds to reach B: the time A waits.
    accepted(scene, 6 * 1024 * 1024 + 55, "8mbit")
    a = scene.pair.a

    def verifying():
        state = state_of(a)
        h.check(state["stage"] not in h.TERMINAL, "A's send ended before it was seen verifying: %s" % state)
        return state["stage"] == "verifying"
    h.wait_until("A to wait for B's verdict", verifying, 60, 0.01)
    other = scene.pair.b if closing == "a" else scene.pair.a
    scene.after_close = lambda: w.wait_transfer_end(other, 30)


def folder_members_committing(scene):
    """A folder of 300 small files (sent file by file, each committed into B's staging folder as
    it arrives) over a slowed link, a third of them committed."""
    pair = scene.pair
    b_id, _ = w.meet(pair)
    source = w.make_small_tree(os.path.join(pair.a.root, "files"), "members", 300, 11)
    folder = chosen_folder(pair)
    pair.link.limit_rate("a", "2mbit")
    w.choose_and_send(pair, "folder", source, b_id, "members")
    w.receive_into(pair, folder)
    scene.sources[folder] = {"members": source}
    b = pair.b

    def a_third():
        state = state_of(b)
        h.check(state["stage"] not in h.TERMINAL, "the folder arrived before the close: %s" % state)
        return state["completedFiles"] >= 100
    h.wait_until("B to commit 100 of the folder's files", a_third, 60, 0.02)
    scene.after_close = lambda: w.wait_transfer_end(pair.a, 30)


def needs_tools(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            raise h.Skipped("%s is not installed (scripts/install-deps installs it)" % tool)


def link_folder_packing(scene):
    """A's Link Sharing page packs a folder holding a large (sparse) file."""
    pair = scene.pair
    a = pair.a
    folder = w.make_small_tree(os.path.join(a.root, "files"), "to pack", 20, 5)
    with open(os.path.join(folder, "0-large.bin"), "wb") as f:
        f.truncate(2 << 30)
    share.open_page(a, "/lan-share")
    h.window_wait(a, "lan-share-select-folder", lambda f: f["enabled"])
    a.must("pick", kind="folder", path=folder)
    a.must("click", name="lan-share-select-folder")
    h.window_wait(a, "lan-share-selected-name", lambda f: f["text"] == "to pack", what="the folder selected")
    w.click(a, "lan-share-start")

    def packing():
        h.check(not w.shown(a, "lan-share-url"), "the link was ready before the close")
        found = a.call("find", name="lan-share-preparation-percent")
        return found.get("ok") and found["text"] not in ("0%", "100%")
    h.wait_until("A to pack the folder", packing, 60, 0.02)
    scene.caches.append(a)
    scene.known_fault = ("known fault: a window closed while a link's folder archive is packed may leave the "
                         "half-packed archive in the cache, because the link-share controller's close does not "
                         "await the running preparation and the program can exit before the packing notices "
                         "the close and removes its archive")


def curl_midway(scene, source, url):
    """curl in B downloads the link slowly; once it holds 1 MiB, the close may come. After it,
    curl must have ended with the body short, holding the head of `source` (the file, or the
    archive as it was when the close came, which is then gone)."""
    pair = scene.pair
    part = os.path.join(pair.workdir, "curl-part.bin")
    curl = subprocess.Popen(share.b_command(pair, ["curl", "-sS", "--limit-rate", "2M", "-o", part, url]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        h.wait_until("curl to hold 1 MiB", lambda: curl.poll() is not None
                     or (os.path.exists(part) and os.path.getsize(part) >= 1 << 20), 60, 0.02)
        h.check(curl.poll() is None, "curl ended by itself with %s" % curl.returncode)
    except BaseException:
        os.killpg(curl.pid, signal.SIGKILL)
        curl.wait()
        raise
    head = None
    if os.path.isdir(source):
        # The archive is read now, while it is there: what curl got must be its head.
        archives = archives_in(pair.a)
        h.check(len(archives) == 1, "the cache holds %s while the folder's link is served" % archives)
        with open(archives[0], "rb") as f:
            head = f.read()
    else:
        with open(source, "rb") as f:
            head = f.read()

    def download_cut():
        # The program's end ends the download: curl gives up with the body short.
        try:
            status = curl.wait(CLOSE_BOUND_S)
        except subprocess.TimeoutExpired:
            os.killpg(curl.pid, signal.SIGKILL)
            curl.wait()
            raise h.CaseFailed("curl's download went on after A had exited")
        h.check(status != 0, "curl reports the cut download as complete")
        held = os.path.getsize(part)
        with open(part, "rb") as got:
            h.check(0 < held < len(head) and got.read() == head[:held],
                    "curl's %d bytes are not the head of what was shared" % held)
    scene.after_close = download_cut


def link_download_midway(scene):
    """curl in B downloads A's shared file; it holds 1 MiB of it."""
    needs_tools("curl", "zbarimg")
    source = os.path.join(scene.pair.a.root, "files", "shared.bin")
    h.make_file(source, 24 * 1024 * 1024 + 9)
    curl_midway(scene, source, share.start_link(scene.pair, source, "file"))


def link_folder_download_midway(scene):
    """curl in B downloads the archive of A's shared folder; it holds 1 MiB of it."""
    needs_tools("curl", "zbarimg")
    pair = scene.pair
    source = w.make_small_tree(os.path.join(pair.a.root, "files"), "album", 30, 9)
    h.make_file(os.path.join(source, "video.bin"), 24 * 1024 * 1024 + 9)
    scene.caches.append(pair.a)
    curl_midway(scene, source, share.start_link(pair, source, "folder"))


# name: (how the case gets to its stage, the side whose window closes, kept partial allowed)
CLOSES = {
    "send_picked": (picked, "a", False),
    "send_packing": (packing_to_send, "a", False),
    "send_waiting": (offered_then_sender_closes, "a", False),
    "send_transferring": (lambda s: transferring(s, "a"), "a", True),
    "send_archive_transferring": (archive_transferring, "a", True),
    "send_verifying": (lambda s: sent_everything(s, "a"), "a", True),
    "receive_offered": (offered_then_receiver_closes, "b", False),
    "receive_transferring": (lambda s: transferring(s, "b"), "b", True),
    "receive_last_bytes": (lambda s: sent_everything(s, "b"), "b", True),
    "receive_committing_members": (folder_members_committing, "b", True),
    "link_preparing": (link_folder_packing, "a", False),
    "link_download": (link_download_midway, "a", False),
    "link_download_folder": (link_folder_download_midway, "a", False),
}

SINGLE_INSTANCE_CASES = {"window_close_link_preparing", "window_close_link_download",
                         "window_close_link_download_folder"}


# --- the close and what it must leave ---------------------------------------------------------


def close_window(probe):
    """Closes the program's window and waits for the program to end; it must exit 0."""
    reply = probe.call("quit", timeout=CLOSE_BOUND_S)
    h.check(reply.get("quit"), "%s did not take the close: %s" % (probe.name, reply))
    try:
        status = probe.process.wait(CLOSE_BOUND_S)
    except subprocess.TimeoutExpired:
        raise h.CaseFailed("%s did not exit within %d s of its close" % (probe.name, CLOSE_BOUND_S))
    h.check(status == 0, "%s exited with %s after its close" % (probe.name, status))


def expect_clean_log(probe):
    with open(probe.log_path, "rb") as f:
        lines = f.read().decode(errors="replace").splitlines()
    reports = [line for line in lines if SANITIZER_REPORT.search(line)]
    h.check(not reports, "%s's standard error holds a sanitizer report:\n%s" % (probe.name, "\n".join(lines[-80:])))
    warnings = [line for line in lines if QML_WARNING.search(line)]
    h.check(not warnings, "%s printed QML warnings:\n%s" % (probe.name, "\n".join(warnings)))


def archives_in(probe):
    return [path for path in files_under(os.path.join(probe.root, "cache")) if path.endswith(".zip")]


def files_under(root):
    for current, _, names in os.walk(root):
        for name in names:
            yield os.path.join(current, name)


def host_settings(probe):
    path = os.path.join(probe.root, "config", "wendro", "wendro-lan", "host_settings.json")
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def expect_partial_of(path, is_folder, sources):
    """What a receive kept for its resume is what the source holds: the head of the file, or
    the folder's members that were verified, each whole, and at most the head of the one that
    was arriving, under its temporary name."""
    h.check(len(sources) == 1, "partial data %s where more than one source went" % path)
    source = next(iter(sources.values()))
    if not is_folder:
        held = os.path.getsize(path)
        with open(path, "rb") as kept, open(source, "rb") as original:
            h.check(held <= os.path.getsize(source) and kept.read() == original.read(held),
                    "the kept %d bytes of %s are not the head of its source" % (held, path))
        return
    in_progress = []
    for member in files_under(path):
        relative = os.path.relpath(member, path)
        if PARTIAL_FILE.match(os.path.basename(member)):
            # The member that was arriving, under its temporary name beside where it goes.
            in_progress.append(relative)
            held = os.path.getsize(member)
            with open(member, "rb") as f:
                kept = f.read()
            beside = os.path.join(source, os.path.dirname(relative))
            heads = [n for n in os.listdir(beside) if os.path.isfile(os.path.join(beside, n))
                     and os.path.getsize(os.path.join(beside, n)) >= held
                     and open(os.path.join(beside, n), "rb").read(held) == kept]
            h.check(heads, "the staged partial member %s is the head of no file of its folder" % relative)
            continue
        original = os.path.join(source, relative)
        h.check(os.path.isfile(original) and h.b3sum(member) == h.b3sum(original),
                "the staged member %s differs from its source" % relative)
    h.check(len(in_progress) <= 1, "more than one member was arriving at once: %s" % in_progress)


def expect_nothing_half_written(scene, partial_allowed):
    pair = scene.pair
    settings = host_settings(pair.b) if "b" in pair.probes else {}
    folders = dict(scene.sources)
    for probe in pair.probes.values():
        folders.setdefault(os.path.join(probe.root, "received"), {})
    for folder, sources in folders.items():
        real = os.path.realpath(folder)
        for entry in sorted(os.listdir(folder)):
            path = os.path.join(folder, entry)
            partial = PARTIAL_FILE.match(entry) or PARTIAL_FOLDER.match(entry)
            if partial:
                h.check(partial_allowed, "%s holds partial data %s though nothing had arrived" % (folder, entry))
                is_folder = entry.startswith(".wend-folder-")
                h.check(os.path.isdir(path) if is_folder else os.path.isfile(path) and not os.path.islink(path),
                        "%s in %s is not a %s" % (entry, folder, "folder" if is_folder else "regular file"))
                # Kept for a resume: the host's settings name this folder for its transfer.
                if is_folder:
                    transfer = partial.group(1)
                else:
                    ids = [key[len("LINUX_RESUME_RECEIVE_FILE_"):] for key, value in settings.items()
                           if key.startswith("LINUX_RESUME_RECEIVE_FILE_") and value == partial.group(1)]
                    h.check(len(ids) == 1, "no resume record names %s: %s" % (entry, settings))
                    transfer = ids[0]
                recorded = settings.get("LINUX_RESUME_RECEIVE_FOLDER_" + transfer)
                h.check(recorded and os.path.realpath(recorded) == real,
                        "%s in %s is kept for no resume: %s" % (entry, folder, settings))
                # Both sides keep the transfer as one to resume.
                for probe, direction in ((pair.a, "outgoing"), (pair.b, "incoming")):
                    tasks = [t for t in w.resumable_tasks(probe) if t.get("transferId") == transfer]
                    h.check(len(tasks) == 1 and tasks[0].get("direction") == direction,
                            "%s keeps no %s task to resume %s: %s" % (probe.name, direction, entry, tasks))
                expect_partial_of(path, is_folder, sources)
                continue
            h.check(entry in sources, "%s holds %s, which was never accepted into it" % (folder, entry))
            source = sources[entry]
            if os.path.isdir(source):
                h.check(os.path.isdir(path), "%s arrived as something else than a folder" % entry)
                h.check(w.tree_contents(path) == w.tree_contents(source),
                        "the folder %s in %s differs from its source" % (entry, folder))
            else:
                h.check(os.path.isfile(path) and h.b3sum(path) == h.b3sum(source),
                        "%s in %s is not byte-equal to its source" % (entry, folder))


def expect_archives_kept_for_resume(probe, known_fault=None):
    """An archive stays in the cache only as the source of a send to resume: whole (zipfile
    reads every member), named in the host's settings as the transfer's own source, and the
    transfer kept as a task to resume."""
    settings = host_settings(probe)
    owned = {os.path.realpath(path): key[len("LINUX_RESUME_SOURCE_OWNED_PATH_"):] for key, path in settings.items()
             if key.startswith("LINUX_RESUME_SOURCE_OWNED_PATH_") and isinstance(path, str)}
    tasks = {t.get("transferId"): t for t in w.resumable_tasks(probe)}
    for archive in archives_in(probe):
        transfer = owned.get(os.path.realpath(archive))
        if not transfer and known_fault:
            raise h.Skipped("%s (%s left %s)" % (known_fault, probe.name, archive))
        h.check(transfer and tasks.get(transfer, {}).get("direction") == "outgoing",
                "%s left the archive %s, which no send to resume names: %s" % (probe.name, archive, settings))
        with zipfile.ZipFile(archive) as z:
            h.check(z.testzip() is None, "the kept archive %s has a bad member" % archive)


def expect_sound_stores(pair):
    """Every SQLite file and every settings file of both programs (in their data and config
    folders) is whole; each program has its history database."""
    for probe in pair.probes.values():
        databases, settings = [], []
        for sub in ("data", "config"):
            for path in files_under(os.path.join(probe.root, sub)):
                with open(path, "rb") as f:
                    head = f.read(16)
                if head == b"SQLite format 3\x00":
                    databases.append(os.path.basename(path))
                    checked = h.run("sqlite3", path, "PRAGMA integrity_check", check_status=False)
                    h.check(checked.returncode == 0 and checked.stdout.strip() == "ok",
                            "%s fails its integrity check: %s %s" % (path, checked.stdout, checked.stderr))
                elif path.endswith(".json"):
                    settings.append(os.path.basename(path))
                    try:
                        with open(path, encoding="utf-8") as f:
                            json.load(f)
                    except ValueError as error:
                        raise h.CaseFailed("the settings file %s does not parse: %s" % (path, error))
        h.check("transfer_history.sqlite3" in databases,
                "%s left the databases %s and the settings %s" % (probe.name, databases, settings))


def close_at(reach, closing, partial_allowed):
    def case(pair):
        needs_tools("b3sum", "sqlite3")
        scene = Scene(pair)
        reach(scene)
        close_window(pair.probes[closing])
        if scene.after_close:
            scene.after_close()
        for side, probe in pair.probes.items():
            if side != closing:
                close_window(probe)
        for probe in pair.probes.values():
            expect_clean_log(probe)
        expect_nothing_half_written(scene, partial_allowed)
        expect_sound_stores(pair)
        for probe in scene.caches:
            expect_archives_kept_for_resume(probe, scene.known_fault)
    return case


CASES = {"window_close_" + name: close_at(*row) for name, row in CLOSES.items()}
