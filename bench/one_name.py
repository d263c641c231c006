#!/usr/bin/env python3
"""Many books of one name: N books with one header and one size but different
bytes, filed in one drop, against N books of N titles of the same size.

Each run gets a fresh copy of the drop and an empty library; the two drops take
turns, and a ratio is the median of the rounds' own ratios.
  bench/one_name.py --tomeshift-file build/linux/shell/tomeshift-file [--n 100,200,400,800]
  bench/one_name.py --wine build/windows/shell/tomeshift-file.exe --n 100,200,400
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

BOOK = ('<?xml version="1.0" encoding="utf-8"?>\n'
        '<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0"><description>'
        '<title-info><author><first-name>Anna</first-name><last-name>Oneline</last-name>'
        '</author><book-title>{title}</book-title></title-info></description>'
        '<body><p>{text}</p></body></FictionBook>\n')


def make_books(folder, n, size, same_title, seed):
    os.makedirs(folder)
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz "
    for i in range(n):
        title = "One Title" if same_title else "Title %04d" % i
        head = BOOK.format(title=title, text="")
        text = "".join(rng.choice(letters) for _ in range(size - len(head.encode())))
        path = os.path.join(folder, "book-%04d.fb2" % i)
        with open(path, "w", encoding="utf-8") as f:
            f.write(BOOK.format(title=title, text=text))
        # Old enough not to count as still being written.
        os.utime(path, (time.time() - 3600, time.time() - 3600))


def run_once(cmd, source, work, wine):
    drop = os.path.join(work, "drop")
    library = os.path.join(work, "library")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copytree(source, drop, copy_function=shutil.copy2)
    books = sorted(os.path.join(drop, b) for b in os.listdir(drop))
    if wine:
        # wine's own mapping of the Unix root.
        books = ["Z:" + b.replace("/", "\\") for b in books]
        lib = "Z:" + library.replace("/", "\\") + "\\"
    else:
        lib = library + "/"
    start = time.monotonic()
    done = subprocess.run(cmd + ["--library", lib] + books, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    took = time.monotonic() - start
    filed = sum(len(files) for _, _, files in os.walk(library))
    if filed != len(books):
        raise SystemExit("%d of %d books filed (exit %d):\n%s" %
                         (filed, len(books), done.returncode, done.stdout.decode()[-2000:]))
    return took


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tomeshift-file", default=os.path.join(REPO, "build/linux/shell/tomeshift-file"))
    p.add_argument("--wine", help="tomeshift-file.exe, run under wine instead")
    p.add_argument("--n", default="100,200,400,800")
    p.add_argument("--size", type=int, default=4096)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--tmp", default=tempfile.gettempdir())
    args = p.parse_args()
    tmp = tempfile.mkdtemp(prefix="one-name-", dir=args.tmp)
    os.environ["XDG_STATE_HOME"] = os.path.join(tmp, "state")
    cmd = [os.path.join(REPO, "cmake", "wine-run.sh"), args.wine] if args.wine else [args.tomeshift_file]
    print("| N | one name | N names | ratio |")
    print("|---|---|---|---|")
    try:
        for n in (int(v) for v in args.n.split(",")):
            one, many = os.path.join(tmp, "one-%d" % n), os.path.join(tmp, "many-%d" % n)
            make_books(one, n, args.size, True, n)
            make_books(many, n, args.size, False, n)
            run_once(cmd, one, os.path.join(tmp, "work"), bool(args.wine))  # warm-up
            times_one, times_many, ratios = [], [], []
            for _ in range(args.rounds):
                a = run_once(cmd, one, os.path.join(tmp, "work"), bool(args.wine))
                b = run_once(cmd, many, os.path.join(tmp, "work"), bool(args.wine))
                times_one.append(a)
                times_many.append(b)
                ratios.append(a / b)
            print("| %d | %.3f s | %.3f s | %.2f |" % (n, statistics.median(times_one),
                                                  statistics.median(times_many),
                                                  statistics.median(ratios)), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
