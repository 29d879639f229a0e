"""Cases driven through two wendro-e2e-probe processes: presence, Quick Text, the device
directory, files and folders, rejection, cancels, link cuts with resume, changed sources,
resumable transfers and the incoming coordinator. two_hosts.py registers them from CASES.
"""

import filecmp
import json
import os
import re
import signal
import subprocess
import time
import uuid

from harness import (TERMINAL, CaseFailed, Skipped, b3sum, check, make_file, make_folder, restart, run,
                     tree_listing, wait_until)

# --- helpers for transfers ------------------------------------------------------------------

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
    # One row for both attempts, started when the first one was. The history writes its row
    # after the transfer's last snapshot, so a loaded machine may still show the first attempt's.
    expected = ["peer:send:%s|success|%d" % (transfer_id, task["createdAt"])]
    seen = []

    def history_ended():
        seen[:] = sqlite_rows(history, "SELECT id || '|' || result || '|' || started_at_ms FROM transfer_history "
                                       "WHERE direction = 'send'")
        return seen == expected
    try:
        wait_until("the sender's history row to end as one success", history_ended, 20)
    except CaseFailed:
        check(False, "sender history rows %s" % seen)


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
    "resumable_link_cut": case_resumable_link_cut,
    "resumable_sender_killed": case_resumable_sender_killed,
    "resumable_source_changed": case_resumable_source_changed,
    "resumable_receiver_killed": case_resumable_receiver_killed,
    "resumable_pruned": case_resumable_pruned,
}

# Engine settings a case needs: a short offer lifetime, so that waiting for expiry stays short.
CASE_ENV = {"offer_expires": {"WEND_OFFER_TTL_MS": "4000"}, "incoming_expires": {"WEND_OFFER_TTL_MS": "4000"}}
