#!/usr/bin/env python3
"""A close of the real window a moment into a long drop: how soon it ends, and what it leaves.

  window_close.py [--books 40000] [--runs 3] [--close-at 0.3] [--wine-close-at 0.3,3]
                  [--deletes no,yes]
                  [--no-qt] [--no-wine] [--wine-unmanaged] [--tmp DIR]
                  [--write docs/performance.md]

One folder of small books is dropped on the list of the real window by its
scripted user (tomeshift_drop_demo --only-drop), into an empty library, with
the delete box unchecked, then checked (--deletes), and the window is closed
--close-at seconds after the drop (under wine --wine-close-at, each in turn):
  - the Qt window on X11 (QT_QPA_PLATFORM=xcb, the display in DISPLAY): a
    window manager's close (a WM_PROTOCOLS WM_DELETE_WINDOW ClientMessage),
    and SIGTERM as a session's end sends it;
  - the Win32 window under wine on the same display: WM_CLOSE posted by the
    user's thread (--close-after), and the X11 close as above, which wine
    turns into the system menu's close.
Each run counts the time from the close to the end of the process, its exit
status and the books in the library, and checks that every book not filed
still lies in the drop folder under its own name, whole, and that every book
filed is in the library once and whole, its original renamed beside it or,
with the delete box checked, gone. Any run that breaks one of these, takes
more than 3 s or files every book is reported and the script exits 1.
With --write, the results replace the section "Closing the window during a
drop" of that file (added at the end when missing).
Not a test: nothing here runs in the test command.
"""

import argparse
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_drop import book_text, fresh_copy, make_books, wine_path  # noqa: E402
from x11_close import X11  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADING = "## Closing the window during a drop"
TITLE = "Tomeshift v 2.2 sum"
LIMIT_S = 3.0
BOOK_NUMBER = re.compile("Книга номер ([0-9]+)<".encode())


def wait_for_file(path, process, limit, lines=1):
    """The file's lines once it holds that many, or None if the process ended first."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if os.path.exists(path):
            text = open(path).read().split()
            if len(text) >= lines:
                return text
        if process.poll() is not None:
            return None
        time.sleep(0.001)
    return None


def sleep_until(wall):
    left = wall - time.time()
    if left > 0.002:
        time.sleep(left - 0.002)
    while time.time() < wall:
        pass


def find_window(x11, process, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and process.poll() is None:
        window = x11.find_window(TITLE)
        if window:
            return window
        time.sleep(0.01)
    return None


def end_of(process, limit=60):
    """Wall-clock time of the process's end and its status; None, None when it hung."""
    # A plain wait, woken by the end itself: a wait with a timeout polls, up to
    # 50 ms late.
    hung = threading.Event()

    def kill():
        hung.set()
        process.kill()

    timer = threading.Timer(limit, kill)
    timer.start()
    status = process.wait()
    ended = time.time()
    timer.cancel()
    return (None, None) if hung.is_set() else (ended, status)


def check(books, library, count, delete_original):
    """Books filed, books untouched, and what is wrong, as texts."""
    wrong = []
    expected = [book_text(i).encode() for i in range(count)]

    def number_of(path):
        data = open(path, "rb").read()
        m = BOOK_NUMBER.search(data)
        i = int(m.group(1)) if m else -1
        return (i if 0 <= i < count and data == expected[i] else -1), data

    filed = {}
    for top, _, names in os.walk(library):
        for name in names:
            path = os.path.join(top, name)
            i, _ = number_of(path)
            if i < 0:
                wrong.append(f"in the library, not a whole book of the drop: {path}")
            elif i in filed:
                wrong.append(f"book {i} twice in the library: {filed[i]}, {path}")
            else:
                filed[i] = path
    own, renamed = set(), set()
    for top, _, names in os.walk(books):
        for name in names:
            path = os.path.join(top, name)
            i, _ = number_of(path)
            if i < 0:
                wrong.append(f"in the drop folder, not a whole book of the drop: {path}")
            elif top == books and name == f"book{i:05d}.fb2":
                own.add(i)
                if i in filed:
                    wrong.append(f"book {i} filed, yet its original keeps its own name")
            else:
                renamed.add(i)
                if i not in filed:
                    wrong.append(f"book {i} renamed and not filed: {path}")
    for i in range(count):
        if i not in filed and i not in own and i not in renamed:
            wrong.append(f"book {i} lost: neither in the library nor in the drop folder")
        elif i in filed and not delete_original and i not in renamed:
            wrong.append(f"book {i} filed with the delete box unchecked, its original gone")
        elif i in filed and delete_original and i in renamed:
            wrong.append(f"book {i} filed with the delete box checked, its original left")
    if len(filed) == count:
        wrong.append("the close did not stop the drop: every book was filed")
    return len(filed), len(own), wrong


def qt_run(demo, books, library, work, close, close_at, delete_original):
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", HOME=work,
               XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    ready = os.path.join(work, "ready")
    command = [demo, "--library", library, "--only-drop", ready, books]
    if delete_original:
        command.insert(3, "--delete-original")
    x11 = X11()
    try:
        p = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        window = find_window(x11, p)
        dropped = wait_for_file(ready, p, 120)
        if window is None or dropped is None:
            p.kill()
            p.wait()
            sys.exit("the Qt window did not start or did not take the drop")
        sleep_until(int(dropped[0]) / 1000 + close_at)
        if close == "WM_DELETE_WINDOW":
            x11.send_delete_window(window)
        else:
            os.kill(p.pid, signal.SIGTERM)
        closed = time.time()
        ended, status = end_of(p)
    finally:
        x11.close()
    return closed, ended, status


WINE = os.path.join(ROOT, "cmake", "wine-run.sh")
WINE_X11 = r"HKCU\Software\Wine\X11 Driver"


def wine_reg(*args, check=True):
    # Now and then reg fails while the wine server of the run before shuts down.
    for _ in range(5):
        done = subprocess.run([WINE, "reg", *args], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode == 0 or not check:
            return
        time.sleep(1)
    sys.exit(f"wine reg {' '.join(args)} failed: {done.stderr.strip()}")


def wine_managed(managed):
    """Wine's windows managed by the window manager (its default), or not: without a
    window manager on the display, wine waits up to 2 s for one to take a managed
    window off the screen."""
    if managed:
        wine_reg("delete", WINE_X11, "/v", "Managed", "/f", check=False)
    else:
        wine_reg("add", WINE_X11, "/v", "Managed", "/t", "REG_SZ", "/d", "N", "/f")


def wine_run(demo, books, library, work, close, close_at, delete_original):
    wine = WINE
    ready = os.path.join(work, "ready.txt")
    key = r"HKCU\Software\Marrowdale\Shelvorn"
    for value in (["/v", "Path", "/t", "REG_SZ", "/d", wine_path(library) + "\\"],
                  ["/v", "Delete Origin", "/t", "REG_DWORD", "/d", str(int(delete_original))]):
        wine_reg("add", key, *value, "/f")
    if close == "WM_CLOSE":
        mode = ["--close-after", str(round(close_at * 1000))]
    else:
        mode = ["--only-drop"]
    p = subprocess.Popen([wine, demo, *mode, wine_path(ready), wine_path(books)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if close == "WM_CLOSE":
        ended, status = end_of(p, 180)
        lines = open(ready).read().split() if os.path.exists(ready) else []
        if len(lines) < 2:
            sys.exit("the Win32 window did not take the drop or was not closed")
        if len(lines) > 2:
            print(f"  the window's own end: {int(lines[2]) / 1000:.3f} s after the close",
                  flush=True)
        return int(lines[1]) / 1000, ended, status
    x11 = X11()
    try:
        window = find_window(x11, p, 120)
        dropped = wait_for_file(ready, p, 120)
        if window is None or dropped is None:
            p.kill()
            p.wait()
            sys.exit("the Win32 window did not start or did not take the drop")
        sleep_until(int(dropped[0]) / 1000 + close_at)
        x11.send_delete_window(window)
        closed = time.time()
        ended, status = end_of(p, 180)
    finally:
        x11.close()
    return closed, ended, status


def label(delete):
    return "delete box checked" if delete else "delete box unchecked"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--books", type=int, default=40000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--close-at", type=float, default=0.3)
    p.add_argument("--wine-close-at", default=None,
                   help="seconds after the drop for wine's closes, a list (--close-at unless given)")
    p.add_argument("--deletes", default="no,yes",
                   help="with the delete box unchecked (no), checked (yes), or both")
    p.add_argument("--wine-unmanaged", action="store_true",
                   help="also rows with wine's windows not managed by a window manager")
    p.add_argument("--no-wine", action="store_true")
    p.add_argument("--no-qt", action="store_true")
    p.add_argument("--tmp", default=None)
    p.add_argument("--write", default=None)
    args = p.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("window_close.py needs an X display (bench/run.sh --window-close starts one)")

    qt_demo = os.path.join(ROOT, "build", "linux", "shell", "tomeshift_drop_demo")
    win_demo = os.path.join(ROOT, "build", "windows", "shell", "tomeshift_drop_demo.exe")
    deletes = [{"no": False, "yes": True}[d] for d in args.deletes.split(",") if d]
    wine_close_at = ([float(t) for t in args.wine_close_at.split(",") if t]
                     if args.wine_close_at else [args.close_at])
    # (window, close, run, program, wine's windows managed, seconds after the drop)
    cases = []
    if not args.no_qt:
        cases += [("Qt, X11", "WM_DELETE_WINDOW", qt_run, qt_demo, None, args.close_at),
                  ("Qt, X11", "SIGTERM", qt_run, qt_demo, None, args.close_at)]
    if not args.no_wine:
        if not os.path.exists(win_demo):
            sys.exit(f"no {win_demo}: build the windows preset, or pass --no-wine")
        for at in wine_close_at:
            for managed in [True, False] if args.wine_unmanaged else [True]:
                host = "Win32, wine" if managed else "Win32, wine, unmanaged"
                cases += [(host, close, wine_run, win_demo, managed, at)
                          for close in ("WM_CLOSE", "WM_DELETE_WINDOW")]

    tmp = tempfile.mkdtemp(prefix="tomeshift-window-close-", dir=args.tmp)
    rows, failures = [], []
    try:
        source = os.path.join(tmp, "books")
        make_books(source, args.books)
        work = os.path.join(tmp, "work")
        for (host, close, run, demo, managed, at), delete in (
                (case, d) for d in deletes for case in cases):
            if managed is not None:
                wine_managed(managed)
            results = []
            for n in range(args.runs):
                books, library = fresh_copy(source, work)
                # On the disk, as a user's books are: the settle's flush would write
                # the fresh copy out otherwise.
                os.sync()
                closed, ended, status = run(demo, books, library, work, close, at, delete)
                filed, own, wrong = check(books, library, args.books, delete)
                took = None if ended is None else ended - closed
                if took is None:
                    wrong.insert(0, "the program did not end within a minute of the close")
                elif took > LIMIT_S:
                    wrong.insert(0, f"the program ended {took:.2f} s after the close")
                if status != 0:
                    wrong.insert(0, f"exit status {status}")
                shown = "hung" if took is None else f"{took:.3f} s"
                print(f"{host}, {close} at {at} s, {label(delete)}, run {n + 1}: ended {shown} after the close, "
                      f"exit {status}, {filed} filed, {own} under their own names, "
                      f"{len(wrong)} wrong", flush=True)
                for line in wrong[:10]:
                    print(f"  WRONG: {line}", flush=True)
                if len(wrong) > 10:
                    print(f"  WRONG: ... and {len(wrong) - 10} more", flush=True)
                failures += [f"{host}, {close} at {at} s, {label(delete)}, run {n + 1}: {line}"
                             for line in wrong]
                results.append((took, status, filed, own, len(wrong)))
            rows.append((host, close, at, delete, results))
    finally:
        if not args.no_wine:
            wine_managed(True)
        shutil.rmtree(tmp, ignore_errors=True)

    def figures(values, unit="", digits=0):
        return " / ".join("—" if v is None else f"{v:.{digits}f}{unit}" for v in values)

    wine_version = ""
    if not args.no_wine:
        wine_version = subprocess.run([WINE, "--version"], capture_output=True,
                                      text=True).stdout.strip()
    text = [HEADING, "",
            f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, Linux {platform.release()}"
            f"{', ' + wine_version if wine_version else ''}.", "",
            f"A drop of one folder of {args.books} small books (about 2 KiB each) on the list "
            "of the real window, by its scripted user (`tomeshift_drop_demo --only-drop`), into "
            "an empty library, with the delete box unchecked (the original renamed in place "
            "and copied) or checked (then deleted); "
            "the window is closed a moment after the drop (*at*). "
            f"{args.runs} runs of each by `bench/window_close.py`, each on a fresh copy of the "
            "books. The Qt window runs on X11 (a private Xvfb, no window manager): the close "
            "is the window manager's (a `WM_PROTOCOLS`/`WM_DELETE_WINDOW` client message to "
            "the window), or SIGTERM to the process. Under wine the Win32 window gets "
            "`WM_CLOSE` posted by the user's thread, or the same X11 close, which wine turns "
            "into the system menu's close. Wine's windows are managed by the window manager "
            "as by default; with none on the display wine waits up to 2 s for it to take a "
            "closed window off the screen (the *unmanaged* rows, if any, set wine's X11 "
            "`Managed` to `N`). *Ended* is the time from the close to the end of "
            "the process (under wine, wine's own shut-down included). Under wine a folder "
            "this large files few books in its first seconds: the later close (5 s) comes "
            "while books are being filed. *Filed* is the books "
            "in the library; *wrong* counts books not filed that lost their own name, books "
            "filed that are not whole in the library once, and books lost. With the delete "
            "box checked the end waits for the batch in hand to be made durable (one `syncfs` "
            "of the library's file system, which writes out all that waits for that disk) "
            "before its originals go; each copy of the books is written out before its run.",
            "",
            "| window | close | at | delete box | ended after the close | exit | filed "
            "| own name kept | wrong |",
            "|---|---|---|---|---|---|---|---|---|"]
    for host, close, at, delete, results in rows:
        took = [r[0] for r in results]
        text.append(f"| {host} | {close} | {at:g} s | {'checked' if delete else 'unchecked'} | "
                    f"{figures(took, ' s', 2)} | "
                    f"{' / '.join(str(r[1]) for r in results)} | "
                    f"{' / '.join(str(r[2]) for r in results)} | "
                    f"{' / '.join(str(r[3]) for r in results)} | "
                    f"{sum(r[4] for r in results)} |")
    done = [t for *_, results in rows for t, *_ in results if t is not None]
    if done:
        text += ["", f"Slowest end after a close: {max(done):.2f} s; median "
                 f"{statistics.median(done):.2f} s."]
    section = "\n".join(text) + "\n"
    print(section)
    if args.write and not failures:
        path = os.path.join(ROOT, args.write)
        old = open(path, encoding="utf-8").read()
        at = old.find(HEADING)
        if at < 0:
            new = old.rstrip("\n") + "\n\n" + section
        else:
            after = old.find("\n## ", at + len(HEADING))
            new = old[:at] + section + ("" if after < 0 else old[after:])
        open(path, "w", encoding="utf-8").write(new)
    if failures:
        print(f"FAILED: {len(failures)} problems, the first:", file=sys.stderr)
        for line in failures[:20]:
            print(f"  {line}", file=sys.stderr)
        if args.write:
            print(f"{args.write} left as it was", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
