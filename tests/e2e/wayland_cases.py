"""A Quick Text that arrives while the receiving window is not focused, on a Wayland desktop.

Side B's window runs in weston (its X11 backend, on a private Xvfb, with XWayland), once
natively on Wayland and once as the program chooses for itself (XWayland first). Another
client takes the focus before the text is sent. The clipboard is read back with wl-paste, a
Wayland client of its own, so that it shows what the compositor holds, not what Qt believes.
Skipped where weston, Xvfb, XWayland or wl-clipboard is missing.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

from harness import Display, Probe, Skipped, check, wait_until
from window_cases import go, meet, window_wait

COPIED = re.compile(r"Text from .+ was copied to the clipboard")
NOT_COPIED = re.compile(re.escape("Text received, but it could not be copied to the clipboard"))


class Weston:
    """weston on its X11 backend, on the harness's private X server, with XWayland; its sockets
    in a private folder."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="wendro-weston-")
        os.chmod(self.folder, 0o700)
        self.display = None
        self.processes = []
        self.logs = []

    def __enter__(self):
        try:
            self.display = Display(os.path.join(self.folder, "x11"))
            self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.folder,
                        "XDG_RUNTIME_DIR": self.folder, "LANG": "C.UTF-8"}
            self._spawn(["weston", "--backend=x11-backend.so", "--socket=wayland-e2e", "--width=1360",
                         "--height=960", "--xwayland", "--idle-time=0"], "weston.log",
                        env=dict(self.env, DISPLAY=self.display.name))
            self.wayland = os.path.join(self.folder, "wayland-e2e")
            self.env["WAYLAND_DISPLAY"] = self.wayland
            found = wait_until("weston's XWayland", lambda: re.search(
                r"xserver listening on display (:\d+)", self._log("weston.log")), 20)
            self.xwayland = found.group(1)
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, kind, *exc):
        # What weston said, for a case that failed.
        if kind is not None and os.path.exists(os.path.join(self.folder, "weston.log")):
            print("---- weston log (last lines) ----\n" + "\n".join(self._log("weston.log").splitlines()[-30:]))
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        for log in self.logs:
            log.close()
        if self.display:
            self.display.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
        return False

    def _spawn(self, argv, log_name, **kwargs):
        log = open(os.path.join(self.folder, log_name), "wb")
        self.logs.append(log)
        self.processes.append(subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, **kwargs))

    def _log(self, name):
        with open(os.path.join(self.folder, name), errors="replace") as f:
            return f.read()

    def take_focus(self, probe):
        """Once the probe's window has been focused, maps a window of another client, which
        weston focuses instead."""
        active = lambda: probe.must("clipboard")["active"]
        wait_until("%s's window to be focused" % probe.name, active, 20)
        self._spawn(["weston-simple-shm"], "focus-client.log", env=self.env)
        wait_until("%s's window to lose the focus" % probe.name, lambda: not active(), 20)

    def selection(self):
        result = subprocess.run(["wl-paste", "--no-newline"], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=10)
        return result.stdout.decode(errors="replace") if result.returncode == 0 else None


def missing_tools():
    return [t for t in ("weston", "weston-simple-shm", "Xvfb", "Xwayland", "wl-paste", "wl-copy")
            if shutil.which(t) is None]


def case_window_wayland_quick_text(pair):
    """A Quick Text to B's unfocused window: natively on Wayland the write would be ignored, so
    B says it could not copy it and the compositor's clipboard keeps what it held; as the program
    chooses (XWayland) the text reaches the compositor's clipboard and B says it was copied."""
    missing = missing_tools()
    if missing:
        raise Skipped("needs %s (scripts/install-deps installs them)" % ", ".join(missing))
    table = [
        # (B's display settings, B's toast, the text on the compositor's clipboard)
        ({"QT_QPA_PLATFORM": "wayland"}, NOT_COPIED, False),
        # Left empty, as a user's session leaves it, for the program to choose.
        ({"QT_QPA_PLATFORM": "", "WENDRO_E2E_DISPLAY": "program"}, COPIED, True),
    ]
    with Weston() as weston:
        for number, (settings, toast, copied) in enumerate(table):
            subprocess.run(["wl-copy", "held before"], env=weston.env, check=True, timeout=10)
            env = dict(pair.env, XDG_RUNTIME_DIR=weston.folder, WAYLAND_DISPLAY=weston.wayland,
                       DISPLAY=weston.xwayland, **settings)
            b = Probe("Beta", pair.link.ns["b"], pair.binary, pair.args.engine_dir,
                      os.path.join(pair.workdir, "b%d" % number), env)
            pair.probes["b"] = b
            b.wait_ready()
            weston.take_focus(b)
            meet(pair)
            text = "unfocused %d: \u6587\u5b57" % number
            go(pair.a, "/home")
            window_wait(pair.a, "quick-text-input", lambda f: f["enabled"], what="A's Quick Text field")
            pair.a.must("type", name="quick-text-input", text=text)
            pair.a.must("click", name="send-quick-text")
            shown = wait_until("B's toast", lambda: b.must("toasts")["toasts"] or None, 20)
            check(toast.fullmatch(shown[0]["message"]) and shown[0]["kind"] == ("success" if copied else "failure"), "B (%s) showed %s" % (settings, shown))
            check(not b.must("clipboard")["active"], "B's window was focused again (%s)" % settings)
            if copied:
                # XWayland's bridge hands the X selection on to the compositor on its own time.
                wait_until("the text on the compositor's clipboard (%s)" % settings,
                           lambda: weston.selection() == text, 20)
            else:
                held = weston.selection()
                check(held == "held before", "the compositor's clipboard holds %r (%s)" % (held, settings))
            b.quit()
            del pair.probes["b"]


CASES = {"window_wayland_quick_text": case_window_wayland_quick_text}
SINGLE_INSTANCE_CASES = set(CASES)
