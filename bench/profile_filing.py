#!/usr/bin/env python3
"""Where filing's time goes, against the floor: records tomeshift-file and the
floor with `perf record` (cpu-clock), each run on a fresh copy of a drop as
the benchmark makes them, and prints the time on the CPU per book by system
call (with ext4's scan past recently freed inodes apart) and, in user space,
by function.  Not a test and not part of the benchmark's page.

  bench/profile_filing.py --tomeshift-file EXE --floor EXE [--drop small|large]
      [--runs 4] [--hz 10000] [--dwarf] [--delete-original] [--tmp DIR]

--delete-original profiles both with their originals deleted after one flush.
--dwarf unwinds user stacks from copies of them (slower, ~15% more time on
the CPU), for the inclusive costs of the program's own functions.
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

import bench

FRAME = re.compile(r"^\s*[0-9a-f]+ (.+?)(?:\+0x[0-9a-f]+)? \((.*)\)$")


def attribute(data_files, comm):
    """Sample counts: by system call, of those in recently_deleted, user-space
    self by function, user-space inclusive by the program's own functions."""
    calls, scan, own, inclusive = (collections.Counter() for _ in range(4))
    total = 0
    for data in data_files:
        text = subprocess.run(["perf", "script", "-i", data, "--comm", comm, "-F", "comm,ip,sym,dso"],
                              check=True, capture_output=True, text=True, errors="replace").stdout
        for sample in text.split("\n\n"):
            frames = [m.groups() for m in (FRAME.match(l) for l in sample.splitlines()) if m]
            if not frames:
                continue
            total += 1
            kernel = [f for f in frames if "kernel" in f[1]]
            if kernel:
                call = next((f[0] for f in kernel if f[0].startswith(("__x64_sys_", "__do_sys_"))),
                            "(entry, faults: %s)" % kernel[-1][0])
                call = call.replace("__x64_sys_", "").replace("__do_sys_", "")
                calls[call] += 1
                scan[call] += any(f[0] == "recently_deleted" for f in kernel)
                continue
            own["%s (%s)" % (frames[0][0], os.path.basename(frames[0][1]))] += 1
            for name in {f[0] for f in frames if comm in f[1]}:
                inclusive[name] += 1
    return total, calls, scan, own, inclusive


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tomeshift-file", required=True)
    p.add_argument("--floor", required=True)
    p.add_argument("--drop", default="small", choices=[d[0] for d in bench.DROPS])
    p.add_argument("--books", type=int, default=2000)
    p.add_argument("--authors", type=int, default=300)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--runs", type=int, default=4)
    p.add_argument("--hz", type=int, default=10000)
    p.add_argument("--dwarf", action="store_true")
    p.add_argument("--delete-original", action="store_true")
    p.add_argument("--tmp", default=tempfile.gettempdir())
    args = p.parse_args()
    tmp = tempfile.mkdtemp(prefix="tomeshift-profile-", dir=args.tmp)
    try:
        key, label, low, high = next(d for d in bench.DROPS if d[0] == args.drop)
        source, books = bench.make_drop(args, tmp, key, low, high)
        work = os.path.join(tmp, "filing")
        drop, library = os.path.join(work, "drop"), os.path.join(work, "library")
        plan_file, listed = os.path.join(tmp, "plan.tsv"), os.path.join(tmp, "listed.txt")
        ours = [os.path.abspath(args.tomeshift_file), "--library", library + "/"] + [
            os.path.join(drop, b["dropped"]) for b in books]
        floor = [os.path.abspath(args.floor), drop, library, plan_file]
        deleting = ["--delete-original"] if args.delete_original else []

        def fresh():
            bench.remove_tree(work)
            os.makedirs(work)
            subprocess.run(["cp", "-al", source, drop], check=True)
            subprocess.run(["sync"], check=True)

        fresh()
        with open(listed, "w") as out:
            bench.run(ours, stdout=out)
        with open(plan_file, "w", encoding="utf-8") as out:
            out.writelines("\t".join(row) + "\n"
                           for row in bench.filing_plan(listed, drop, library, books))
        ours[1:1], floor[1:1] = deleting, deleting
        graph = ["--call-graph", "dwarf,32768"] if args.dwarf else ["-g"]
        recorded = {"ours": [], "floor": []}
        for r in range(args.runs):
            for name, cmd in (("ours", ours), ("floor", floor)):
                fresh()
                data = os.path.join(tmp, "%s-%d.data" % (name, r))
                subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", str(args.hz)] + graph
                               + ["-o", data, "--"] + cmd, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                recorded[name].append(data)
        per_book = lambda n: n * 1e6 / args.hz / (len(books) * args.runs)
        print("%s%s, %d books, %d runs each, %d Hz: microseconds on the CPU per book" % (
            label, ", --delete-original" if deleting else "", len(books), args.runs, args.hz))
        for name, comm in (("ours", os.path.basename(ours[0])), ("floor", os.path.basename(floor[0]))):
            total, calls, scan, own, inclusive = attribute(recorded[name], comm)
            print("\n%s: %.1f in all, %.1f in the kernel" % (comm, per_book(total),
                                                            per_book(sum(calls.values()))))
            print("  by system call (of it, ext4's scan past recently freed inodes):")
            for call, n in calls.most_common(14):
                print("    %-40s %7.2f  (%.2f)" % (call[:40], per_book(n), per_book(scan[call])))
            print("  user space, by function:")
            for fn, n in own.most_common(20):
                print("    %-64s %6.2f" % (fn[:64], per_book(n)))
            if args.dwarf:
                print("  user space, the program's own functions with all they call:")
                for fn, n in inclusive.most_common(30):
                    print("    %-64s %6.2f" % (fn[:64], per_book(n)))
    finally:
        bench.remove_tree(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
