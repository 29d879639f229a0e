"""Removing an install from source with the uninstall.sh it installed: after a package was built
and another prefix installed from the same build folder, it removes exactly what went into its
own prefix, keeps what changed or was there before, and touches nothing else.

    uninstall_test.py <build folder>
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from installed_program import APP_ID, check, main, manifest_kept

REMOVER = "lib/wendro-lan/uninstall.sh"
RECORD = "lib/wendro-lan/install-record"
DESKTOP = "share/applications/%s.desktop" % APP_ID
METAINFO = "share/metainfo/%s.metainfo.xml" % APP_ID


def snapshot(root):
    """Every entry below root: files with their SHA-256, links with their target, folders."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                entries[relative] = "link " + os.readlink(path)
            elif os.path.isdir(path):
                entries[relative] = "folder"
            else:
                with open(path, "rb") as f:
                    entries[relative] = hashlib.sha256(f.read()).hexdigest()
    return entries


def install(build, prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    with manifest_kept(build):
        result = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True, env=env)
    check(result.returncode == 0, "cmake --install: %s%s" % (result.stdout, result.stderr))


def remove(prefix):
    return subprocess.run(["sh", os.path.join(prefix, REMOVER)], capture_output=True, text=True)


def put(root, relative, data=b"someone else's\n"):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def record_entries(prefix):
    with open(os.path.join(prefix, RECORD), encoding="utf-8") as f:
        return [line.rstrip("\n").split(" ", 2) for line in f if not line.startswith("#")]


def case_after_package_build(build, work):
    """The remover of a moved prefix, after cpack and a second install in the same build folder:
    the prefix ends empty, the other prefix and the package's staged tree are as they were."""
    prefix = os.path.join(work, "prefix")
    install(build, prefix)
    installed = snapshot(prefix)
    files = {path: value for path, value in installed.items() if value not in ("folder",)}
    recorded = {entry[2]: entry[1] for entry in record_entries(prefix) if entry[0] == "file"}
    check(recorded == {path: files[path] for path in files if path != RECORD},
          "the record's files and hashes %s differ from what was installed %s" % (sorted(recorded), sorted(files)))

    package = os.path.join(work, "package")
    with manifest_kept(build):
        result = subprocess.run(["cpack", "-G", "DEB", "-B", package, "--config", os.path.join(build, "CPackConfig.cmake")],
                                capture_output=True, text=True)
    check(result.returncode == 0, "cpack: %s%s" % (result.stdout, result.stderr))
    listing = subprocess.run(["dpkg-deb", "-c"] + [os.path.join(package, name) for name in os.listdir(package)
                                                   if name.endswith(".deb")], capture_output=True, text=True)
    check(listing.returncode == 0 and "usr/bin/wendro-lan" in listing.stdout, "dpkg-deb -c: %s" % listing.stderr)
    check("uninstall.sh" not in listing.stdout and "install-record" not in listing.stdout,
          "the package carries the source install's remover:\n%s" % listing.stdout)
    other = os.path.join(work, "other")
    install(build, other)
    before = {"other": snapshot(other), "package": snapshot(package)}

    moved = os.path.join(work, "moved")
    shutil.move(prefix, moved)
    result = remove(moved)
    check(result.returncode == 0, "uninstall.sh: %s%s" % (result.stdout, result.stderr))
    check(snapshot(moved) == {}, "left in the prefix: %s" % sorted(snapshot(moved)))
    after = {"other": snapshot(other), "package": snapshot(package)}
    check(after == before, "uninstall.sh changed another tree")


def case_shared_prefix(build, work):
    """A prefix that holds other programs' files, installed twice: what was there before stays,
    with its folders; everything of ours goes."""
    prefix = os.path.join(work, "shared")
    theirs = ["bin/other-tool", "share/applications/other.desktop", "share/icons/hicolor/48x48/apps/other.png"]
    for path in theirs:
        put(prefix, path)
    before = snapshot(prefix)
    install(build, prefix)
    install(build, prefix)
    result = remove(prefix)
    check(result.returncode == 0, "uninstall.sh: %s%s" % (result.stdout, result.stderr))
    check(snapshot(prefix) == before, "after removal %s, before the install %s" % (sorted(snapshot(prefix)), sorted(before)))


def case_changed_files(build, work):
    """A changed file, a file replaced by a link and a file reached through a folder that became a
    link are kept and named, and stay recorded; the rest goes. Once they are dealt with, a second
    run removes the remover too and leaves only what someone else put in our folder."""
    prefix = os.path.join(work, "changed")
    install(build, prefix)
    put(prefix, METAINFO, b"edited by hand\n")
    desktop = os.path.join(prefix, DESKTOP)
    copy = os.path.join(work, "copy.desktop")
    shutil.copyfile(desktop, copy)
    os.remove(desktop)
    os.symlink(copy, desktop)
    icons = os.path.join(prefix, "share/icons/hicolor/16x16")
    elsewhere = os.path.join(work, "elsewhere-16x16")
    shutil.move(icons, elsewhere)
    os.symlink(elsewhere, icons)
    put(prefix, "lib/wendro-lan/notes.txt")
    outside = snapshot(elsewhere)

    result = remove(prefix)
    check(result.returncode == 1, "uninstall.sh exited %d: %s%s" % (result.returncode, result.stdout, result.stderr))
    icon = "share/icons/hicolor/16x16/apps/%s.png" % APP_ID
    for path in (METAINFO, DESKTOP, icon):
        check(os.path.lexists(os.path.join(prefix, path)), "%s was removed" % path)
        check(os.path.join(prefix, path) in result.stderr, "uninstall.sh does not name %s: %s" % (path, result.stderr))
    check(snapshot(elsewhere) == outside and os.path.isfile(copy), "uninstall.sh removed a file through a link")
    check(not os.path.exists(os.path.join(prefix, "bin/wendro-lan")), "bin/wendro-lan is still there")
    kept = sorted(entry[2] for entry in record_entries(prefix) if entry[0] == "file")
    check(kept == sorted([METAINFO, DESKTOP, icon, REMOVER]), "the record now holds %s" % kept)

    for path in (METAINFO, DESKTOP):
        os.remove(os.path.join(prefix, path))
    os.remove(icons)
    shutil.move(elsewhere, icons)
    result = remove(prefix)
    check(result.returncode == 0, "the second run: %s%s" % (result.stdout, result.stderr))
    check(set(snapshot(prefix)) == {"lib", "lib/wendro-lan", "lib/wendro-lan/notes.txt"},
          "after the second run: %s" % sorted(snapshot(prefix)))
    check("holds other files" in result.stderr, "the kept folder is not named: %s" % result.stderr)


def case_staged(build, work):
    """Installed with DESTDIR: the record is relative, so the staged tree removes itself."""
    stage = os.path.join(work, "stage")
    install(build, "/opt/wendro-lan", destdir=stage)
    prefix = os.path.join(stage, "opt/wendro-lan")
    check(os.path.isfile(os.path.join(prefix, "bin/wendro-lan")), "nothing staged in %s" % prefix)
    result = remove(prefix)
    check(result.returncode == 0, "uninstall.sh: %s%s" % (result.stdout, result.stderr))
    check(snapshot(stage) == {"opt": "folder", "opt/wendro-lan": "folder"}, "left staged: %s" % sorted(snapshot(stage)))


CASES = [case_after_package_build, case_shared_prefix, case_changed_files, case_staged]


def test():
    build = sys.argv[1]
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "sha256sum"):
        check(shutil.which(tool), "%s is missing" % tool)
    for case in CASES:
        with tempfile.TemporaryDirectory(prefix="wendro-uninstall-") as work:
            case(build, work)
        print("ok: %s" % case.__name__)


if __name__ == "__main__":
    sys.exit(main(test))
