#!/usr/bin/python3
"""The programs' JUnit reports read back with junitparser, as CI servers read them: one suite named by the
program and the scenario, one case per step of a scenario and per text it must never see (a step the
run never began skipped), the counts on the suite, wall seconds for the suite and its cases (the
virtual time a property), timestamp and hostname, a class name whose last dot parts the program from
the scenario, the serial output and the other output files in the <system-out> of the case that did not
pass (or of the first), nothing there about the report itself, and the last serial lines in a failure
or an error.

usage: check_reports.py NATIVE EMU FAULTING_IMAGE SCENARIO_DIR"""
import datetime
import os
import socket
import subprocess
import sys
import tempfile

from junitparser import Error, Failure, JUnitXml, Skipped

native, emu, faulting_image, scenarios = sys.argv[1:5]
work = tempfile.mkdtemp(prefix="tempnode-junit-")
failing = os.path.join(work, "failing.v2.yaml")
with open(failing, "wb") as f:
    f.write(b"name: \"a <wrong> & \\e expectation \\xE9\"\n"
            b"board: {conversion-scale: 0.01}\n"
            b"steps:\n"
            b"  - expect-lines: {count: 2, temperature: 21.5, tolerance: 0}\n"
            b"  - expect-lines: {count: 1, match: \"-1000\\\\.000\"}\n"
            b"  - delay: 0.1\n")
vcd = os.path.join(work, "run.vcd")
log = os.path.join(work, "serial.log")

# name, command, exit code, suite and class name, the cases (name, outcome), what the failure or error says
WRONG = "a <wrong> & \\x1B expectation \\xC3\\xA9"
CASES = [
    ("a passing scenario", [native, "--scenario", os.path.join(scenarios, "plain_reading.yaml"), "--vcd", vcd],
     0, "tempnode-native.plain_reading",
     [("a plain reading: step 1, expect-lines (line 20)", None),
      ("a plain reading: step 2, expect-pin (line 21)", None),
      ('a plain reading: never "error"', None)], None),
    ("a failing scenario", [emu, "--scenario", failing, "--serial-log", log],
     1, "tempnode-emu.failing_v2",
     [(WRONG + ": step 1, expect-lines (line 4)", None),
      (WRONG + ": step 2, expect-lines (line 5)", Failure),
      (WRONG + ": step 3, delay (line 6)", Skipped)],
     "failing.v2.yaml:5:5: expect-lines failed at 0."),
    ("a timeout", [native, "--expect-text", "never", "--timeout", "0.3", "--conversion-scale", "0.1"],
     1, "tempnode-native", [('--expect-text "never": step 1, wait-serial', Failure)], "reached the --timeout of 0.3 s"),
    ("a firmware fault", [emu, "--image", faulting_image, "--duration", "0.1"],
     3, "tempnode-emu", [("tempnode-emu run", Error)],
     "the firmware stopped: HardFault (vector 3): undefined instruction"),
]

problems = []


def check(what, condition, detail=""):
    if not condition:
        problems.append(f"{what}: {detail}")


for name, command, exit_code, suite_name, expected, says in CASES:
    report = os.path.join(work, "report.xml")
    started = datetime.datetime.now().replace(microsecond=0)
    run = subprocess.run(command + ["--junit", report], capture_output=True, timeout=120)
    check(name, run.returncode == exit_code, f"exit code {run.returncode}, stderr {run.stderr!r}")
    suites = list(JUnitXml.fromfile(report))
    check(name, len(suites) == 1, f"{len(suites)} suites")
    suite = suites[0]
    check(name, suite.name == suite_name, f"suite {suite.name!r}")
    kinds = [kind for _, kind in expected]
    counts = (len(expected), kinds.count(Failure), kinds.count(Error), kinds.count(Skipped))
    check(name, (suite.tests, suite.failures, suite.errors, suite.skipped) == counts,
          f"tests {suite.tests} failures {suite.failures} errors {suite.errors} skipped {suite.skipped}")
    stamp = datetime.datetime.fromisoformat(suite.timestamp)
    check(name, started - datetime.timedelta(seconds=1) <= stamp <= datetime.datetime.now(), suite.timestamp)
    check(name, suite.hostname == socket.gethostname(), suite.hostname)
    virtual = {p.name: p.value for p in suite.properties()}.get("virtual-seconds")
    check(name, virtual is not None and float(virtual) > 0, f"virtual-seconds {virtual}")
    cases = list(suite)
    check(name, [(c.name, type(c.result[0]) if c.result else None) for c in cases] == expected,
          repr([(c.name, c.result) for c in cases]))
    check(name, all(c.classname == suite_name for c in cases), repr([c.classname for c in cases]))
    times = [c.time for c in cases]
    check(name, min(times) >= 0 and 0 < sum(times) <= suite.time * 1.0001,
          f"cases {times} s, suite {suite.time} s (wall seconds)")
    check(name, not any("JUnit" in (c.system_out or "") for c in cases), "a line about the report itself")
    shown = [c for c in cases if c.system_out]
    carrier = next((c for c in cases if c.result and not isinstance(c.result[0], Skipped)), cases[0] if cases else None)
    # The run's output with the case that did not pass, or with the first (a fault at once: no output).
    check(name, shown == ([] if exit_code == 3 else [carrier]), repr([c.name for c in shown]))
    out = carrier.system_out or "" if carrier else ""
    if exit_code != 3:
        check(name, "21.500\r\n" in out, "the serial lines, CR LF kept: " + repr(out[:200]))
    if "--vcd" in command:
        check(name, f"[[ATTACHMENT|{vcd}]]\n" in out, repr(out))
    if "--serial-log" in command:
        check(name, f"serial log: {log}\n" in out, repr(out))
    if says is None:
        continue
    result = next(c.result[0] for c in cases if c.result and not isinstance(c.result[0], Skipped))
    check(name, says in result.message, repr(result.message))
    check(name, "\n" not in result.message, "one line: " + repr(result.message))
    text = result.text or ""
    check(name, "last lines on USART3:" in text, repr(text))
    if exit_code != 3:
        check(name, text.endswith("\n21.500"), "the last serial line: " + repr(text[-100:]))

for path in os.listdir(work):
    os.remove(os.path.join(work, path))
os.rmdir(work)
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
