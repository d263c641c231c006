#!/usr/bin/env python3
"""Times Tomeshift's census, filing and header reader against the system's own
tools on synthetic libraries, and filing against the floor (bench/floor.c: the
least system-call work filing needs), prints a table of ratios and writes it
to docs/performance.md, keeping what other benchmarks wrote after its own
sections.  Run through bench/run.sh, which builds the programs.

Every figure is the median of --runs timed runs after one untimed warm-up run
(warm cache); the runs of the tools being compared alternate.  Filing runs
--filing-rounds rounds of every contender on fresh copies, and its ratios are
medians of the rounds' own ratios.  Peak memory is
the maximum resident set size the kernel reports for the finished process
(wait4, the figure /usr/bin/time -v prints).
"""

import argparse
import datetime
import hashlib
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
# The header reader's reads (filing/book/book_header.cpp): a small first one, then
# its whole buffer each time.
FIRST_READ = 4 * 1024
READ_BUFFER = 16 * 1024


def read_end(title_end):
    """Where the read that holds the end of the title line ends."""
    if title_end <= FIRST_READ:
        return FIRST_READ
    return FIRST_READ + -(-(title_end - FIRST_READ) // READ_BUFFER) * READ_BUFFER


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# A contender run with this first in its argv gets the environment after it.
class Env(dict):
    pass


def run(cmd, stdout=subprocess.DEVNULL, cwd=None):
    """(seconds, peak RSS in KiB, exit code) of one process."""
    env = None
    if cmd and isinstance(cmd[0], Env):
        env, cmd = dict(os.environ, **cmd[0]), cmd[1:]
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.PIPE, cwd=cwd, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode not in (0,):
        raise RuntimeError("%s exited %d: %s" % (cmd[:3], proc.returncode, err[-500:]))
    return seconds, usage.ru_maxrss, proc.returncode


def output(cmd, errors="strict"):
    return subprocess.run(cmd, check=True, capture_output=True).stdout.decode(errors=errors)


def median(values):
    return statistics.median(values)


def timed_rounds(contenders, runs, prepare=None, check=None):
    """contenders: {name: argv}. Alternates them; {name: (median seconds, all seconds)}.
    prepare(name) runs before each run, check(name) after it, both untimed."""
    names = list(contenders)
    times = {n: [] for n in names}
    for r in range(runs + 1):  # round 0 warms the cache and is not counted
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            if prepare:
                prepare(name)
            seconds, _, _ = run(contenders[name])
            if check:
                check(name)
            if r > 0:
                times[name].append(seconds)
    return {n: (median(times[n]), times[n]) for n in names}


def peak_rss(cmd, out_file, prepare=None):
    """Peak RSS in KiB by /usr/bin/time: a child of this Python process would
    report Python's own peak (Linux keeps the larger of the two across exec)."""
    if prepare:
        prepare(None)
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out_file] + cmd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return int(open(out_file).read().split()[-1])


def free_space(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize, st.f_favail


def fresh_drop(work, folder, source, drop, books):
    """A fresh drop (hard links to the same books: their pages stay cached and
    their times stay old), work emptied but for folder, and nothing of the
    last run still being written."""
    remove_tree(work)
    os.makedirs(folder)
    subprocess.run(["cp", "-al", source, drop], check=True)
    subprocess.run(["sync"], check=True)
    # Warm for certain: a host that reclaims idle page cache may have
    # dropped some of the books since the last round.
    for b in books:
        with open(os.path.join(source, b["dropped"]), "rb") as f:
            while f.read(1 << 20):
                pass


def remove_tree(path):
    if os.path.lexists(path):
        subprocess.run(["rm", "-rf", "--", path], check=True)


def fmt_s(seconds):
    return "%.1f ms" % (seconds * 1000) if seconds < 10 else "%.2f s" % seconds


def fmt_kib(kib):
    return "%.1f MiB" % (kib / 1024)


# --- census ---------------------------------------------------------------

def census_check(bench_exe, file_exe, root):
    ours = output([bench_exe, "census", root]).splitlines()
    line, counts = ours[0], ours[1].split()
    files, total = int(counts[1]), int(counts[3])
    window_line = output([file_exe, "--census", "--library", root]).strip()
    sizes = output(["find", root, "-type", "f", "-printf", "%s\n"]).split()
    dirs = output(["find", root, "-type", "d", "-printf", "%s\n"]).split()
    du_total = int(output(["du", "-sb", "--apparent-size", root]).split()[0])
    found_files, found_bytes = len(sizes), sum(map(int, sizes))
    dir_bytes = sum(map(int, dirs))
    problems = []
    if window_line != line:
        problems.append("tomeshift-file printed %r, the bench entry point %r" % (window_line, line))
    if (files, total) != (found_files, found_bytes):
        problems.append("census %d files %d bytes, find %d files %d bytes"
                        % (files, total, found_files, found_bytes))
    # du's apparent size counts the folders themselves too.
    if du_total != found_bytes + dir_bytes:
        problems.append("du %d bytes, files %d + folders %d" % (du_total, found_bytes, dir_bytes))
    if problems:
        raise RuntimeError("census disagrees: " + "; ".join(problems))
    return line, files, total, du_total


def syscall_counts(cmd, out_file):
    """{syscall: calls} from strace -c, or {} without strace."""
    if not shutil.which("strace"):
        return {}
    env = []
    if cmd and isinstance(cmd[0], Env):
        env = [a for k, v in cmd[0].items() for a in ("-E", "%s=%s" % (k, v))]
        cmd = cmd[1:]
    subprocess.run(["strace", "-f", "-c", "-o", out_file] + env + cmd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counts = {}
    for line in open(out_file, encoding="utf-8", errors="replace"):
        f = line.split()
        if len(f) >= 5 and f[-1] not in ("syscall", "total") and f[0][0].isdigit():
            try:
                counts[f[-1]] = int(f[3])
            except ValueError:
                pass
    return counts


def bench_census(args, size, tmp):
    root = os.path.join(tmp, "library-%d" % size)
    log("census: making a library of %d books in %s" % (size, root))
    start = time.perf_counter()
    subprocess.run([sys.executable, os.path.join(HERE, "make_library.py"), "library", root,
                    str(size), "--seed", str(args.seed)], check=True, stdout=subprocess.DEVNULL)
    made = time.perf_counter() - start
    line, files, total, du_total = census_check(args.tomeshift_bench, args.tomeshift_file, root)
    log("census: %s (%d files, %d bytes); made in %.1f s" % (line, files, total, made))
    contenders = {
        "ours": [args.tomeshift_bench, "census", root],
        "tomeshift-file": [args.tomeshift_file, "--census", "--library", root],
        "du": ["du", "-sb", "--apparent-size", root],
        "find": ["find", root, "-type", "f", "-printf", "%s\n"],
    }
    result = timed_rounds(contenders, args.runs)
    rss_file = os.path.join(tmp, "rss")
    rss = {n: peak_rss(contenders[n], rss_file) for n in ("ours", "tomeshift-file", "du")}
    wine = None
    if args.wine_bench and size in args.wine_sizes:
        log("census under wine: %d files" % files)
        wine = bench_wine_census(args, root, files, total, tmp)
    calls = {}
    if size == 100000 or size == max(args.sizes):
        calls = {
            "ours": syscall_counts(contenders["ours"], os.path.join(tmp, "strace-ours")),
            "du": syscall_counts(contenders["du"], os.path.join(tmp, "strace-du")),
        }
    remove_tree(root)
    return {"size": size, "files": files, "bytes": total, "line": line, "made": made,
            "result": result, "rss": rss, "calls": calls, "wine": wine}


# --- the census on Windows, under wine (optional) ----------------------------

def wine_version():
    try:
        return output(["wine", "--version"]).strip()
    except (OSError, subprocess.CalledProcessError):
        return "(version unknown)"


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def wine_env():
    """The environment that reaches the prefix cmake/wine-run.sh uses."""
    env = dict(os.environ)
    env.setdefault("WINEPREFIX", os.environ.get("TOMESHIFT_WINEPREFIX",
                                                os.path.join(REPO, "build", "wineprefix")))
    return env


def dir_totals(text):
    """(files, bytes) from the last summary of `dir /s /a-d`."""
    tail = text[text.rfind("Total files listed:"):]
    m = re.search(r"([\d,.\xa0\ufffd ]+?)\s+files?\s+([\d,.\xa0\ufffd ]+?)\s+bytes", tail)
    if not m:
        raise RuntimeError("no totals in the output of dir /s")
    return tuple(int(re.sub(r"\D", "", g)) for g in m.groups())


def bench_wine_census(args, root, files, total, tmp):
    """The Windows bench entry point against cmd's `dir /s /a-d`, both under wine."""
    wine = [args.wine_run]
    empty = os.path.join(tmp, "empty")
    os.makedirs(empty, exist_ok=True)
    ours = output(wine + [args.wine_bench, "census", wine_path(root)]).splitlines()
    counts = ours[1].split()
    # cmd writes in the console's code page; only the digits matter here.
    listed = dir_totals(output(wine + ["cmd", "/c", "dir", "/s", "/a-d", wine_path(root)],
                               errors="replace"))
    if (int(counts[1]), int(counts[3])) != (files, total) or listed != (files, total):
        raise RuntimeError("wine census disagrees: ours %s, dir %s, Linux %d files %d bytes"
                           % (ours[1], listed, files, total))
    contenders = {
        "ours": wine + [args.wine_bench, "census", wine_path(root)],
        "dir": wine + ["cmd", "/c", "dir", "/s", "/a-d", wine_path(root)],
        # What wine costs to start a program, to take away from both.
        "start-up": wine + [args.wine_bench, "census", wine_path(empty)],
    }
    return timed_rounds(contenders, args.runs)


# --- filing ---------------------------------------------------------------

def read_manifest(path):
    books = []
    for line in open(path, encoding="utf-8"):
        dropped, folder, name, title_end, size = line.rstrip("\n").split("\t")
        books.append({"dropped": dropped, "folder": folder, "name": name,
                      "title_end": int(title_end), "size": int(size)})
    return books


def library_listing(root):
    out = {}
    for folder, _, names in os.walk(root):
        for n in names:
            p = os.path.join(folder, n)
            st = os.lstat(p)
            out[os.path.relpath(p, root)] = (st.st_size, st.st_mtime_ns)
    return out


def digests(root):
    """{relative path: SHA-256 of its bytes}."""
    out = {}
    for rel in library_listing(root):
        h = hashlib.sha256()
        with open(os.path.join(root, rel), "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                h.update(chunk)
        out[rel] = h.hexdigest()
    return out


def first_differences(a, b, n=3):
    keys = sorted(k for k in set(a) | set(b) if a.get(k) != b.get(k))[:n]
    return ["%s: %s / %s" % (k, a.get(k), b.get(k)) for k in keys]


def filing_plan(listed, drop, library, books):
    """The floor's plan from what tomeshift-file did: where it renamed each
    book in place and what it named the book's copy."""
    renamed = open(listed, encoding="utf-8").read().splitlines()
    if len(renamed) != len(books):
        raise RuntimeError("tomeshift-file listed %d lines for %d books" % (len(renamed), len(books)))
    copies = {}
    for rel in library_listing(library):
        folder, name = os.path.split(rel)
        # An author folder's copy has a space ahead of the renamed name.
        copies.setdefault(name[1:] if name.startswith(" ") else name, []).append((folder, name))
    plan = []
    for b, path in zip(books, renamed):
        name = os.path.basename(path)
        if os.path.dirname(path) != drop or len(copies.get(name, ())) != 1:
            raise RuntimeError("no single copy of %s (listed as %r)" % (b["dropped"], path))
        row = (b["dropped"], name) + copies[name][0]
        if any(("\t" in f or "\n" in f or not f) for f in row):
            raise RuntimeError("a name the plan cannot hold: %r" % (row,))
        plan.append(row)
    return plan


def paired_ratios(times, a, b):
    """Sorted ratios a/b of the runs of one round each."""
    return sorted(x / y for x, y in zip(times[a][1], times[b][1]))


def quartiles(ratios):
    if len(ratios) < 2:
        return ratios[0], ratios[0], ratios[0]
    q1, q2, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
    return q1, q2, q3


CONTENDER_LABELS = {
    "ours": "`tomeshift-file`",
    "floor": "floor",
    "cp": "`cp`",
    "ours --delete-original": "`tomeshift-file --delete-original`",
    "floor --delete-original": "floor `--delete-original`",
    "floor --flush-each": "floor `--flush-each`",
    "ours, no journal": "`tomeshift-file` keeping no journal",
    "ours --delete-original, no journal": "`tomeshift-file --delete-original` keeping no journal",
}
# The system-call tables' columns.
CALL_COLUMNS = ("ours", "floor", "cp", "ours --delete-original", "floor --delete-original")
# The drops filing can be timed on: key, label, smallest and largest book.
# "wide" is the drop of the earlier figures, where copying outweighs the rest.
DROPS = (("large", "books 20–400 KiB", 20 * 1024, 400 * 1024),
         ("small", "books 4–20 KiB", 4 * 1024, 20 * 1024),
         ("wide", "books 20 KiB–2 MiB", 20 * 1024, 2 * 1024 * 1024))
DEFAULT_DROPS = "large,small"
# Within each round: (numerator, denominator) of the ratios reported.
FILING_PAIRS = (("ours", "floor"), ("floor", "cp"), ("ours", "cp"),
                ("ours --delete-original", "floor --delete-original"),
                ("ours --delete-original", "floor --flush-each"),
                ("floor --flush-each", "floor --delete-original"),
                ("ours", "ours, no journal"),
                ("ours --delete-original", "ours --delete-original, no journal"))
NO_JOURNAL = Env(XDG_STATE_HOME="/dev/null")
# Time on a fresh copy before filing refuses it as still being written is
# two seconds; the dropped books are years old.
OLD_ENOUGH = 60


def make_drop(args, tmp, key, low, high):
    source = os.path.join(tmp, "dropped-" + key)
    log("making %d dropped books (%s)" % (args.books, key))
    subprocess.run([sys.executable, os.path.join(HERE, "make_library.py"), "drop", source,
                    str(args.books), "--seed", str(args.seed + 1), "--authors", str(args.authors),
                    "--min-size", str(low), "--max-size", str(high)],
                   check=True, stdout=subprocess.DEVNULL)
    return source, read_manifest(source + ".tsv")


def bench_filing(args, tmp, source, books, label):
    work = os.path.join(tmp, "filing")
    drop, library, flat = (os.path.join(work, n) for n in ("drop", "library", "flat"))
    plan_file = os.path.join(tmp, "floor-plan.tsv")
    listed = os.path.join(tmp, "filing-listed.txt")
    total = sum(b["size"] for b in books)

    dropped = [os.path.join(drop, b["dropped"]) for b in books]
    ours = [args.tomeshift_file, "--library", library + "/"]
    contenders = {
        "ours": ours + dropped,
        "floor": [args.floor, drop, library, plan_file],
        "cp": ["cp", "--preserve=timestamps"] + dropped + [flat],
        "ours --delete-original": ours[:1] + ["--delete-original"] + ours[1:] + dropped,
        "floor --delete-original": [args.floor, "--delete-original", drop, library, plan_file],
        "floor --flush-each": [args.floor, "--flush-each", drop, library, plan_file],
        # The journal's cost: the same runs with a state folder that cannot be
        # made, so that no journal is written.
        "ours, no journal": [NO_JOURNAL] + ours + dropped,
        "ours --delete-original, no journal":
            [NO_JOURNAL] + ours[:1] + ["--delete-original"] + ours[1:] + dropped,
    }

    def prepare(_name):
        fresh_drop(work, flat, source, drop, books)

    # Once, untimed: the plan, and the library every contender must leave.
    prepare(None)
    young = [b["dropped"] for b in books
             if os.stat(os.path.join(drop, b["dropped"])).st_mtime > time.time() - OLD_ENOUGH]
    if young:
        raise RuntimeError("%d fresh copies were modified lately, %s first" % (len(young), young[0]))
    with open(listed, "w") as out:
        run(contenders["ours"], stdout=out)
    sources = {b["folder"] + "/ " + b["name"]: b["size"] for b in books}
    if {k: v[0] for k, v in library_listing(library).items()} != sources:
        raise RuntimeError("the library does not hold the dropped books")
    plan = filing_plan(listed, drop, library, books)
    with open(plan_file, "w", encoding="utf-8") as out:
        out.writelines("\t".join(row) + "\n" for row in plan)
    kept = (library_listing(drop), library_listing(library))
    deleted = ({}, kept[1])
    ours_bytes = digests(library)
    prepare(None)
    run(contenders["floor"])
    floor_state = (library_listing(drop), library_listing(library))
    if floor_state != kept or digests(library) != ours_bytes:
        raise RuntimeError("the floor's library is not tomeshift-file's: %s" % (
            first_differences(kept[0], floor_state[0]) + first_differences(kept[1], floor_state[1])
            or "the same names and times, other bytes"))

    def check(name):
        # Every timed run must leave what the first run left: a contender
        # that did less would look faster.
        if name == "cp":
            if len(os.listdir(flat)) != len(books):
                raise RuntimeError("cp left %d copies" % len(os.listdir(flat)))
            return
        want = kept if name in ("ours", "floor", "ours, no journal") else deleted
        got = (library_listing(drop), library_listing(library))
        if got != want:
            raise RuntimeError("%s left another library: %s" % (
                name, first_differences(want[0], got[0]) + first_differences(want[1], got[1])))

    log("filing, %s: %d rounds" % (label, args.filing_rounds))
    result = timed_rounds(contenders, args.filing_rounds, prepare, check)
    ratios = {pair: paired_ratios(result, *pair) for pair in FILING_PAIRS}
    rss_file = os.path.join(tmp, "rss")
    rss = {n: peak_rss(contenders[n], rss_file, prepare) for n in ("ours", "floor", "cp")}
    calls = {}
    for name in contenders:
        prepare(name)
        calls[name] = syscall_counts(contenders[name], os.path.join(tmp, "strace-filing"))
        check(name)
    # The journal's own time: what its calls took within a real drop of the
    # same books, next to the whole drop's, in one process; a ratio per run.
    journal = {}
    for flags in ([], ["--delete-original"]):
        runs = []
        for _ in range(args.filing_rounds):
            prepare(None)
            state = os.path.join(work, "bench-state")
            got = output([args.tomeshift_bench, "journal", state, library] + flags + dropped).split()
            runs.append(int(got[got.index("journal_ns") + 1]) / int(got[got.index("filing_ns") + 1]))
        journal[bool(flags)] = sorted(runs)
    remove_tree(work)
    return {"label": label, "books": len(books), "bytes": total, "result": result,
            "ratios": ratios, "rss": rss, "calls": calls, "journal": journal,
            "authors": len({b["folder"] for b in books})}


# --- headers --------------------------------------------------------------

def bytes_read_per_file(cmd, paths, log_file):
    """{path: bytes read through its descriptors}, from strace."""
    subprocess.run(["strace", "-f", "-s", "0", "-e", "trace=openat,read,close", "-o", log_file] + cmd,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wanted = set(paths)
    open_fds, read = {}, {}
    opened = re.compile(r'openat\(AT_FDCWD, "(.*)", [^)]*\)\s+=\s+(\d+)')
    reading = re.compile(r"\bread\((\d+), .*\)\s+=\s+(\d+)")
    closing = re.compile(r"close\((\d+)\)")
    for line in open(log_file, encoding="utf-8", errors="surrogateescape"):
        m = opened.search(line)
        if m:
            path = m.group(1).encode("latin-1", "backslashreplace").decode("unicode_escape") \
                .encode("latin-1").decode("utf-8", "surrogateescape")
            if path in wanted:
                open_fds[m.group(2)] = path
                read.setdefault(path, 0)
            continue
        m = reading.search(line)
        if m and m.group(1) in open_fds:
            read[open_fds[m.group(1)]] += int(m.group(2))
            continue
        m = closing.search(line)
        if m:
            open_fds.pop(m.group(1), None)
    return read


def bench_headers(args, tmp, source, books):
    paths = [os.path.join(source, b["dropped"]) for b in books]
    check = output([args.tomeshift_bench, "headers", "--print"] + paths).splitlines()
    wrong = 0
    for b, line in zip(books, check):
        _, last, first, title = line.split("\t")
        if "%s %s. %s.fb2" % (last, first, title) != b["name"]:
            wrong += 1
    if wrong:
        raise RuntimeError("%d headers read wrong" % wrong)
    contenders = {
        "ours": [args.tomeshift_bench, "headers"] + paths,
        "head": ["head", "-q", "-c", "4096"] + paths,
    }
    result = timed_rounds(contenders, args.runs)
    reads = {}
    if shutil.which("strace"):
        got = bytes_read_per_file(contenders["ours"], paths, os.path.join(tmp, "strace-headers"))
        per_book = []
        for b, p in zip(books, paths):
            n = got.get(p, 0)
            # Reading ends with the buffer that holds the end of the title line.
            limit = min(b["size"], read_end(b["title_end"]))
            per_book.append((n, b["title_end"], b["size"], n <= limit))
        reads = {
            "median": median([n for n, _, _, _ in per_book]),
            "max": max(n for n, _, _, _ in per_book),
            "max_past_title": max(n - t for n, t, _, _ in per_book),
            "within": sum(ok for _, _, _, ok in per_book),
            "whole": sum(n >= s for n, _, s, _ in per_book),
            "share": sum(n for n, _, _, _ in per_book) / sum(s for _, _, s, _ in per_book),
            "late_titles": sum(t > FIRST_READ for _, t, _, _ in per_book),
        }
    return {"books": len(books), "result": result, "reads": reads}


# --- report ---------------------------------------------------------------

def machine():
    model = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return {"cores": os.cpu_count(), "model": model, "memory": "%.0f GiB" % mem,
            "kernel": platform.release()}


def fs_type(folder):
    # stat -f calls every ext4 "ext2/ext3"; findmnt knows better.
    for cmd in (["findmnt", "-n", "-o", "FSTYPE", "--target", folder],
                ["stat", "-f", "-c", "%T", folder]):
        try:
            found = output(cmd).strip()
        except (OSError, subprocess.CalledProcessError):
            continue
        if found:
            return found + journal_note(folder) if found == "ext4" else found
    return "?"


def journal_note(folder):
    """Without a journal, ext4 hands out no inode deleted in the last minute
    or more, and scans past each one: the fresh library of every round then
    pays for the libraries deleted before it."""
    try:
        device = os.path.basename(output(["findmnt", "-n", "-o", "SOURCE", "--target", folder]).strip())
        task = open("/sys/fs/ext4/%s/journal_task" % device).read().strip()
    except (OSError, subprocess.CalledProcessError):
        return ""
    return " without a journal" if task == "<none>" else " with a journal"


def report(args, m, tmp_fs, census, filing, headers, startup):
    rows = []  # (what, ours, baseline, ratio, target, met)

    def ratio(a, b):
        return a / b if b else float("nan")

    by_size = {c["size"]: c for c in census}
    for c in census:
        r = c["result"]
        for ours in ("ours", "tomeshift-file"):
            label = "bench entry point" if ours == "ours" else "`tomeshift-file --census`"
            for base, base_label in (("du", "`du -sb --apparent-size`"),
                                     ("find", "`find -type f -printf '%s\\n'`")):
                target = met = ""
                if c["size"] == 100000 and base == "du" and ours == "ours":
                    target, met = "≤ 1.2", ratio(r[ours][0], r[base][0]) <= 1.2
                rows.append(("census, %d files, %s" % (c["files"], label), fmt_s(r[ours][0]),
                             "%s %s" % (base_label, fmt_s(r[base][0])),
                             ratio(r[ours][0], r[base][0]), target, met))
    for f in filing:
        r, q = f["result"], f["ratios"]
        what = "filing %d books of %d authors, %s (%.0f MiB)" % (
            f["books"], f["authors"], f["label"], f["bytes"] / 2**20)
        for a, b, label, target in (
                ("ours", "floor", "the floor", 1.05),
                ("floor", "cp", "`cp --preserve=timestamps` into one folder", None),
                ("ours", "cp", "`cp --preserve=timestamps` into one folder", None),
                ("ours --delete-original", "floor --delete-original",
                 "the floor: copy all, one `syncfs`, delete all", 1.2),
                ("ours --delete-original", "floor --flush-each",
                 "the floor with `fsync` of each copy, then its original deleted", None),
                ("floor --flush-each", "floor --delete-original",
                 "the floor: copy all, one `syncfs`, delete all", None),
                ("ours", "ours, no journal", "the same keeping no journal", 1.05),
                ("ours --delete-original", "ours --delete-original, no journal",
                 "the same keeping no journal", 1.05)):
            rt = quartiles(q[(a, b)])[1]
            rows.append(("%s, %s" % (what, CONTENDER_LABELS[a]), fmt_s(r[a][0]),
                         "%s %s" % (label, fmt_s(r[b][0])), rt,
                         "" if target is None else "≤ %.2f" % target,
                         "" if target is None else rt <= target))
    if headers:
        r = headers["result"]
        rows.append(("headers of %d books, one process" % headers["books"], fmt_s(r["ours"][0]),
                     "`head -q -c 4096` of each, one process %s" % fmt_s(r["head"][0]),
                     ratio(r["ours"][0], r["head"][0]), "", ""))
    mem_rows = []
    for c in census:
        mem_rows.append(("census, %d files" % c["files"], fmt_kib(c["rss"]["ours"]),
                         fmt_kib(c["rss"]["tomeshift-file"]), "du " + fmt_kib(c["rss"]["du"])))
    for f in filing:
        mem_rows.append(("filing %d books, %s" % (f["books"], f["label"]), "",
                         fmt_kib(f["rss"]["ours"]),
                         "floor %s, cp %s" % (fmt_kib(f["rss"]["floor"]), fmt_kib(f["rss"]["cp"]))))

    lines = []
    out = lines.append
    out("# Performance")
    out("")
    out("Measured by `bench/run.sh` on %s. Linux, warm cache; every time is the median of %d "
        "runs after one untimed warm-up run, the runs of the programs compared taking turns. "
        "Ratios are ours / baseline: below 1 we are faster." % (
            datetime.date.today().isoformat(), args.runs))
    out("")
    out("Machine: %d cores (`nproc`), %s, %s memory, kernel %s; the libraries live on %s." % (
        m["cores"], m["model"] or "unknown processor", m["memory"], m["kernel"], tmp_fs))
    out("")
    out("## Time")
    out("")
    out("| measured | ours | baseline | ratio | target | met |")
    out("|---|---|---|---|---|---|")
    for what, ours, base, rt, target, met in rows:
        out("| %s | %s | %s | %.2f | %s | %s |" % (what, ours, base, rt, target,
                                                    "" if met == "" else ("yes" if met else "**no**")))
    out("")
    if filing:
        out("Filing rows: %d rounds after one untimed one; in each round every contender runs "
            "once, in turn, on a fresh copy of the drop and an empty library, and a ratio is the "
            "median of the rounds' own ratios (quartiles in the next section). Every run must "
            "leave the very library (names, sizes, modification times) and drop folder that "
            "`tomeshift-file` left the first time, or the benchmark stops." % args.filing_rounds)
        out("")
        if tmp_fs.endswith("without a journal"):
            out("Without a journal, ext4 gives out no inode freed in the last minute (six when "
                "its inode table is not yet written back) and checks each such inode on the way "
                "to a free one: every copy and new folder pays for the files deleted on this "
                "file system just before, the last round's libraries as well as other programs' "
                "files. `perf` shows this scan (`recently_deleted`) at anything from 2 to 500 µs "
                "a book; it adds to `tomeshift-file`, the floor and `cp` alike and is the main "
                "spread of the rounds' ratios. A file system with a journal (`--tmp`) has no "
                "such scan.")
            out("")
    out("Process start-up alone (a census of an empty folder): bench entry point %s, "
        "`tomeshift-file` %s (it loads the settings store, and Qt with it, only when it reads a setting)." % (
            fmt_s(startup["ours"][0]), fmt_s(startup["tomeshift-file"][0])))
    out("")
    out("## Peak memory (maximum resident set size)")
    out("")
    out("| measured | bench entry point | `tomeshift-file` | baseline |")
    out("|---|---|---|---|")
    for what, a, b, c in mem_rows:
        out("| %s | %s | %s | %s |" % (what, a, b, c))
    out("")
    if len(census) > 1:
        out("## How the census grows")
        out("")
        out("| files | census | per file | `du -sb` | per file | ratio | peak memory |")
        out("|---|---|---|---|---|---|---|")
        for c in census:
            r = c["result"]
            out("| %d | %s | %.2f µs | %s | %.2f µs | %.2f | %s |" % (
                c["files"], fmt_s(r["ours"][0]), r["ours"][0] / c["files"] * 1e6,
                fmt_s(r["du"][0]), r["du"][0] / c["files"] * 1e6,
                ratio(r["ours"][0], r["du"][0]), fmt_kib(c["rss"]["ours"])))
        first, last = census[0], census[-1]
        grow_t = last["result"]["ours"][0] / first["result"]["ours"][0]
        out("")
        out("From %d to %d files (×%.0f) the census takes ×%.1f as long and its peak memory "
            "goes from %s to %s: the walk holds one open listing per level of depth and "
            "nothing per file." % (first["files"], last["files"], last["files"] / first["files"],
                                   grow_t, fmt_kib(first["rss"]["ours"]),
                                   fmt_kib(last["rss"]["ours"])))
        out("")
    calls = [c for c in census if c["calls"]]
    if calls:
        out("## System calls of one census (strace -c)")
        out("")
        out("| files | program | getdents64 | newfstatat | statx | openat | total |")
        out("|---|---|---|---|---|---|---|")
        for c in calls:
            for who in ("ours", "du"):
                k = c["calls"][who]
                out("| %d | %s | %s | %s | %s | %s | %d |" % (
                    c["files"], "bench entry point" if who == "ours" else "du", k.get("getdents64", 0),
                    k.get("newfstatat", 0), k.get("statx", 0), k.get("openat", 0), sum(k.values())))
        out("")
    if filing:
        out("## Filing against the floor")
        out("")
        out("The floor (`bench/floor.c`, none of the project's code) does only the system calls "
            "that filing needs with the same guarantees: per book `openat`, `fstat`, `read` of "
            "4 KiB, `renameat2(RENAME_NOREPLACE)` in place, `openat(O_TMPFILE)` in the author "
            "folder (`mkdirat` when that fails for a missing folder), one `copy_file_range`, "
            "`futimens`, `linkat(AT_EMPTY_PATH)` (through /proc/self/fd where the kernel refuses "
            "it), two `close`. It takes the names from a plan made from a `tomeshift-file` run "
            "before the timing, and its library must equal `tomeshift-file`'s in names, bytes "
            "and modification times. With `--delete-original` it copies every book, flushes "
            "the library's file system once (`syncfs`) and then deletes the originals; "
            "`--flush-each` flushes each copy (`fsync`) and deletes its original at once, as "
            "filing did before it held the originals of a batch for one flush. The floor runs "
            "on one thread; `tomeshift-file` reads the headers of the books ahead and renames "
            "them on a second one while the first copies, and flushes a batch on a third while "
            "the next is copied, so its times are wall times of more than one core's work.")
        out("")
        out("| median of paired rounds [Q1, Q3] | %s |" % " | ".join(f["label"] for f in filing))
        out("|---|" + "---|" * len(filing))
        for a, b in FILING_PAIRS:
            out("| %s / %s | %s |" % (CONTENDER_LABELS[a], CONTENDER_LABELS[b], " | ".join(
                "%.2f [%.2f, %.2f]" % (lambda q: (q[1], q[0], q[2]))(quartiles(f["ratios"][(a, b)]))
                for f in filing)))
        for deleting in (False, True):
            out("| time in the journal's calls / the whole drop, one run%s | %s |" % (
                " (`--delete-original`)" if deleting else "", " | ".join(
                    "%.3f [%.3f, %.3f]" % (lambda q: (q[1], q[0], q[2]))(
                        quartiles(f["journal"][deleting])) for f in filing)))
        for name in CONTENDER_LABELS:
            out("| %s, median time | %s |" % (CONTENDER_LABELS[name], " | ".join(
                fmt_s(f["result"][name][0]) for f in filing)))
        out("| system calls per book: %s |" % " | ".join(
            " / ".join("%.2f" % (sum(f["calls"][n].values()) / f["books"]) for n in CALL_COLUMNS)
            for f in filing if all(f["calls"].get(n) for n in CALL_COLUMNS)))
        out("")
        out("System calls per book are %s." % ", ".join(CONTENDER_LABELS[n] for n in CALL_COLUMNS))
        out("")
    for f in filing:
        k, n = f["calls"], f["books"]
        if not all(k.get(c) for c in CALL_COLUMNS):
            continue
        out("## System calls of filing (strace -c -f), per book, %s" % f["label"])
        out("")
        out("Process start-up is in the counts, spread over the %d books; calls made fewer than "
            "once in ten books are left out." % n)
        out("")
        out("| system call | %s |" % " | ".join(CONTENDER_LABELS[c] for c in CALL_COLUMNS))
        out("|---|" + "---|" * len(CALL_COLUMNS))
        names = sorted(set().union(*(k[c] for c in CALL_COLUMNS)),
                       key=lambda call: tuple(-k[c].get(call, 0) for c in CALL_COLUMNS) + (call,))
        for call in names:
            per = [k[c].get(call, 0) / n for c in CALL_COLUMNS]
            if max(per) >= 0.1:
                out("| %s | %s |" % (call, " | ".join("%.2f" % v for v in per)))
        out("| all | %s |" % " | ".join("%.2f" % (sum(k[c].values()) / n) for c in CALL_COLUMNS))
        out("")
    if headers and headers["reads"]:
        rd = headers["reads"]
        out("## What the header reader reads (strace of every read)")
        out("")
        out("The reader reads %d KiB first, then %d KiB at a time. "
            "Of %d books, %d read no further than the read that holds the end of "
            "the title line; bytes read per book: median %d, largest %d; at most %d bytes past the "
            "end of the title line; %d books read whole; %.2f%% of all their bytes read. "
            "%d of the books carry a long stylesheet that puts the title past the first read." % (
                FIRST_READ // 1024, READ_BUFFER // 1024,
                headers["books"], rd["within"], rd["median"], rd["max"],
                rd["max_past_title"], rd["whole"], rd["share"] * 100, rd["late_titles"]))
        out("")
    wine_rows = [c for c in census if c.get("wine")]
    if wine_rows:
        out("## The census on Windows, under wine")
        out("")
        out("The Windows build's bench entry point (sizes from `FindFirstFileExW`/`FindNextFileW` "
            "with the large fetch, no second query per file) against `cmd /c dir /s /a-d` over "
            "the same library, both run by %s on this Linux machine; each time is less "
            "wine's start-up (the same program on an empty folder). Wine figures are not "
            "Windows figures: wine carries out every listing with Linux system calls of its own, "
            "so this shows only that the Windows path does no more work than a plain listing "
            "does, not how fast it is on Windows. Both agree with the Linux census on the file "
            "count and the byte total." % wine_version())
        out("")
        out("| files | census | `dir /s /a-d` | ratio | wine start-up |")
        out("|---|---|---|---|---|")
        for c in wine_rows:
            w = c["wine"]
            base = w["start-up"][0]
            ours, listed = w["ours"][0] - base, w["dir"][0] - base
            out("| %d | %s | %s | %.2f | %s |" % (c["files"], fmt_s(ours), fmt_s(listed),
                                                 ratio(ours, listed), fmt_s(base)))
        out("")
    out("## The libraries")
    out("")
    out("Made by `bench/make_library.py` (seed %d): author folders \"Last First\" holding "
        "\" Last First. Title.fb2\" as filing names its copies, a shared \"_Разное\" folder, "
        "a few nested and empty folders and hidden files; books of 20 KiB to 2 MiB, "
        "log-uniform. The census libraries are sparse: every file holds a real FB2 header and the "
        "start of its body (4 KiB) and `ftruncate` gives it its size, so the sizes are real to "
        "every `stat` while the disk keeps one block a file. The dropped books for filing and "
        "the header reader are whole text (UTF-8 and windows-1251, LF and CR LF line ends), "
        "%d books of %d authors (every author at least once) in each drop, their sizes "
        "log-uniform within the drop's bounds, each with a modification time years old (filing "
        "refuses a book modified in the last two seconds); the header reader reads the first "
        "drop's books." % (args.seed, args.books, args.authors))
    out("")
    for c in census:
        out("- %d books: %d files, %d bytes (`%s`), made in %.0f s." % (
            c["size"], c["files"], c["bytes"], c["line"], c["made"]))
    if census:
        out("")
    out("`cp` and the floor without `--delete-original` leave their copies to the system's "
        "write-back, and so does `tomeshift-file` when it keeps the originals. With "
        "`--delete-original` it copies up to 256 books, puts their copies on the disk with one "
        "`syncfs` for each file system they lie on while it copies the next 256, and only once "
        "that `syncfs` is done deletes their originals, so "
        "that a crash never leaves only an empty copy: the floor's `--flush-each` pays the "
        "flush book by book instead, and its `--delete-original` puts all the copies on the "
        "disk with one `syncfs` before any original goes, the least that any filing which "
        "deletes originals safely costs on this disk.")
    return "\n".join(lines) + "\n", rows


LAST_OWN_SECTION = "## The libraries"


def kept_sections(path):
    """What other benchmarks wrote after our last section, kept as it is."""
    try:
        text = open(path, encoding="utf-8").read()
    except FileNotFoundError:
        return ""
    at = text.find("\n" + LAST_OWN_SECTION + "\n")
    following = text.find("\n## ", at + 1) if at >= 0 else -1
    return "" if following < 0 else "\n" + text[following + 1:]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tomeshift-file", required=True)
    p.add_argument("--tomeshift-bench", required=True)
    p.add_argument("--floor", required=True, help="tomeshift-floor, the least work filing needs")
    p.add_argument("--sizes", default="10000,100000,1000000")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--books", type=int, default=2000)
    p.add_argument("--authors", type=int, default=300)
    p.add_argument("--filing-rounds", type=int, default=20)
    p.add_argument("--drops", default=DEFAULT_DROPS,
                   help="which drops to file: " + ", ".join(d[0] for d in DROPS))
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--tmp", default=tempfile.gettempdir())
    p.add_argument("--out", default=os.path.join(REPO, "docs", "performance.md"))
    p.add_argument("--no-write", action="store_true", help="print the table only")
    p.add_argument("--wine-bench", help="the Windows bench entry point, to time under wine too")
    p.add_argument("--wine-run", default=os.path.join(REPO, "cmake", "wine-run.sh"))
    p.add_argument("--wine-sizes", default="10000,100000")
    args = p.parse_args()
    args.sizes = sorted(int(s) for s in args.sizes.split(",") if s)
    args.wine_sizes = {int(s) for s in args.wine_sizes.split(",") if s}
    args.tomeshift_file = os.path.abspath(args.tomeshift_file)
    args.tomeshift_bench = os.path.abspath(args.tomeshift_bench)
    args.floor = os.path.abspath(args.floor)
    drops = [d for d in DROPS if d[0] in args.drops.split(",")]

    # Room: ~4.2 KiB and one inode a census file, each drop four times over
    # (the books, the library, cp's copies and the last run's).
    space, inodes = free_space(args.tmp)
    need_space = max(args.sizes, default=0) * 4300 + sum(
        args.books * (d[3] - d[2]) / math.log(d[3] / d[2]) * 4 for d in drops)
    need_inodes = max(args.sizes, default=0) * 1.05 + args.books * 4 * len(drops)
    if space < 2 * need_space or inodes < 2 * need_inodes:
        sys.exit("bench: %s has %.1f GiB and %d inodes free; this run wants twice %.1f GiB and %d"
                 % (args.tmp, space / 2**30, inodes, need_space / 2**30, need_inodes))
    tmp = tempfile.mkdtemp(prefix="tomeshift-bench-", dir=args.tmp)
    # The drops' journals go with the rest, not into the user's state folder.
    os.environ["XDG_STATE_HOME"] = os.path.join(tmp, "state")
    try:
        # Copies: a rebuild while the benchmark runs must not change what it times.
        os.makedirs(os.path.join(tmp, "bin"))
        for name in ("tomeshift_file", "tomeshift_bench", "floor", "wine_bench"):
            if not getattr(args, name):
                continue
            copy = os.path.join(tmp, "bin", os.path.basename(getattr(args, name)))
            shutil.copy2(getattr(args, name), copy)
            setattr(args, name, copy)
        if args.wine_bench:
            # One wine server for the whole run, or every program timed would
            # pay for starting one. It starts first: the services that the
            # first program starts must hold /dev/null, not a pipe of ours, or
            # reading that pipe would never end.
            subprocess.Popen(["wineserver", "-p", "-f"], env=wine_env(), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run([args.wine_run, "cmd", "/c", "exit"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        m = machine()
        startup = timed_rounds({"ours": [args.tomeshift_bench, "census", tmp],
                                "tomeshift-file": [args.tomeshift_file, "--census", "--library", tmp]},
                               args.runs)
        filing, headers = [], None
        for key, label, low, high in drops:
            source, books = make_drop(args, tmp, key, low, high)
            if headers is None:
                log("headers")
                headers = bench_headers(args, tmp, source, books)
                headers["label"] = label
            filing.append(bench_filing(args, tmp, source, books, label))
            remove_tree(source)
        census = [bench_census(args, size, tmp) for size in args.sizes]
        text, rows = report(args, m, fs_type(tmp), census, filing, headers, startup)
    finally:
        if args.wine_bench:
            subprocess.run(["wineserver", "-k"], env=wine_env(), check=False)
        remove_tree(tmp)

    print("%-100s %12s %8s  %s" % ("measured (%d cores)" % m["cores"], "ours", "ratio", "target"))
    for what, ours, base, rt, target, met in rows:
        mark = "" if met == "" else (" met" if met else " MISSED")
        print("%-100s %12s %8.2f  %s%s" % (what.replace("`", "")[:100], ours, rt, target, mark))
        print("%-100s %12s" % ("    against " + base.replace("`", "")[:88], ""))
    if not args.no_write:
        # Read before the page is opened for writing, which empties it.
        kept = kept_sections(args.out)
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text + kept)
        log("wrote %s" % args.out)
    else:
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
