#!/usr/bin/env python3
"""The malloc bench: real programs and an 8-thread churn, each timed with
glibc's malloc, with libvmheap-malloc preloaded (log off, and log on into a
file of the run's own folder), and with mimalloc preloaded where its Debian
package is installed. The ways take turns run by run, so that each median
covers the same stretch of a noisy machine's time, and the instructions of a
churn step under cachegrind, which the load does not change. Ends with the ratios to
glibc and the goals: log off, the real programs' median at 1.0 or below and
none above 1.25; the churn at 2.0 or below."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIMALLOC = "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2"


def processor():
    model, flags = "unknown", ""
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name") and model == "unknown":
                model = line.split(":", 1)[1].strip()
            if line.startswith("flags") and not flags:
                flags = line.split(":", 1)[1].strip()
    return model, flags


def make_input(path, megabytes):
    """Text that compresses about 4:1, the same bytes every run."""
    words = [("w%x" % (i * 2654435761 % (1 << 32))).encode() for i in range(5000)]
    state = 12345
    with open(path, "wb") as out:
        written = 0
        while written < megabytes << 20:
            line = []
            for _ in range(12):
                state = (state * 1103515245 + 12345) & 0x7FFFFFFF
                line.append(words[state % len(words)])
            chunk = b" ".join(line) + b"\n"
            out.write(chunk)
            written += len(chunk)


def programs(args, work):
    found = []
    found.append(("threads test program", [args.threads_program], False))
    found.append(("python3 workload", [sys.executable, os.path.abspath(args.workload)], True))
    if shutil.which("sqlite3"):
        sql = ("create table t(a integer primary key, b text);"
               "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000000)"
               " insert into t select i, printf('%08x-%d', i * 2654435761 % 4294967296, i) from n;"
               "select count(*), sum(length(b)) from t where b like '%7%';"
               "create index tb on t(b); select count(*) from t where b > '8';")
        found.append(("sqlite3, 1M rows", ["sqlite3", ":memory:", sql], True))
    if shutil.which("git") and args.repo:
        found.append(("git log --stat", ["git", "-C", args.repo, "log", "--stat", "-n", "3000"], True))
    data = os.path.join(work, "input.txt")
    make_input(data, 48)
    if shutil.which("xz"):
        found.append(("xz -T8", ["xz", "-T8", "-3", "-k", "-c", data], True))
    if shutil.which("zstd"):
        found.append(("zstd -T8", ["zstd", "-T8", "-9", "-c", data], True))
    found.append(("8-thread churn", [args.churn, "8", str(args.churn_steps)], False))
    return found


def ways(args, work):
    listed = [("glibc", {}), ("vmheap, log off", {"LD_PRELOAD": args.preload, "VMHEAP_LOG": "off"}),
              ("vmheap, log on", {"LD_PRELOAD": args.preload, "VMHEAP_LOG": os.path.join(work, "run.log")})]
    if os.path.exists(MIMALLOC):
        listed.append(("mimalloc", {"LD_PRELOAD": MIMALLOC}))
    return listed


def run(command, extra, work, peer):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("VMHEAP_")}
    env.update(extra)
    log = extra.get("VMHEAP_LOG", "")
    if log and log != "off" and os.path.exists(log):
        os.remove(log)
    start = time.perf_counter()
    done = subprocess.run(command, env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if done.returncode != 0 and not peer:
        sys.exit("%s failed (%d): %s" % (" ".join(command)[:80], done.returncode, done.stderr.decode()[:400]))
    lines = 0
    if log and log != "off" and os.path.exists(log):
        with open(log, "rb") as f:
            lines = sum(1 for _ in f)
        os.remove(log)
    return seconds, done.stdout, lines, done.returncode


def instructions_a_step(churn, extra, work):
    """Instructions of one churn step (a free and a malloc) on one thread,
    from cachegrind (which leaves malloc to the program): two runs that
    differ by 200,000 steps, so that start-up and exit cancel."""
    counts = []
    for steps in (100000, 300000):
        out = os.path.join(work, "cg.out")
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("VMHEAP_")}
        env.update(extra)
        subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=" + out,
                        churn, "1", str(steps)], env=env, cwd=work, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        with open(out) as f:
            counts.append(next(int(line.split()[1]) for line in f if line.startswith("summary")))
    return (counts[1] - counts[0]) / 200000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--preload", required=True)
    parser.add_argument("--threads-program", required=True)
    parser.add_argument("--churn", required=True)
    parser.add_argument("--workload", required=True)
    parser.add_argument("--repo", default="")
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("VMHEAP_BENCH_ROUNDS", "5")))
    parser.add_argument("--churn-steps", type=int, default=2000000)
    args = parser.parse_args()

    model, flags = processor()
    print("malloc bench: %s, %d cores" % (model, os.cpu_count()))
    print("flags: %s" % flags)
    with tempfile.TemporaryDirectory() as work:
        listed = programs(args, work)
        way_list = ways(args, work)
        times = {(p[0], w[0]): [] for p in listed for w in way_list}
        lines = {}
        notes = set()
        for name, command, same_output in listed:
            reference = None
            for _ in range(args.rounds):
                for way, extra in way_list:
                    peer = way == "mimalloc"
                    seconds, out, logged, status = run(command, extra, work, peer)
                    times[(name, way)].append(seconds)
                    if status != 0:
                        notes.add("%s under %s ended with status %d (its own checks failed)" % (name, way, status))
                        continue
                    if logged:
                        lines[name] = logged
                    if reference is None:
                        reference = out
                    elif same_output and out != reference:
                        sys.exit("%s printed otherwise under %s" % (name, way))
        print()
        header = "%-22s" % "program" + "".join("%18s" % w[0] for w in way_list) + "   lines logged"
        print(header + "   (median of %d runs, seconds; ratio to glibc)" % args.rounds)
        ratios = {w[0]: [] for w in way_list}
        churn_ratio = None
        for name, _, _ in listed:
            base = statistics.median(times[(name, "glibc")])
            cells = ""
            for way, _ in way_list:
                median = statistics.median(times[(name, way)])
                ratio = median / base
                cells += "%18s" % ("%.3f (%.2fx)" % (median, ratio))
                if name == "8-thread churn":
                    if way == "vmheap, log off":
                        churn_ratio = ratio
                else:
                    ratios[way].append(ratio)
            print("%-22s%s   %s" % (name, cells, lines.get(name, "")))
        for note in sorted(notes):
            print("note: " + note)
        print()
        for way, _ in way_list[1:]:
            r = ratios[way]
            print("%-18s real programs: median %.2fx glibc, worst %.2fx" % (way, statistics.median(r), max(r)))
        off = ratios["vmheap, log off"]
        if shutil.which("valgrind"):
            print()
            base = instructions_a_step(args.churn, {}, work)
            for way, extra in way_list[1:3]:
                counted = instructions_a_step(args.churn, extra, work)
                print("churn, 1 thread, %s: %.0f instructions a step (a free and a malloc), glibc %.0f (%.2fx)" %
                      (way, counted, base, counted / base))
        print()
        print("goal, log off: real programs' median <= 1.00x glibc: %.2fx %s" %
              (statistics.median(off), "met" if statistics.median(off) <= 1.0 else "NOT met"))
        print("goal, log off: no real program above 1.25x glibc: worst %.2fx %s" %
              (max(off), "met" if max(off) <= 1.25 else "NOT met"))
        print("goal, log off: 8-thread churn <= 2.00x glibc: %.2fx %s" %
              (churn_ratio, "met" if churn_ratio <= 2.0 else "NOT met"))


if __name__ == "__main__":
    main()
