"""Cases that receive onto the drives people really use: B's receive folder is a small image
mounted through Debian's FUSE drivers (ntfs-3g, exfat-fuse, fusefat), or a small tmpfs, inside B's own mount
namespace, and A sends a file, a folder of 2,000 files, a name that is taken, a file larger than
FAT32 holds, a name FAT cannot hold and two names that differ only in case. two_hosts.py
registers them from CASES. A case skips where its driver, its mkfs tool, /dev/fuse or a loop
device is missing.
"""

import contextlib
import os
import shutil
import signal
import subprocess
import uuid

from harness import TERMINAL, CaseFailed, Skipped, b3sum, check, make_file, restart, tree_listing, wait_until
from probe_cases import ended_failed, resume_when_prompted, task_of, veth_tx_bytes

# The cgroup v1 block I/O controller, whose throttle slows a loop device down to a USB stick's pace.
BLKIO = "/sys/fs/cgroup/blkio"

# kind -> (mkfs command, mount command given image and mount point, whether names ignore case)
DRIVERS = {
    "ntfs3g": (["mkntfs", "-F", "-Q", "-q"], lambda image, point: ["ntfs-3g", image, point], False),
    "exfatfuse": (["mkfs.exfat"], None, True),  # run by root, exfat-fuse wants a block device
    "fusefat": (["mkfs.vfat", "-F", "32"], lambda image, point: ["fusefat", "-o", "rw+", image, point], True),
    "tmpfs": (None, None, False),  # a small tmpfs: no image, no driver
}


def _tool(name):
    if not shutil.which(name) and not os.path.exists(os.path.join("/usr/sbin", name)) \
            and not os.path.exists(os.path.join("/sbin", name)):
        raise Skipped("%s is not installed (scripts/install-deps installs it)" % name)


@contextlib.contextmanager
def mounted_drive(probe, kind, megabytes=64, read_only=False, throttle=None):
    """An image of `kind` mounted in `probe`'s mount namespace; gives the mount point.

    The probe runs in a mount namespace of its own (ip netns exec), which a mount made outside
    after it started does not reach, so the driver is started inside it with nsenter.

    throttle: {"bps": bytes a second, "iops": writes a second} (either may be left out) makes
    the drive slow: the image is put on a loop device whose writes a blkio cgroup limits, and
    the driver runs in that cgroup, so every write it makes to the device waits its turn."""
    mkfs, mount, _ = DRIVERS[kind]
    if mkfs is None:
        check(throttle is None, "a tmpfs has no device to throttle")
        yield from _mounted_tmpfs(probe, megabytes, read_only)
        return
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        raise Skipped("/dev/fuse is missing")
    if throttle is not None and not os.access(os.path.join(BLKIO, "cgroup.procs"), os.W_OK):
        raise Skipped("the blkio controller (cgroup v1) is not mounted writable at %s: the drive cannot be slowed"
                      % BLKIO)
    _tool(mkfs[0])
    _tool("nsenter")
    image = os.path.join(probe.root, "%s.img" % kind)
    point = os.path.join(probe.root, "drive-" + kind)
    os.makedirs(point, exist_ok=True)
    if kind == "fusefat":
        megabytes = max(megabytes, 300)  # fusefat miscounts the free space of small FAT32 volumes
    with open(image, "wb") as f:
        f.truncate(megabytes * 1024 * 1024)
    subprocess.run(mkfs + [image], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with contextlib.ExitStack() as undo:
        device = image
        if mount is None or throttle is not None:
            if mount is None:
                _tool("mount.exfat-fuse")
            device = undo.enter_context(_loop_device(image))
        argv = ["mount.exfat-fuse", device, point] if mount is None else mount(device, point)
        _tool(argv[0])
        if read_only:
            argv = argv[:1] + ["-o", "ro"] + argv[1:]
        join = undo.enter_context(_throttled(device, throttle)) if throttle is not None else None
        inside = ["nsenter", "--mount=/proc/%d/ns/mnt" % probe.process.pid, "--"]
        started = subprocess.run(inside + argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 preexec_fn=join)
        if started.returncode != 0:
            raise Skipped("%s cannot mount here: %s" % (argv[0], started.stdout.strip()))
        try:
            yield point
        finally:
            subprocess.run(inside + ["umount", point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def _loop_device(image):
    found = subprocess.run(["losetup", "-f", "--show", image], stdout=subprocess.PIPE, text=True)
    if found.returncode != 0:
        raise Skipped("no loop device is available")
    loop = found.stdout.strip()
    try:
        yield loop
    finally:
        subprocess.run(["losetup", "-d", loop])


@contextlib.contextmanager
def _throttled(device, throttle):
    """A blkio cgroup that limits writes to `device`; gives the function that moves the calling
    process into it (for preexec_fn). The cgroup goes once the driver in it has exited."""
    group = os.path.join(BLKIO, "wendro-e2e-" + uuid.uuid4().hex[:12])
    number = os.stat(device).st_rdev
    os.mkdir(group)
    try:
        for key, name in (("bps", "blkio.throttle.write_bps_device"), ("iops", "blkio.throttle.write_iops_device")):
            if throttle.get(key):
                with open(os.path.join(group, name), "w") as f:
                    f.write("%d:%d %d\n" % (os.major(number), os.minor(number), throttle[key]))
        procs = os.path.join(group, "cgroup.procs")

        def join():
            with open(procs, "w") as f:
                f.write("%d\n" % os.getpid())
        yield join
    finally:
        # A FUSE driver exits a moment after its unmount (having written what it still held).
        def members():
            with open(os.path.join(group, "cgroup.procs")) as f:
                return [int(pid) for pid in f.read().split()]
        try:
            wait_until("the slowed drive's driver to exit", lambda: not members(), 60)
        except CaseFailed:
            for pid in members():  # only the driver this case started lives here
                os.kill(pid, signal.SIGKILL)
            wait_until("the slowed drive's driver to be killed", lambda: not members(), 10)
        os.rmdir(group)


def _mounted_tmpfs(probe, megabytes, read_only):
    point = os.path.join(probe.root, "drive-tmpfs")
    os.makedirs(point, exist_ok=True)
    inside = ["nsenter", "--mount=/proc/%d/ns/mnt" % probe.process.pid, "--"]
    options = "size=%dm%s" % (megabytes, ",ro" if read_only else "")
    started = subprocess.run(inside + ["mount", "-t", "tmpfs", "-o", options, "tmpfs", point],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if started.returncode != 0:
        raise Skipped("tmpfs cannot be mounted here: %s" % started.stdout.strip())
    try:
        yield point
    finally:
        subprocess.run(inside + ["umount", point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def in_drive(probe, path):
    """Runs `ls`-like reads of B's drive from inside B's mount namespace: gives the command's
    standard output."""
    inside = ["nsenter", "--mount=/proc/%d/ns/mnt" % probe.process.pid, "--"]
    return subprocess.run(inside + path, stdout=subprocess.PIPE, check=True).stdout


def drive_listing(probe, root):
    """{relative path: b3sum} and the set of folders below `root` on B's drive."""
    script = ("import os,subprocess,sys,json\n"
              "root=sys.argv[1]; files={}; dirs=[]\n"
              "for cur,subs,names in os.walk(root):\n"
              "  dirs += [os.path.relpath(os.path.join(cur,d),root) for d in subs]\n"
              "  for n in names:\n"
              "    p=os.path.join(cur,n)\n"
              "    files[os.path.relpath(p,root)]=subprocess.run(['b3sum','--no-names',p],"
              "stdout=subprocess.PIPE,text=True).stdout.strip()\n"
              "print(json.dumps([files,sorted(dirs)]))\n")
    import json
    files, dirs = json.loads(in_drive(probe, ["python3", "-c", script, root]))
    return files, set(dirs)


def drive_entries(probe, folder):
    import json
    return sorted(json.loads(in_drive(probe, ["python3", "-c", "import os,sys,json;print(json.dumps(os.listdir(sys.argv[1])))", folder])))


def send_and_accept(pair, cmd, source, destination):
    b_seen, _ = pair.meet()
    check(pair.a.call(cmd, path=source, peer=b_seen["id"]).get("ok"), "%s failed to pick %s" % (cmd, source))

    def arrived():
        offers = pair.b.must("offers")["offers"]
        return offers[0] if offers else None
    offer = wait_until("the offer to reach B", arrived, 30)
    pair.b.must("accept", offer=offer["offer"], destination=destination)
    return pair.a.wait_terminal(180), pair.b.wait_terminal(180)


def expect_stage(sent, received, stage):
    check(received["last"]["stage"] == stage, "receiver ended %s" % received["last"])
    check(sent["last"]["stage"] == stage, "sender ended %s" % sent["last"])


def make_many(root, count):
    """A folder `many` of `count` small files in 20 subfolders, plus one of 2 MiB."""
    top = os.path.join(root, "many")
    for i in range(count):
        folder = os.path.join(top, "part-%02d" % (i % 20))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "file-%04d.txt" % i), "wb") as f:
            f.write(("file %d\n" % i).encode() * (1 + i % 7))
    make_file(os.path.join(top, "large.bin"), 2 * 1024 * 1024 + 3)
    return top


def file_case(kind):
    def case(pair):
        with mounted_drive(pair.b, kind) as drive:
            source = os.path.join(pair.a.root, "files", "photo.raw")
            make_file(source, 5 * 1024 * 1024 + 77)
            sent, received = send_and_accept(pair, "sendFile", source, drive)
            expect_stage(sent, received, "completed")
            files, _ = drive_listing(pair.b, drive)
            check(files == {"photo.raw": b3sum(source)}, "the drive holds %s" % files)
    return case


def folder_case(kind, count, throttle=None):
    def case(pair):
        with mounted_drive(pair.b, kind, 96, throttle=throttle) as drive:
            source = make_many(os.path.join(pair.a.root, "files"), count)
            sent, received = send_and_accept(pair, "sendFolder", source, drive)
            expect_stage(sent, received, "completed")
            check(drive_entries(pair.b, drive) == ["many"], "the drive holds %s" % drive_entries(pair.b, drive))
            sent_files, sent_dirs = tree_listing(source)
            got_files, got_dirs = drive_listing(pair.b, os.path.join(drive, "many"))
            check(sent_dirs == got_dirs, "folders differ: %s" % (sent_dirs ^ got_dirs))
            check(sent_files == got_files, "%d files differ" % len(set(sent_files.items()) ^ set(got_files.items())))
    return case


def numbered_case(kind):
    """A taken name, in another case where the drive ignores case: the file gets the next free
    name and what was there stays as it was."""
    def case(pair):
        ignores_case = DRIVERS[kind][2]
        with mounted_drive(pair.b, kind) as drive:
            taken = "REPORT.PDF" if ignores_case else "report.pdf"
            in_drive(pair.b, ["sh", "-c", 'printf kept > "$0"', os.path.join(drive, taken)])
            source = os.path.join(pair.a.root, "files", "report.pdf")
            make_file(source, 300 * 1024)
            sent, received = send_and_accept(pair, "sendFile", source, drive)
            expect_stage(sent, received, "completed")
            files, _ = drive_listing(pair.b, drive)
            kept = subprocess.run(["b3sum", "--no-names", "-"], input=b"kept", stdout=subprocess.PIPE,
                                  text=False).stdout.decode().strip()
            check(files == {taken: kept, "report (1).pdf": b3sum(source)}, "the drive holds %s" % files)
    return case


def expect_refused(pair, sent, received, code, drive):
    """Both sides failed with `code` before any byte was written, and nothing stays on the drive."""
    for side, snap in (("receiver", received), ("sender", sent)):
        last = snap["last"]
        check(last["stage"] == "failed" and (last.get("failure") or {}).get("code") == code,
              "%s ended %s, expected a %s refusal" % (side, last, code))
    check(received["last"].get("completedFiles", 0) == 0, "the receiver completed files: %s" % received["last"])
    left = drive_entries(pair.b, drive)
    check(left == [], "the drive holds %s after the refusal" % left)


def too_large_case(pair):
    """A file one byte larger than FAT32 holds, on a FAT32 drive with room for it: refused with
    file_too_large before its bytes, not after 4 GiB of them."""
    with mounted_drive(pair.b, "fusefat", 300) as drive:
        source = os.path.join(pair.a.root, "files", "movie.mkv")
        with open(source, "wb") as f:
            f.truncate(4 * 1024 * 1024 * 1024)  # sparse: nothing of it is read before the refusal
        sent, received = send_and_accept(pair, "sendFile", source, drive)
        expect_refused(pair, sent, received, "file_too_large", drive)
        check(received["last"].get("transferredBytes", 0) == 0, "bytes were received: %s" % received["last"])


def forbidden_name_case(kind):
    def case(pair):
        with mounted_drive(pair.b, kind) as drive:
            source = os.path.join(pair.a.root, "files", "12:30 notes?.txt")
            make_file(source, 1000)
            sent, received = send_and_accept(pair, "sendFile", source, drive)
            expect_refused(pair, sent, received, "receive_name_unsupported", drive)
    return case


def case_names_case(kind, folders):
    """Two names that differ only in case, as files of one folder or as two of its folders."""
    def case(pair):
        with mounted_drive(pair.b, kind) as drive:
            top = os.path.join(pair.a.root, "files", "Docs")
            if folders:
                for name in ("Docs", "docs"):
                    os.makedirs(os.path.join(top, name))
                    with open(os.path.join(top, name, name + ".txt"), "wb") as f:
                        f.write(name.encode())
            else:
                os.makedirs(top)
                for name in ("Report.txt", "report.TXT"):
                    with open(os.path.join(top, name), "wb") as f:
                        f.write(name.encode())
            sent, received = send_and_accept(pair, "sendFolder", top, drive)
            expect_refused(pair, sent, received, "receive_name_unsupported", drive)
    return case


def read_only_case(pair):
    """A receive folder on a drive mounted read-only: the save location is unavailable, said on
    both sides before any byte, not "File access expired"."""
    with mounted_drive(pair.b, "ntfs3g", read_only=True) as drive:
        source = os.path.join(pair.a.root, "files", "photo.raw")
        make_file(source, 100 * 1024)
        sent, received = send_and_accept(pair, "sendFile", source, drive)
        expect_refused(pair, sent, received, "receive_destination_unavailable", drive)


def full_case(pair):
    """A file larger than the drive's free space: file_too_large before any byte."""
    with mounted_drive(pair.b, "tmpfs", 16) as drive:
        source = os.path.join(pair.a.root, "files", "big.bin")
        make_file(source, 20 * 1024 * 1024)
        sent, received = send_and_accept(pair, "sendFile", source, drive)
        expect_refused(pair, sent, received, "file_too_large", drive)
        check(received["last"].get("transferredBytes", 0) == 0, "bytes were received: %s" % received["last"])


# --- slow drives ------------------------------------------------------------------------------
# A USB stick's pace, made with the blkio throttle: its final flush of a file that arrived at the
# network's pace, or its commits of many small files, outlast the peer's 30 s progress deadline.
SLOW_BYTES = {"bps": 2 * 1000 * 1000}
SLOW_WRITES = {"bps": 20 * 1000 * 1000, "iops": 200}
SLOW_FILE_SIZE = 80 * 1024 * 1024  # 40 s at 2 MB/s


def slow_file_case(kind):
    """A file that takes the drive longer to write than the peer's progress deadline, with the
    default deadline: it completes byte-equal, and only it stays on the drive."""
    def case(pair):
        with mounted_drive(pair.b, kind, 160, throttle=SLOW_BYTES) as drive:
            source = os.path.join(pair.a.root, "files", "movie.mkv")
            make_file(source, SLOW_FILE_SIZE)
            sent, received = send_and_accept(pair, "sendFile", source, drive)
            expect_stage(sent, received, "completed")
            files, _ = drive_listing(pair.b, drive)
            check(files == {"movie.mkv": b3sum(source)}, "the drive holds %s" % files)
    return case


SLOW_RESUME_SIZE = 32 * 1024 * 1024


def slow_resume_case(kind):
    """A resumable send onto a slow drive whose sender is killed a quarter of the way: once the
    sender is back, the receiver resumes from what reached the drive (the resume record beside the
    partial where the drive keeps no extended attributes) and the file completes byte-equal, with
    nothing else left on the drive."""
    def case(pair):
        with mounted_drive(pair.b, kind, 96, throttle=SLOW_BYTES) as drive:
            b_seen, _ = pair.meet()
            source = os.path.join(pair.a.root, "files", "large.bin")
            make_file(source, SLOW_RESUME_SIZE)
            started = pair.a.call("sendResumable", path=source, peer=b_seen["id"])
            check(started.get("ok"), "sendResumable failed: %s" % started)
            transfer_id = started["transferId"]
            offer = pair.b.wait_offer(resume=False)
            pair.b.must("acceptResumable", offer=offer["offer"], destination=drive)

            def on_the_drive():
                last = pair.b.snapshots().get("last") or {}
                check(last.get("stage") not in TERMINAL, "transfer ended early: %s" % last)
                return last if last.get("transferredBytes", 0) >= SLOW_RESUME_SIZE // 4 else None
            held = wait_until("a quarter of the file to reach the drive", on_the_drive, 60)["transferredBytes"]
            os.killpg(pair.a.process.pid, signal.SIGKILL)
            received = ended_failed(pair.b, 40)
            check((received["last"].get("failure") or {}).get("retryable"),
                  "the receiver ended %s, not retryable" % received["last"])
            check(task_of(pair.b, transfer_id) is not None, "B gave its task up when the sender vanished")
            a = restart(pair, "a")
            a.must("resumePrompts", decisions=["continue"])
            a.must("start", name="Alpha")
            before = veth_tx_bytes(pair, "a")
            resume_when_prompted(pair, transfer_id, drive, 0, received["count"])
            resent = veth_tx_bytes(pair, "a") - before
            files, _ = drive_listing(pair.b, drive)
            check(files == {"large.bin": b3sum(source)}, "the drive holds %s" % files)
            check(resent < SLOW_RESUME_SIZE - held + 4 * 1024 * 1024,
                  "A sent %d bytes for the rest of a %d-byte file whose first %d bytes were on the drive"
                  % (resent, SLOW_RESUME_SIZE, held))
    return case


# One write a second: the last flush of even a small file, with the resume record written with it,
# takes the drive about 20 s, longer than the window the case gives the peer (8 s); the receiver
# says meanwhile that it is in a step of its own work, and the sender waits for it.
SLOW_FLUSH = {"iops": 1}
SLOW_FLUSH_WINDOW_MS = 8000


def slow_flush_case(kind):
    """A file whose single last flush outlasts the peer's progress window: it completes
    byte-equal, and only it stays on the drive."""
    def case(pair):
        with mounted_drive(pair.b, kind, 64, throttle=SLOW_FLUSH) as drive:
            source = os.path.join(pair.a.root, "files", "notes.bin")
            make_file(source, 64 * 1024)
            sent, received = send_and_accept(pair, "sendFile", source, drive)
            expect_stage(sent, received, "completed")
            files, _ = drive_listing(pair.b, drive)
            check(files == {"notes.bin": b3sum(source)}, "the drive holds %s" % files)
    return case


CASES = {}
for _kind in DRIVERS:
    CASES["drive_file_" + _kind] = file_case(_kind)
    CASES["drive_numbered_" + _kind] = numbered_case(_kind)
CASES["drive_folder_ntfs3g"] = folder_case("ntfs3g", 2000)
CASES["drive_folder_exfatfuse"] = folder_case("exfatfuse", 2000)
CASES["drive_folder_fusefat"] = folder_case("fusefat", 200)
CASES["drive_too_large_fusefat"] = too_large_case
CASES["drive_read_only_ntfs3g"] = read_only_case
CASES["drive_full_tmpfs"] = full_case
CASES["drive_forbidden_name_exfatfuse"] = forbidden_name_case("exfatfuse")
CASES["drive_forbidden_name_fusefat"] = forbidden_name_case("fusefat")
CASES["drive_case_files_exfatfuse"] = case_names_case("exfatfuse", False)
CASES["drive_case_folders_fusefat"] = case_names_case("fusefat", True)
for _kind in ("exfatfuse", "ntfs3g"):
    CASES["drive_slow_file_" + _kind] = slow_file_case(_kind)
    CASES["drive_slow_folder_" + _kind] = folder_case(_kind, 2000, SLOW_WRITES)
CASES["drive_slow_resume_exfatfuse"] = slow_resume_case("exfatfuse")
CASES["drive_slow_flush_exfatfuse"] = slow_flush_case("exfatfuse")

# A folder of 2,000 small files is committed one file at a time, each flushed twice; exfat-fuse
# flushes its whole device for every fsync, so on a loaded machine the receiver can spend more
# than the 30 s progress window on its own work while the sender's last bytes wait in the socket
# buffers (a known limit of the progress deadline, see engine/README.md). The window is widened
# for these cases only; what they check is the content on the drive.
CASE_ENV = {name: {"WEND_TRANSFER_PROGRESS_TIMEOUT_MS": "180000"} for name in CASES if name.startswith("drive_folder_")}
CASE_ENV["drive_slow_flush_exfatfuse"] = {"WEND_TRANSFER_PROGRESS_TIMEOUT_MS": str(SLOW_FLUSH_WINDOW_MS)}
