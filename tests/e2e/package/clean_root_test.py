"""The Debian package on a Debian 12 that has nothing else: a minimal root made with debootstrap,
the package installed there with apt-get without Recommends, the program started from it on a
private X server in Chinese, and its window read back: the Chinese texts of its first page must
be readable. Then, as a check of the check, the CJK font is taken away behind apt's back and the
same window must read as boxes.

Slow (a root from the Debian mirror, then the program's dependencies): not in the default run;
CTest runs it as package.clean_root when configured with -DWENDRO_TEST_CLEAN_ROOT=ON. The root
made by debootstrap is kept as a tarball in the build folder (clean-root/), so a second run only
downloads the program's dependencies.

    clean_root_test.py <build folder> <source folder> [mirror]
"""

import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chinese_screen import missing_tools, private_screen, settled_picture, words_on_screen
from installed_program import FIRST_PAGE, SKIP, can_isolate_network, check, main, manifest_kept

SUITE = "bookworm"
CJK_FONT_PACKAGES = ("fonts-noto-cjk", "fonts-wqy-microhei", "fonts-wqy-zenhei", "fonts-arphic-uming")
# How many of the first page's Chinese texts must be read back from the window.
READABLE = 3


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    check(result.returncode == 0, "%s: %s%s" % (" ".join(command), result.stdout[-4000:], result.stderr[-4000:]))
    return result.stdout


def base_root(build, mirror, root):
    """A minimal Debian root in `root`, from the tarball kept in the build folder or made anew."""
    cache = os.path.join(build, "clean-root")
    tarball = os.path.join(cache, "%s-minbase.tar" % SUITE)
    os.makedirs(root)
    if not os.path.isfile(tarball):
        started = time.monotonic()
        run(["debootstrap", "--variant=minbase", SUITE, root, mirror])
        print("debootstrap: %.0f s" % (time.monotonic() - started))
        os.makedirs(cache, exist_ok=True)
        partial = tarball + ".partial"
        run(["tar", "-C", root, "--numeric-owner", "-cf", partial, "."])
        os.replace(partial, tarball)
    else:
        run(["tar", "-C", root, "--numeric-owner", "-xf", tarball])
    # Recommends left out as on a minimal system, whatever the command line says.
    with open(os.path.join(root, "etc/apt/apt.conf.d/90no-recommends"), "w") as f:
        f.write('APT::Install-Recommends "false";\n')


def in_root(root, command, env=None):
    """A command in the root, with the root's /proc and no network but for apt (which runs
    outside any namespace)."""
    return ["chroot", root] + (["env", "-i"] + ["%s=%s" % item for item in env.items()] if env else []) + command


def start_program(root, display, log):
    """The installed program in the root, in a network and mount namespace of its own; the X
    server's socket is bound into the root's /tmp/.X11-unix."""
    home = "/tmp/home"
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "zh_CN.UTF-8", "DISPLAY": display,
           "QT_QPA_PLATFORM": "xcb", "QT_QUICK_BACKEND": "software", "QT_FORCE_STDERR_LOGGING": "1",
           "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/wendro-test-bus"}
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        env[name] = "%s/%s" % (home, name)
        os.makedirs(root + env[name], mode=0o700, exist_ok=True)
    os.makedirs(os.path.join(root, "tmp/.X11-unix"), exist_ok=True)
    script = ('mount -t proc proc "$1/proc" && mount --bind /tmp/.X11-unix "$1/tmp/.X11-unix" && shift && exec "$@"')
    return subprocess.Popen(["unshare", "--net", "--mount", "--", "sh", "-c", script, "sh", root]
                            + in_root(root, ["/usr/bin/wendro-lan"], env),
                            stdout=log, stderr=subprocess.STDOUT)


def window_words(root, work, name):
    """Starts the installed program in the root on a private screen, waits for its first page
    and its window drawn, reads it, and ends the program; the first page's texts read back."""
    log_path = os.path.join(work, name + ".log")
    with private_screen() as (display, read), open(log_path, "wb") as log:
        program = start_program(root, display, log)
        try:
            deadline = time.monotonic() + 90
            output = ""
            while FIRST_PAGE not in output:
                check(program.poll() is None, "the program ended with %s:\n%s" % (program.returncode, output))
                check(time.monotonic() < deadline, "no first page within 90 s:\n%s" % output)
                time.sleep(0.2)
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    output = f.read()
            picture = settled_picture(read, lambda: program.poll() is None)
            with open(os.path.join(work, name + ".pnm"), "wb") as f:
                f.write(picture)
            found, text = words_on_screen(picture)
            program.send_signal(signal.SIGTERM)
            status = program.wait(timeout=30)
            check(status == 0, "the program ended with %s" % status)
            return found, text
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()


def test():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    mirror = sys.argv[3] if len(sys.argv) > 3 else "http://deb.debian.org/debian"
    if os.geteuid() != 0:
        skip("needs root: debootstrap and chroot")
    for tool in ("debootstrap", "cpack", "dpkg-shlibdeps", "chroot", "unshare"):
        if not shutil.which(tool):
            skip("%s is missing" % tool)
    missing = missing_tools()
    if missing:
        skip("missing %s" % ", ".join(missing))
    if not can_isolate_network():
        skip("no network namespace: the program must not reach the network")

    with tempfile.TemporaryDirectory(prefix="wendro-clean-root-", dir=build) as work:
        with manifest_kept(build):
            run(["cpack", "-G", "DEB", "-B", os.path.join(work, "package"), "--config", os.path.join(build, "CPackConfig.cmake")])
        deb = glob.glob(os.path.join(work, "package", "wendro-lan_*.deb"))[0]

        root = os.path.join(work, "root")
        base_root(build, mirror, root)
        shutil.copy(deb, os.path.join(root, "tmp", "wendro-lan.deb"))
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive"}
        started = time.monotonic()
        run(in_root(root, ["apt-get", "update", "-q"], env))
        run(in_root(root, ["apt-get", "install", "-y", "-q", "--no-install-recommends", "/tmp/wendro-lan.deb"], env))
        print("apt-get install in the clean root: %.0f s" % (time.monotonic() - started))
        installed = run(in_root(root, ["dpkg-query", "-W", "-f", "${Package} ${Status}\n"], env))
        fonts = [line.split()[0] for line in installed.splitlines()
                 if line.split()[0] in CJK_FONT_PACKAGES and line.endswith("installed")]
        check(fonts, "no CJK font was installed with the package:\n%s" % installed)
        print("CJK font installed with the package: %s" % ", ".join(fonts))

        found, text = window_words(root, work, "with-font")
        check(len(found) >= READABLE, "the Chinese window reads %r; of the first page's texts only %s" % (text, found))
        print("read from the window: %s" % ", ".join(found))

        # The same window without the font must read as boxes, or the check above proves nothing.
        run(in_root(root, ["dpkg", "--remove", "--force-depends"] + fonts, env))
        found, text = window_words(root, work, "without-font")
        check(len(found) == 0, "without a CJK font the window still reads %s" % found)
        print("without the font the window reads none of them")


if __name__ == "__main__":
    sys.exit(main(test))
