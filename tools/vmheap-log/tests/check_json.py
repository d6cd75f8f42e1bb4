"""vmheap-log --format=json read as a script reads it: Python's json parses
each report, and its facts are checked against the log itself.

Runs the tour in DIR and derives logs from its mem.log: a double free, a bad
line of awkward bytes, a crash's log and a shut-down log that still holds a
block; and writes a report to a full disk. Exits 1 at the first fact that
does not hold.

    python3 check_json.py TOUR TOOL DIR
"""

import json
import re
import shutil
import subprocess
import sys
from pathlib import Path


def fail(message):
    print("check_json: " + message, file=sys.stderr)
    sys.exit(1)


def expect(condition, message):
    if not condition:
        fail(message)


def report(tool, command, log, cwd):
    """Runs `tool command log --format=json`: the status and the one object."""
    run = subprocess.run([tool, command, str(log), "--format=json"], cwd=cwd, capture_output=True)
    lines = run.stdout.decode("ascii").splitlines()
    expect(len(lines) == 1, f"{command} {log}: one line of JSON, not {len(lines)}: {run.stdout!r}")
    try:
        value = json.loads(lines[0])
    except json.JSONDecodeError as error:
        fail(f"{command} {log}: not JSON ({error}): {lines[0]}")
    expect(value["log"] == str(log), f"{command} {log}: names {value['log']!r}")
    return run.returncode, value, run.stderr.decode("ascii", "replace")


def write_lines(path, lines):
    path.write_bytes(b"".join(lines))


def main():
    tour, tool, work = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    subprocess.run([tour], cwd=work, check=True, stdout=subprocess.DEVNULL)
    lines = (work / "mem.log").read_bytes().splitlines(keepends=True)
    text = [line.decode("ascii") for line in lines]

    # The sound log: consistent, its lines counted, nothing refused.
    status, check, _ = report(tool, "check", "mem.log", work)
    expect(status == 0 and check["exit_status"] == 0 and check["consistent"] is True, f"check: {check}")
    expect(check["lines"] == len(lines) and check["ending"] == "shut_down", f"check: {check}")
    expect(check["problem"] is None and check["refused_frees"]["total"] == 0, f"check: {check}")

    allocated = sum(1 for t in text if re.match(r"\t Heap memory is allocated \d+ bytes", t))
    freed = [i for i, t in enumerate(text) if t.startswith("\t Heap is freed ")]
    expect(allocated > 0 and freed, "the tour allocates and frees")
    status, summary, _ = report(tool, "summary", "mem.log", work)
    expect(status == 0, f"summary: {status}")
    expect(summary["events"]["block allocated"] == allocated, f"summary: {summary['events']}")
    expect(summary["events"]["block freed"] == len(freed), f"summary: {summary['events']}")
    expect("free refused (not in use)" not in summary["events"], f"summary: {summary['events']}")
    created = [int(m.group(1)) for t in text for m in [re.search(r"Heap is created.*handle = (\d+)!", t)] if m]
    expect([h["handle"] for h in summary["heaps"]] == created, f"summary: {summary['heaps']}")
    for region in summary["regions"]:
        expect(re.fullmatch(r"0x[0-9a-f]+", region["base"]), f"summary: an address as a string: {region}")
    # The heaps over time: the last point at the last line, and the peak of
    # their sum between the largest peak of one heap and the sum of them.
    over = summary["over_time"]
    peaks = [h["peak_in_use"] for h in summary["heaps"]]
    expect(over["points"][-1]["line"] == len(lines), f"summary: {over}")
    expect(max(peaks) <= over["peak_in_use"]["in_use"] <= sum(peaks), f"summary: {over} {peaks}")
    expect(all(0 <= p["free_share"] <= 1 for p in over["points"]), f"summary: {over}")

    status, leaks, _ = report(tool, "leaks", "mem.log", work)
    expect(status == 0 and leaks["held_blocks"] == 0 and leaks["heaps"] == [], f"leaks: {status} {leaks}")

    # The first free again, once its own lines are written: a double free.
    first = freed[0]
    after = first + 1
    while text[after].startswith("\t Heap add a freed memory"):
        after += 1
    write_lines(work / "double.log", lines[:after] + [lines[first]] + lines[after:])
    status, check, err = report(tool, "check", "double.log", work)
    again = check["refused_frees"]["free_memory"]
    address = re.search(r"0x[0-9a-f]+", text[first]).group(0)
    expect(status == 0 and check["consistent"] is True, f"double free: {status} {check}")
    expect(again == {"count": 1, "first_line": after + 1, "first_address": address}, f"double free: {check}")
    expect(check["refused_frees"]["total"] == 1, f"double free: {check}")
    expect("frees of free memory (double frees): 1, the first at line %d" % (after + 1) in err, err)
    status, summary, _ = report(tool, "summary", "double.log", work)
    expect(summary["events"]["block freed"] == len(freed), f"double free: {summary['events']}")
    expect(summary["events"]["free refused (not in use)"] == 1, f"double free: {summary['events']}")

    # A bad line of quotes, a backslash, a control byte and bytes above
    # 0x7f: the text comes back byte for byte.
    awkward = b'a "quoted" \\ line \x01\x80\xff'
    write_lines(work / "bad.log", lines[:1] + [awkward + b"\n"] + lines[2:])
    status, check, _ = report(tool, "check", "bad.log", work)
    expect(status == 1 and check["exit_status"] == 1 and check["consistent"] is False, f"bad: {check}")
    expect(check["ending"] == "bad_line" and check["problem"]["line"] == 2, f"bad: {check}")
    expect(check["problem"]["found"].encode("latin-1").rstrip(b"\n") == awkward, f"bad: {check['problem']}")

    # The log of a process that died holding its first block, and the same
    # log shut down there: leaks lists the block, and answers 1 only for
    # the shut-down one.
    taken = next(i for i, t in enumerate(text) if re.match(r"\t Heap memory is allocated \d+ bytes", t))
    end = taken + 1
    while end < len(text) and text[end].startswith("Virtual memory occur a exception"):
        end += 1
    write_lines(work / "crashed.log", lines[:end])
    write_lines(work / "held.log", lines[:end] + [b"Library is released!\n"])
    for name, want_status, ending in (("crashed.log", 0, "crash"), ("held.log", 1, "shut_down")):
        status, leaks, _ = report(tool, "leaks", name, work)
        expect(status == want_status and leaks["ending"] == ending, f"{name}: {status} {leaks}")
        expect(leaks["held_heaps"] == 1 and leaks["held_blocks"] == 1, f"{name}: {leaks}")
        block = leaks["heaps"][0]["blocks"][0]
        expect(block["line"] == taken + 1 and re.fullmatch(r"0x[0-9a-f]+", block["address"]), f"{name}: {block}")
        group = {"heap": leaks["heaps"][0]["handle"], "size": block["size"], "count": 1, "bytes": block["size"],
                 "first_line": taken + 1}
        expect(leaks["groups"] == [group], f"{name}: {leaks['groups']}")
    # The program's own standard output on a full disk: status 3, said.
    with open("/dev/full", "wb") as full:
        for command in ("check", "summary", "leaks"):
            run = subprocess.run([tool, command, "mem.log", "--format=json"], cwd=work, stdout=full,
                                 stderr=subprocess.PIPE)
            expect(run.returncode == 3 and run.stderr == b"vmheap-log: cannot write the output\n",
                   f"{command} > /dev/full: {run.returncode} {run.stderr!r}")
    print("check_json: every report parsed, and its facts hold")


if __name__ == "__main__":
    main()
