"""cmake --install into a fresh prefix: exactly the files that ship, RUNPATHs relative to the
tree, valid desktop files, and the program run from the tree after it was moved elsewhere (so
nothing points back at the build folder or at the first prefix).

    install_test.py <build folder> <source folder>
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from installed_program import (APP_ID, ICON_SIZES, SKIP, can_isolate_network, check, check_desktop_files, main,
                               manifest_kept, run_until_first_page)

EXPECTED = {
    "bin/wendro-lan",
    "lib/wendro-lan/libwendro_app.so",
    "lib/wendro-lan/libwend_transfer_ffi.so",
    "share/applications/%s.desktop" % APP_ID,
    "share/metainfo/%s.metainfo.xml" % APP_ID,
    "share/doc/wendro-lan/copyright",
    "share/doc/wendro-lan/changelog.gz",
    "lib/wendro-lan/uninstall.sh",
    "lib/wendro-lan/install-record",
} | {"share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, APP_ID) for n in ICON_SIZES}


def runpath(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(RUNPATH)" in line or "(RPATH)" in line]


def test():
    build, source = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="wendro-install-") as work:
        prefix = os.path.join(work, "prefix")
        with manifest_kept(build):
            result = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True)
        check(result.returncode == 0, "cmake --install: %s%s" % (result.stdout, result.stderr))
        installed = set()
        for root, _, files in os.walk(prefix):
            installed |= {os.path.relpath(os.path.join(root, f), prefix) for f in files}
        check(installed == EXPECTED, "installed %s, missing %s" % (sorted(installed - EXPECTED), sorted(EXPECTED - installed)))

        check(runpath(os.path.join(prefix, "bin/wendro-lan")) == ["$ORIGIN/../lib/wendro-lan"], "the program's RUNPATH")
        for library in ("libwendro_app.so", "libwend_transfer_ffi.so"):
            check(runpath(os.path.join(prefix, "lib/wendro-lan", library)) == ["$ORIGIN"], "%s's RUNPATH" % library)
        check_desktop_files(os.path.join(prefix, "share"))

        moved = os.path.join(work, "moved")
        shutil.move(prefix, moved)
        if not can_isolate_network():
            print("skipped the run: no network namespace (the program must not reach the network)")
            sys.exit(SKIP)
        run_until_first_page(os.path.join(moved, "bin/wendro-lan"), os.path.join(moved, "lib/wendro-lan"),
                             [os.path.realpath(build), os.path.realpath(source), prefix])


if __name__ == "__main__":
    sys.exit(main(test))
