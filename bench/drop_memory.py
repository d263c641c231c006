#!/usr/bin/env python3
"""Peak memory of large drops, side by side: each tomeshift-file given files
one folder of small books (a fresh `cp -a` of it for each run) into an empty
library, with and without its journal, the builds taking turns; the peak
resident size and the time come from `/usr/bin/time -f "%M %e"`.

  drop_memory.py [--tmp DIR] [--runs R] [--books 40000,120000]
                 [--env NAME=VALUE ...] NAME=EXE [NAME=EXE ...]

The drops are those of docs/performance.md: 40,000 books of 1-4 KiB by
3,000 authors (seed 5) and 120,000 by 9,000 (seed 6), made once in --tmp
(keep it on tmpfs: /dev/shm).  Prints one line a run and then, per build and
journal, every run's peak and the ratio of the largest drop to the smallest.
Python 3 standard library only.
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DROPS = {40000: (5, 3000), 120000: (6, 9000)}


def make_drop(tmp, books):
    seed, authors = DROPS.get(books, (7, max(1, books // 13)))
    source = os.path.join(tmp, "drop%d" % books)
    if not os.path.isdir(source):
        subprocess.run([sys.executable, os.path.join(HERE, "make_library.py"), "drop", source,
                        str(books), "--seed", str(seed), "--authors", str(authors),
                        "--min-size", "1024", "--max-size", "4096"],
                       check=True, stdout=subprocess.DEVNULL)
    return source


def run_once(exe, source, work, journal, extra_env):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    drop, library, state = (os.path.join(work, n) for n in ("drop", "library", "state"))
    subprocess.run(["cp", "-a", source, drop], check=True)
    os.makedirs(library)
    env = dict(os.environ, **extra_env)
    if journal:
        os.makedirs(state)
        env["XDG_STATE_HOME"] = state
    else:
        env["XDG_STATE_HOME"] = "/dev/null"
    timed = subprocess.run(["/usr/bin/time", "-f", "%M %e", exe, "--library", library + "/",
                            drop], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           text=True)
    kib, seconds = timed.stderr.strip().splitlines()[-1].split()
    filed = sum(len(files) for _, _, files in os.walk(library))
    journals = sum(len(files) for _, _, files in os.walk(state)) if journal else 0
    shutil.rmtree(work, ignore_errors=True)
    return int(kib) / 1024.0, float(seconds), timed.returncode, filed, journals


def main():
    p = argparse.ArgumentParser()
    p.add_argument("builds", nargs="+", help="NAME=path of a tomeshift-file")
    p.add_argument("--tmp", default="/dev/shm/drop-memory")
    p.add_argument("--runs", type=int, default=2)
    p.add_argument("--books", default="40000,120000")
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for every run")
    args = p.parse_args()
    os.makedirs(args.tmp, exist_ok=True)
    sizes = [int(n) for n in args.books.split(",")]
    sources = {n: make_drop(args.tmp, n) for n in sizes}
    extra_env = dict(e.split("=", 1) for e in args.env)
    builds = [b.split("=", 1) for b in args.builds]
    work = os.path.join(args.tmp, "work")
    peaks = {}
    for run in range(args.runs):
        for journal in (False, True):
            for n in sizes:
                for name, exe in builds:
                    mib, seconds, rc, filed, journals = run_once(exe, sources[n], work, journal,
                                                                 extra_env)
                    peaks.setdefault((name, journal, n), []).append(mib)
                    print("run %d  %-8s %-10s %6d books  %6.1f MiB  %5.2f s  exit %d  "
                          "%d files in the library, %d journal files" %
                          (run + 1, name, "journal" if journal else "no journal", n, mib, seconds,
                           rc, filed, journals), flush=True)
    for name, _ in builds:
        for journal in (False, True):
            cells = ["%d: %s MiB" % (n, " / ".join("%.1f" % m for m in peaks[(name, journal, n)]))
                     for n in sizes]
            ratio = ""
            if len(sizes) > 1:
                low = min(peaks[(name, journal, sizes[0])])
                high = max(peaks[(name, journal, sizes[-1])])
                ratio = "  largest / smallest: %.2f" % (high / low)
            print("%-8s %-10s %s%s" % (name, "journal" if journal else "no journal",
                                        "; ".join(cells), ratio))


if __name__ == "__main__":
    main()
