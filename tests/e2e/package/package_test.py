"""The Debian package: built with cpack, no lintian errors, installed with apt-get on this
machine, the installed program run offscreen until its first page shows, then purged, leaving
none of its files behind. Needs root; skipped on a machine where wendro-lan is installed
already (the test would replace and then remove it).

    package_test.py <build folder> <source folder>
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from installed_program import SKIP, can_isolate_network, check, check_desktop_files, main, manifest_kept, run_until_first_page

APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300", "--no-install-recommends"]


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def installed():
    return subprocess.run(["dpkg-query", "-W", "-f=${Status}", "wendro-lan"], capture_output=True,
                          text=True).stdout.startswith("install ok")


def check_source_install_removal_spares_package(build, work):
    """A source install from the same build folder, after the package was built there, removed
    with its own remover: dpkg finds every file of the package as it installed it."""
    prefix = os.path.join(work, "source-install")
    with manifest_kept(build):
        result = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True)
    check(result.returncode == 0, "cmake --install: %s%s" % (result.stdout, result.stderr))
    result = subprocess.run(["sh", os.path.join(prefix, "lib/wendro-lan/uninstall.sh")], capture_output=True, text=True)
    check(result.returncode == 0, "uninstall.sh: %s%s" % (result.stdout, result.stderr))
    check(os.listdir(prefix) == [], "left in the prefix: %s" % os.listdir(prefix))
    result = subprocess.run(["dpkg", "--verify", "wendro-lan"], capture_output=True, text=True)
    check(result.returncode == 0 and not result.stdout.strip(), "dpkg --verify: %s%s" % (result.stdout, result.stderr))


def test():
    build, source = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        skip("needs root: the package is installed on this machine")
    for tool in ("cpack", "apt-get", "dpkg-query", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            skip("%s is missing" % tool)
    if installed():
        skip("wendro-lan is installed on this machine already")
    if not can_isolate_network():
        skip("no network namespace: the program must not reach the network")

    with tempfile.TemporaryDirectory(prefix="wendro-package-") as work:
        with manifest_kept(build):
            result = subprocess.run(["cpack", "-G", "DEB", "-B", work, "--config", os.path.join(build, "CPackConfig.cmake")],
                                    capture_output=True, text=True)
        check(result.returncode == 0, "cpack: %s%s" % (result.stdout, result.stderr))
        debs = glob.glob(os.path.join(work, "wendro-lan_*.deb"))
        check(len(debs) == 1, "cpack made %s" % debs)
        deb = debs[0]
        print("built " + os.path.basename(deb))

        depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True, check=True).stdout
        check("libqt6quick6" in depends and "-dev" not in depends, "Depends: %s" % depends)
        # Chinese needs a CJK font on a system that installs no Recommends (package.clean_root
        # shows the window there).
        check("fonts-noto-cjk | fonts-wqy-microhei" in depends, "Depends names no CJK font: %s" % depends)
        if shutil.which("lintian"):
            # lintian leaves a cache of the ELF files it read in its temporary folder: that is this case's.
            lintian_tmp = os.path.join(work, "lintian-tmp")
            os.makedirs(lintian_tmp)
            result = subprocess.run(["lintian", "--tag-display-limit", "0", deb], capture_output=True, text=True,
                                    env=dict(os.environ, TMPDIR=lintian_tmp))
            errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
            check(not errors, "lintian: %s" % "\n".join(errors))
            print("lintian: no errors, %d other notes" % len(result.stdout.splitlines()))

        files = []
        try:
            result = subprocess.run(APT + ["install", deb], capture_output=True, text=True,
                                    env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
            check(result.returncode == 0, "apt-get install: %s%s" % (result.stdout, result.stderr))
            files = subprocess.run(["dpkg-query", "-L", "wendro-lan"], capture_output=True, text=True,
                                   check=True).stdout.split()
            check("/usr/bin/wendro-lan" in files, "the package has no /usr/bin/wendro-lan")
            print("installed %d paths" % len(files))
            check_desktop_files("/usr/share")
            run_until_first_page("/usr/bin/wendro-lan", "/usr/lib/wendro-lan", [os.path.realpath(build), os.path.realpath(source)])
            print("the installed program showed its first page and ended cleanly")
            check_source_install_removal_spares_package(build, work)
            print("a source install made and removed beside it left the package intact")
        finally:
            result = subprocess.run(APT + ["purge", "wendro-lan"], capture_output=True, text=True,
                                    env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        check(result.returncode == 0, "apt-get purge: %s%s" % (result.stdout, result.stderr))
        check(not installed(), "wendro-lan is still installed")
        left = [path for path in files if os.path.lexists(path) and not os.path.isdir(path)]
        left += [path for path in ("/usr/lib/wendro-lan", "/usr/share/doc/wendro-lan") if os.path.lexists(path)]
        left += glob.glob("/var/lib/dpkg/info/wendro-lan.*")
        check(not left, "left behind: %s" % left)
        print("purged; nothing of the package is left")


if __name__ == "__main__":
    sys.exit(main(test))
