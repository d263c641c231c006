#!/usr/bin/env bash
# Several tomeshift-file runs at once, all with --delete-original, on one
# FAT32 image mounted through fusefat: books and library on the card, every
# book of one author and title. After each round every book must be in the
# library exactly, byte for byte, and no library file may be anything else.
#   scripts/fat-runs-at-once.sh [rounds] [books] [runs] [tool]
set -euo pipefail
rounds=${1:-20}
books=${2:-120}
runs=${3:-6}
tool=${4:-$(cd "$(dirname "$0")/.." && pwd)/build/linux/shell/tomeshift-file}
size=${5:-2048}
image=${6:-64M}
work=$(mktemp -d)
mnt=$work/card
cleanup() {
  mountpoint -q "$mnt" && { fusermount -u "$mnt" || fusermount -u -z "$mnt"; }
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
mkdir -p "$mnt"
failed=0
for round in $(seq 1 "$rounds"); do
  truncate -s "$image" "$work/card.img"
  mkfs.vfat -F 32 "$work/card.img" >/dev/null
  fusefat -o rw+ "$work/card.img" "$mnt"
  mkdir -p "$mnt/in"
  python3 - "$mnt/in" "$books" "$size" <<'PY'
import os, sys
folder, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    body = f"book {i} " + "".join(chr(97 + (k * 7 + i) % 26) for k in range(size))
    text = ('<?xml version="1.0" encoding="utf-8"?>\n<FictionBook><description><title-info>'
            '<author><first-name>A</first-name><last-name>B</last-name></author>'
            f'<book-title>T</book-title></title-info></description><body><p>{body}</p></body>'
            '</FictionBook>\n')
    with open(os.path.join(folder, f"{i}.fb2"), "w") as f:
        f.write(text)
PY
  cp -r "$mnt/in" "$work/books"
  # Books younger than two seconds are left alone as still being written.
  sleep 2.2
  pids=()
  for r in $(seq 1 "$runs"); do
    ${TRACE:-} "$tool" --library "$mnt/lib/" --delete-original "$mnt/in" >"$work/run$r.out" 2>&1 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
  verdict=$(python3 - "$work/books" "$mnt" <<'PY'
import hashlib, os, sys
books, card = sys.argv[1], sys.argv[2]
want = {}
for name in os.listdir(books):
    with open(os.path.join(books, name), "rb") as f:
        want[hashlib.sha256(f.read()).hexdigest()] = name
lib, rest = {}, {}
bad = []
for top, _, files in os.walk(card):
    for name in files:
        path = os.path.join(top, name)
        with open(path, "rb") as f:
            data = f.read()
        h = hashlib.sha256(data).hexdigest()
        where = lib if path.startswith(os.path.join(card, "lib") + "/") else rest
        where.setdefault(h, []).append(path)
        if where is lib and h not in want:
            kind = "empty" if not data else ("zeros" if data.count(0) == len(data) else "other")
            bad.append(f"{os.path.relpath(path, card)} ({kind}, {len(data)} bytes)")
lost = [want[h] for h in want if h not in lib and h not in rest]
unfiled = [want[h] for h in want if h not in lib]
print(f"lost {len(lost)} {' '.join(sorted(lost))}; not in library {len(unfiled)}; "
      f"bad library files {len(bad)} {'; '.join(bad)}")
PY
)
  echo "round $round: $verdict"
  # What the runs said of the books they did not file, counted.
  cat "$work"/run*.out | grep -o '\[.*\]' | sort | uniq -c | sed 's/^/    /'
  case $verdict in "lost 0 ; not in library 0; bad library files 0 ") ;; *) failed=$((failed + 1)) ;; esac
  fusermount -u "$mnt" || fusermount -u -z "$mnt"
  for i in $(seq 50); do mountpoint -q "$mnt" || break; sleep 0.1; done
  rm -rf "$work/books" "$work/card.img"
done
echo "$failed of $rounds rounds lost or spoiled a book"
[ "$failed" -eq 0 ]
