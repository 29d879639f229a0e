#!/usr/bin/env python3
"""scripts/run-ctest against a small CTest project whose tests pass, fail, skip and flake."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.environ.get("WENDRO_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))
RUN_CTEST = os.path.join(ROOT, "scripts", "run-ctest")

# Each "flaky" test fails while its marker file is missing and makes it, so it passes on its
# second run; "broken" ones always fail.
PROJECT = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.25)
    project(fixture NONE)
    enable_testing()
    add_test(NAME passes COMMAND true)
    add_test(NAME fails COMMAND false)
    add_test(NAME skips COMMAND sh -c "exit 77")
    set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
    add_test(NAME view.flaky COMMAND sh -c "test -e view.mark || { touch view.mark; exit 1; }")
    set_tests_properties(view.flaky PROPERTIES LABELS "offscreen_view")
    add_test(NAME view.broken COMMAND false)
    set_tests_properties(view.broken PROPERTIES LABELS "offscreen_view;other")
    add_test(NAME plain.flaky COMMAND sh -c "test -e plain.mark || { touch plain.mark; exit 1; }")
    add_test(NAME times.out COMMAND sleep 30)
    set_tests_properties(times.out PROPERTIES TIMEOUT 1)
    add_test(NAME not.found COMMAND /nonexistent/program)
    # Two folders may register tests of one name; both count.
    add_subdirectory(one)
    add_subdirectory(two)
    """)
TWIN = "add_test(NAME twin COMMAND true)\n"


def run(*args, cwd=None):
    return subprocess.run([sys.executable, RUN_CTEST, *args], cwd=cwd, capture_output=True, text=True)


class RunCtestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory(prefix="wend-run-ctest-")
        cls.source = os.path.join(cls.temp.name, "src")
        os.makedirs(cls.source)
        with open(os.path.join(cls.source, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        for folder in ("one", "two"):
            os.makedirs(os.path.join(cls.source, folder))
            with open(os.path.join(cls.source, folder, "CMakeLists.txt"), "w") as f:
                f.write(TWIN)

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def configure(self, name):
        build = os.path.join(self.temp.name, name)
        subprocess.run(["cmake", "-S", self.source, "-B", build], check=True, capture_output=True)
        return build

    def test_closing_line_counts_the_whole_run_and_names_failed_and_flaky(self):
        build = self.configure("mixed")
        result = run(build, "-j", "4")
        lines = result.stdout.splitlines()
        self.assertEqual(result.returncode, 1, result.stdout)
        # passes, both twins and view.flaky passed; skips skipped; the rest failed. plain.flaky
        # is not labelled, so it gets no second run and stays failed.
        self.assertEqual(lines[-1], "4 passed, 5 failed, 1 skipped")
        self.assertIn("== flaky (passed on its second run): view.flaky", lines)
        for name in ("fails", "view.broken", "plain.flaky", "times.out", "not.found"):
            self.assertIn(f"== failed: {name}", lines)
        self.assertNotIn("== failed: view.flaky", lines)
        with open(os.path.join(build, "ctest-summary.json")) as f:
            summary = json.load(f)
        self.assertEqual((summary["passed"], summary["failed"], summary["skipped"]), (4, 5, 1))
        self.assertEqual(summary["flaky"], ["view.flaky"])
        # Only the labelled failures ran a second time.
        second_run = result.stdout.split("once more, one at a time:")[1].split("\n== ")[0]
        self.assertIn("view.broken", second_run)
        self.assertIn("view.flaky", second_run)
        self.assertNotIn("plain.flaky", second_run)
        self.assertNotIn("fails", second_run)

    def test_a_clean_run_exits_0_and_omits_skipped_when_none(self):
        build = self.configure("clean")
        result = run(build, "-R", "^passes$")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout.splitlines()[-1], "1 passed, 0 failed")

    def test_a_run_of_no_test_fails(self):
        build = self.configure("none")
        result = run(build, "-R", "^no-such-test$")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertEqual(result.stdout.splitlines()[-1], "0 passed, 1 failed")

    def test_the_closing_lines_say_why_each_test_failed(self):
        # A GoogleTest failure amid other output, a Python unittest report, and a test that only
        # prints: the end of the run names the failure's lines, not the noise around them.
        source = os.path.join(self.temp.name, "why-src")
        os.makedirs(source)
        script = os.path.join(source, "say.py")
        with open(script, "w") as f:
            f.write(textwrap.dedent("""\
                import sys
                kind = sys.argv[1]
                if kind == "gtest":
                    print("[ RUN      ] Suite.Case")
                    for i in range(200):
                        print("noise line %d" % i)
                    print("/src/case_test.cpp:12: Failure")
                    print("Expected equality of these values:")
                    print("  answer")
                    print("    Which is: 41")
                    print("[  FAILED  ] Suite.Case (5 ms)")
                elif kind == "python":
                    print("......F")
                    print("=" * 70)
                    print("FAIL: test_records (__main__.Records.test_records)")
                    print("-" * 70)
                    print("Traceback (most recent call last):")
                    for i in range(30):
                        print('  File "case.py", line %d, in step%d' % (i, i))
                    print("AssertionError: no snapshot event; last events: []")
                    print("x" * 1000)
                    print()
                    print("-" * 70)
                    print("Ran 3 tests in 9.1s")
                    print()
                    print("FAILED (failures=1)")
                else:
                    for i in range(100):
                        print("step %d" % i)
                sys.exit(1)
                """))
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write(textwrap.dedent(f"""\
                cmake_minimum_required(VERSION 3.25)
                project(why NONE)
                enable_testing()
                add_test(NAME g.fails COMMAND {sys.executable} {script} gtest)
                add_test(NAME py.fails COMMAND {sys.executable} {script} python)
                add_test(NAME only.prints COMMAND {sys.executable} {script} prints)
                """))
        build = os.path.join(self.temp.name, "why")
        subprocess.run(["cmake", "-S", source, "-B", build], check=True, capture_output=True)
        result = run(build)
        self.assertEqual(result.returncode, 1, result.stdout)
        closing = result.stdout[result.stdout.index("== why "):].splitlines()
        self.assertEqual(closing[-1], "0 passed, 3 failed")
        self.assertEqual(closing[:5], ["== why g.fails failed:", "   /src/case_test.cpp:12: Failure",
                                       "   Expected equality of these values:", "     answer", "       Which is: 41"])
        self.assertNotIn("noise", result.stdout[result.stdout.index("== why "):])
        # A long traceback keeps its start and its end, where the exception's message stands.
        at = closing.index("== why py.fails failed:")
        self.assertEqual(closing[at + 1:at + 6], ["   FAIL: test_records (__main__.Records.test_records)",
                                                  "   Traceback (most recent call last):",
                                                  '     File "case.py", line 0, in step0',
                                                  '     File "case.py", line 1, in step1',
                                                  "   ... (19 lines left out)"])
        self.assertEqual(closing[at + 15:at + 18], ["   AssertionError: no snapshot event; last events: []",
                                                    "   " + "x" * 240 + " ...", "== failed: g.fails"])
        at = closing.index("== why only.prints failed:")
        self.assertEqual(closing[at + 1:at + 18], ["   step %d" % i for i in range(84, 100)] + ["== why py.fails failed:"])
        self.assertEqual(closing[-4:-1], ["== failed: g.fails", "== failed: only.prints", "== failed: py.fails"])
        # The same lines close the total over several runs.
        total = run("--total", os.path.join(build, "ctest-summary.json")).stdout.splitlines()
        self.assertEqual(total, closing)

    def test_total_adds_runs_and_a_missing_summary_counts_as_failed(self):
        build = self.configure("total")
        stale = os.path.join(build, "ctest-summary.json")
        with open(stale, "w") as f:
            json.dump({"passed": 99, "failed": 0, "skipped": 0, "flaky": [], "failed_tests": []}, f)
        self.assertEqual(run(build, "-R", "^(passes|skips)$").returncode, 0)
        with open(stale) as f:
            self.assertEqual(json.load(f)["passed"], 1, "the earlier run's summary was kept")
        other = os.path.join(self.temp.name, "other.json")
        with open(other, "w") as f:
            json.dump({"passed": 3, "failed": 1, "skipped": 2, "flaky": ["a"], "failed_tests": ["b"]}, f)
        result = run("--total", stale, other)
        self.assertEqual(result.returncode, 1)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[-1], "4 passed, 1 failed, 3 skipped")
        self.assertIn("== flaky (passed on its second run): a", lines)
        self.assertIn("== failed: b", lines)
        missing = run("--total", stale, os.path.join(self.temp.name, "absent.json"))
        self.assertEqual(missing.returncode, 1)
        self.assertEqual(missing.stdout.splitlines()[-1], "1 passed, 1 failed, 1 skipped")


if __name__ == "__main__":
    unittest.main()
