"""Link sharing and network diagnostics, worked through the real window.

Side A runs wendro-e2e-window; side B is the other computer on the network. For link sharing
B runs no instance at all, only what a person there would use: headless Chromium (Debian's
chromium, driven by puppeteer-core from the build folder's node_modules) and curl. The QR code
on A's page is read back with zbarimg from a grab of the window; the browser opens the link it
holds. For network diagnostics both sides run the window, so discovery has a device to find.

The helpers come from harness.py; two_hosts.py registers the cases from CASES.
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import zipfile

import harness as h

# The puppeteer-core that the build's test set-up installs (tests/e2e/CMakeLists.txt).
BROWSER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser", "browser_download.js")
# A second address of B, so that curl downloads as a device of its own.
CURL_ADDRESS = "10.77.0.3"


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def b_command(pair, argv, env=None):
    """The command line that runs argv inside B's namespace with a clean environment of its own."""
    home = os.path.join(pair.workdir, "b-home")
    os.makedirs(home, exist_ok=True)
    variables = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TMPDIR": home,
                 "LANG": "C.UTF-8"}
    variables.update(env or {})
    return ["ip", "netns", "exec", pair.link.ns["b"], "env", "-i"] + ["%s=%s" % kv for kv in variables.items()] + list(argv)


def in_b(pair, *argv, timeout=120, env=None):
    return subprocess.run(b_command(pair, argv, env), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def browser_side(pair):
    """Readies B (its second address for curl) and gives the node_modules folder holding
    puppeteer-core; skips the case when a part is missing."""
    modules = pair.args.node_modules
    for tool in ("chromium", "node", "zbarimg", "curl"):
        if shutil.which(tool) is None:
            raise h.Skipped("%s is not installed (scripts/install-deps installs it)" % tool)
    if not modules or not os.path.isfile(os.path.join(modules, "puppeteer-core", "package.json")):
        raise h.Skipped("puppeteer-core is not installed in %s (the e2e.browser.setup test installs it)" % modules)
    h.run("ip", "-n", pair.link.ns["b"], "addr", "add", CURL_ADDRESS + "/24", "dev", pair.link.dev["b"])
    return modules


def browser_download(pair, modules, url, folder):
    """Opens the link in headless Chromium inside B and gives the driver's report."""
    done = in_b(pair, "node", BROWSER_SCRIPT, "--url", url, "--dir", folder, "--timeout", "90",
                env={"NODE_PATH": modules}, timeout=150)
    h.check(done.returncode == 0, "the browser download failed: %s" % done.stderr.decode(errors="replace")[-2000:])
    return json.loads(done.stdout.decode().strip().splitlines()[-1])


def curl(pair, *argv):
    """curl inside B from its second address; gives (exit status, headers text)."""
    done = in_b(pair, "curl", "-sS", "--interface", CURL_ADDRESS, *argv)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def curl_cut(pair, url, part, at_least):
    """A slow curl download from B's second address, ended once `part` holds `at_least` bytes,
    as when a person closes the browser mid-way; gives the number of bytes it kept."""
    process = subprocess.Popen(b_command(pair, ["curl", "-sS", "--interface", CURL_ADDRESS, "--limit-rate", "2M",
                                                "-o", part, url]),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        h.wait_until("curl to hold %d bytes" % at_least,
                     lambda: process.poll() is not None or (os.path.exists(part) and os.path.getsize(part) >= at_least), 60)
        h.check(process.poll() is None, "curl ended by itself with %s" % process.returncode)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    return os.path.getsize(part)


def head_etag(pair, url):
    status, out, err = curl(pair, "-I", url)
    h.check(status == 0, "HEAD failed: %s" % err)
    for line in out.splitlines():
        name, _, value = line.partition(":")
        if name.strip().lower() == "etag":
            return value.strip()
    raise h.CaseFailed("no ETag in %r" % out)


def open_page(probe, route):
    h.window_wait(probe, "sideTile:" + route)
    probe.must("click", name="sideTile:" + route)
    h.wait_until("the page %s" % route, lambda: probe.must("route")["route"] == route)


def texts(probe, name):
    """The texts of every shown control of that name, one list each; [] when none is shown."""
    reply = probe.call("texts", name=name)
    return reply["texts"] if reply.get("ok") else []


def start_link(pair, path, kind):
    """Picks the content on the Link Sharing page by clicks and starts the link; gives its URL,
    checked against the QR code on the page as zbarimg reads it."""
    a = pair.a
    open_page(a, "/lan-share")
    # The only address on A is the veth; it is chosen by itself.
    h.window_wait(a, "lan-share-address",
                  lambda f: any(pair.link.addr["a"] in t for t in sum(texts(a, "lan-share-address"), [])),
                  what="the veth's address offered")
    button = "lan-share-select-folder" if kind == "folder" else "lan-share-select-file"
    h.window_wait(a, button, lambda f: f["enabled"])
    a.must("pick", kind=kind, path=path)
    a.must("click", name=button)
    name = os.path.basename(path)
    h.window_wait(a, "lan-share-selected-name", lambda f: f["text"] == name, what="%s selected" % name)
    h.window_wait(a, "lan-share-start", lambda f: f["enabled"])
    a.must("click", name="lan-share-start")
    url = h.window_wait(a, "lan-share-url", lambda f: f["text"].startswith("http://"), timeout=60,
                        what="the active link")["text"]
    prefix = "http://%s:" % pair.link.addr["a"]
    h.check(url.startswith(prefix) and "/s/" in url, "the link %r is not offered on %s" % (url, prefix))
    h.check(len(url.rsplit("/s/", 1)[1]) == 43, "the token of %r is not 43 characters" % url)

    shot = os.path.join(pair.workdir, "link-page.png")
    a.must("grab", path=shot)
    read = subprocess.run(["zbarimg", "--raw", "-q", shot], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    h.check(read.stdout.strip() == url, "the QR code reads %r, the page shows %r" % (read.stdout.strip(), url))
    return url


def download_entry(probe, address):
    """The texts of the page's download entry for that client address, or None."""
    for index in range(5):
        for entry in texts(probe, "lan-share-download-%d" % index):
            if any(address in t for t in entry):
                return entry
    return None


def wait_entry(probe, address, status, what):
    """Waits until the download entry of that address shows the status; gives its texts."""
    def shown():
        entry = download_entry(probe, address)
        return entry if entry and status in entry else None
    return h.wait_until(what, shown, 30)


def stop_link(probe):
    probe.must("click", name="lan-share-stop")
    h.window_wait(probe, "lan-share-start", what="the setup panel after stopping")


def history_rows(probe, file_name, count):
    """The texts of the history items of that file name once `count` are shown on the Transfer
    History page, each as [subtitle, result label]."""
    open_page(probe, "/history")

    def shown():
        rows = []
        for item in texts(probe, "history-item"):
            if file_name in item:
                at = item.index(file_name)
                rows.append(item[at + 1:])
        return rows if len(rows) >= count else None
    rows = h.wait_until("%d history rows of %s" % (count, file_name), shown, 20)
    h.check(len(rows) == count, "the history shows %s for %s" % (rows, file_name))
    return rows


def case_window_link_share_file(pair):
    """A file shared by link from the window: the browser on the other computer downloads it by
    the QR code's link with the offered name and the ETag's bytes; curl breaks a download off and
    resumes it with -C -, which completes it, then fetches the head again; page and history name
    both devices."""
    modules = browser_side(pair)
    name = "年报 final.bin"
    source = os.path.join(pair.a.root, "files", name)
    # Larger than what the sockets of both ends buffer, so that a download can really be cut.
    size = 40 * 1024 * 1024 + 4321
    h.make_file(source, size)

    url = start_link(pair, source, "file")
    digest = sha256(source)
    etag = head_etag(pair, url)
    h.check(etag == '"sha256:%s"' % digest, "ETag %s, the file's SHA-256 %s" % (etag, digest))

    got = browser_download(pair, modules, url, os.path.join(pair.workdir, "browser"))
    h.check(got["suggestedFilename"] == name, "the browser saved the file as %r" % got["suggestedFilename"])
    h.check(got["status"] == 200 and got["headers"]["etag"] == etag, "the browser got %s %s" % (got["status"], got["headers"]))
    h.check(sha256(got["path"]) == digest, "the browser's file differs from the source")
    browser_address = pair.link.addr["b"]
    wait_entry(pair.a, browser_address, "Sent", "the browser's download shown as sent")
    entry = download_entry(pair.a, browser_address)
    h.check("Chrome · " + browser_address in entry, "the browser's entry reads %s" % entry)

    # curl is stopped after a few MB, then resumes where its file ends.
    part = os.path.join(pair.workdir, "curl-part.bin")
    held = curl_cut(pair, url, part, 1 << 20)
    h.check(0 < held < size, "the cut download kept %d of %d bytes" % (held, size))
    entry = wait_entry(pair.a, CURL_ADDRESS, "Interrupted", "the cut download shown as interrupted")
    h.check("The connection was interrupted. Reopen the link to resume." in entry, "entry %s" % entry)
    status, _, err = curl(pair, "-C", "-", "-o", part, url)
    h.check(status == 0, "curl -C - failed: %s" % err)
    h.check(sha256(part) == digest, "the resumed download differs from the source")
    # What the cut response sent counts with the resumed range: every byte reached curl.
    entry = wait_entry(pair.a, CURL_ADDRESS, "Sent", "the resumed download shown as sent")
    h.check("File sent" in entry, "entry %s" % entry)
    # Fetching the head again by a range keeps the download complete.
    head = os.path.join(pair.workdir, "curl-head.bin")
    status, _, err = curl(pair, "-r", "0-%d" % (held - 1), "-o", head, url)
    h.check(status == 0 and os.path.getsize(head) == held, "the head range ended %d: %s" % (status, err))
    with open(head, "rb") as f, open(source, "rb") as g:
        h.check(f.read() == g.read(held), "the head range differs from the source")
    entry = wait_entry(pair.a, CURL_ADDRESS, "Sent", "curl's download still shown as sent")
    h.check("Browser · " + CURL_ADDRESS in entry, "curl's entry reads %s" % entry)
    count = pair.a.must("find", name="lan-share-download-count")["text"]
    h.check(count == "2 devices", "the download count reads %r" % count)

    stop_link(pair.a)
    # One row per device: the interrupted row of curl's device was replaced by its success.
    rows = history_rows(pair.a, name, 2)
    subtitles = sorted(row[0] for row in rows)
    h.check(subtitles == ["Link Sharing · Chrome · " + browser_address, "Link Sharing · curl · " + CURL_ADDRESS],
            "the history rows read %s" % rows)
    h.check(all("Successful" in row for row in rows), "the history rows read %s" % rows)


def case_window_link_share_aria2c_resume(pair):
    """aria2c -c resumes a download that curl broke off: its first request asks for the whole
    file and is dropped after a little, then it asks for the rest by range. The download ends
    sent in full on the page and in the history, as the bytes on B say."""
    for tool in ("curl", "aria2c"):
        if shutil.which(tool) is None:
            raise h.Skipped("%s is not installed (scripts/install-deps installs it)" % tool)
    h.run("ip", "-n", pair.link.ns["b"], "addr", "add", CURL_ADDRESS + "/24", "dev", pair.link.dev["b"])
    name = "resume me.bin"
    source = os.path.join(pair.a.root, "files", name)
    size = 40 * 1024 * 1024 + 77
    h.make_file(source, size)
    url = start_link(pair, source, "file")
    digest = sha256(source)

    part = os.path.join(pair.workdir, "aria", name)
    os.makedirs(os.path.dirname(part))
    held = curl_cut(pair, url, part, 1 << 20)
    h.check(0 < held < size, "the cut download kept %d of %d bytes" % (held, size))
    wait_entry(pair.a, CURL_ADDRESS, "Interrupted", "the cut download shown as interrupted")
    done = in_b(pair, "aria2c", "-q", "-c", "--interface", CURL_ADDRESS, "--allow-overwrite=false",
                "--auto-file-renaming=false", "--file-allocation=none", "-d", os.path.dirname(part), "-o", name, url)
    h.check(done.returncode == 0, "aria2c -c failed: %s" % done.stderr.decode(errors="replace")[-2000:])
    h.check(sha256(part) == digest, "the resumed download differs from the source")
    entry = wait_entry(pair.a, CURL_ADDRESS, "Sent", "the resumed download shown as sent")
    h.check("File sent" in entry, "entry %s" % entry)

    stop_link(pair.a)
    rows = history_rows(pair.a, name, 1)
    h.check("Successful" in rows[0] and not any("Partially sent" in t for t in rows[0]),
            "the history row reads %s" % rows[0])


def case_window_link_share_folder(pair):
    """A folder shared by link from the window: packed as ZIP64, downloaded by the browser by the
    QR code's link; Python's zipfile reads every member equal to the source."""
    modules = browser_side(pair)
    source = h.make_folder(os.path.join(pair.a.root, "files"))
    url = start_link(pair, source, "folder")
    etag = head_etag(pair, url)

    got = browser_download(pair, modules, url, os.path.join(pair.workdir, "browser"))
    h.check(got["suggestedFilename"] == "album.zip", "the browser saved the archive as %r" % got["suggestedFilename"])
    h.check(etag == '"sha256:%s"' % sha256(got["path"]), "ETag %s differs from the archive's SHA-256" % etag)
    with zipfile.ZipFile(got["path"]) as archive:
        h.check(archive.testzip() is None, "zipfile finds a bad member")
        members = {info.filename: info for info in archive.infolist()}
        # Members are named from the folder itself down: album/a.txt, album/nested/...
        top = os.path.dirname(source)
        expected_files, expected_dirs = {}, set()
        for current, subdirs, names in os.walk(source):
            for d in subdirs:
                expected_dirs.add(os.path.relpath(os.path.join(current, d), top) + "/")
            for n in names:
                expected_files[os.path.relpath(os.path.join(current, n), top)] = os.path.join(current, n)
        files = {n for n, info in members.items() if not info.is_dir()}
        dirs = {n for n, info in members.items() if info.is_dir()}
        h.check(files == set(expected_files), "archive files %s, folder files %s" % (sorted(files), sorted(expected_files)))
        h.check(expected_dirs <= dirs, "archive folders %s lack some of %s" % (sorted(dirs), sorted(expected_dirs)))
        for member, path in expected_files.items():
            with open(path, "rb") as f:
                h.check(archive.read(member) == f.read(), "member %s differs from the source" % member)

    browser_address = pair.link.addr["b"]
    entry = wait_entry(pair.a, browser_address, "Sent", "the browser's download shown as sent")
    h.check("Chrome · " + browser_address in entry, "the browser's entry reads %s" % entry)
    stop_link(pair.a)
    rows = history_rows(pair.a, "album", 1)
    h.check(rows[0][0] == "Link Sharing · Chrome · %s · %d files" % (browser_address, len(expected_files))
            and "Successful" in rows[0], "the history rows read %s" % rows)


def case_window_network_diagnostics(pair):
    """The Network Diagnostics page inside a namespace: the veth is the recommended interface,
    discovery runs and finds the other window; choosing the veth by hand pins it."""
    a = pair.a
    open_page(a, "/network")
    dev, address = pair.link.dev["a"], pair.link.addr["a"]
    row = "network-interface-row-" + dev
    h.window_wait(a, row, what="the veth's row")
    description = h.window_wait(a, "network-selection-description",
                                lambda f: f["text"] == "Automatic · %s · %s" % (dev, address),
                                what="automatic selection of the veth")["text"]
    shown = texts(a, row)
    h.check(len(shown) == 1 and {dev, "Other interface · " + address, "Auto"} <= set(shown[0])
            and not {"Current", "Needs Review"} & set(shown[0]), "the veth's row reads %s" % shown)
    # The other window is found over the veth.
    h.window_wait(a, "network-status-title", lambda f: f["text"] == "Found 1 device", timeout=30,
                  what="the other device found")
    findings = texts(a, "network-findings-panel")
    h.check(findings and findings[0][0] == "Results", "findings %s" % findings)
    resolved = texts(a, "network-finding-row-0")
    h.check(resolved and {"Device discovery is working", "Normal", "Found 1 device."} <= set(resolved[0])
            and not texts(a, "network-finding-row-1"), "findings %s" % findings)
    others = [name for name in a.must("names", prefix="network-interface-row-")["names"]]
    h.check(others == [row], "interface rows %s, expected only the veth's (%s)" % (others, description))

    # Chosen by hand, the veth is the current interface and discovery starts again on it.
    a.must("click", name="network-interface-select")
    a.must("click", name="network-interface-option-" + dev)
    h.window_wait(a, "network-selection-description", lambda f: f["text"] == "Use only %s · %s" % (dev, address),
                  what="the veth chosen by hand")
    h.window_wait(a, "network-interface-badge", lambda f: f["text"] == "Current", what="the Current badge")
    h.window_wait(a, "network-status-title", lambda f: f["text"] == "Found 1 device", timeout=30,
                  what="the other device found again")


CASES = {
    "window_link_share_file": case_window_link_share_file,
    "window_link_share_folder": case_window_link_share_folder,
    "window_link_share_aria2c_resume": case_window_link_share_aria2c_resume,
    "window_network_diagnostics": case_window_network_diagnostics,
}

# Cases that need only side A's instance; B is a computer with a browser.
SINGLE_INSTANCE_CASES = {"window_link_share_file", "window_link_share_folder", "window_link_share_aria2c_resume"}

# Cases that open links in the browser need the set-up that installs puppeteer-core.
BROWSER_CASES = {"window_link_share_file", "window_link_share_folder"}
