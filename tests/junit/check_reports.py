#!/usr/bin/python3
"""The programs' JUnit reports read back with junitparser, as CI servers read them: the counts on the
suite, wall seconds for the suite and its cases (the virtual time a property), timestamp and hostname,
a class name whose last dot parts the program from the scenario, the serial output and the other output
files in <system-out>, and the last serial lines in a failure or an error.

usage: check_reports.py NATIVE EMU FAULTING_IMAGE SCENARIO_DIR"""
import datetime
import os
import socket
import subprocess
import sys
import tempfile

from junitparser import Error, Failure, JUnitXml

native, emu, faulting_image, scenarios = sys.argv[1:5]
work = tempfile.mkdtemp(prefix="tempnode-junit-")
failing = os.path.join(work, "failing.v2.yaml")
with open(failing, "wb") as f:
    f.write(b"name: \"a <wrong> & \\e expectation \\xE9\"\n"
            b"board: {conversion-scale: 0.01}\n"
            b"steps:\n"
            b"  - expect-lines: {count: 2, temperature: 21.5, tolerance: 0}\n"
            b"  - expect-lines: {count: 1, match: \"-1000\\\\.000\"}\n")
vcd = os.path.join(work, "run.vcd")
log = os.path.join(work, "serial.log")

# name, command, exit code, failures, errors, class name, a case name, what the failure or error says
CASES = [
    ("a passing scenario", [native, "--scenario", os.path.join(scenarios, "plain_reading.yaml"), "--vcd", vcd],
     0, 0, 0, "tempnode-native.plain_reading", "a plain reading", None),
    ("a failing scenario", [emu, "--scenario", failing, "--serial-log", log],
     1, 1, 0, "tempnode-emu.failing_v2", "a <wrong> & \\x1B expectation \\xC3\\xA9",
     "failing.v2.yaml:5:5: expect-lines failed at 0."),
    ("a timeout", [native, "--expect-text", "never", "--timeout", "0.3", "--conversion-scale", "0.1"],
     1, 1, 0, "tempnode-native", '--expect-text "never"', "reached the --timeout of 0.3 s"),
    ("a firmware fault", [emu, "--image", faulting_image, "--duration", "0.1"],
     3, 0, 1, "tempnode-emu", "tempnode-emu run", "the firmware stopped: HardFault (vector 3): undefined instruction"),
]

problems = []


def check(what, condition, detail=""):
    if not condition:
        problems.append(f"{what}: {detail}")


for name, command, exit_code, failures, errors, classname, case_name, says in CASES:
    report = os.path.join(work, "report.xml")
    started = datetime.datetime.now().replace(microsecond=0)
    run = subprocess.run(command + ["--junit", report], capture_output=True, timeout=120)
    check(name, run.returncode == exit_code, f"exit code {run.returncode}, stderr {run.stderr!r}")
    suites = list(JUnitXml.fromfile(report))
    check(name, len(suites) == 1, f"{len(suites)} suites")
    suite = suites[0]
    check(name, (suite.tests, suite.failures, suite.errors, suite.skipped) == (1, failures, errors, 0),
          f"tests {suite.tests} failures {suite.failures} errors {suite.errors} skipped {suite.skipped}")
    stamp = datetime.datetime.fromisoformat(suite.timestamp)
    check(name, started - datetime.timedelta(seconds=1) <= stamp <= datetime.datetime.now(), suite.timestamp)
    check(name, suite.hostname == socket.gethostname(), suite.hostname)
    virtual = {p.name: p.value for p in suite.properties()}.get("virtual-seconds")
    check(name, virtual is not None and float(virtual) > 0, f"virtual-seconds {virtual}")
    cases = list(suite)
    check(name, len(cases) == 1, f"{len(cases)} cases")
    case = cases[0]
    check(name, case.name == case_name, repr(case.name))
    check(name, case.classname == classname, case.classname)
    check(name, 0 < case.time <= suite.time, f"case {case.time} s, suite {suite.time} s (wall seconds)")
    out = case.system_out or ""
    check(name, f"JUnit report: {report}\n" in out, repr(out[-200:]))
    if exit_code != 3:
        check(name, "21.500\r\n" in out, "the serial lines, CR LF kept: " + repr(out[:200]))
    if "--vcd" in command:
        check(name, f"[[ATTACHMENT|{vcd}]]\n" in out, repr(out))
    results = case.result
    if says is None:
        check(name, not results, repr(results))
        continue
    check(name, len(results) == 1 and isinstance(results[0], Failure if failures else Error), repr(results))
    result = results[0]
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
