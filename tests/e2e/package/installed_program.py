"""Checks shared by the install and package tests: the desktop files of an installed tree, and
the installed program started offscreen until its first page shows."""

import configparser
import contextlib
import email.utils
import gzip
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

SKIP = 77
APP_ID = "org.wendro.wendrolan"
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]
FIRST_PAGE = "[Shell] 进入页面 route=/home"
STARTED = "[App] 启动完成"


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def png_size(path):
    """Width and height from the PNG header, read without Qt."""
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", "%s is not a PNG file" % path)
    return struct.unpack(">II", head[16:24])


def check_desktop_files(share):
    """The menu entry, the AppStream file and the theme icons below share/."""
    desktop = os.path.join(share, "applications", APP_ID + ".desktop")
    metainfo = os.path.join(share, "metainfo", APP_ID + ".metainfo.xml")
    result = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
    check(result.returncode == 0 and not result.stdout.strip(), "desktop-file-validate: %s%s" % (result.stdout, result.stderr))
    result = subprocess.run(["appstreamcli", "validate", "--no-net", "--explain", metainfo], capture_output=True, text=True)
    check(result.returncode == 0, "appstreamcli validate: %s%s" % (result.stdout, result.stderr))

    entry = configparser.ConfigParser(interpolation=None, strict=True)
    entry.optionxform = str
    entry.read(desktop, encoding="utf-8")
    group = entry["Desktop Entry"]
    check(group["Exec"] == "wendro-lan", "Exec=%s" % group["Exec"])
    check(group["Icon"] == APP_ID, "Icon=%s" % group["Icon"])
    check(group["StartupWMClass"] == "wendro-lan", "StartupWMClass=%s" % group.get("StartupWMClass"))
    check(group["Name[zh_CN]"] == "渡格" and group["Name"] == "Wendro LAN", "the entry's names")

    with open(metainfo, encoding="utf-8") as f:
        text = f.read()
    for needed in ("<id>%s</id>" % APP_ID, '<launchable type="desktop-id">%s.desktop</launchable>' % APP_ID,
                   '<name xml:lang="zh-CN">渡格</name>', '<summary xml:lang="zh-CN">', '<p xml:lang="zh-CN">'):
        check(needed in text, "the AppStream file lacks %s" % needed)

    # One release day in both: the AppStream release entry and the changelog's trailer line.
    release = ElementTree.parse(metainfo).getroot().find("releases/release")
    with gzip.open(os.path.join(share, "doc", "wendro-lan", "changelog.gz"), "rt", encoding="utf-8") as f:
        trailer = re.search(r"^ -- .+  (.+)$", f.read(), re.M)
    check(trailer, "the changelog has no trailer line")
    day = email.utils.parsedate_to_datetime(trailer.group(1))
    check(email.utils.format_datetime(day).replace("-0000", "+0000") == trailer.group(1),
          "the changelog's date %r is not RFC 2822 with its right weekday" % trailer.group(1))
    check(day.date().isoformat() == release.get("date"),
          "the changelog says %s, the AppStream release %s" % (trailer.group(1), release.get("date")))

    for size in ICON_SIZES:
        icon = os.path.join(share, "icons", "hicolor", "%dx%d" % (size, size), "apps", APP_ID + ".png")
        check(os.path.isfile(icon), "no icon %s" % icon)
        check(png_size(icon) == (size, size), "%s is %s" % (icon, png_size(icon)))


@contextlib.contextmanager
def manifest_kept(build):
    """cmake --install and cpack rewrite the build folder's install_manifest.txt; the one a
    person's own install left there (which tells them what to remove) is put back afterwards."""
    path = os.path.join(build, "install_manifest.txt")
    try:
        with open(path, "rb") as f:
            kept = f.read()
    except FileNotFoundError:
        kept = None
    try:
        yield
    finally:
        if kept is None:
            with contextlib.suppress(FileNotFoundError):
                os.remove(path)
        else:
            with open(path, "wb") as f:
                f.write(kept)


def can_isolate_network():
    return subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode == 0


def run_until_first_page(binary, library_dir, foreign_dirs, timeout=60):
    """Starts `binary` offscreen with folders of its own and no network, waits for its first
    page, checks that its libraries came from `library_dir` and nothing from `foreign_dirs`,
    and ends it as a logout would (SIGTERM), which must give status 0."""
    with tempfile.TemporaryDirectory(prefix="wendro-installed-") as home:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("WEND", "XDG_", "QT_", "LD_"))}
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
            path = os.path.join(home, name)
            os.makedirs(path, mode=0o700)
            env[name] = path
        env.update(QT_QPA_PLATFORM="offscreen", QT_FORCE_STDERR_LOGGING="1",
                   DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/wendro-test-bus")
        log_path = os.path.join(home, "output.txt")
        with open(log_path, "wb") as log:
            program = subprocess.Popen(["unshare", "--net", "--", binary], env=env, cwd=home,
                                       stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + timeout
            output = ""
            while not (FIRST_PAGE in output and STARTED in output):
                check(program.poll() is None, "the program ended with %s:\n%s" % (program.returncode, output))
                check(time.monotonic() < deadline, "no first page within %d s:\n%s" % (timeout, output))
                time.sleep(0.2)
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    output = f.read()
            with open("/proc/%d/maps" % program.pid) as f:
                mapped = {line.split()[-1] for line in f if "/" in line}
            for name in ("libwendro_app.so", "libwend_transfer_ffi.so"):
                check(os.path.join(library_dir, name) in mapped, "%s not loaded from %s: %s" % (name, library_dir, sorted(mapped)))
            for path in mapped:
                for foreign in foreign_dirs:
                    check(not path.startswith(foreign.rstrip("/") + "/"), "the program uses %s" % path)
            program.send_signal(signal.SIGTERM)
            status = program.wait(timeout=30)
            with open(log_path, encoding="utf-8", errors="replace") as f:
                output = f.read()
            check(status == 0, "the program ended with %s:\n%s" % (status, output))
            check("Failed to load the transfer engine" not in output, output)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()


def main(test):
    try:
        test()
    except Failed as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1
    return 0
