#!/usr/bin/env python3
"""A drop of many small books through the real window against tomeshift-file.

  window_drop.py [--books 1000,2000,5000,10000] [--wine-books 1000,2000]
                 [--runs 3] [--tmp DIR] [--write docs/performance.md]

The Qt window runs on the offscreen platform, the Win32 window under wine on
a private Xvfb display; each is the program with a scripted user
(tomeshift_drop_demo) who drops one folder of books on the list and tells when
the census line is back. tomeshift-file files a fresh copy of the same folder.
Each figure is the median of --runs, each run on a fresh copy of the books and
an empty library. With --write, the results replace the section "The window's
drop" at the end of that file (added when missing); nothing else is touched.
Not a test: nothing here runs in the test command.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADING = "## The window's drop"


def book_text(i):
    return (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        '<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0"><description>'
        "<title-info><author><first-name>Иван</first-name>"
        f"<last-name>Автор{i % 97}</last-name></author>"
        f"<book-title>Книга номер {i}</book-title></title-info></description>"
        "<body><section><p>" + "текст " * 300 + "</p></section></body></FictionBook>\n"
    )


def make_books(folder, count):
    os.makedirs(folder)
    # Dated an hour back, like a finished download: filing leaves a book
    # written in the last two seconds alone.
    settled = time.time() - 3600
    for i in range(count):
        path = os.path.join(folder, f"book{i:05d}.fb2")
        with open(path, "w", encoding="utf-8") as f:
            f.write(book_text(i))
        os.utime(path, (settled, settled))


def fresh_copy(source, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    books = os.path.join(work, "drop")
    shutil.copytree(source, books)
    return books, os.path.join(work, "library")


def wait_for(path, process, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return True
        if process.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def qt_drop(demo, books, library, work):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=work,
               XDG_CONFIG_HOME=os.path.join(work, "config"))
    ready = os.path.join(work, "ready")
    p = subprocess.Popen([demo, "--library", library, ready, books], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ok = wait_for(ready, p, 1200)
    ms = int(open(ready).read().split()[0]) if ok else None
    if os.path.exists(ready):
        os.remove(ready)
    p.wait(timeout=120)
    if ms is None:
        sys.exit("the Qt window did not finish the drop")
    return ms / 1000.0


def file_drop(exe, books, library, prefix=()):
    start = time.monotonic()
    subprocess.run([*prefix, exe, "--library", library, books], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def wine_drop(demo, books, library, work, wine):
    ready = os.path.join(work, "ready.txt")
    subprocess.run([*wine, "reg", "add", r"HKCU\Software\Marrowdale\Shelvorn", "/v", "Path",
                    "/t", "REG_SZ", "/d", wine_path(library) + "\\", "/f"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    p = subprocess.Popen([*wine, demo, wine_path(ready), wine_path(books)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ok = wait_for(ready, p, 1800)
    lines = open(ready).read().split() if ok else []
    if os.path.exists(ready):
        os.remove(ready)
    p.wait(timeout=120)
    if len(lines) < 2:
        sys.exit("the Win32 window did not finish the drop")
    return int(lines[1]) / 1000.0


def median_of(runs, once):
    return statistics.median(once() for _ in range(runs))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--books", default="1000,2000,5000,10000")
    p.add_argument("--wine-books", default="1000,2000")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--tmp", default=None)
    p.add_argument("--write", default=None)
    args = p.parse_args()

    linux = os.path.join(ROOT, "build", "linux")
    windows = os.path.join(ROOT, "build", "windows")
    qt_demo = os.path.join(linux, "shell", "tomeshift_drop_demo")
    file_exe = os.path.join(linux, "shell", "tomeshift-file")
    win_demo = os.path.join(windows, "shell", "tomeshift_drop_demo.exe")
    win_file = os.path.join(windows, "shell", "tomeshift-file.exe")
    tmp = tempfile.mkdtemp(prefix="tomeshift-window-drop-", dir=args.tmp)
    rows = []
    try:
        sizes = sorted({int(n) for n in args.books.split(",") if n})
        wine_sizes = sorted({int(n) for n in args.wine_books.split(",") if n})
        for n in sorted(set(sizes) | set(wine_sizes)):
            source = os.path.join(tmp, f"books-{n}")
            make_books(source, n)
            work = os.path.join(tmp, "work")

            def once(kind):
                books, library = fresh_copy(source, work)
                if kind == "qt":
                    return qt_drop(qt_demo, books, library, work)
                if kind == "file":
                    return file_drop(file_exe, books, library)
                if kind == "wine-file":
                    return file_drop(win_file, wine_path(books), wine_path(library) + "\\",
                                     prefix=(os.path.join(ROOT, "cmake", "wine-run.sh"),))
                return wine_drop(win_demo, books, library, work,
                                 (os.path.join(ROOT, "cmake", "wine-run.sh"),))

            if n in sizes:
                window = median_of(args.runs, lambda: once("qt"))
                alone = median_of(args.runs, lambda: once("file"))
                rows.append(("Qt, offscreen", n, window, alone))
                print(f"Qt window {n}: {window:.3f} s, tomeshift-file {alone:.3f} s", flush=True)
            if n in wine_sizes and os.path.exists(win_demo):
                window = median_of(args.runs, lambda: once("wine"))
                alone = median_of(args.runs, lambda: once("wine-file"))
                rows.append(("Win32, wine", n, window, alone))
                print(f"Win32 window {n}: {window:.3f} s, tomeshift-file.exe {alone:.3f} s",
                      flush=True)
            shutil.rmtree(source, ignore_errors=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    text = [HEADING, "",
            "A drop of one folder of small books (about 2 KiB each) on the list, through the "
            "real window with a scripted user (`tomeshift_drop_demo`), against `tomeshift-file` "
            "on a fresh copy of the same folder, both into an empty library; medians of "
            f"{args.runs} runs by `bench/window_drop.py`. The window's time runs from the drop "
            "to the census line after the last book; `tomeshift-file`'s is its whole run, "
            "under wine wine's start-up included. Per book is the window's time divided by the "
            "number of books: flat when a line costs the same at the end of a long list as at "
            "its start.", "",
            "| window | books | window | tomeshift-file | ratio | window per book |",
            "|---|---|---|---|---|---|"]
    for kind, n, window, alone in rows:
        text.append(f"| {kind} | {n} | {window:.2f} s | {alone:.2f} s | {window / alone:.2f} | "
                    f"{window / n * 1000:.3f} ms |")
    section = "\n".join(text) + "\n"
    print(section)
    if args.write:
        path = os.path.join(ROOT, args.write)
        old = open(path, encoding="utf-8").read()
        at = old.find(HEADING)
        new = (old[:at] if at >= 0 else old.rstrip("\n") + "\n\n") + section
        open(path, "w", encoding="utf-8").write(new)


if __name__ == "__main__":
    main()
