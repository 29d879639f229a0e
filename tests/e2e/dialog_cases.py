"""The program's own file dialogs, worked as a person works them on a display.

Each side's window is drawn on a private X server of its own (harness.Display); the program
opens its real file dialogs there. The cases click the window's controls and the dialogs' fields with the mouse and
type paths key by key with xdotool, slowly enough for the dialog's completion list to show, then
check what the program did with the path: the bytes saved in the folder typed, the folder shown,
the source chosen.
"""

import os
import sys
import time

from harness import CaseFailed, b3sum, check, keep_stacks_of, make_file, wait_until, window_wait
from window_cases import click as driver_click
from window_cases import incoming_dialog, meet, shown, text_of

# Milliseconds between typed keys: a person's pace, slow enough for the completion list to open.
TYPING_DELAY_MS = 120


def screen(pair, probe):
    """The display the side's window is drawn on."""
    return pair.display["a" if probe is pair.a else "b"]


def person_click(pair, probe, name, timeout=30):
    """Clicks the window's control with the mouse, where the screen shows it."""
    # Where it stays for three looks in a row: a page or a dialog still sliding in moves it.
    seen = []

    def settled():
        found = probe.call("find", name=name)
        if not (found.get("ok") and found["enabled"]) or found["navigatorBusy"]:
            seen.clear()
            return None
        seen.append((found["screenX"], found["screenY"]))
        return seen[-1] if len(seen) >= 3 and len(set(seen[-3:])) == 1 else None
    x, y = wait_until("%s shown, enabled and still at %s" % (name, probe.name), settled, timeout, 0.08)
    display = screen(pair, probe)
    display.xdotool("mousemove", "--sync", x, y)
    # Where the pointer is and which window the display gives the press, beside where the window said the
    # control is: a click that does nothing can then be placed.
    pointer = dict(line.split("=", 1) for line in display.xdotool("getmouselocation", "--shell").split())
    print("%s click %s at %s: x=%d y=%d; pointer x=%s y=%s; under it %s" % (
        time.strftime("%H:%M:%S"), name, probe.name, x, y, pointer.get("X"), pointer.get("Y"), pointer.get("WINDOW")),
        file=sys.stderr, flush=True)
    presses = _presses_seen(probe)
    display.xdotool("click", "1")
    # The window logs each press it gets; one that has not come after a while is held somewhere
    # between the display and the window: say where each party stands, then go on waiting as before.
    try:
        wait_until("the press at %s" % probe.name, lambda: _presses_seen(probe) > presses, 10, 0.1)
    except CaseFailed:
        try:
            stands = _where_each_stands(display)
        except Exception as error:  # what is said here must not end the case
            stands = "  (not read: %r)" % error
        print("%s the press on %s has not reached %s's window after 10 s:\n%s" % (
            time.strftime("%H:%M:%S"), name, probe.name, stands), file=sys.stderr, flush=True)
        # Where the program's threads stand (a loop of its own that leaves input for later holds the
        # press as well as a display whose pointer is held), and the window manager's, which may hold it.
        why = "has not had the press on %s for 10 s" % name
        probe.keep_stacks(why)
        if display.manager and display.manager.poll() is None:
            keep_stacks_of(display.manager.pid, "openbox on " + display.name, probe.root, why)


def _presses_seen(probe):
    with open(probe.log_path, "rb") as f:
        return f.read().count(b"[Driver] mouse press")


def _where_each_stands(display):
    """The display's window manager and server, and each program on it: each thread's state, wait channel
    and system call."""
    lines = []
    pids = [p.pid for p in (display.manager, display.process) if p]
    for window in display.xdotool("search", "--onlyvisible", "--name", ".", check=False).split():
        pid = display.xdotool("getwindowpid", window, check=False)
        if pid.isdigit() and int(pid) not in pids:
            pids.append(int(pid))
    for pid in pids:
        for task in sorted(os.listdir("/proc/%d/task" % pid)) if os.path.isdir("/proc/%d/task" % pid) else []:
            base = "/proc/%d/task/%s/" % (pid, task)
            try:
                with open(base + "comm") as f:
                    comm = f.read().strip()
                with open(base + "stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open(base + "wchan") as f:
                    wchan = f.read().strip()
                with open(base + "syscall") as f:
                    call = f.read().split()[0]
            except OSError:
                continue
            lines.append("  pid %d task %s %s: %s in %s (syscall %s)" % (pid, task, comm, state, wchan, call))
    for ask in ("getactivewindow", "getwindowfocus", "getmouselocation"):
        lines.append("  xdotool %s: %s" % (ask, display.xdotool(ask, check=False)))
    return "\n".join(lines)


def dialog_field(probe, timeout=30):
    """The open file dialog's name field, once the dialog shows as the active window."""
    try:
        return wait_until("a file dialog at %s" % probe.name,
                          lambda: (lambda w: w if w["found"] and w["active"] else None)(probe.must("widget", name="fileNameEdit")),
                          timeout)
    except CaseFailed:
        # What the person would have seen, kept with the side's logs (--keep).
        probe.call("grab", path=os.path.join(probe.root, "no-file-dialog.png"), screen=True)
        raise


def type_into_dialog(pair, probe, path, completer=True):
    """Clicks the dialog's name field, types `path` over what it held, key by key, and presses
    Return; with `completer`, only once the completion list shows, as it does at a person's pace."""
    display = screen(pair, probe)
    field = dialog_field(probe)
    display.xdotool("mousemove", "--sync", field["screenX"], field["screenY"])
    display.xdotool("click", "1")
    wait_until("the name field to take the focus", lambda: probe.must("widget", name="fileNameEdit")["focused"], 10)
    display.xdotool("key", "ctrl+a", "BackSpace")
    display.xdotool("type", "--delay", TYPING_DELAY_MS, path)
    # xdotool returns once the keys are sent; a loaded machine may take a while to show them all.
    seen = {}
    def typed():
        seen["text"] = probe.must("widget", name="fileNameEdit").get("text")
        return seen["text"] == path
    try:
        wait_until("the typed path in the field", typed, 60)
    except CaseFailed:
        raise CaseFailed("the field holds %r after typing %r" % (seen.get("text"), path))
    # After a trailing "/" the list offers what the folder holds, which may be nothing.
    if completer and not path.endswith("/"):
        try:
            wait_until("the completion list to show", lambda: probe.must("widget", name="fileNameEdit")["popup"], 10)
        except CaseFailed:
            # What the person would have seen, kept with the side's logs (--keep).
            probe.call("grab", path=os.path.join(probe.root, "no-completion-list.png"), screen=True)
            raise
    display.xdotool("key", "Return")
    wait_until("the dialog to close at %s" % probe.name, lambda: not probe.must("widget", name="fileNameEdit")["found"], 15)


def send_file_typed(pair, b_id, source):
    """A picks `source` by typing its whole path into the file dialog and taps B's card."""
    if pair.a.must("route")["route"] != "/peer-transfer":
        person_click(pair, pair.a, "sideTile:/peer-transfer")
        wait_until("the device-transfer page at A", lambda: pair.a.must("route")["route"] == "/peer-transfer")
    person_click(pair, pair.a, "pick-single-file")
    type_into_dialog(pair, pair.a, source)
    name = os.path.basename(source)
    window_wait(pair.a, "selected-source-name", lambda f: f["text"] == name, timeout=60, what="%s chosen at A" % name)
    person_click(pair, pair.a, "nearby-peer-" + b_id)


def receive_typed(pair, typed, shown_name):
    """B changes the offer's folder by typing `typed` into the folder dialog, then receives."""
    incoming_dialog(pair.b)
    person_click(pair, pair.b, "change-incoming-location")
    type_into_dialog(pair, pair.b, typed)
    window_wait(pair.b, "incoming-transfer-destination-value", lambda f: f["text"] == shown_name,
                what="the typed folder in B's dialog")
    person_click(pair, pair.b, "accept-incoming-transfer")


def wait_saved(path, expected, timeout=90):
    wait_until("%s to be saved" % path, lambda: os.path.isfile(path) and os.path.getsize(path) == os.path.getsize(expected), timeout)
    check(b3sum(path) == b3sum(expected), "%s differs from its source" % path)


# --- the cases ------------------------------------------------------------------------------


def case_window_dialog_receive_typed_folder(pair):
    """The folder typed into the receive dialog's folder picker is the folder the file goes to:
    typed whole, without a trailing "/", with the completion list showing, while the dialog
    shows its parent (B's home folder), and again with the trailing "/"."""
    b_id, _ = meet(pair)
    home = pair.b.root
    source = os.path.join(pair.a.root, "files", "typed-receive.bin")
    make_file(source, 300 * 1024)
    before = set(os.listdir(home))
    for round, suffix in ((1, ""), (2, "/")):
        typed = os.path.join(home, "typed-%d" % round)
        os.makedirs(typed)
        send_file_typed(pair, b_id, source)
        receive_typed(pair, typed + suffix, os.path.basename(typed))
        wait_saved(os.path.join(typed, "typed-receive.bin"), source)
        stray = [n for n in os.listdir(home) if n not in before and not n.startswith("typed-")]
        check(not stray, "B saved %s beside the typed folder" % stray)
        driver_click(pair.a, "close-transfer-dialog", timeout=60)
        driver_click(pair.b, "close-incoming-transfer", timeout=60)
        wait_until("both dialogs to close", lambda: not shown(pair.a, "outgoing-transfer-stage")
                   and not shown(pair.b, "incoming-transfer-progress"))


def pick_typed(pair, probe, button, typed, shown_name, name_control, remove_control, completer=True):
    """Opens the picker behind `button`, types `typed` into its dialog and checks that the window
    shows `shown_name` as the chosen source; then removes it again."""
    person_click(pair, probe, button)
    type_into_dialog(pair, probe, typed, completer)
    window_wait(probe, name_control, lambda f: f["text"] == shown_name, 60,
                "%s chosen through %s with %r typed" % (shown_name, button, typed))
    person_click(pair, probe, remove_control)
    wait_until("the choice removed", lambda: not shown(probe, name_control), 20)


def case_window_dialog_typed_pickers(pair):
    """Every picker takes the path typed into its dialog: the send-folder and link-share pickers
    with a folder typed with and without a trailing "/", a child of the folder the dialog shows
    and an unrelated one, a file typed whole into the name field; and the folder picker that
    opens when B receives without a folder chosen before, whose folder the file is saved in."""
    b_id, _ = meet(pair)
    home = pair.a.root
    child = os.path.join(home, "pick-me")
    elsewhere = os.path.join(home, "files", "deep", "elsewhere")
    for folder in (child, elsewhere):
        os.makedirs(folder)
        with open(os.path.join(folder, "inside.txt"), "w") as f:
            f.write("in %s\n" % folder)
    lone = os.path.join(home, "files", "lone file.bin")
    make_file(lone, 64 * 1024)

    person_click(pair, pair.a, "sideTile:/peer-transfer")
    wait_until("the device-transfer page at A", lambda: pair.a.must("route")["route"] == "/peer-transfer")
    for typed in (child, child + "/", elsewhere):
        pick_typed(pair, pair.a, "pick-folder", typed, os.path.basename(typed.rstrip("/")),
                   "selected-source-name", "remove-selected-source")

    person_click(pair, pair.a, "sideTile:/lan-share")
    wait_until("the link-sharing page at A", lambda: pair.a.must("route")["route"] == "/lan-share")
    for typed in (child, elsewhere + "/"):
        pick_typed(pair, pair.a, "lan-share-select-folder", typed, os.path.basename(typed.rstrip("/")),
                   "lan-share-selected-name", "lan-share-remove-source")
    pick_typed(pair, pair.a, "lan-share-select-file", lone, "lone file.bin", "lan-share-selected-name",
               "lan-share-remove-source")

    # B has no folder yet: Receive opens the folder picker, and the typed folder is used.
    chosen = os.path.join(pair.b.root, "first-folder")
    os.makedirs(chosen)
    send_file_typed(pair, b_id, lone)
    offer = incoming_dialog(pair.b)
    check(offer.get("destination") == "Choose a save location", "B's dialog offers %s" % offer)
    person_click(pair, pair.b, "accept-incoming-transfer")
    type_into_dialog(pair, pair.b, chosen)
    wait_saved(os.path.join(chosen, "lone file.bin"), lone)


def key_tab_to(pair, probe, name, limit=60):
    """Presses Tab on the display until the control `name` has the focus."""
    trail = []
    for _ in range(limit):
        focus = probe.must("focused")
        trail.append(focus["name"])
        if focus["name"] == name:
            return focus
        screen(pair, probe).xdotool("key", "Tab")
        time.sleep(0.15)
    raise CaseFailed("Tab never reached %s at %s (it went %s)" % (name, probe.name, " > ".join(trail)))


def focus_back_on(probe, name, what):
    """After a file dialog closed: the focus is on the control that opened it, with its ring."""
    try:
        focus = wait_until("the focus back on %s at %s after %s" % (name, probe.name, what),
                           lambda: (lambda f: f if f["name"] == name else None)(probe.must("focused")), 10)
    except CaseFailed:
        raise CaseFailed("after %s the focus is on %s, not on %s" % (what, probe.must("focused"), name))
    check(focus["visualFocus"], "%s has the focus after %s but shows no ring" % (name, what))


def case_window_dialog_focus_comes_back(pair):
    """Worked with the keys: each file dialog, answered or cancelled with Escape, gives the focus
    back to the control that opened it, with its ring: Select File and Select Folder on the
    device-transfer page, Change in the offer dialog."""
    b_id, _ = meet(pair)
    display = screen(pair, pair.a)
    source = os.path.join(pair.a.root, "files", "focus.bin")
    make_file(source, 64 * 1024)
    person_click(pair, pair.a, "sideTile:/peer-transfer")
    wait_until("the device-transfer page at A", lambda: pair.a.must("route")["route"] == "/peer-transfer")

    key_tab_to(pair, pair.a, "pick-folder")
    display.xdotool("key", "Return")
    dialog_field(pair.a)
    display.xdotool("key", "Escape")
    wait_until("the dialog to close at A", lambda: not pair.a.must("widget", name="fileNameEdit")["found"], 15)
    focus_back_on(pair.a, "pick-folder", "Escape in the folder dialog")

    key_tab_to(pair, pair.a, "pick-single-file")
    display.xdotool("key", "Return")
    type_into_dialog(pair, pair.a, source)
    window_wait(pair.a, "selected-source-name", lambda f: f["text"] == "focus.bin", 60, "focus.bin chosen at A")
    focus_back_on(pair.a, "pick-single-file", "a file chosen in the file dialog")

    person_click(pair, pair.a, "sideTile:/lan-share")
    wait_until("the link-sharing page at A", lambda: pair.a.must("route")["route"] == "/lan-share")
    key_tab_to(pair, pair.a, "lan-share-select-file")
    display.xdotool("key", "Return")
    type_into_dialog(pair, pair.a, source)
    window_wait(pair.a, "lan-share-selected-name", lambda f: f["text"] == "focus.bin", 60, "focus.bin chosen for a link")
    focus_back_on(pair.a, "lan-share-select-file", "a file chosen for a link")
    key_tab_to(pair, pair.a, "lan-share-select-folder")
    display.xdotool("key", "Return")
    dialog_field(pair.a)
    display.xdotool("key", "Escape")
    wait_until("the dialog to close at A", lambda: not pair.a.must("widget", name="fileNameEdit")["found"], 15)
    focus_back_on(pair.a, "lan-share-select-folder", "Escape in the link's folder dialog")

    person_click(pair, pair.a, "sideTile:/peer-transfer")
    wait_until("the device-transfer page at A", lambda: pair.a.must("route")["route"] == "/peer-transfer")
    person_click(pair, pair.a, "nearby-peer-" + b_id)
    incoming_dialog(pair.b)
    folder = os.path.join(pair.b.root, "focus-folder")
    os.makedirs(folder)
    key_tab_to(pair, pair.b, "change-incoming-location")
    screen(pair, pair.b).xdotool("key", "Return")
    type_into_dialog(pair, pair.b, folder)
    window_wait(pair.b, "incoming-transfer-destination-value", lambda f: f["text"] == "focus-folder",
                what="the typed folder in B's dialog")
    focus_back_on(pair.b, "change-incoming-location", "a folder chosen for the offer")


CASES = {
    "window_dialog_receive_typed_folder": case_window_dialog_receive_typed_folder,
    "window_dialog_focus_comes_back": case_window_dialog_focus_comes_back,
    "window_dialog_typed_pickers": case_window_dialog_typed_pickers,
}

DISPLAY_CASES = set(CASES)
