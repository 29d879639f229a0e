#!/usr/bin/python3
"""Real clients against the real link-share server on loopback.

The server is lan_share_test_server (the production LanShareServer over one file, driven through
stdin, reporting snapshots on stdout). Headers are compared byte for byte as curl received them,
problem bodies are read by Python's json, downloads are checked by SHA-256 against the ETag.
Usage: lan_share_conformance_test.py --server PATH [unittest arguments, e.g. a group name]
"""

import hashlib
import json
import os
import pathlib
import queue
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVER = None
# The server hashes the whole file before it listens: tens of megabytes take seconds of CPU, far
# more while the machine is busy with other tests.
STARTUP_SECONDS = 60

SECURITY = [
    ("cache-control", "no-store, no-cache, must-revalidate"),
    ("pragma", "no-cache"),
    ("X-Content-Type-Options", "nosniff"),
    ("Referrer-Policy", "no-referrer"),
    ("X-Frame-Options", "DENY"),
    ("Permissions-Policy", "camera=(), microphone=(), geolocation=()"),
]

EN = {
    "tooMany": "Too many requests. Try again later.",
    "pageNotFound": "Page not found",
    "invalid": "The link is invalid or sharing has stopped",
    "expired": "Share expired",
    "method": "This request method is not supported",
    "changed": "The source file changed. Stop sharing and start again.",
    "downloads": "The maximum number of simultaneous downloads has been reached. Try again later.",
    "devices": "This link has reached its device limit",
    "already": "This device is already downloading",
    "headTooLarge": "The request headers are too large",
}


class Server:
    def __init__(self, path, *extra, env=None):
        # The server's log, to measure it and to find a sanitizer's report in it.
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([SERVER, "--file", path, *extra], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, text=True, bufsize=1, env=env)
        self.events = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        try:
            self.started(0, timeout=STARTUP_SECONDS)
        except AssertionError as error:
            self.proc.kill()
            self.proc.wait()
            self._close_pipes()
            log = self.log()
            self.err.close()
            raise AssertionError("%s; the server's log ends:\n%s" % (error, log[-3000:])) from None

    def _close_pipes(self):
        """Once the server has ended: its pipes, after the reader has read what it printed last."""
        self.proc.stdin.close()
        self.reader.join(10)
        if not self.reader.is_alive():
            self.proc.stdout.close()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.events.append(json.loads(line))
                self.cond.notify_all()

    def started(self, after, timeout=15):
        event = self.wait("started", after=after, timeout=timeout)
        self.url, self.port, self.token, self.sha = event["url"], event["port"], event["token"], event["sha256"]
        self.etag = '"sha256:%s"' % self.sha

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def mark(self):
        with self.cond:
            return len(self.events)

    def wait(self, name, pred=lambda e: True, after=0, timeout=15):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for event in self.events[after:]:
                    if event["event"] == name and pred(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s event; last events: %s" % (name, self.events[-3:]))
                self.cond.wait(left)

    def command(self, command, reply):
        at = self.mark()
        self.send(command)
        return self.wait(reply, after=at)

    def snapshot(self):
        with self.cond:
            return [e for e in self.events if e["event"] == "snapshot"][-1]

    def record(self, address="127.0.0.1"):
        return next(d for d in self.snapshot()["downloads"] if d["clientAddress"] == address)

    def wait_record(self, address, pred, timeout=15, after=0):
        """The first record of the address that satisfies pred, from the snapshots after `after`."""
        match = lambda d: d["clientAddress"] == address and pred(d)
        event = self.wait("snapshot", lambda e: any(match(d) for d in e["downloads"]), timeout=timeout, after=after)
        return next(d for d in event["downloads"] if match(d))

    def url_for(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def log_size(self):
        return os.fstat(self.err.fileno()).st_size

    def log(self):
        return os.pread(self.err.fileno(), self.log_size(), 0).decode("utf-8", "replace")

    def close(self):
        """Ends the server; fails when it crashed or a sanitizer reported a fault."""
        try:
            self.send("quit")
        except (BrokenPipeError, ValueError):
            pass
        killed = False
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            killed = True
        self._close_pipes()
        log = self.log()
        self.err.close()
        for mark in ("ERROR: AddressSanitizer", "runtime error:"):
            if mark in log:
                at = log.index(mark)
                raise AssertionError("the server reported a fault:\n" + log[max(at - 200, 0):at + 3000])
        if not killed and self.proc.returncode != 0:
            raise AssertionError("the server exited with %d; its log ends:\n%s" % (self.proc.returncode, log[-3000:]))


def curl(url, *args, interface=None):
    """(status, [(name, value)...] in order as received, body bytes)."""
    with tempfile.TemporaryDirectory() as tmp:
        head, body = os.path.join(tmp, "h"), os.path.join(tmp, "b")
        cmd = ["curl", "-s", "--http1.1", "-D", head, "-o", body, *args, url]
        if interface:
            cmd[1:1] = ["--interface", interface]
        subprocess.run(cmd, check=False, timeout=60)
        raw = pathlib.Path(head).read_bytes() if os.path.exists(head) else b""
        data = pathlib.Path(body).read_bytes() if os.path.exists(body) else b""
    lines = raw.decode("utf-8").split("\r\n")
    if not lines or not lines[0]:
        return None, [], data
    status = int(lines[0].split(" ")[1])
    headers = []
    for line in lines[1:]:
        if not line:
            break
        name, value = line.split(": ", 1)
        headers.append((name, value))
    return status, headers, data


def problem_headers(body, extra=()):
    return SECURITY + list(extra) + [("content-type", "application/json; charset=utf-8"), ("Content-Length", str(len(body)))]


def download_headers(server, name_header, length, content_range=None):
    headers = SECURITY + [("content-type", "application/octet-stream"), ("Accept-Ranges", "bytes"), ("etag", server.etag),
                          ("Content-Disposition", name_header)]
    if content_range:
        headers.append(("Content-Range", content_range))
    return headers + [("Content-Length", str(length))]


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.servers = []
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for server in self.servers:
            server.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def file(self, name, size=None, data=None):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data if data is not None else os.urandom(size))
        return path

    def sparse(self, name, size):
        """A file of zeros, larger than what loopback's socket buffers absorb, so a slow client holds a response open."""
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.truncate(size)
        return path

    def serve(self, path, *extra, env=None):
        server = Server(path, *extra, env=env)
        self.servers.append(server)
        return server

    def held_download(self, server, source):
        """A download from `source` that reads nothing until the case reads it (read_until_closed),
        so that its response stays open however large the socket buffers."""
        s = socket.create_connection(("127.0.0.1", server.port), source_address=(source, 0), timeout=30)
        self.addCleanup(s.close)
        s.sendall(b"GET /s/%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % server.token.encode())
        return s

    def background(self, cmd):
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def assertProblem(self, result, status, message, extra=()):
        got_status, headers, body = result
        self.assertEqual(got_status, status)
        parsed = json.loads(body.decode("utf-8"))
        self.assertEqual(list(parsed.keys()), ["status", "message"])
        self.assertEqual(parsed, {"status": status, "message": message})
        self.assertEqual(body, json.dumps(parsed, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
        self.assertEqual(headers, problem_headers(body, [h for h in extra if h[0] != "Connection"])
                         + [h for h in extra if h[0] == "Connection"])


def head_exchange(port, path):
    """The raw answer to a HEAD request on a connection closed by the client's request."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"HEAD %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
    received = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        received += chunk
    s.close()
    return received


class Protocol(Base):
    def test_whole_download_headers_byte_for_byte(self):
        path = self.file("doc.pdf", 1000)
        server = self.serve(path, "--name", '年报 "final";B.pdf')
        status, headers, body = curl(server.url)
        self.assertEqual(status, 200)
        disposition = "attachment; filename=\"__ _final_;B.pdf\"; filename*=UTF-8''%E5%B9%B4%E6%8A%A5%20%22final%22%3BB.pdf"
        self.assertEqual(headers, download_headers(server, disposition, 1000))
        self.assertEqual(hashlib.sha256(body).hexdigest(), server.sha)

    def test_routes_and_methods(self):
        server = self.serve(self.file("a.bin", 100))
        t = server.token
        cases = [
            ("/", [], 404, "pageNotFound", ()),
            ("/s", [], 404, "pageNotFound", ()),
            ("/x/" + t, [], 404, "pageNotFound", ()),
            ("/s/" + t + "/", [], 404, "pageNotFound", ()),
            ("/s/" + t + "/more", [], 404, "pageNotFound", ()),
            ("/s/wrong-token", [], 404, "invalid", ()),
            ("/s/" + t[:-1], [], 404, "invalid", ()),
            # A request body is never read, so the connection closes after the answer.
            ("/s/" + t, ["-X", "POST", "-d", "x=1"], 405, "method", [("allow", "GET, HEAD"), ("Connection", "close")]),
            ("/s/" + t, ["-X", "PUT"], 405, "method", [("allow", "GET, HEAD")]),
            ("/s/" + t, ["-X", "get"], 405, "method", [("allow", "GET, HEAD")]),
        ]
        for path, args, status, key, extra in cases:
            with self.subTest(path=path, args=args):
                self.assertProblem(curl(server.url_for(path), *args), status, EN[key], extra)

    def test_query_string_is_ignored_and_percent_escapes_decode(self):
        server = self.serve(self.file("a.bin", 100))
        for path in ("/s/%s?x=1" % server.token, "/s/%s#f" % server.token, "/%%73/%s" % server.token):
            with self.subTest(path=path):
                status, headers, body = curl(server.url_for(path))
                self.assertEqual(status, 200)
                self.assertEqual(hashlib.sha256(body).hexdigest(), server.sha)

    def test_head_has_full_headers_no_body_and_no_record(self):
        server = self.serve(self.file("a.bin", 100))
        status, headers, _ = curl(server.url, "-I")
        self.assertEqual(status, 200)
        self.assertEqual(headers, download_headers(server, "attachment; filename=\"a.bin\"; filename*=UTF-8''a.bin", 100))
        status, headers, _ = curl(server.url_for("/nothing"), "-I")
        self.assertEqual(status, 404)
        self.assertEqual(headers, problem_headers(b'{"status":404,"message":"Page not found"}'))
        # Nothing follows the head, not even on a connection that closes after it.
        for path in ("/s/" + server.token, "/nothing"):
            raw = head_exchange(server.port, path)
            self.assertTrue(raw.endswith(b"\r\nConnection: close\r\n\r\n"), raw)
        self.assertEqual(server.snapshot()["downloads"], [])

    def test_chinese_texts_follow_the_current_language(self):
        server = self.serve(self.file("a.bin", 100))
        server.command("lang zh", "lang")
        self.assertProblem(curl(server.url_for("/")), 404, "页面不存在")
        self.assertProblem(curl(server.url_for("/s/nope")), 404, "链接无效或分享已停止")
        self.assertProblem(curl(server.url, "-X", "DELETE"), 405, "请求方法不受支持", [("allow", "GET, HEAD")])
        curl(server.url, "-H", "User-Agent:")
        record = server.wait_record("127.0.0.1", lambda d: d["status"] == "completed")
        self.assertEqual((record["message"], record["userAgent"]), ("文件已发送", "未知浏览器"))

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        server = self.serve(self.file("a.bin", 100))
        out = subprocess.run(["curl", "-s", "-w", "%{http_code} %{num_connects}\n", server.url_for("/"), "-o", "/dev/null",
                              server.url, "-o", "/dev/null", server.url_for("/x"), "-o", "/dev/null"],
                             capture_output=True, text=True, timeout=30).stdout
        self.assertEqual(out.split("\n")[:3], ["404 1", "200 0", "404 0"])


class Ranges(Base):
    TABLE = [
        ("bytes=0-", 206, (0, 99)),
        ("bytes=0-999", 206, (0, 99)),
        ("bytes=-500", 206, (0, 99)),
        ("bytes=10-19", 206, (10, 19)),
        ("bytes=-10", 206, (90, 99)),
        ("bytes=99-", 206, (99, 99)),
        ("bytes=-0", 416, None),
        ("bytes=5-2", 416, None),
        ("bytes=100-", 416, None),
        ("bytes=0-1,5-6", 416, None),
        ("bytes=a-", 416, None),
        ("items=0-1", 416, None),
    ]

    def check_table(self, *extra):
        data = os.urandom(100)
        server = self.serve(self.file("h.bin", data=data), *extra)
        name = "attachment; filename=\"h.bin\"; filename*=UTF-8''h.bin"
        for header, status, span in self.TABLE:
            with self.subTest(range=header, mode=extra):
                got_status, headers, body = curl(server.url, "-H", "Range: " + header)
                self.assertEqual(got_status, status)
                if span:
                    start, end = span
                    self.assertEqual(headers, download_headers(server, name, end - start + 1, "bytes %d-%d/100" % span))
                    self.assertEqual(body, data[start:end + 1])
                else:
                    self.assertEqual(headers, SECURITY + [("Content-Range", "bytes */100"), ("Accept-Ranges", "bytes"),
                                                          ("Content-Length", "0")])
                    self.assertEqual(body, b"")

    def test_range_table_on_100_bytes_by_sendfile(self):
        self.check_table()

    def test_range_table_on_100_bytes_by_chunks(self):
        self.check_table("--chunked")

    def test_empty_source(self):
        for mode in ((), ("--chunked",)):
            with self.subTest(mode=mode):
                server = self.serve(self.file("empty%d.bin" % len(mode), data=b""), *mode)
                status, headers, body = curl(server.url)
                self.assertEqual((status, body), (200, b""))
                self.assertEqual(headers[-1], ("Content-Length", "0"))
                record = server.wait_record("127.0.0.1", lambda d: d["status"] == "completed")
                self.assertEqual((record["transferredBytes"], record["totalBytes"]), (0, 0))
                for header in ("bytes=0-", "bytes=-1", "bytes=0-0"):
                    status, headers, body = curl(server.url, "-H", "Range: " + header)
                    self.assertEqual(status, 416)
                    self.assertEqual(headers, SECURITY + [("Content-Range", "bytes */0"), ("Accept-Ranges", "bytes"),
                                                          ("Content-Length", "0")])

    def test_if_range(self):
        data = os.urandom(100)
        server = self.serve(self.file("h.bin", data=data))
        status, headers, body = curl(server.url, "-H", "Range: bytes=10-19", "-H", "If-Range: " + server.etag)
        self.assertEqual((status, body), (206, data[10:20]))
        record = server.wait_record("127.0.0.1", lambda d: d["status"] == "partial")
        self.assertEqual(record["transferredBytes"], 10)
        for other in ('"sha256:00"', server.etag.strip('"'), "W/" + server.etag):
            with self.subTest(if_range=other):
                status, headers, body = curl(server.url, "-H", "Range: bytes=10-19", "-H", "If-Range: " + other)
                self.assertEqual((status, body), (200, data))
                self.assertNotIn("Content-Range", dict(headers))
        # The last response's end reaches the record just after curl has its bytes.
        record = server.wait_record("127.0.0.1", lambda d: d["status"] == "completed")
        self.assertEqual(record["status"], "completed")

    def test_ranges_complete_the_record_in_any_order(self):
        data = os.urandom(100)
        server = self.serve(self.file("h.bin", data=data))
        for header, status, transferred in (("bytes=50-99", "partial", 50), ("bytes=0-9", "partial", 60),
                                            ("bytes=5-59", "completed", 100)):
            curl(server.url, "-H", "Range: " + header)
            record = server.wait_record("127.0.0.1", lambda d: d["status"] == status and d["transferredBytes"] == transferred)
            self.assertEqual(record["message"], "File sent" if status == "completed" else
                             "Some content was sent. Waiting for the browser to continue.")


class Limits(Base):
    def slow_download(self, server, address, rate="200K"):
        return self.background(["curl", "-s", "--interface", address, "--limit-rate", rate, "-o", "/dev/null", server.url])

    def wait_streaming(self, server, addresses):
        server.wait("snapshot", lambda e: sum(1 for d in e["downloads"] if d["clientAddress"] in addresses
                                              and d["status"] == "downloading") == len(addresses))

    def test_head_while_five_download_and_the_sixth_get_is_refused(self):
        server = self.serve(self.sparse("big.bin", 64 << 20))
        addresses = ["127.0.0.%d" % i for i in range(2, 7)]
        for address in addresses:
            self.slow_download(server, address)
        self.wait_streaming(server, addresses)
        status, headers, _ = curl(server.url, "-I", interface="127.0.0.7")
        self.assertEqual(status, 200)
        self.assertEqual(headers, download_headers(server, "attachment; filename=\"big.bin\"; filename*=UTF-8''big.bin", 64 << 20))
        self.assertProblem(curl(server.url, interface="127.0.0.7"), 503, EN["downloads"])
        self.assertEqual(len(server.snapshot()["downloads"]), 5)

    def test_sixth_device_gets_429_and_known_devices_are_served(self):
        server = self.serve(self.file("a.bin", 100))
        for i in range(2, 7):
            self.assertEqual(curl(server.url, interface="127.0.0.%d" % i)[0], 200)
        self.assertProblem(curl(server.url, interface="127.0.0.7"), 429, EN["devices"])
        self.assertEqual(curl(server.url, "-I", interface="127.0.0.7")[0], 200)
        self.assertEqual(curl(server.url, interface="127.0.0.3")[0], 200)
        snapshot = server.snapshot()
        self.assertEqual(len(snapshot["downloads"]), 5)
        started = [d["startedAt"] for d in snapshot["downloads"]]
        self.assertEqual(started, sorted(started, reverse=True))

    def test_same_device_while_streaming_gets_409(self):
        server = self.serve(self.sparse("big.bin", 64 << 20))
        self.slow_download(server, "127.0.0.2")
        self.wait_streaming(server, ["127.0.0.2"])
        self.assertProblem(curl(server.url, interface="127.0.0.2"), 409, EN["already"])
        self.assertEqual(curl(server.url, "-I", interface="127.0.0.2")[0], 200)
        self.assertEqual(curl(server.url, interface="127.0.0.3")[0], 200)

    def test_a_device_that_drops_its_response_and_asks_again_at_once_is_served(self):
        # As aria2c -c does after its first whole-content request: the dropped response only
        # waits to notice its end, so it no longer streams and the new request is no second one.
        server = self.serve(self.sparse("big.bin", 64 << 20))
        request = b"GET /s/%s HTTP/1.1\r\nHost: x\r\n" % server.token.encode()
        for attempt in range(10):
            with self.subTest(attempt=attempt):
                at = server.mark()
                first = socket.create_connection(("127.0.0.1", server.port), source_address=("127.0.0.2", 0))
                first.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                first.sendall(request + b"\r\n")
                head = b""
                while b"\r\n\r\n" not in head:
                    head += first.recv(4096)
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head[:100])
                # Closed with unread bytes: the connection is reset, as a client that drops it does.
                first.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                first.close()
                received, _ = raw_exchange(server.port, request + b"Range: bytes=100-199\r\nConnection: close\r\n\r\n",
                                           source="127.0.0.2")
                self.assertTrue(received.startswith(b"HTTP/1.1 206 "), received[:200])
                self.assertTrue(received.endswith(b"\0" * 100), received[-120:])
                # What the dropped response sent and the range count together; the rest is missing.
                server.wait_record("127.0.0.2", lambda d: d["status"] == "partial", after=at)

    def test_the_121st_request_in_60_seconds_is_refused(self):
        server = self.serve(self.file("a.bin", 100))
        urls = [a for _ in range(121) for a in (server.url_for("/"), "-o", "/dev/null")]
        out = subprocess.run(["curl", "-s", "-w", "%{http_code}\n", *urls], capture_output=True,
                             text=True, timeout=60).stdout.split()
        self.assertEqual(out, ["404"] * 120 + ["429"])
        self.assertProblem(curl(server.url), 429, EN["tooMany"])
        # Another address has its own window.
        self.assertEqual(curl(server.url, interface="127.0.0.2")[0], 200)
        server.command("advance 61000", "advanced")
        self.assertEqual(curl(server.url)[0], 200)

    def test_source_changed_in_place_or_replaced_gives_409(self):
        data = os.urandom(1000)
        path = self.file("s.bin", data=data)
        server = self.serve(path)
        self.assertEqual(curl(server.url)[0], 200)
        def write(name, mode, content):
            with open(name, mode) as f:
                f.write(content)

        changes = [
            ("same size, new bytes", lambda: write(path, "r+b", b"\0" * 10)),
            ("replaced by a copy", lambda: (write(path + ".new", "wb", data), os.rename(path + ".new", path))),
            ("grown", lambda: write(path, "ab", b"x")),
        ]
        for label, change in changes:
            with self.subTest(change=label):
                with open(path, "wb") as f:
                    f.write(data)
                original = os.stat(path)
                change()
                if label != "replaced by a copy":
                    os.utime(path, ns=(original.st_atime_ns, original.st_mtime_ns + 1000000000))
                self.assertProblem(curl(server.url), 409, EN["changed"])
                self.assertProblem(curl(server.url, "-H", "Range: bytes=0-9", "-H", "If-Range: " + server.etag), 409,
                                   EN["changed"])


class Records(Base):
    def test_active_callback_once_for_overlapping_downloads(self):
        size = 32 << 20
        server = self.serve(self.sparse("big.bin", size))
        at = server.mark()
        # The first download reads nothing until the second is under way, so the two overlap
        # however late either client starts.
        first = self.held_download(server, "127.0.0.2")
        server.wait_record("127.0.0.2", lambda d: d["status"] == "downloading", after=at)
        second = self.background(["curl", "-s", "--interface", "127.0.0.3", "--limit-rate", "12M", "-o", "/dev/null",
                                  server.url])
        both = lambda status: lambda e: sum(1 for d in e["downloads"] if d["status"] == status) == 2
        server.wait("snapshot", both("downloading"), after=at)
        received = read_until_closed(first)
        self.assertTrue(received.startswith(b"HTTP/1.1 200 "), received[:100])
        self.assertEqual(len(received) - received.index(b"\r\n\r\n") - 4, size)
        second.wait(60)
        # The last download to end reports the end of activity before the snapshot that shows
        # both completed.
        server.wait("snapshot", both("completed"), after=at, timeout=30)
        with server.cond:
            active = [e["value"] for e in server.events[at:] if e["event"] == "active"]
        self.assertEqual(active, [True, False])

    def test_interrupted_then_stopped_and_completed_untouched(self):
        server = self.serve(self.sparse("big.bin", 64 << 20))
        self.assertEqual(curl(server.url, interface="127.0.0.2")[0], 200)
        server.wait_record("127.0.0.2", lambda d: d["status"] == "completed")
        dropped = self.background(["curl", "-s", "--interface", "127.0.0.3", "--limit-rate", "500K", "-o", "/dev/null",
                                   server.url])
        server.wait_record("127.0.0.3", lambda d: d["status"] == "downloading" and d["transferredBytes"] > 0)
        dropped.kill()
        interrupted = server.wait_record("127.0.0.3", lambda d: d["status"] == "interrupted")
        self.assertEqual(interrupted["message"], "The connection was interrupted. Reopen the link to resume.")
        self.assertLess(interrupted["transferredBytes"], 64 << 20)
        # A client that reads nothing holds its response open until the stop. (curl with a rate
        # limit cannot stand for it: after a burst it sleeps for seconds before it reads again,
        # and so before it learns that the connection ended.)
        streaming = self.held_download(server, "127.0.0.4")
        server.wait_record("127.0.0.4", lambda d: d["status"] == "downloading")
        at = server.mark()
        server.command("stop", "stopped")
        stopped = server.wait("snapshot", lambda e: not e["active"], after=at)
        self.assertEqual(stopped["stopReason"], "manual")
        by = {d["clientAddress"]: d for d in stopped["downloads"]}
        self.assertEqual(by["127.0.0.2"]["status"], "completed")
        self.assertEqual(by["127.0.0.2"]["message"], "File sent")
        for address in ("127.0.0.3", "127.0.0.4"):
            self.assertEqual((by[address]["status"], by[address]["message"]), ("stopped", "The sender stopped sharing"))
        # The stop ended the response: the client reads its end, or the reset, long before the
        # whole file.
        self.assertLess(len(read_until_closed(streaming)), 64 << 20)
        time.sleep(0.3)
        self.assertEqual(server.record("127.0.0.4")["status"], "stopped")
        self.assertEqual([e["value"] for e in server.events[at:] if e["event"] == "active"], [False])


    def test_a_reader_that_stops_shows_how_far_it_got_while_the_server_waits(self):
        server = self.serve(self.sparse("big.bin", 64 << 20), "--stall-ms", "30000")
        s = socket.create_connection(("127.0.0.1", server.port), source_address=("127.0.0.2", 0))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /s/%s HTTP/1.1\r\nHost: x\r\n\r\n" % server.token.encode())
        record = server.wait_record("127.0.0.2", lambda d: d["status"] == "downloading" and d["transferredBytes"] > 0,
                                    timeout=10)
        self.assertLess(record["transferredBytes"], 64 << 20)
        s.close()


class Resume(Base):
    def interrupted_file(self, server, out, tool):
        if tool == "curl":
            proc = self.background(["curl", "-s", "--limit-rate", "4M", "-o", out, server.url])
        else:
            proc = self.background(["wget", "-q", "--limit-rate=4m", "-O", out, server.url])
        deadline = time.monotonic() + 10
        while (not os.path.exists(out) or os.path.getsize(out) < 300000) and time.monotonic() < deadline:
            time.sleep(0.05)
        proc.kill()
        proc.wait()
        server.wait_record("127.0.0.1", lambda d: d["status"] == "interrupted")
        self.assertLess(os.path.getsize(out), 48 << 20)

    def test_curl_continue_and_wget_continue_resume_to_the_etag(self):
        size = 48 << 20
        for tool in ("curl", "wget"):
            with self.subTest(tool=tool):
                path = self.file("r%s.bin" % tool, 1 << 20)
                with open(path, "ab") as f:
                    f.truncate(size)
                server = self.serve(path)
                out = os.path.join(self.tmp, "out-" + tool)
                self.interrupted_file(server, out, tool)
                cut = server.record()
                self.assertGreater(cut["transferredBytes"], 0)
                at = server.mark()
                if tool == "curl":
                    subprocess.run(["curl", "-s", "-C", "-", "-o", out, server.url], check=True, timeout=60)
                else:
                    subprocess.run(["wget", "-q", "-c", "-O", out, server.url], check=True, timeout=60)
                with open(out, "rb") as f:
                    self.assertEqual('"sha256:%s"' % hashlib.sha256(f.read()).hexdigest(), server.etag)
                # What the cut response sent counts with the resumed range: every byte reached
                # the client, so the record is complete, and its progress never fell back.
                done = server.wait_record("127.0.0.1", lambda d: d["status"] == "completed", after=at)
                self.assertEqual((done["transferredBytes"], done["message"]), (size, "File sent"))
                with server.cond:
                    seen = [d["transferredBytes"] for e in server.events[at:] if e["event"] == "snapshot"
                            for d in e["downloads"] if d["clientAddress"] == "127.0.0.1"]
                self.assertTrue(seen)
                self.assertGreaterEqual(min(seen), cut["transferredBytes"], seen)
                self.assertEqual(seen, sorted(seen))

    @unittest.skipUnless(shutil.which("aria2c"), "aria2c is not installed")
    def test_aria2c_continue_after_a_cut_ends_completed(self):
        # aria2c -c first asks without a range, drops that answer after a little, then asks for
        # what it lacks by range: the dropped restart must not erase what the earlier response
        # sent, so the record ends completed when the file is whole.
        size = 48 << 20
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                server = self.serve(self.sparse("aria%d.bin" % attempt, size))
                out = os.path.join(self.tmp, "out-aria%d" % attempt)
                self.interrupted_file(server, out, "curl")
                cut = server.record()["transferredBytes"]
                at = server.mark()
                subprocess.run(["aria2c", "-q", "-c", "--allow-overwrite=false", "--auto-file-renaming=false",
                                "--file-allocation=none", "-d", os.path.dirname(out), "-o", os.path.basename(out),
                                server.url], check=True, timeout=120)
                with open(out, "rb") as f:
                    self.assertEqual('"sha256:%s"' % hashlib.sha256(f.read()).hexdigest(), server.etag)
                # aria2c has ended, and so has every answer to it: the latest record is its end.
                server.wait_record("127.0.0.1", lambda d: d["status"] != "downloading", after=at)
                done = server.record()
                self.assertEqual((done["status"], done["transferredBytes"], done["message"]),
                                 ("completed", size, "File sent"), "cut at %d" % cut)

    def test_a_cut_response_and_a_range_after_it_count_together(self):
        # A client that fetches only part of the rest: the cut response's bytes and the range
        # count once each, and the record waits, partial, for the rest.
        size = 48 << 20
        server = self.serve(self.sparse("short.bin", size))
        out = os.path.join(self.tmp, "out-short")
        self.interrupted_file(server, out, "curl")
        first = server.record()["transferredBytes"]
        held = os.path.getsize(out)
        at = server.mark()
        status, headers, body = curl(server.url, "-H", "Range: bytes=%d-%d" % (held, held + 999))
        self.assertEqual((status, len(body)), (206, 1000))
        partial = server.wait_record("127.0.0.1", lambda d: d["status"] == "partial", after=at)
        self.assertEqual(partial["message"], "Some content was sent. Waiting for the browser to continue.")
        self.assertEqual(partial["transferredBytes"], max(first, held + 1000))
        self.assertLess(partial["transferredBytes"], size)


def read_until_closed(s):
    """Everything the server sends on `s` until it closes or resets the connection."""
    received = bytearray()
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            received += chunk
    except ConnectionResetError:
        pass
    return bytes(received)


def raw_exchange(port, payload, timeout=5, source="127.0.0.1"):
    """Sends payload and reads until the server closes; (bytes received, seconds until closed)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    began = time.monotonic()
    s.sendall(payload)
    received = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    s.close()
    return received, time.monotonic() - began


def closed_by_server(s):
    """Whether the server closed or reset the connection; never waits."""
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True
    finally:
        s.setblocking(True)


def exchange_with_body(port, head, body, source="127.0.0.1"):
    """Sends head and body, then reads the answer until the server closes, as a simple client
    does; with body None, sends an endless body from a thread while reading. The bytes received
    and whether the connection was reset (rather than closed) after them."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))

    def send_endless():
        try:
            s.sendall(head)
            chunk = b"z" * 65536
            while True:
                s.sendall(chunk)
        except OSError:
            pass

    sender = None
    if body is None:
        sender = threading.Thread(target=send_endless, daemon=True)
        sender.start()
    else:
        s.sendall(head + body)
    received = b""
    reset = False
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
    except socket.timeout:
        pass
    except ConnectionResetError:
        reset = True
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    if sender:
        sender.join(10)
    s.close()
    return received, reset


class BadInput(Base):
    def normal_download_succeeds(self, server, address="127.0.0.9"):
        status, headers, body = curl(server.url, interface=address)
        self.assertEqual(status, 200)
        self.assertEqual(hashlib.sha256(body).hexdigest(), server.sha)

    def test_malformed_request_lines_are_closed_without_an_answer(self):
        server = self.serve(self.file("a.bin", 1000))
        cases = [b"GARBAGE\r\n\r\n", b"GET\r\n\r\n", b"GET /s/x HTTP/9.9\r\n\r\n", b"GET /s/x HTTP/1.1\r\nno colon\r\n\r\n",
                 b"\x00\x01\x02\xff\r\n\r\n", b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -5\r\n\r\n",
                 b"GET /s/\x7f HTTP/1.1\r\n\r\n"]
        for payload in cases:
            with self.subTest(payload=payload):
                received, _ = raw_exchange(server.port, payload)
                self.assertEqual(received, b"")
        self.normal_download_succeeds(server)

    def test_oversized_head_gets_431_and_a_head_under_the_limit_is_served(self):
        server = self.serve(self.file("a.bin", 1000))
        request = "GET /s/%s HTTP/1.1\r\nHost: x\r\nX-Pad: %s\r\n\r\n"
        received, _ = raw_exchange(server.port, (request % (server.token, "a" * (20 * 1024))).encode())
        head, _, body = received.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.1 431 Request Header Fields Too Large")
        self.assertEqual(json.loads(body), {"status": 431, "message": EN["headTooLarge"]})
        self.assertIn("Connection: close", lines)
        received, _ = raw_exchange(server.port, (request % (server.token, "a" * (15 * 1024))).encode().replace(
            b"Host: x", b"Host: x\r\nConnection: close"))
        self.assertTrue(received.startswith(b"HTTP/1.1 200 OK\r\n"), received[:100])
        self.normal_download_succeeds(server)

    def test_slow_head_and_idle_connections_are_closed_on_time(self):
        server = self.serve(self.file("a.bin", 1000), "--head-deadline-ms", "2000", "--idle-ms", "3000")
        slow = socket.create_connection(("127.0.0.1", server.port), source_address=("127.0.0.2", 0))
        idle = socket.create_connection(("127.0.0.1", server.port), source_address=("127.0.0.3", 0))
        began = time.monotonic()
        closed_at = None
        for byte in b"GET /s/%s HTTP/1.1\r\n" % server.token.encode():
            try:
                slow.send(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                closed_at = time.monotonic() - began
                break
            time.sleep(1.0)
            if time.monotonic() - began > 1.2:
                self.normal_download_succeeds(server)
            slow.settimeout(0.01)
            try:
                if slow.recv(1) == b"":
                    closed_at = time.monotonic() - began
                    break
            except socket.timeout:
                pass
        self.assertIsNotNone(closed_at)
        self.assertGreater(closed_at, 1.5)
        self.assertLess(closed_at, 4.5)
        idle.settimeout(5)
        self.assertEqual(idle.recv(1), b"")
        # A kept-alive connection waits for its next request longer than for the first head.
        keep = socket.create_connection(("127.0.0.1", server.port), source_address=("127.0.0.4", 0))
        keep.sendall(b"HEAD /s/%s HTTP/1.1\r\nHost: x\r\n\r\n" % server.token.encode())
        keep.settimeout(10)
        self.assertTrue(keep.recv(65536).startswith(b"HTTP/1.1 200 OK"))
        began = time.monotonic()
        self.assertEqual(keep.recv(1), b"")
        self.assertGreater(time.monotonic() - began, 2.5)
        for s in (slow, idle, keep):
            s.close()

    def test_300_idle_connections_while_a_download_streams(self):
        server = self.serve(self.sparse("big.bin", 48 << 20))
        rss_before = server.command("rss", "rss")["kb"]
        out = os.path.join(self.tmp, "out")
        download = self.background(["curl", "-s", "--limit-rate", "16M", "-o", out, server.url])
        server.wait_record("127.0.0.1", lambda d: d["status"] == "downloading")
        sockets = []
        for i in range(300):
            sockets.append(socket.create_connection(("127.0.0.1", server.port), source_address=("127.0.0.%d" % (10 + i % 50), 0)))
        # However slowly a loaded machine lets the server take them, the 45 over the limit are
        # refused; a short wait after that shows no other one is.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and sum(map(closed_by_server, sockets)) < 300 - 255:
            time.sleep(0.05)
        time.sleep(0.3)
        self.assertEqual(sum(map(closed_by_server, sockets)), 300 - 255)
        self.assertEqual(download.wait(30), 0)
        with open(out, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), server.sha)
        self.assertLess(server.command("rss", "rss")["kb"] - rss_before, 16 * 1024)
        for s in sockets:
            s.close()
        time.sleep(0.3)
        self.normal_download_succeeds(server)

    def test_one_address_cannot_hold_every_connection(self):
        per_address = 16
        # The held sockets send no head: a head deadline longer than the test keeps them, so that
        # the address stays at its limit and every socket of the flood is refused, however slowly
        # a loaded machine runs the flood.
        server = self.serve(self.file("a.bin", 100000), "--head-deadline-ms", "120000")
        held = [socket.create_connection(("127.0.0.1", server.port), source_address=("127.0.0.2", 0))
                for _ in range(per_address + 20)]
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and sum(map(closed_by_server, held)) < 20:
            time.sleep(0.05)
        time.sleep(0.3)
        self.assertEqual(sum(map(closed_by_server, held)), 20)
        # The address keeps reconnecting as fast as it can; another address downloads meanwhile,
        # and the refusals leave a bounded log.
        log_before = server.log_size()
        stop = threading.Event()
        refused = [0]

        def flood():
            while not stop.is_set():
                try:
                    s = socket.create_connection(("127.0.0.1", server.port), source_address=("127.0.0.2", 0))
                except ConnectionResetError:
                    # Refused so fast that the reset came before the connect returned.
                    refused[0] += 1
                    continue
                s.settimeout(5)
                try:
                    if s.recv(1) == b"":
                        refused[0] += 1
                except ConnectionResetError:
                    refused[0] += 1
                except socket.timeout:
                    pass
                s.close()

        flooder = threading.Thread(target=flood)
        flooder.start()
        try:
            for _ in range(20):
                self.normal_download_succeeds(server, "127.0.0.3")
            # Enough refusals that a line for each would pass the bound below several times over,
            # counted rather than timed: a loaded two-core machine refuses far fewer a second.
            deadline = time.monotonic() + 120
            while refused[0] < 600 and time.monotonic() < deadline:
                time.sleep(0.1)
        finally:
            stop.set()
            flooder.join()
        self.assertGreaterEqual(refused[0], 600)
        grown = server.log_size() - log_before
        self.assertLess(grown, 16 * 1024, "%d refusals logged %d bytes" % (refused[0], grown))
        # What was held back is counted when the link stops.
        server.command("stop", "stopped")
        self.assertRegex(server.log(), r"refusal lines held back kind=address-connection-limit held=[1-9]")
        for s in held:
            s.close()

    def test_a_request_body_is_not_read_and_the_answer_still_arrives(self):
        data = os.urandom(1000)
        server = self.serve(self.file("a.bin", data=data))
        head = "%s /s/%s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
        cases = [("POST", 1 << 20, 405, EN["method"]), ("PUT", 1 << 20, 405, EN["method"]), ("GET", 1 << 20, 200, None),
                 ("POST", 3 << 20, 405, EN["method"])]
        for method, size, status, message in cases:
            with self.subTest(method=method, size=size):
                body = b"b" * size
                received, reset = exchange_with_body(server.port, (head % (method, server.token, size)).encode(), body)
                self.assertFalse(reset, "the connection was reset after %r" % received[:100])
                answer, _, payload = received.partition(b"\r\n\r\n")
                lines = answer.decode().split("\r\n")
                self.assertEqual(int(lines[0].split(" ")[1]), status, received[:200])
                self.assertIn("Connection: close", lines)
                if message:
                    self.assertIn("allow: GET, HEAD", lines)
                    self.assertEqual(json.loads(payload), {"status": status, "message": message})
                else:
                    self.assertEqual(payload, data)
        path = self.file("body.bin", data=b"b" * (1 << 20))
        self.assertProblem(curl(server.url, "-X", "POST", "-H", "Expect:", "--data-binary", "@" + path), 405, EN["method"],
                           [("allow", "GET, HEAD"), ("Connection", "close")])
        # A body that never ends: the answer arrives, and the server closes the connection soon.
        began = time.monotonic()
        received, _ = exchange_with_body(server.port, (head % ("POST", server.token, 1 << 40)).encode(), None)
        self.assertTrue(received.startswith(b"HTTP/1.1 405 "), received[:200])
        self.assertLess(time.monotonic() - began, 10)
        self.normal_download_succeeds(server)

    def test_a_reader_that_stops_is_closed_and_its_record_interrupted(self):
        server = self.serve(self.file("big.bin", 64 << 20), "--stall-ms", "1500")
        s = socket.create_connection(("127.0.0.1", server.port), source_address=("127.0.0.2", 0))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /s/%s HTTP/1.1\r\nHost: x\r\n\r\n" % server.token.encode())
        record = server.wait_record("127.0.0.2", lambda d: d["status"] == "interrupted", timeout=20)
        self.assertLess(record["transferredBytes"], 64 << 20)
        s.close()
        self.normal_download_succeeds(server, "127.0.0.3")


class Lifecycle(Base):
    def test_stop_closes_the_port_and_a_new_start_is_a_new_link(self):
        server = self.serve(self.file("a.bin", 100))
        self.assertEqual(curl(server.url)[0], 200)
        old_port, old_token, old_url = server.port, server.token, server.url
        server.command("stop", "stopped")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", old_port), timeout=2)
        at = server.mark()
        server.send("restart")
        server.started(at)
        self.assertNotEqual((server.port, server.token), (old_port, old_token))
        self.assertEqual(server.wait("snapshot", after=at)["downloads"], [])
        self.assertProblem(curl(server.url_for("/s/" + old_token)), 404, EN["invalid"])
        self.assertEqual(curl(server.url)[0], 200)

    def test_a_request_after_expiry_gives_410_and_stops_the_link(self):
        server = self.serve(self.file("a.bin", 100))
        self.assertEqual(curl(server.url, "-H", "Range: bytes=0-9")[0], 206)
        server.wait_record("127.0.0.1", lambda d: d["status"] == "partial")
        server.command("advance 1790000", "advanced")
        self.assertEqual(curl(server.url, "-I")[0], 200)
        server.command("advance 10000", "advanced")
        at = server.mark()
        status, headers, body = curl(server.url)
        if status is not None:
            self.assertProblem((status, headers, body), 410, EN["expired"])
        stopped = server.wait("snapshot", lambda e: not e["active"], after=at)
        self.assertEqual(stopped["stopReason"], "expired")
        self.assertEqual([(d["status"], d["message"]) for d in stopped["downloads"]], [("stopped", "Share expired")])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", server.port), timeout=2)

    def test_a_link_ends_on_time_after_the_machine_slept(self):
        # While the machine sleeps the monotonic clock stands still; the link's 30 minutes are the
        # clock's, so the link stops by itself soon after waking, without a request.
        server = self.serve(self.file("a.bin", 100))
        self.assertEqual(curl(server.url, "-H", "Range: bytes=0-9")[0], 206)
        server.wait_record("127.0.0.1", lambda d: d["status"] == "partial")
        server.command("suspend 1700000", "suspended")
        self.assertEqual(curl(server.url, "-I")[0], 200)
        at = server.mark()
        server.command("suspend 100000", "suspended")
        stopped = server.wait("snapshot", lambda e: not e["active"], after=at, timeout=10)
        self.assertEqual(stopped["stopReason"], "expired")
        self.assertEqual([(d["status"], d["message"]) for d in stopped["downloads"]], [("stopped", "Share expired")])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", server.port), timeout=2)

    def test_stopping_while_answers_drain(self):
        # An empty file's answer and one sent by chunks to readers that read nothing are still
        # being written when the link stops; the server must survive every stop.
        modes = [("empty", b"", ()), ("chunked", None, ("--chunked",))]
        for label, data, extra in modes:
            with self.subTest(mode=label):
                path = self.file(label + ".bin", data=data) if data is not None else self.sparse(label + ".bin", 8 << 20)
                server = self.serve(path, *extra)
                for _ in range(20):
                    clients = []
                    for i in range(5):
                        s = socket.create_connection(("127.0.0.1", server.port), source_address=("127.0.0.%d" % (20 + i), 0))
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                        s.sendall(b"GET /s/%s HTTP/1.1\r\nHost: x\r\n\r\n" % server.token.encode())
                        clients.append(s)
                    at = server.mark()
                    server.send("restart")
                    server.started(at)
                    for s in clients:
                        s.close()
                if data is not None:
                    self.assertEqual(curl(server.url)[0], 200)

    def test_dispose_stops_and_refuses_a_new_start(self):
        server = self.serve(self.file("a.bin", 100))
        server.command("dispose", "disposed")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", server.port), timeout=2)
        at = server.mark()
        server.send("restart")
        self.assertEqual(server.wait("error", after=at)["message"], "局域网分享服务已释放")


def reconnecting_flood(addresses, port, stop, made):
    """Keeps 40 sockets per address connecting to the port; each the server ends is replaced at once."""
    import selectors
    places = selectors.DefaultSelector()
    held = dict.fromkeys(addresses, 0)
    count = 0
    while not stop.is_set():
        for address in addresses:
            while held[address] < 40:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.bind((address, 0))
                    s.connect(("127.0.0.1", port))
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    break
                places.register(s, selectors.EVENT_READ, address)
                held[address] += 1
                count += 1
        for key, _ in places.select(0.005):
            try:
                ended = key.fileobj.recv(1) == b""
            except BlockingIOError:
                ended = False
            except OSError:
                ended = True
            if ended:
                places.unregister(key.fileobj)
                key.fileobj.close()
                held[key.data] -= 1
        with made.get_lock():
            made.value += count
        count = 0
    for key in list(places.get_map().values()):
        key.fileobj.close()
    places.close()


class Flood(Base):
    ADDRESSES = 16
    PER_ADDRESS = 300
    # Seconds of flood before the browsers come; WENDRO_FLOOD_SECONDS runs it longer by hand.
    WARM_UP = float(os.environ.get("WENDRO_FLOOD_SECONDS", "2"))

    def download_from(self, server, address):
        """Whether a browser-like client at `address` gets the whole file within a few seconds."""
        status, _, body = curl(server.url, "--max-time", "8", "--connect-timeout", "4", interface=address)
        return status == 200 and hashlib.sha256(body).hexdigest() == server.sha

    def test_a_socket_flood_from_many_addresses_leaves_room_and_ends_at_once(self):
        # The flood's idle sockets are held for the whole test (the head deadline is longer), so
        # its sixteen addresses hold every place they may while every further socket is refused.
        # Under AddressSanitizer freed memory waits in a quarantine that would count as resident
        # here: a small one keeps the figure about the server's own memory.
        env = dict(os.environ)
        if env.get("ASAN_OPTIONS"):
            env["ASAN_OPTIONS"] += ":quarantine_size_mb=4"
        server = self.serve(self.file("a.bin", 200000), "--head-deadline-ms", "30000", env=env)
        rss_before = server.command("rss", "rss")["kb"]
        server.command("stall start", "stall")
        stop = threading.Event()
        refused = [0]
        lock = threading.Lock()

        def flood(address):
            held = []
            while not stop.is_set():
                while len(held) < self.PER_ADDRESS and not stop.is_set():
                    try:
                        held.append(socket.create_connection(("127.0.0.1", server.port), timeout=2,
                                                             source_address=(address, 0)))
                    except OSError:
                        break
                alive = []
                for s in held:
                    if closed_by_server(s):
                        s.close()
                        with lock:
                            refused[0] += 1
                    else:
                        alive.append(s)
                held = alive
                time.sleep(0.02)
            for s in held:
                s.close()

        flooders = [threading.Thread(target=flood, args=("127.0.1.%d" % (10 + i),)) for i in range(self.ADDRESSES)]
        for t in flooders:
            t.start()
        during = []
        try:
            time.sleep(self.WARM_UP)
            # Browsers from addresses that hold nothing get in while the flood goes on.
            for i in range(3):
                during.append(self.download_from(server, "127.0.2.%d" % (10 + i)))
                time.sleep(0.5)
            stall_during = server.command("stall", "stall")["maxMs"]
        finally:
            stop.set()
            for t in flooders:
                t.join(30)
        # At once after the flood: answered without a stall, and a new address downloads.
        began = time.monotonic()
        after = self.download_from(server, "127.0.3.10")
        after_seconds = time.monotonic() - began
        stall_after = server.command("stall", "stall")["maxMs"]
        rss_after = server.command("rss", "rss")["kb"]
        print("flood: refused=%d browsersDuring=%d/3 afterOk=%s afterSeconds=%.2f stallDuringMs=%.1f stallAfterMs=%.1f "
              "rssBeforeKb=%d rssAfterKb=%d" % (refused[0], sum(during), after, after_seconds, stall_during, stall_after,
                                                rss_before, rss_after), file=sys.stderr)
        self.assertGreater(refused[0], 1000, "the flood was refused %d times" % refused[0])
        self.assertEqual(during, [True] * 3)
        self.assertTrue(after)
        self.assertLess(after_seconds, 3)
        self.assertLess(stall_during, 1000)
        self.assertLess(stall_after, 500)
        self.assertLess(rss_after - rss_before, 50 * 1024)

    def test_sockets_that_reconnect_at_once_neither_stall_the_server_nor_keep_browsers_out(self):
        # Sixteen addresses keep forty sockets each and open a new one the moment the server ends
        # one, so refused connections arrive as fast as the server refuses them; a process for each
        # address, as hostile peers on other machines would not wait for one another.
        import multiprocessing
        server = self.serve(self.file("b.bin", 200000))
        server.command("stall start", "stall")
        context = multiprocessing.get_context("fork")
        stop = context.Event()
        made = context.Value("l", 0)
        flooders = [context.Process(target=reconnecting_flood, args=(["127.0.4.%d" % (10 + i)], server.port, stop, made))
                    for i in range(16)]
        for f in flooders:
            f.start()
        during = []
        try:
            time.sleep(1)
            # Five browsers, as many devices as a link serves, each from an address of its own.
            for i in range(5):
                during.append(self.download_from(server, "127.0.5.%d" % (10 + i)))
            stall_during = server.command("stall", "stall")["maxMs"]
            made_during = made.value
        finally:
            stop.set()
            for f in flooders:
                f.join(30)
        print("reconnecting flood: connections=%d browsersDuring=%d/5 stallDuringMs=%.1f"
              % (made_during, sum(during), stall_during), file=sys.stderr)
        self.assertGreater(made_during, 1000, "the flood made %d connections" % made_during)
        self.assertEqual(during, [True] * 5)
        # A freeze guard only: the server's longest gap is the benchmark's figure to judge. With
        # every waiting connection taken in one turn a lab's flood held the thread for many
        # seconds; a loaded two-core machine alone can stretch a sound turn past half a second.
        self.assertLess(stall_during, 2000)

if __name__ == "__main__":
    args = sys.argv[1:]
    if "--server" in args:
        i = args.index("--server")
        SERVER = args[i + 1]
        del args[i:i + 2]
    for tool in ("curl", "wget"):
        if not shutil.which(tool):
            print("%s is not installed" % tool)
            sys.exit(1)
    unittest.main(argv=[sys.argv[0], *args], verbosity=2)
