#!/usr/bin/env python3
"""A drop with --delete-original whose books lie on the library's volume,
against renaming the same books into their author folders and one syncfs of
the volume: the least such a reorganisation can cost.

Each round gets a fresh copy of the drop and an empty library; the two take
turns, and the ratio is the median of the rounds' own ratios.
  bench/move_in.py --tomeshift-file build/linux/shell/tomeshift-file [--books 2000]
"""
import argparse
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LIBC = ctypes.CDLL(None, use_errno=True)


def read_manifest(path):
    books = []
    for line in open(path, encoding="utf-8"):
        dropped, folder, name, _, size = line.rstrip("\n").split("\t")
        books.append((dropped, folder, name, int(size)))
    return books


def fresh(source, work):
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    drop, library = os.path.join(work, "drop"), os.path.join(work, "library")
    shutil.copytree(source, drop, copy_function=shutil.copy2)
    os.makedirs(library)
    # Out of the page cache's dirty list before the clock starts.
    os.sync()
    return drop, library


def renamed(drop, library, books):
    start = time.perf_counter()
    made = set()
    for dropped, folder, name, _ in books:
        target = os.path.join(library, folder)
        if folder not in made:
            os.mkdir(target)
            made.add(folder)
        # An author folder's names begin with a space.
        os.rename(os.path.join(drop, dropped), os.path.join(target, " " + name))
    fd = os.open(library, os.O_RDONLY)
    if LIBC.syncfs(fd) != 0:
        raise OSError(ctypes.get_errno(), "syncfs")
    os.close(fd)
    return time.perf_counter() - start


def filed(exe, drop, library, books):
    start = time.perf_counter()
    out = subprocess.run([exe, "--library", library, "--delete-original", drop],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    seconds = time.perf_counter() - start
    lines = out.stdout.decode().splitlines()
    moved = sum(1 for line in lines if line.endswith("[перемещена в библиотеку]"))
    if moved != len(books) or os.listdir(drop):
        sys.exit("not every book was moved in: %d of %d" % (moved, len(books)))
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tomeshift-file", required=True)
    parser.add_argument("--books", type=int, default=2000)
    parser.add_argument("--authors", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--tmp", default=None, help="where the books lie (one volume)")
    args = parser.parse_args()
    exe = os.path.abspath(args.tomeshift_file)
    tmp = tempfile.mkdtemp(prefix="tomeshift-move-in-", dir=args.tmp)
    try:
        source = os.path.join(tmp, "source")
        subprocess.run([sys.executable, os.path.join(HERE, "make_library.py"), "drop", source,
                        str(args.books), "--seed", "3", "--authors", str(args.authors),
                        "--min-size", str(20 * 1024), "--max-size", str(400 * 1024)],
                       check=True, stdout=subprocess.DEVNULL)
        books = read_manifest(source + ".tsv")
        total = sum(size for *_, size in books)
        work = os.path.join(tmp, "work")
        ours, floor, ratios = [], [], []
        # One untimed round of each first: a warm cache for both.
        for round in range(args.rounds + 1):
            pair = {}
            for who in (("ours", "floor") if round % 2 == 0 else ("floor", "ours")):
                drop, library = fresh(source, work)
                pair[who] = (filed(exe, drop, library, books) if who == "ours"
                             else renamed(drop, library, books))
            if round == 0:
                continue
            ours.append(pair["ours"])
            floor.append(pair["floor"])
            ratios.append(pair["ours"] / pair["floor"])
        print("%d books of %d authors, 20-400 KiB (%.0f MiB), one volume, %d rounds"
              % (len(books), args.authors, total / 2**20, args.rounds))
        print("tomeshift-file --delete-original: median %.1f ms" % (1000 * statistics.median(ours)))
        print("rename into author folders + one syncfs: median %.1f ms"
              % (1000 * statistics.median(floor)))
        print("ratio (median of the rounds' ratios): %.2f [%.2f, %.2f]"
              % (statistics.median(ratios), min(ratios), max(ratios)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
