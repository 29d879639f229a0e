"""Whether the program's window shows readable Chinese: a picture of a private X server's screen
(Xvfb writes it as an XWD file), converted with netpbm's xwdtopnm and read by tesseract's
Simplified Chinese model. Glyphs a missing font turns into boxes read as nothing."""

import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import time

TOOLS = ("Xvfb", "xwdtopnm", "tesseract")
TABLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "app", "l10n", "tables")


def missing_tools():
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if not missing:
        languages = subprocess.run(["tesseract", "--list-langs"], capture_output=True, text=True).stdout.split()
        if "chi_sim" not in languages:
            missing.append("tesseract-ocr-chi-sim")
    return missing


def first_page_words():
    """The Chinese texts of the navigation and the home page, from the message tables, each
    without spaces and line breaks."""
    words = []
    for table in ("shell.json", "home.json"):
        with open(os.path.join(TABLES, table), encoding="utf-8") as f:
            for message in json.load(f)["messages"]:
                text = "".join(message["zh"].split())
                if "{" not in text and 2 <= len(text) <= 12:
                    words.append(text)
    return sorted(set(words))


@contextlib.contextmanager
def private_screen(width=1280, height=800):
    """An Xvfb of its own on a free display, its screen kept in a folder as an XWD file. Yields
    (display, read), where read() gives the screen as a PNM picture."""
    with tempfile.TemporaryDirectory(prefix="wendro-screen-") as folder:
        server = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "%dx%dx24" % (width, height),
                                   "-nolisten", "tcp", "-fbdir", folder],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            number = server.stdout.readline().strip().decode()
            if not number:
                raise RuntimeError("Xvfb reported no display")

            def read():
                with open(os.path.join(folder, "Xvfb_screen0"), "rb") as screen:
                    picture = subprocess.run(["xwdtopnm"], stdin=screen, capture_output=True, check=True)
                return picture.stdout

            yield ":" + number, read
        finally:
            server.terminate()
            server.wait(timeout=10)


def settled_picture(read, running, timeout=60):
    """The screen once the window is drawn: not one colour, and the same in two pictures taken a
    moment apart."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        if not running():
            raise RuntimeError("the program ended before its window was drawn")
        picture = read()
        header_end = picture.index(b"\n", picture.index(b"\n", picture.index(b"\n") + 1) + 1) + 1
        pixels = picture[header_end:]
        if picture == last and pixels.count(pixels[:3]) * 3 != len(pixels):
            return picture
        last = picture
        time.sleep(0.5)
    raise RuntimeError("the window was not drawn within %d s" % timeout)


def read_chinese(picture):
    """The screen's text as tesseract reads it in Simplified Chinese, without spaces."""
    result = subprocess.run(["tesseract", "stdin", "stdout", "-l", "chi_sim", "--psm", "11"],
                            input=picture, capture_output=True, check=True)
    return "".join(result.stdout.decode("utf-8", "replace").split())


def words_on_screen(picture):
    text = read_chinese(picture)
    return [word for word in first_page_words() if word in text], text
