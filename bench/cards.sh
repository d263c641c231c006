#!/usr/bin/env bash
# Filing onto cards and shares against cp: a FAT32 image through fusefat, an
# exFAT image through exfat-fuse (on a loop device), an sshfs share of a
# folder served by an sshd on loopback, and an SMB share of a folder served
# by smbd through smbnetfs (both in a network namespace of their own), as
# the tests mount them. The
# same books go into the same author folders, by tomeshift-file and by cp
# --preserve=timestamps; each run gets a fresh volume. Times are medians.
#   [KINDS="fat32 exfat sshfs smb"] bench/cards.sh [--books 300] [--runs 5] [--strace] [TOMESHIFT_FILE]
# --strace also counts each program's system calls (strace -c -f), per book.
# Needs root (mounting), /dev/fuse, fusefat, exfat-fuse, mkfs.vfat, mkfs.exfat,
# sshd, sshfs, smbd, smbnetfs and unshare.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
books=300 runs=5 trace=0
while [ $# -gt 0 ]; do
  case $1 in
    --books) books=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --strace) trace=1; shift ;;
    *) break ;;
  esac
done
file=${1:-build/linux/shell/tomeshift-file}
work=$(mktemp -d /tmp/cards.XXXXXX)
export XDG_STATE_HOME=$work/state
loop= sshd= netns= smbd=
cleanup() {
  fusermount -u "$work/mnt" 2>/dev/null || true
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  [ -n "$sshd" ] && kill "$sshd" 2>/dev/null || true
  [ -n "$smbd" ] && kill "$smbd" 2>/dev/null || true
  [ -n "$netns" ] && kill "$netns" 2>/dev/null || true
  rm -rf "$work"
}
start_sshd() {
  ssh-keygen -q -t ed25519 -N "" -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N "" -f "$work/client_key"
  cp "$work/client_key.pub" "$work/authorized_keys"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf '%s\n' "Port $port" "ListenAddress 127.0.0.1" "HostKey $work/host_key" \
    "AuthorizedKeysFile $work/authorized_keys" "PidFile none" "StrictModes no" "UsePAM no" \
    "PermitRootLogin yes" "PasswordAuthentication no" "Subsystem sftp internal-sftp" \
    >"$work/sshd_config"
  mkdir -p /run/sshd "$work/served"
  /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  sshd=$!
  for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
}
# The SMB port of a loopback of its own is free, and libsmbclient, which
# smbnetfs uses, asks no other.
start_smbd() {
  unshare -n sleep 3600 &
  netns=$!
  for _ in $(seq 100); do
    [ "$(readlink /proc/$netns/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break; sleep 0.02
  done
  nsenter -t $netns -n ip link set lo up
  local s=$work/smb
  mkdir -p $s/{lock,state,cache,pid,private,log} "$work/home/.smb" "$work/served"
  printf '%s\n' "[global]" "smb ports = 445" "interfaces = lo" "bind interfaces only = yes" \
    "lock directory = $s/lock" "state directory = $s/state" "cache directory = $s/cache" \
    "pid directory = $s/pid" "private dir = $s/private" "log file = $s/log/log.%m" \
    "ncalrpc dir = $s/state/ncalrpc" "map to guest = Bad User" "guest account = root" \
    "server role = standalone server" "disable netbios = yes" "load printers = no" \
    "[books]" "path = $work/served" "read only = no" "guest ok = yes" "force user = root" \
    >$s/smb.conf
  printf '%s\n' "[global]" "unix charset = utf-8" "client min protocol = SMB2" \
    >"$work/home/.smb/smb.conf"
  printf '%s\n' 'samba_charset "utf-8"' 'local_charset "utf-8"' 'auth "root" ""' \
    >"$work/home/.smb/smbnetfs.conf"
  chmod 600 "$work/home/.smb/smbnetfs.conf"
  nsenter -t $netns -n smbd -F --debug-stdout -s $s/smb.conf >"$work/smbd.log" 2>&1 &
  smbd=$!
  for _ in $(seq 100); do
    nsenter -t $netns -n bash -c 'exec 3<>/dev/tcp/127.0.0.1/445' 2>/dev/null && break; sleep 0.05
  done
}
trap cleanup EXIT

# ASCII names only: fusefat refuses any other.
python3 - "$work/drop" "$books" <<'MAKE'
import os, random, sys, time
folder, books = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
rng = random.Random(3)
for i in range(books):
    head = ('<?xml version="1.0" encoding="utf-8"?><FictionBook><description><title-info>'
            '<author><first-name>F%d</first-name><last-name>Author%d</last-name></author>'
            '<book-title>Title %d</book-title></title-info></description><body><p>'
            % (i % 30 % 7, i % 30, i))
    size = rng.randint(4096, 65536)
    text = "".join(rng.choice("abcdefgh ") for _ in range(size - len(head) - 30))
    path = os.path.join(folder, "download_%06d.fb2" % i)
    with open(path, "w") as f:
        f.write(head + text + "</p></body></FictionBook>\n")
    os.utime(path, (time.time() - 3600, time.time() - 3600))
MAKE
mkdir -p "$work/mnt"

mount_volume() {  # kind
  fusermount -u "$work/mnt" 2>/dev/null || true
  [ -n "$loop" ] && { losetup -d "$loop"; loop=; }
  rm -f "$work/image"
  truncate -s 256M "$work/image"
  case $1 in
    fat32) mkfs.vfat -F 32 "$work/image" >/dev/null; fusefat -o rw+ "$work/image" "$work/mnt" ;;
    exfat) mkfs.exfat "$work/image" >/dev/null; loop=$(losetup -f --show "$work/image")
           mount.exfat-fuse "$loop" "$work/mnt" >/dev/null 2>&1 ;;
    smb) [ -n "$smbd" ] || start_smbd
         rm -rf "$work/served"; mkdir "$work/served"
         HOME=$work/home nsenter -t $netns -n smbnetfs "$work/mnt"
         for _ in $(seq 100); do [ -d "$work/mnt/127.0.0.1/books" ] && break; sleep 0.05; done ;;
    sshfs) [ -n "$sshd" ] || start_sshd
           rm -rf "$work/served"; mkdir "$work/served"
           sshfs -p "$port" -o "IdentityFile=$work/client_key,StrictHostKeyChecking=no" \
             -o UserKnownHostsFile=/dev/null,BatchMode=yes "root@127.0.0.1:$work/served" "$work/mnt" ;;
  esac
}

# The books, in a fresh drop folder, and the author folder of each, as
# tomeshift-file names them (taken from a run on the local disk).
fresh_drop() { rm -rf "$work/d"; cp -a "$work/drop" "$work/d"; }
fresh_drop
"$file" --library "$work/plan/" "$work"/d/*.fb2 >/dev/null
(cd "$work/plan" && find . -type f | sort) >"$work/plan.txt"

lib() { if [ "$kind" = smb ]; then echo "$work/mnt/127.0.0.1/books/lib"; else echo "$work/mnt/lib"; fi; }
run_ours() { fresh_drop; "$file" --library "$(lib)/" "$work"/d/*.fb2 >/dev/null; }
run_cp() {
  fresh_drop
  local to; to=$(lib)
  mkdir -p "$to"
  # The same folders and names, from the copies of the plan run: one cp per
  # author folder.
  while IFS= read -r dir; do
    mkdir "$to/$dir"
    cp --preserve=timestamps "$work/plan/$dir"/* "$to/$dir/"
  done < <(sed 's|^\./||; s|/[^/]*$||' "$work/plan.txt" | sort -u)
}
now() { date +%s.%N; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

for kind in ${KINDS:-fat32 exfat sshfs smb}; do
  ours=() cps=()
  for ((r = 0; r < runs; r++)); do
    mount_volume $kind; t=$(now); run_ours; ours+=("$(echo "$(now) - $t" | bc)")
    mount_volume $kind; t=$(now); run_cp; cps+=("$(echo "$(now) - $t" | bc)")
  done
  o=$(printf '%s\n' "${ours[@]}" | median) c=$(printf '%s\n' "${cps[@]}" | median)
  printf '%s: %d books, tomeshift-file %.3f s, cp %.3f s, ratio %.2f\n' \
    "$kind" "$books" "$o" "$c" "$(echo "$o / $c" | bc -l)"
  if [ $trace = 1 ]; then
    mount_volume $kind; fresh_drop
    strace -c -f -o "$work/ours.trace" "$file" --library "$(lib)/" "$work"/d/*.fb2 >/dev/null
    echo "  tomeshift-file, calls per book:"
    awk -v n="$books" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
      printf "    %s %.1f\n", $NF, $4 / n }' "$work/ours.trace" | sort -k2 -g -r | head -14
    awk -v n="$books" '$NF == "total" { printf "    total %.1f\n", $4 / n }' "$work/ours.trace"
  fi
done
