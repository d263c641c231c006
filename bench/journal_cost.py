#!/usr/bin/env python3
"""The drop journal's cost, side by side: each tomeshift-file given is run with
its journal and again keeping none (a state folder that cannot be made), in
paired rounds on fresh copies of one drop, the runs taking turns.

  journal_cost.py [--delete-original] [--books N] [--rounds R]
                  [--min-size B] [--max-size B] NAME=EXE [NAME=EXE ...]

Prints, per build, the median drop time with and without its journal and the
median of the rounds' own ratios [Q1, Q3].  Python 3 standard library only.
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("builds", nargs="+", help="NAME=path of a tomeshift-file")
    p.add_argument("--delete-original", action="store_true")
    p.add_argument("--books", type=int, default=2000)
    p.add_argument("--authors", type=int, default=300)
    p.add_argument("--rounds", type=int, default=20)
    p.add_argument("--min-size", type=int, default=4 * 1024)
    p.add_argument("--max-size", type=int, default=20 * 1024)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--tmp", default=tempfile.gettempdir())
    args = p.parse_args()

    tmp = tempfile.mkdtemp(prefix="journal-cost-", dir=args.tmp)
    source = os.path.join(tmp, "dropped")
    subprocess.run([sys.executable, os.path.join(bench.HERE, "make_library.py"), "drop", source,
                    str(args.books), "--seed", str(args.seed + 1), "--authors", str(args.authors),
                    "--min-size", str(args.min_size), "--max-size", str(args.max_size)],
                   check=True, stdout=subprocess.DEVNULL)
    books = bench.read_manifest(source + ".tsv")
    work = os.path.join(tmp, "work")
    drop, library, state = (os.path.join(work, n) for n in ("drop", "library", "state"))
    dropped = [os.path.join(drop, b["dropped"]) for b in books]
    flags = ["--delete-original"] if args.delete_original else []
    contenders = {}
    for build in args.builds:
        name, exe = build.split("=", 1)
        argv = [exe] + flags + ["--library", library + "/"] + dropped
        contenders[name] = [bench.Env(XDG_STATE_HOME=state)] + argv
        contenders[name + ", no journal"] = [bench.Env(XDG_STATE_HOME="/dev/null")] + argv

    def prepare(_name):
        bench.fresh_drop(work, state, source, drop, books)

    def check(name):
        # A run that filed less would look faster.
        filed = sum(len(files) for _, _, files in os.walk(library))
        if filed != len(books):
            raise RuntimeError("%s left %d books in the library" % (name, filed))
        journals = os.listdir(os.path.join(state, "tomeshift")) if os.path.isdir(
            os.path.join(state, "tomeshift")) else []
        if name.endswith("no journal") == bool(journals):
            raise RuntimeError("%s: journals %s" % (name, journals))

    result = bench.timed_rounds(contenders, args.rounds, prepare, check)
    print("%d books of %d-%d bytes%s, %d rounds" % (
        len(books), args.min_size, args.max_size,
        " with --delete-original" if flags else "", args.rounds))
    for build in args.builds:
        name = build.split("=", 1)[0]
        ratios = sorted(a / b for a, b in zip(result[name][1], result[name + ", no journal"][1]))
        q1, q2, q3 = bench.quartiles(ratios)
        print("%s: %.1f ms, no journal %.1f ms, ratio %.3f [%.3f, %.3f]" % (
            name, result[name][0] * 1000, result[name + ", no journal"][0] * 1000, q2, q1, q3))
    bench.remove_tree(tmp)


if __name__ == "__main__":
    main()
