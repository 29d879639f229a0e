#!/usr/bin/env python3
"""cmake/ReleaseDate.cmake: the release date in RFC 2822 form, checked against Python's
email.utils, and dates that do not exist refused."""
import datetime
import email.utils
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.environ.get("WENDRO_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))
MODULE = os.path.join(ROOT, "cmake", "ReleaseDate.cmake")


def convert(date):
    with tempfile.TemporaryDirectory() as folder:
        script = os.path.join(folder, "convert.cmake")
        with open(script, "w") as f:
            f.write('include("%s")\nwendro_rfc2822_date(out "%s")\nmessage(STATUS "[${out}]")\n' % (MODULE, date))
        return subprocess.run(["cmake", "-P", script], capture_output=True, text=True)


class ReleaseDateTest(unittest.TestCase):
    def test_dates_as_rfc2822(self):
        # Each weekday, both ends of the months, leap days, the century rules.
        for date in ("2026-12-17", "2026-01-05", "2026-03-31", "2024-02-29", "2000-02-29", "2000-03-01",
                     "1900-03-01", "2023-01-01", "2025-09-09", "2027-06-18", "2028-07-15", "2100-12-31"):
            with self.subTest(date=date):
                result = convert(date)
                self.assertEqual(result.returncode, 0, result.stderr)
                day = datetime.datetime.strptime(date, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
                expected = email.utils.format_datetime(day).replace("-0000", "+0000")
                self.assertIn("[%s]" % expected, result.stdout)
                self.assertEqual(email.utils.parsedate_to_datetime(expected), day)

    def test_days_that_do_not_exist_are_refused(self):
        for date in ("2023-02-29", "1900-02-29", "2026-04-31", "2026-13-01", "2026-00-10", "2026-01-00",
                     "2026-1-1", "17.12.2026", ""):
            with self.subTest(date=date):
                result = convert(date)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("the release date", result.stderr)


if __name__ == "__main__":
    sys.exit(unittest.main())
