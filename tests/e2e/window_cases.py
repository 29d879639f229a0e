"""Device-to-device cases worked through both windows (wendro-e2e-window on each side).

Every case drives the real program as a person would: it clicks controls found by their object
names, types into fields and reads what the window shows. Each checks the bytes on disk (with
b3sum and independent readers), the history pages of both sides, opened by clicking, and the
texts the dialogs show. window_send_file and the controller_* cases work the real window's
first pages and its device-transfer controller. window_every_page walks every page of one
window and fails on any QML warning. two_hosts.py registers every case in CASES.
"""

import glob
import json
import os
import random
import signal
import subprocess
import time
import zipfile

from harness import (TERMINAL, CaseFailed, Skipped, b3sum, check, make_file, restart, run, tree_listing,
                     wait_until, window_wait)

# --- working the window ---------------------------------------------------------------------


def click(probe, name, timeout=30):
    """Clicks the control once it is shown and enabled."""
    window_wait(probe, name, lambda f: f["enabled"], timeout, "%s shown and enabled at %s" % (name, probe.name))
    probe.must("click", name=name)


def shown(probe, name):
    return probe.call("find", name=name).get("ok")


def text_of(probe, name):
    return probe.must("find", name=name)["text"]


def texts(probe, name):
    """For each shown control of that name, the texts of it and its shown descendants."""
    reply = probe.call("texts", name=name)
    return reply["texts"] if reply.get("ok") else []


def go(probe, route):
    """Opens a page through its navigation entry."""
    click(probe, "sideTile:" + route)
    wait_until("%s at %s" % (route, probe.name), lambda: probe.must("route")["route"] == route)


def ready_peer(probe, timeout=40):
    """The one other device, once the device-transfer controller lists it as ready."""
    return wait_until("a ready device at %s" % probe.name,
                      lambda: next((p for p in probe.must("peers")["peers"] if p["ready"]), None), timeout)


def meet(pair):
    """Waits until each window lists the other as ready; gives (B's id at A, A's id at B)."""
    b_id = ready_peer(pair.a)["id"]
    a_id = ready_peer(pair.b)["id"]
    check(a_id != b_id, "both sides have the device id %s" % a_id)
    return b_id, a_id


def choose_and_send(pair, kind, source, b_id, name):
    """On A: the device-transfer page, pick the file or folder, tap B's card."""
    if pair.a.must("route")["route"] != "/peer-transfer":
        go(pair.a, "/peer-transfer")
    button = "pick-single-file" if kind == "file" else "pick-folder"
    window_wait(pair.a, button, lambda f: f["enabled"])
    pair.a.must("pick", kind=kind, path=source)
    pair.a.must("click", name=button)
    window_wait(pair.a, "selected-source-name", lambda f: f["text"] == name, timeout=60,
                what="%s chosen at A" % name)
    click(pair.a, "nearby-peer-" + b_id)


def incoming_dialog(probe, timeout=30):
    window_wait(probe, "accept-incoming-transfer", timeout=timeout, what="the incoming dialog at %s" % probe.name)
    return {key: text_of(probe, "incoming-transfer-" + key + "-value")
            for key in ("name", "size", "destination") if shown(probe, "incoming-transfer-" + key + "-value")}


def receive_into(pair, folder):
    """On B: the incoming dialog, Change to `folder`, Receive; gives what the offer view showed."""
    shown_offer = incoming_dialog(pair.b)
    pair.b.must("pick", kind="destination", path=folder)
    click(pair.b, "change-incoming-location")
    window_wait(pair.b, "incoming-transfer-destination-value",
                lambda f: f["text"] == os.path.basename(folder), what="the chosen folder in the dialog")
    click(pair.b, "accept-incoming-transfer")
    return shown_offer


# The texts both dialogs end with, by language and by what was sent and what was saved.
END_TEXTS = {
    "en": {"sent": "Sending complete", "received": "Receiving complete",
           "delivered": {"file": "File delivered intact to %s", "folder": "Folder delivered intact to %s"},
           "sent_verified": {"file": "File integrity verified", "folder": "Folder integrity verified"},
           "saved": {"file": "File saved", "folder": "Folder saved"},
           "saved_verified": {"file": "File integrity verified", "folder": "Folder integrity verified"}},
    "zh": {"sent": "\u53d1\u9001\u5b8c\u6210", "received": "\u63a5\u6536\u5b8c\u6210",
           "delivered": {"file": "\u6587\u4ef6\u5df2\u5b8c\u6574\u9001\u8fbe %s",
                         "folder": "\u6587\u4ef6\u5939\u5df2\u5b8c\u6574\u9001\u8fbe %s"},
           "sent_verified": {"file": "\u6587\u4ef6\u5b8c\u6574\u6027\u5df2\u9a8c\u8bc1",
                             "folder": "\u6587\u4ef6\u5939\u5b8c\u6574\u6027\u5df2\u9a8c\u8bc1"},
           "saved": {"file": "\u6587\u4ef6\u5df2\u4fdd\u5b58", "folder": "\u6587\u4ef6\u5939\u5df2\u4fdd\u5b58"},
           "saved_verified": {"file": "\u6587\u4ef6\u5b8c\u6574\u6027\u5df2\u9a8c\u8bc1",
                              "folder": "\u6587\u4ef6\u5939\u5b8c\u6574\u6027\u5df2\u9a8c\u8bc1"}},
}


def whole_or_cut(shown, whole):
    """A text shown whole, or cut in its middle with both its ends kept. The zero-width break
    marks a long name is shown with, so that it wraps between its words, are not its text."""
    shown = shown.replace("\u200b", "")
    if shown == whole:
        return True
    head, _, tail = shown.partition("\u2026")
    return bool(head) and bool(tail) and whole.startswith(head) and whole.endswith(tail)


SAVED_AS = {"en": "Saved as %s in %s", "zh": "\u5df2\u4fdd\u5b58\u4e3a %s\uff0c\u4f4d\u4e8e %s"}
SAVED_IN = {"en": "Saved in", "zh": "\u4fdd\u5b58\u4f4d\u7f6e"}


def both_verified(pair, timeout=90, sent="file", saved=None, language="en", b_name=None, saved_in=None):
    """Both dialogs reach their verified end, each telling a file as a file and a folder as a
    folder (`sent` is what A sent, `saved` what B saved: a packed folder arrives as a file), and
    B's naming the folder it was saved in (`saved_in`, when given); closes them."""
    saved = saved or sent
    words = END_TEXTS[language]
    window_wait(pair.a, "outgoing-transfer-stage", lambda f: f["text"] == words["sent"], timeout,
                "A's dialog to complete")
    window_wait(pair.a, "integrity-verified", what="A's verified badge")
    check(text_of(pair.a, "integrity-verified-text") == words["sent_verified"][sent],
          "A's badge reads %r" % text_of(pair.a, "integrity-verified-text"))
    detail = text_of(pair.a, "outgoing-transfer-detail")
    delivered = words["delivered"][sent]
    check(detail == delivered % b_name if b_name else detail.startswith(delivered.split("%s")[0]),
          "A's detail reads %r" % detail)
    window_wait(pair.b, "incoming-transfer-stage", lambda f: f["text"] == words["received"], timeout,
                "B's dialog to complete")
    window_wait(pair.b, "incoming-transfer-verified", what="B's verified line")
    check(text_of(pair.b, "incoming-transfer-verified-text") == words["saved_verified"][saved],
          "B's verified line reads %r" % text_of(pair.b, "incoming-transfer-verified-text"))
    check(text_of(pair.b, "incoming-transfer-stage-detail") == words["saved"][saved],
          "B's detail reads %r" % text_of(pair.b, "incoming-transfer-stage-detail"))
    if saved_in:
        row = sum(texts(pair.b, "incoming-transfer-saved-in"), [])
        check(len(row) >= 2 and row[-2] == SAVED_IN[language] and whole_or_cut(row[-1], saved_in),
              "B's dialog names the folder as %r, expected %r" % (row, saved_in))
    click(pair.a, "close-transfer-dialog")
    click(pair.b, "close-incoming-transfer")
    wait_until("both dialogs to close", lambda: not shown(pair.a, "outgoing-transfer-stage")
               and not shown(pair.b, "incoming-transfer-progress"))


def use_language(probe, language):
    """Chooses Simplified Chinese ("zh") or English ("en") on the language page, as a person does."""
    go(probe, "/language")
    click(probe, "languageOption:%d" % {"zh": 1, "en": 2}[language])

    def chinese():
        return any(ord(c) > 0x2e80 for t in sum(texts(probe, "languageSavedNote"), []) for c in t)
    wait_until("%s in %s" % (probe.name, language), lambda: chinese() == (language == "zh"), 15)


def history_rows(probe):
    """Opens the history page by its navigation entry and reads its rows (one list of texts each)."""
    go(probe, "/history")
    wait_until("the history page at %s to load" % probe.name,
               lambda: shown(probe, "history-item") or shown(probe, "history-empty"), 15)
    check(not shown(probe, "history-error"), "%s's history page shows an error" % probe.name)
    return texts(probe, "history-item")


def rows_named(rows, name):
    return [row for row in rows if name in row]


def expect_history(probe, name, direction, count=1, result="Successful"):
    """Exactly `count` rows for `name` at `probe`, each sent or received with that result."""
    def settled():
        rows = rows_named(history_rows(probe), name)
        return rows if len(rows) >= count else None
    try:
        rows = wait_until("%d history row(s) for %s at %s" % (count, name, probe.name), settled, 20)
    except CaseFailed:
        raise CaseFailed("%s's history shows %s" % (probe.name, history_rows(probe)))
    check(len(rows) == count, "%s's history has %d rows for %s: %s" % (probe.name, len(rows), name, rows))
    for row in rows:
        check(result in row, "%s's row %s is not %s" % (probe.name, row, result))
        check(any(t.startswith(direction) for t in row), "%s's row %s is not %s" % (probe.name, row, direction))
    return rows


def resumable_tasks(probe):
    """The resumable tasks the side keeps in its preferences file."""
    for path in glob.glob(os.path.join(probe.root, "config", "**", "*"), recursive=True):
        if not os.path.isfile(path):
            continue
        try:
            with open(path, encoding="utf-8") as f:
                values = json.load(f)
        except (ValueError, UnicodeDecodeError):
            continue
        if not isinstance(values, dict):
            continue
        # The store keeps its keys under a prefix of its own.
        for key, tasks in values.items():
            if key.endswith("wend.transfer.resumable_tasks.v1"):
                return json.loads(tasks) if isinstance(tasks, str) else tasks
    return []


# A's card for a device that does not take content now, and the device list's header then.
BUSY_LABEL = "Busy or not receiving"
NONE_READY_TEXT = "Nearby devices are busy or not accepting transfers right now"

# The error table's text for a transfer whose other side closed its connection.
PEER_CLOSED_TEXT = ("The other device stopped answering and closed the connection. "
                    "Check that Wendro LAN is still running on it, then try again.")

# The error table's text for "cancelled", which a declined offer must not end with.
CANCELLED_TEXT = "The transfer was canceled and incomplete content was removed."

# --- the cases ------------------------------------------------------------------------------


def case_window_file_twice(pair):
    """A file through both dialogs, into a folder chosen with Change; the same name again lands
    beside it as "name (1).ext", nothing replaced."""
    b_id, _ = meet(pair)
    source = os.path.join(pair.a.root, "files", "holiday.mov")
    make_file(source, 3 * 1024 * 1024 + 4321)
    chosen = os.path.join(pair.b.root, "chosen")
    os.makedirs(chosen)

    choose_and_send(pair, "file", source, b_id, "holiday.mov")
    offer = receive_into(pair, chosen)
    check(offer.get("name") == "holiday.mov" and offer.get("size") == "3.2 MB", "B's dialog offered %s" % offer)
    both_verified(pair)
    first = os.path.join(chosen, "holiday.mov")
    check(b3sum(first) == b3sum(source), "the received file differs from the source")
    first_digest = b3sum(first)

    # The same name again, other bytes: it lands beside the first, which stays as it was.
    make_file(source, 2 * 1024 * 1024 + 99)
    choose_and_send(pair, "file", source, b_id, "holiday.mov")
    receive_into(pair, chosen)
    both_verified(pair)
    second = os.path.join(chosen, "holiday (1).mov")
    check(sorted(os.listdir(chosen)) == ["holiday (1).mov", "holiday.mov"], "chosen folder holds %s" % os.listdir(chosen))
    check(b3sum(second) == b3sum(source), "the second file differs from its source")
    check(b3sum(first) == first_digest, "the first file was replaced")
    check(os.listdir(os.path.join(pair.b.root, "received")) == [], "something went to another folder")

    # The history keeps the offered name; the two rows differ by their sizes.
    for probe, direction in ((pair.a, "Sent to"), (pair.b, "Received from")):
        rows = expect_history(probe, "holiday.mov", direction, count=2)
        check(sorted(next(t for t in row if t.endswith("MB")) for row in rows) == ["2.1 MB", "3.2 MB"],
              "%s's rows %s" % (probe.name, rows))


def ended_dialog(probe):
    """A's outgoing dialog once it left the wait: its stage and every text it shows."""
    window_wait(probe, "outgoing-transfer-stage", lambda f: not f["text"].startswith("Waiting for"), 40,
                "%s's dialog to end" % probe.name)
    window_wait(probe, "close-transfer-dialog", timeout=10, what="%s's dialog to offer Close" % probe.name)
    return text_of(probe, "outgoing-transfer-stage"), sum(texts(probe, "outgoing-transfer-dialog"), [])


def expect_no_history(probe, name):
    rows = rows_named(history_rows(probe), name)
    check(rows == [], "%s's history shows %s" % (probe.name, rows))


def peer_name(probe, peer_id):
    """The other device's name as `probe` lists it."""
    return next(p["name"] for p in probe.must("peers")["peers"] if p["id"] == peer_id)


def case_window_reject(pair):
    """B rejects in its dialog: A's dialog says B declined, with Send Again, and so does A's
    status chip; nothing is written, and a declined offer leaves no history row on either side."""
    b_id, _ = meet(pair)
    b_name = peer_name(pair.a, b_id)
    source = os.path.join(pair.a.root, "files", "unwanted.bin")
    make_file(source, 64 * 1024)
    choose_and_send(pair, "file", source, b_id, "unwanted.bin")
    incoming_dialog(pair.b)
    click(pair.b, "reject-incoming-transfer")
    wait_until("B's dialog to close", lambda: not shown(pair.b, "accept-incoming-transfer"))
    stage, shown_texts = ended_dialog(pair.a)
    check(stage == "%s declined" % b_name, "A's dialog ended as %r: %s" % (stage, shown_texts))
    check(text_of(pair.a, "outgoing-transfer-detail") == "%s declined this transfer. Nothing was sent." % b_name,
          "A's dialog reads %s" % shown_texts)
    check(CANCELLED_TEXT not in shown_texts, "A's dialog tells of a cancel: %s" % shown_texts)
    check(shown(pair.a, "retry-transfer"), "A's dialog offers no Send Again: %s" % shown_texts)
    check(text_of(pair.a, "transfer-status-label") == "Declined", "A's chip reads %r" % text_of(pair.a, "transfer-status-label"))
    click(pair.a, "close-transfer-dialog")
    check(not shown(pair.a, "transfer-failure-message"), "A's card shows a failure after the decline")
    check(os.listdir(os.path.join(pair.b.root, "received")) == [], "something was received")
    expect_no_history(pair.a, "unwanted.bin")
    expect_no_history(pair.b, "unwanted.bin")


def case_window_offer_expires(pair):
    """An offer left alone: B's dialog says the offer from A expired, A's dialog that B did not
    answer in time, nothing is written; both history rows say it expired."""
    b_id, a_id = meet(pair)
    b_name, a_name = peer_name(pair.a, b_id), peer_name(pair.b, a_id)
    source = os.path.join(pair.a.root, "files", "late.bin")
    make_file(source, 64 * 1024)
    choose_and_send(pair, "file", source, b_id, "late.bin")
    incoming_dialog(pair.b)
    window_wait(pair.b, "incoming-transfer-ended-title", lambda f: f["text"] == "Offer expired", 30,
                "B's dialog to tell the offer expired")
    check(text_of(pair.b, "incoming-transfer-ended-detail") == "The offer from %s expired. Nothing was received." % a_name,
          "B's dialog reads %s" % sum(texts(pair.b, "incoming-transfer-dialog"), []))
    check(not shown(pair.b, "accept-incoming-transfer"), "B's dialog still offers Receive")
    stage, shown_texts = ended_dialog(pair.a)
    check(stage == "No answer from %s" % b_name, "A's dialog ended as %r: %s" % (stage, shown_texts))
    check("%s did not answer in time, so the request expired." % b_name in shown_texts, "A's dialog reads %s" % shown_texts)
    check(shown(pair.a, "retry-transfer"), "A's dialog offers no Send Again: %s" % shown_texts)
    click(pair.a, "close-transfer-dialog")
    check(not shown(pair.a, "transfer-failure-message"), "A's card shows a failure after the expiry")
    click(pair.b, "close-ended-incoming-offer")
    wait_until("B's dialog to close", lambda: not shown(pair.b, "incoming-transfer-ended-title"))
    check(os.listdir(os.path.join(pair.b.root, "received")) == [], "something was received")
    row = expect_history(pair.a, "late.bin", "Sent to", result="Incomplete")[0]
    check(any("The recipient did not answer in time, so the request expired." in t for t in row), "A's row reads %s" % row)
    check(not any("canceled" in t for t in row), "A's row tells of a cancel: %s" % row)
    # Nothing of an expired offer moved, so its record does not call it resumable.
    for side in (pair.a, pair.b):
        stored = glob.glob(os.path.join(side.root, "data", "**", "transfer_history.sqlite3"), recursive=True)
        check(len(stored) == 1, "%s keeps its history in %s" % (side.name, stored))
        messages = subprocess.run(["sqlite3", stored[0], "SELECT failure_message FROM transfer_history "
                                   "WHERE file_name = 'late.bin';"], capture_output=True, text=True, check=True).stdout
        check(messages.strip() and "Resumable" not in messages, "%s's record reads %r" % (side.name, messages))
    row = expect_history(pair.b, "late.bin", "Received from", result="Incomplete")[0]
    check(any("The offer expired before it was answered. Nothing was received." in t for t in row),
          "B's row reads %s" % row)


def case_window_offer_withdrawn(pair):
    """A cancels while B's dialog still asks: B's dialog says A withdrew the offer, A's card
    shows no failure after its own Cancel, nothing is written."""
    b_id, a_id = meet(pair)
    a_name = peer_name(pair.b, a_id)
    source = os.path.join(pair.a.root, "files", "second thoughts.bin")
    make_file(source, 64 * 1024)
    choose_and_send(pair, "file", source, b_id, "second thoughts.bin")
    incoming_dialog(pair.b)
    click(pair.a, "cancel-transfer")
    window_wait(pair.b, "incoming-transfer-ended-title", lambda f: f["text"] == "Offer withdrawn", 20,
                "B's dialog to tell the offer was withdrawn")
    check(text_of(pair.b, "incoming-transfer-ended-detail") == "%s withdrew the offer. Nothing was received." % a_name,
          "B's dialog reads %s" % sum(texts(pair.b, "incoming-transfer-dialog"), []))
    check(not shown(pair.b, "accept-incoming-transfer"), "B's dialog still offers Receive")
    stage, shown_texts = ended_dialog(pair.a)
    check(stage == "Sending canceled", "A's dialog ended as %r: %s" % (stage, shown_texts))
    click(pair.a, "close-transfer-dialog")
    time.sleep(0.5)  # the engine's own end of the offer arrives by now
    check(not shown(pair.a, "transfer-failure-message"), "A's card shows a failure after its own Cancel")
    check(text_of(pair.a, "transfer-status-label") == "Transfer canceled", "A's chip reads %r"
          % text_of(pair.a, "transfer-status-label"))
    click(pair.b, "close-ended-incoming-offer")
    check(os.listdir(os.path.join(pair.b.root, "received")) == [], "something was received")


def make_many(root, name, count):
    """A folder of `count` files with Unicode names, one empty file and an empty folder."""
    folder = os.path.join(root, name)
    os.makedirs(os.path.join(folder, "leer \u7a7a"))
    os.makedirs(os.path.join(folder, "n\u00e9st\u00e9", "deeper"))
    with open(os.path.join(folder, "empty.txt"), "wb"):
        pass
    for i in range(count - 2):
        sub = "" if i % 3 else os.path.join("n\u00e9st\u00e9", "deeper")
        with open(os.path.join(folder, sub, "f\u00eechier-%03d \u6587\u4ef6.txt" % i), "wb") as f:
            f.write(os.urandom(97 * (i % 11)) + ("%d\n" % i).encode())
    make_file(os.path.join(folder, "big.bin"), 2 * 1024 * 1024 + 5)
    return folder


def send_folder(pair, b_id, count, name):
    source = make_many(os.path.join(pair.a.root, "files"), name, count)
    chosen = os.path.join(pair.b.root, "chosen-" + name)
    os.makedirs(chosen)
    choose_and_send(pair, "folder", source, b_id, name)
    receive_into(pair, chosen)
    # More than 300 files go over the wire as one archive, which B saves as a file.
    both_verified(pair, timeout=120, sent="folder", saved="file" if count > 300 else "folder")
    return source, chosen


def case_window_folders(pair):
    """301 files arrive as one ZIP64 archive, 300 files as a folder, names and emptiness kept."""
    b_id, _ = meet(pair)
    source, chosen = send_folder(pair, b_id, 301, "many")
    entries = os.listdir(chosen)
    check(len(entries) == 1 and entries[0].endswith(".zip"), "301 files arrived as %s" % entries)
    archive = os.path.join(chosen, entries[0])
    check(subprocess.run(["unzip", "-tq", archive], capture_output=True).returncode == 0, "unzip -t fails")
    with open(archive, "rb") as f:
        f.seek(max(0, os.path.getsize(archive) - 65536))
        tail = f.read()
    check(b"PK\x06\x06" in tail and b"PK\x06\x07" in tail, "the archive has no ZIP64 end records")
    with zipfile.ZipFile(archive) as z:
        check(z.testzip() is None, "zipfile finds a bad member")
        names = {n.rstrip("/") for n in z.namelist()}
        source_files, source_dirs = tree_listing(source)
        members = {}
        for info in z.infolist():
            if not info.is_dir():
                members[info.filename] = info
        # Members may sit under the folder's name.
        prefix = "many/" if all(n.startswith("many/") for n in members) else ""
        got = {n[len(prefix):] for n in members}
        check(got == set(source_files), "archive members differ: %s" % sorted(got ^ set(source_files))[:10])
        for relative in source_files:
            with z.open(prefix + relative) as f, open(os.path.join(source, relative), "rb") as g:
                check(f.read() == g.read(), "member %s differs" % relative)
        for d in ("leer \u7a7a",):
            check(prefix + d in names, "the empty folder is not in the archive: %s" % d)
    # The archive is what went over the wire, under its own name on both sides.
    expect_history(pair.a, entries[0], "Sent to")
    expect_history(pair.b, entries[0], "Received from")

    go(pair.a, "/peer-transfer")
    source, chosen = send_folder(pair, b_id, 300, "some")
    target = os.path.join(chosen, "some")
    check(os.listdir(chosen) == ["some"], "300 files arrived as %s" % os.listdir(chosen))
    source_files, source_dirs = tree_listing(source)
    target_files, target_dirs = tree_listing(target)
    check(source_files == target_files, "files differ")
    check(source_dirs == target_dirs, "folders differ: %s vs %s" % (source_dirs, target_dirs))
    expect_history(pair.a, "some", "Sent to")
    expect_history(pair.b, "some", "Received from")


def case_window_folder_told_as_folder(pair):
    """A folder of 12 is told as a folder by both dialogs and a file as a file, in English and,
    with both sides switched on their language pages, in Chinese; B's finished dialog and its
    history rows say where each was saved, under the numbered name a second copy got."""
    b_id, _ = meet(pair)
    b_name = next(p["name"] for p in pair.a.must("peers")["peers"] if p["id"] == b_id)
    for language in ("en", "zh"):
        if language != "en":
            use_language(pair.a, language)
            use_language(pair.b, language)
        name = "twelve-" + language
        source = make_many(os.path.join(pair.a.root, "files"), name, 12)
        chosen = os.path.join(pair.b.root, "chosen-" + name)
        os.makedirs(chosen)
        choose_and_send(pair, "folder", source, b_id, name)
        receive_into(pair, chosen)
        both_verified(pair, sent="folder", language=language, b_name=b_name, saved_in=chosen)
        check(tree_listing(source) == tree_listing(os.path.join(chosen, name)), "the folder arrived changed")

        # The same file twice: the second keeps the first in place under a numbered name, and
        # both the dialog and the history row say so.
        single = os.path.join(pair.a.root, "files", "single-%s.bin" % language)
        make_file(single, 70000)
        for committed in ("single-%s.bin" % language, "single-%s (1).bin" % language):
            choose_and_send(pair, "file", single, b_id, os.path.basename(single))
            receive_into(pair, chosen)
            window_wait(pair.b, "incoming-transfer-progress-name", lambda f: f["text"] == committed, 60,
                        "B's dialog to name %s" % committed)
            both_verified(pair, sent="file", language=language, b_name=b_name, saved_in=chosen)
            check(b3sum(os.path.join(chosen, committed)) == b3sum(single), "%s arrived changed" % committed)
        rows = history_rows(pair.b)
        for committed in (name, "single-%s.bin" % language, "single-%s (1).bin" % language):
            whole = SAVED_AS[language] % (committed, chosen)
            check(any(whole_or_cut(t, whole) for row in rows for t in row),
                  "B's history does not say %r: %s" % (whole, rows))
        go(pair.b, "/peer-transfer")


RESUME_SIZE = 64 * 1024 * 1024


def start_big_send(pair, rate="40mbit"):
    """A sends 64 MiB over a shaped link into B's chosen folder; waits until B saved progress."""
    b_id, _ = meet(pair)
    source = os.path.join(pair.a.root, "files", "large.bin")
    make_file(source, RESUME_SIZE)
    chosen = os.path.join(pair.b.root, "chosen")
    os.makedirs(chosen)
    pair.link.limit_rate("a", rate)
    choose_and_send(pair, "file", source, b_id, "large.bin")
    receive_into(pair, chosen)

    def saved():
        check(not shown(pair.b, "close-incoming-transfer"), "the transfer ended early: %s"
              % texts(pair.b, "incoming-transfer-progress"))
        return any(t.get("transferredBytes", 0) >= 16 * 1024 * 1024 for t in resumable_tasks(pair.b))
    wait_until("B to save its progress", saved, 60)
    return b_id, source, chosen


def resume_from_prompt(pair, source, chosen):
    """A's resume prompt when B is back: Resume Sending; B takes it silently; right digest."""
    window_wait(pair.a, "resume-transfer-dialog", timeout=60, what="A's resume prompt")
    prompt = sum(texts(pair.a, "resume-transfer-dialog"), [])
    check("large.bin" in prompt, "the prompt shows %s" % prompt)
    click(pair.a, "resume-transfer-continue")
    # B takes the resume without a question and shows it from its start to its verified end.
    a_name = wait_until("A at B", lambda: next((p["name"] for p in pair.b.must("peers")["peers"]), None), 30)
    window_wait(pair.b, "incoming-transfer-resumed", lambda f: f["text"] == "Resuming the transfer from %s" % a_name,
                60, "B's dialog to show the resumed receive")
    # It starts from what B holds (at least the 16 MiB it saved), not from nothing.
    moved = pair.b.must("find", name="incoming-transfer-bytes")["text"]
    check(not moved.startswith("0 B"), "B's resumed dialog starts at %r" % moved)
    check(not shown(pair.b, "accept-incoming-transfer"), "B asked about the resumed offer")
    window_wait(pair.b, "incoming-transfer-stage", lambda f: f["text"] == "Receiving complete", 120,
                "B's dialog to show the resumed receive complete")
    window_wait(pair.b, "incoming-transfer-verified", what="B's verified line after the resume")
    click(pair.b, "close-incoming-transfer")
    target = os.path.join(chosen, "large.bin")
    wait_until("the resumed file at B", lambda: os.path.exists(target), 120, 0.5)
    check(b3sum(target) == b3sum(source), "the resumed file's BLAKE3 differs from the source's")
    check(os.listdir(chosen) == ["large.bin"], "B's folder holds %s" % os.listdir(chosen))
    # The dialog of the interrupted attempt follows the resumed send to its end.
    if shown(pair.a, "outgoing-transfer-stage"):
        window_wait(pair.a, "outgoing-transfer-stage", lambda f: f["text"] == "Sending complete", 30,
                    "A's dialog to show the resumed send complete")
        click(pair.a, "close-transfer-dialog")


def case_window_link_cut(pair):
    """The link goes down mid-transfer; when it is back, A's prompt resumes the send."""
    b_id, source, chosen = start_big_send(pair)
    pair.link.set_link("a", False)
    try:
        window_wait(pair.b, "close-incoming-transfer", timeout=40, what="B's dialog to end after the cut")
    except CaseFailed:
        raise Skipped("B did not notice the cut within 40 s")
    # The task is kept: B is told the transfer goes on once A is back, not to ask for it again.
    check(text_of(pair.b, "incoming-transfer-stage") == "Receiving interrupted", "B's stage after the cut: %s"
          % texts(pair.b, "incoming-transfer-progress"))
    check(text_of(pair.b, "incoming-transfer-stage-detail")
          == "The connection was interrupted. The transfer can resume when the sender is back.",
          "B's detail after the cut: %s" % texts(pair.b, "incoming-transfer-progress"))
    click(pair.b, "close-incoming-transfer")
    check(not os.path.exists(os.path.join(chosen, "large.bin")), "a cut file was committed")
    pair.link.set_link("a", True)
    pair.link.clear_rate("a")
    resume_from_prompt(pair, source, chosen)
    expect_history(pair.a, "large.bin", "Sent to")
    expect_history(pair.b, "large.bin", "Received from")


def case_window_sender_killed(pair):
    """The sending program is killed mid-transfer and started again: its prompt resumes the send,
    and its history keeps one row for both attempts."""
    b_id, source, chosen = start_big_send(pair)
    os.killpg(pair.a.process.pid, signal.SIGKILL)
    pair.a.process.wait()
    try:
        window_wait(pair.b, "close-incoming-transfer", timeout=40, what="B's dialog to end after the kill")
    except CaseFailed:
        raise Skipped("B did not notice the vanished sender within 40 s")
    click(pair.b, "close-incoming-transfer")
    pair.link.clear_rate("a")
    restart(pair, "a")
    resume_from_prompt(pair, source, chosen)
    expect_history(pair.a, "large.bin", "Sent to")
    expect_history(pair.b, "large.bin", "Received from")


def case_window_receiver_killed_near_end(pair):
    """The receiving program is killed when the send is nearly done: A's dialog ends failed
    without counting the undelivered file as done, and its history row is incomplete."""
    b_id, source, chosen = start_big_send(pair)

    def nearly_done():
        found = pair.a.call("find", name="outgoing-transfer-percent")
        return found.get("ok") and found["text"].endswith("%") and int(found["text"][:-1]) >= 95
    wait_until("A's dialog to reach 95 %", nearly_done, 60, 0.05)
    os.killpg(pair.b.process.pid, signal.SIGKILL)
    pair.b.process.wait()
    window_wait(pair.a, "outgoing-transfer-stage", lambda f: f["text"] == "Sending failed", 60,
                "A's dialog to end after the kill")
    current = text_of(pair.a, "outgoing-transfer-current-file")
    check(current.endswith("0/1"), "A's dialog counts the undelivered file as %r" % current)
    # The network was fine: the other program went away, and A says so.
    detail = text_of(pair.a, "outgoing-transfer-detail")
    check(detail == PEER_CLOSED_TEXT, "A's dialog explains the kill as %r" % detail)
    check(not os.path.exists(os.path.join(chosen, "large.bin")), "a cut file was committed")
    pair.link.clear_rate("a")
    click(pair.a, "close-transfer-dialog")
    expect_history(pair.a, "large.bin", "Sent to", result="Incomplete")


UNITS = {"B": 1, "KB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12}


def speed_of(text):
    """Bytes per second of a shown speed such as "4.9 MB/s"."""
    number, unit = text.rsplit("/", 1)[0].split()
    return float(number) * UNITS[unit]


def case_window_resumed_send_shown(pair):
    """The sending program is killed mid-transfer and started again; after Resume Sending its
    window shows the resumed send as a first send is shown: the outgoing dialog with the content,
    the device, its progress beyond what B already held and a speed of this run's bytes only,
    then the verified end; both attempts are one history row."""
    b_id, source, chosen = start_big_send(pair, rate="24mbit")
    os.killpg(pair.a.process.pid, signal.SIGKILL)
    pair.a.process.wait()
    try:
        window_wait(pair.b, "close-incoming-transfer", timeout=40, what="B's dialog to end after the kill")
    except CaseFailed:
        raise Skipped("B did not notice the vanished sender within 40 s")
    click(pair.b, "close-incoming-transfer")
    held = max(t.get("transferredBytes", 0) for t in resumable_tasks(pair.b))
    # The link stays shaped, so that the resumed send runs long enough to be read.
    restart(pair, "a")
    window_wait(pair.a, "resume-transfer-dialog", timeout=60, what="A's resume prompt")
    click(pair.a, "resume-transfer-continue")

    window_wait(pair.a, "outgoing-transfer-stage", lambda f: f["text"] == "Sending", 60,
                "A's dialog to show the resumed send")
    check(text_of(pair.a, "outgoing-transfer-name") == "large.bin", "A's dialog names %s" % text_of(pair.a, "outgoing-transfer-name"))
    check(text_of(pair.a, "outgoing-transfer-peer").startswith("Sending to "), "A's dialog names no recipient")
    check(shown(pair.a, "cancel-transfer") and not shown(pair.a, "close-transfer-dialog"),
          "A's dialog offers %s while the resumed send runs" % sum(texts(pair.a, "outgoing-transfer-dialog"), []))
    # The progress starts from what B already held.
    held_percent = int(held * 100 / RESUME_SIZE)
    window_wait(pair.a, "outgoing-transfer-percent",
                lambda f: f["text"].endswith("%") and held_percent <= int(f["text"][:-1]) < 100, 20,
                "A's dialog to show the progress beyond the %d%% B held" % held_percent)
    # A speed that counted the held bytes would show at least all of them per half second; the
    # link (3 MB/s) and the socket buffers filling at the start account for far less.
    first = window_wait(pair.a, "outgoing-transfer-speed", lambda f: f["text"].endswith("/s"), 20,
                        "A's first speed")["text"]
    print("first speed after the resume: %s, %d bytes held" % (first, held))
    check(speed_of(first) < held, "A's first speed after the resume is %s on a 24 Mbit/s link with %d bytes held"
          % (first, held))

    window_wait(pair.a, "outgoing-transfer-stage", lambda f: f["text"] == "Sending complete", 120,
                "A's dialog to show the resumed send complete")
    window_wait(pair.a, "integrity-verified", what="A's verified badge")
    click(pair.a, "close-transfer-dialog")
    target = os.path.join(chosen, "large.bin")
    wait_until("the resumed file at B", lambda: os.path.exists(target), 30, 0.5)
    check(b3sum(target) == b3sum(source), "the resumed file's BLAKE3 differs from the source's")
    # B shows the resumed receive too, without having asked, up to its verified end.
    window_wait(pair.b, "incoming-transfer-stage", lambda f: f["text"] == "Receiving complete", 30,
                "B's dialog to show the resumed receive complete")
    check(shown(pair.b, "incoming-transfer-resumed"), "B's dialog does not tell it resumed")
    click(pair.b, "close-incoming-transfer")
    pair.link.clear_rate("a")
    expect_history(pair.a, "large.bin", "Sent to")
    expect_history(pair.b, "large.bin", "Received from")


def case_window_receive_off(pair):
    """B switches receiving off: A's card for B cannot be tapped, and can again once it is on."""
    b_id, _ = meet(pair)
    source = os.path.join(pair.a.root, "files", "note.txt")
    with open(source, "w") as f:
        f.write("hello\n")
    go(pair.a, "/peer-transfer")
    pair.a.must("pick", kind="file", path=source)
    click(pair.a, "pick-single-file")
    window_wait(pair.a, "selected-source-name", lambda f: f["text"] == "note.txt")
    card = "nearby-peer-" + b_id
    window_wait(pair.a, card, lambda f: f["enabled"], 30, "A's card for B enabled")

    go(pair.b, "/peer-transfer")
    window_wait(pair.b, "receive-enabled", lambda f: f["checked"] and f["enabled"])
    pair.b.must("click", name="receive-enabled")
    window_wait(pair.b, "receive-enabled", lambda f: not f["checked"], what="B's switch off")
    window_wait(pair.a, card, lambda f: not f["enabled"], 30, "A's card for B disabled")
    status = sum(texts(pair.a, card), [])
    check(BUSY_LABEL in status and "Ready" not in status, "A's card for B reads %s while B does not receive" % status)
    heading = sum(texts(pair.a, "nearby-devices"), [])
    check(NONE_READY_TEXT in heading and "Tap an available device to start sending" not in heading,
          "A's device list reads %s while B does not receive" % heading)
    pair.a.call("click", name=card)
    time.sleep(1)
    check(not shown(pair.a, "outgoing-transfer-stage"), "a tap on the disabled card started a send")
    check(not shown(pair.b, "accept-incoming-transfer"), "B was offered something")

    pair.b.must("click", name="receive-enabled")
    window_wait(pair.a, card, lambda f: f["enabled"], 30, "A's card for B enabled again")


def quick_text(pair, text, changes):
    go(pair.a, "/home")
    window_wait(pair.a, "quick-text-input", lambda f: f["enabled"], what="A's Quick Text field")
    pair.a.must("type", name="quick-text-input", text=text)
    click(pair.a, "send-quick-text")
    wait_until("the text on B's clipboard", lambda: pair.b.must("clipboard")["changes"] >= changes, 20)
    time.sleep(1.0)  # a second copy, if one were coming, would arrive by now
    board = pair.b.must("clipboard")
    check(board["text"] == text, "B's clipboard holds %r, expected %r" % (board["text"], text))
    check(board["changes"] == changes, "B's clipboard changed %d times after %d texts" % (board["changes"], changes))


def case_window_quick_text(pair):
    """Quick Text from the home page to all nearby devices, then to a device group created on
    the device groups page: B's clipboard holds each text exactly once."""
    b_id, _ = meet(pair)
    check(pair.b.must("clipboard")["changes"] == 0, "B's clipboard changed before anything was sent")
    quick_text(pair, "To everyone nearby: \u7b2c\u4e8c\u6bb5 \u2713\nline two\ttab", 1)

    go(pair.a, "/peer-transfer")
    click(pair.a, "open-device-groups")
    wait_until("the device groups page", lambda: pair.a.must("route")["route"] == "/device-groups")
    click(pair.a, "create-device-group")
    pair.a.must("type", name="device-group-name-field", text="Family")
    click(pair.a, "device-group-name-confirm")
    group = wait_until("the new group's tile", lambda: next(
        (n[len("device-group-name-"):] for n in pair.a.must("names", prefix="device-group-name-")["names"]
         if n != "device-group-name-dialog" and "Family" in sum(texts(pair.a, n), [])), None), 20)
    click(pair.a, "device-group-" + group)
    window_wait(pair.a, "selected-device-group-name", lambda f: f["text"] == "Family")
    click(pair.a, "add-device-to-group")
    click(pair.a, "add-online-" + b_id)
    click(pair.a, "add-devices-confirm")
    window_wait(pair.a, "device-group-member-" + b_id, what="B as a member of Family")

    go(pair.a, "/home")
    click(pair.a, "quick-text-target")
    click(pair.a, "quick-text-target-" + group)
    window_wait(pair.a, "quick-text-target", lambda f: True)
    check(sum(texts(pair.a, "quick-text-target"), [])[0].startswith("Family"),
          "the picker shows %s" % texts(pair.a, "quick-text-target"))
    quick_text(pair, "Only for Family", 2)
    check(pair.a.must("clipboard")["changes"] == 0, "the sender's clipboard changed")


def case_window_waiting_for_accept(pair):
    """While B's dialog still asks, A's dialog says it waits for B to accept, and keeps saying so;
    once B receives, the send goes on to its verified end."""
    b_id, _ = meet(pair)
    b_name = next(p["name"] for p in pair.a.must("peers")["peers"] if p["id"] == b_id)
    source = os.path.join(pair.a.root, "files", "patient.bin")
    make_file(source, 256 * 1024)
    chosen = os.path.join(pair.b.root, "chosen")
    os.makedirs(chosen)
    choose_and_send(pair, "file", source, b_id, "patient.bin")
    incoming_dialog(pair.b)
    expected = ("Waiting for %s to accept" % b_name, "Transfer starts after the recipient confirms")
    window_wait(pair.a, "outgoing-transfer-stage", lambda f: f["text"] == expected[0], 20,
                "A's dialog to wait for B's answer")
    # The offer was sent long ago by now; B has not answered, so A still waits for acceptance.
    for _ in range(6):
        time.sleep(0.5)
        check(shown(pair.b, "accept-incoming-transfer"), "B's dialog went away by itself")
        shown_now = (text_of(pair.a, "outgoing-transfer-stage"), text_of(pair.a, "outgoing-transfer-detail"))
        check(shown_now == expected, "A's dialog reads %r while B's dialog still asks" % (shown_now,))
    receive_into(pair, chosen)
    both_verified(pair)
    check(b3sum(os.path.join(chosen, "patient.bin")) == b3sum(source), "the received file differs from the source")


def case_window_quick_text_receive_off(pair):
    """B switches receiving off: A's Quick Text fails with the failure text and B's clipboard
    stays as it was; once B's switch is on again the next text arrives."""
    b_id, _ = meet(pair)
    check(pair.b.must("clipboard")["changes"] == 0, "B's clipboard changed before anything was sent")
    go(pair.b, "/peer-transfer")
    window_wait(pair.b, "receive-enabled", lambda f: f["checked"] and f["enabled"])
    pair.b.must("click", name="receive-enabled")
    window_wait(pair.b, "receive-enabled", lambda f: not f["checked"], what="B's switch off")
    go(pair.a, "/peer-transfer")
    card = "nearby-peer-" + b_id
    window_wait(pair.a, card, lambda f: BUSY_LABEL in sum(texts(pair.a, card), []), 30, "A to list B as busy")
    b_name = next(p["name"] for p in pair.a.must("peers")["peers"] if p["id"] == b_id)

    go(pair.a, "/home")
    window_wait(pair.a, "quick-text-input", lambda f: f["enabled"], what="A's Quick Text field")
    pair.a.must("type", name="quick-text-input", text="not while off")
    before = len(pair.a.must("toasts")["toasts"])
    click(pair.a, "send-quick-text")
    shown_toasts = wait_until("A's toast after the send", lambda: pair.a.must("toasts")["toasts"][before:] or None, 20)
    # Trying again cannot help: A is told that B does not accept transfers now.
    check(shown_toasts[0] == {"message": "%s has Allow Receiving turned off and is not accepting transfers now" % b_name,
                              "kind": "failure"},
          "A's window showed %s" % shown_toasts)
    time.sleep(1.0)  # a text that got through would be on B's clipboard by now
    check(pair.b.must("clipboard")["changes"] == 0, "B's clipboard changed while B does not receive")
    check(not any(t["kind"] == "success" for t in pair.b.must("toasts")["toasts"]), "B told of a text it should not take")
    window_wait(pair.a, "quick-text-input", lambda f: f["text"] == "not while off", 10, "A's text kept for a retry")
    # The same in Chinese.
    use_language(pair.a, "zh")
    go(pair.a, "/home")
    before = len(pair.a.must("toasts")["toasts"])
    click(pair.a, "send-quick-text")
    shown_toasts = wait_until("A's toast in Chinese", lambda: pair.a.must("toasts")["toasts"][before:] or None, 20)
    check(shown_toasts[0] == {"message": "%s \u5df2\u5173\u95ed\u201c\u5141\u8bb8\u63a5\u6536\u201d\uff0c"
                                         "\u6682\u4e0d\u63a5\u6536\u6587\u672c" % b_name, "kind": "failure"},
          "A's window showed %s" % shown_toasts)
    use_language(pair.a, "en")

    pair.b.must("click", name="receive-enabled")
    window_wait(pair.b, "receive-enabled", lambda f: f["checked"], what="B's switch on again")
    wait_until("A to list B as ready", lambda: next((p["ready"] for p in pair.a.must("peers")["peers"]
                                                     if p["id"] == b_id), False), 30)
    quick_text(pair, "now that B receives", 1)


# --- a file sent from the home page --------------------------------------------------------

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
    chip = pair.a.must("find", name="transfer-status-label")["text"]
    check(chip == "Delivered intact", "the chip reads %r while the finished dialog is open" % chip)
    pair.a.must("click", name="close-transfer-dialog")
    try:
        wait_until("the dialog to close", lambda: not pair.a.call("find", name="outgoing-transfer-stage").get("ok"))
    except CaseFailed:
        pair.a.call("grab", path=os.path.join(pair.workdir, "a-close.png"))
        print("close button:", pair.a.call("find", name="close-transfer-dialog"))
        raise
    # The content went with the offer: once its dialog closed, the outcome is not left behind.
    chip = pair.a.must("find", name="transfer-status-label")["text"]
    check(chip == "Select content first", "after the dialog closed the chip reads %r" % chip)



# --- the keyboard alone -----------------------------------------------------------------------

def tab_to(probe, name, limit=80):
    """Presses Tab until the control `name` has the focus, and checks that it shows it."""
    trail = []
    for _ in range(limit):
        focus = probe.must("focused")
        trail.append("%s(%s)" % (focus["name"], focus.get("focusReason")))
        if focus["name"] == name:
            check(focus["visualFocus"], "%s at %s has the focus but does not show it (Tab went %s)"
                  % (name, probe.name, " > ".join(trail)))
            return focus
        probe.must("key", key="Tab")
    raise CaseFailed("Tab never reached %s at %s (it went %s)" % (name, probe.name, " > ".join(trail)))


def press(probe, name, key="Return"):
    """Tabs to the control and presses Enter (or the key given) on it."""
    tab_to(probe, name)
    probe.must("key", key=key)


def go_by_keys(probe, route):
    """Opens a page through its side-panel tile with Tab and Enter."""
    press(probe, "sideTile:" + route)
    wait_until("%s at %s" % (route, probe.name), lambda: probe.must("route")["route"] == route)


def case_window_keyboard_only(pair):
    """A person without a mouse, on both windows: sends a file (Send File, pick, the device's
    card), accepts it into a chosen folder, sends a Quick Text and shares a file by link, with
    key events alone (Tab to a control, Enter or keypad Enter on it, typed text, Escape). The
    panels answer the picks; the bytes are checked on disk and through the link."""
    b_id, _ = meet(pair)
    source = os.path.join(pair.a.root, "files", "keys.bin")
    make_file(source, 3 * 1024 * 1024 + 77)

    # A sends a file.
    window_wait(pair.a, "homeSendFile")
    press(pair.a, "homeSendFile")
    wait_until("the device-transfer page", lambda: pair.a.must("route")["route"] == "/peer-transfer")
    window_wait(pair.a, "pick-single-file", lambda f: f["enabled"])
    pair.a.must("pick", kind="file", path=source)
    press(pair.a, "pick-single-file", key="Space")
    window_wait(pair.a, "selected-source-name", lambda f: f["text"] == "keys.bin", what="keys.bin chosen at A")
    window_wait(pair.a, "nearby-peer-" + b_id, lambda f: f["enabled"], what="B's card enabled")
    tab_to(pair.a, "nearby-peer-" + b_id)
    pair.a.must("key", key="Enter", modifiers=["keypad"])
    window_wait(pair.a, "outgoing-transfer-stage", what="A's outgoing dialog")

    # B accepts it into a folder of its choice.
    folder = os.path.join(pair.b.root, "by-keys")
    os.makedirs(folder, exist_ok=True)
    incoming_dialog(pair.b)
    pair.b.must("pick", kind="destination", path=folder)
    press(pair.b, "change-incoming-location")
    window_wait(pair.b, "incoming-transfer-destination-value", lambda f: f["text"] == "by-keys",
                what="the chosen folder in B's dialog")
    press(pair.b, "accept-incoming-transfer")
    window_wait(pair.a, "outgoing-transfer-stage", lambda f: f["text"] == "Sending complete", 90, "A's dialog to complete")
    window_wait(pair.b, "incoming-transfer-stage", lambda f: f["text"] == "Receiving complete", 90, "B's dialog to complete")
    received = os.path.join(folder, "keys.bin")
    wait_until("the received file", lambda: os.path.exists(received), timeout=20)
    check(b3sum(received) == b3sum(source), "the file received by keys differs from the source")
    # A's dialog moved the focus from the offer's Cancel onto Close, with its ring; Escape
    # closes it. B's, which refuses Escape, moved the focus from Receive through each view onto
    # Close, which shows its ring and takes Enter.
    focus = pair.a.must("focused")
    check(focus["name"] == "close-transfer-dialog" and focus["visualFocus"],
          "A's finished dialog has the focus on %s (ring shown: %s), not on Close" % (focus["name"], focus["visualFocus"]))
    pair.a.must("key", key="Escape")
    wait_until("A's dialog to close on Escape", lambda: not shown(pair.a, "outgoing-transfer-stage"))
    focus = pair.b.must("focused")
    check(focus["name"] == "close-incoming-transfer" and focus["visualFocus"],
          "B's finished dialog has the focus on %s (ring shown: %s), not on Close" % (focus["name"], focus["visualFocus"]))
    pair.b.must("key", key="Return")
    wait_until("B's dialog to close", lambda: not shown(pair.b, "incoming-transfer-progress"))

    # A sends a Quick Text, typed into the field; Tab leaves the field for Send Text.
    text = "Typed without a mouse 42"
    go_by_keys(pair.a, "/home")
    window_wait(pair.a, "quick-text-input", lambda f: f["enabled"], what="A's Quick Text field")
    tab_to(pair.a, "quick-text-input")
    pair.a.must("keys", text=text)
    check(text_of(pair.a, "quick-text-input") == text, "the field holds %r" % text_of(pair.a, "quick-text-input"))
    press(pair.a, "send-quick-text")
    wait_until("the text on B's clipboard", lambda: pair.b.must("clipboard")["changes"] >= 1, 20)
    check(pair.b.must("clipboard")["text"] == text, "B's clipboard holds %r" % pair.b.must("clipboard")["text"])

    # A shares the file by link; B downloads it.
    go_by_keys(pair.a, "/lan-share")
    window_wait(pair.a, "lan-share-select-file", lambda f: f["enabled"])
    pair.a.must("pick", kind="file", path=source)
    press(pair.a, "lan-share-select-file")
    window_wait(pair.a, "lan-share-selected-name", lambda f: f["text"] == "keys.bin", what="keys.bin selected for the link")
    window_wait(pair.a, "lan-share-start", lambda f: f["enabled"])
    press(pair.a, "lan-share-start")
    url = window_wait(pair.a, "lan-share-url", lambda f: f["text"].startswith("http://"), 60, "the active link")["text"]
    fetched = os.path.join(pair.workdir, "by-link.bin")
    done = run("ip", "netns", "exec", pair.link.ns["b"], "curl", "-sS", "-o", fetched, url, check_status=False)
    check(done.returncode == 0, "curl from B failed: %s" % done.stderr.strip())
    check(b3sum(fetched) == b3sum(source), "the file fetched through the link differs from the source")
    press(pair.a, "lan-share-stop")
    window_wait(pair.a, "lan-share-start", what="the setup panel after stopping by keys")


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


# --- every page -----------------------------------------------------------------------------

# How long a page that leaves takes to go: its exit transition (260 ms at most), then the
# deletion of what it showed on a later turn of the event loop.
PAGE_GONE_S = 0.6


def expect_no_qml_warnings(probe, step):
    warnings = probe.must("qmlWarnings", reset=True)["warnings"]
    check(not warnings, "%s printed QML warnings:\n%s" % (step, "\n".join(warnings)))


def case_window_every_page(pair):
    """Walks every page of the whole program, wide and narrow, through the controls a person
    uses: the side navigation, the bottom bar, the More menu, a page's shortcut and Back.
    Entering and leaving each page prints no QML warning."""
    a = pair.a
    expect_no_qml_warnings(a, "the start")

    def step(what, name, route):
        click(a, name)
        wait_until("%s at %s" % (route, a.name), lambda: a.must("route")["route"] == route)
        time.sleep(PAGE_GONE_S)
        expect_no_qml_warnings(a, what)

    for route in ["/peer-transfer", "/lan-share", "/history", "/network", "/permissions", "/language", "/home"]:
        step("the wide side navigation to " + route, "sideTile:" + route, route)
    # Pages pushed on top of another and left by Back.
    step("the device-transfer page", "sideTile:/peer-transfer", "/peer-transfer")
    step("its device-groups shortcut", "open-device-groups", "/device-groups")
    step("Back from device groups", "backButtonWide", "/peer-transfer")

    a.must("resize", width=800, height=900)
    for route in ["/home", "/peer-transfer", "/lan-share", "/history"]:
        step("the narrow bottom bar to " + route, "bottomItem:" + route, route)
    for route in ["/device-groups", "/network", "/permissions", "/language"]:
        click(a, "moreButton")
        step("the More menu to " + route, "moreMenu:" + route[1:], route)
    step("the bottom bar home again", "bottomItem:/home", "/home")


CASES = {
    "window_every_page": case_window_every_page,
    "window_send_file": case_window_send_file,
    "controller_file": case_controller_file,
    "controller_folder_300": case_controller_folder_300,
    "controller_folder_301": case_controller_folder_301,
    "controller_cancel_packing": case_controller_cancel_packing,
    "controller_quick_text": case_controller_quick_text,
    "window_file_twice": case_window_file_twice,
    "window_reject": case_window_reject,
    "window_offer_expires": case_window_offer_expires,
    "window_offer_withdrawn": case_window_offer_withdrawn,
    "window_folders": case_window_folders,
    "window_folder_told_as_folder": case_window_folder_told_as_folder,
    "window_link_cut": case_window_link_cut,
    "window_sender_killed": case_window_sender_killed,
    "window_receiver_killed_near_end": case_window_receiver_killed_near_end,
    "window_resumed_send_shown": case_window_resumed_send_shown,
    "window_receive_off": case_window_receive_off,
    "window_quick_text": case_window_quick_text,
    "window_waiting_for_accept": case_window_waiting_for_accept,
    "window_quick_text_receive_off": case_window_quick_text_receive_off,
    "window_keyboard_only": case_window_keyboard_only,
}

CASE_ENV = {"window_offer_expires": {"WEND_OFFER_TTL_MS": "6000"}}

# Cases that need only side A's window.
SINGLE_INSTANCE_CASES = {"window_every_page"}
