#!/usr/bin/env bash
# Boot benchmark: dlaunch booting a 20-module, ~30 MB game from a local dlaunch-serve, cold and
# warm, unpaced and at 60 fps, beside two anchors measured in the same run on the same files:
#   cold: aria2c -j3 downloading the 20 files from the same server;
#   warm: reading the 20 files from the page cache plus one manifest round trip (curl);
# and offline: the cached release with nothing answering, against offline_after_s.
# The same game on a release track (game_id) checks every file by SHA-256 too: cold (every
# download hashed), warm on a store that forgot the files (every cached file hashed, as a
# release's first boot does) and warm (nothing hashed).
# Each figure is the median of 3 runs. A missed goal prints MISSED; it does not fail the run.
# The last column is what durability costs the boot: the file and folder syncs dlaunch made
# before the entry point and the seconds they took, mostly on the workers (of the run with the
# median sync time), so that a power loss leaves no short file under a final name.
# Usage: bench/boot_bench.sh [BUILD_DIR]   (default build-bench, a Release build)
# BOOT_BENCH_KEEP=1 keeps the work folder (modules, content, data folder) for a closer look.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

build=${1:-build-bench}
publish=$build/bin/dlaunch-publish serve=$build/bin/dlaunch-serve
host=$build/bin/dlaunch samples=$build/samples
reps=3 modules=20 module_bytes=$((1536 * 1024))  # 20 x 1.5 MiB = 30 MiB

for f in "$host" "$publish" "$serve" "$samples/sample_game_metadata.so" "$samples/Assembly-CSharp.so"; do
    [ -f "$f" ] || { echo "boot_bench: not built: $f" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/dlaunch-bootbench.XXXXXX")
serve_pid=""
cleanup() {
    if [ -n "$serve_pid" ]; then
        kill "$serve_pid" 2>/dev/null || true
        wait "$serve_pid" 2>/dev/null || true
    fi
    [ -n "${BOOT_BENCH_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

# pad SRC DST: a copy of SRC grown to module_bytes with pseudo-random bytes (dlopen ignores
# bytes after the ELF segments; random bytes also keep the container from compressing them).
pad() {
    cp "$1" "$2"
    head -c $((module_bytes - $(stat -c %s "$1"))) /dev/urandom >>"$2"
}

mkdir -p "$work/modules"
aot=()
for i in $(seq -w 1 $((modules - 1))); do
    pad "$samples/sample_game_metadata.so" "$work/modules/m$i.so"
    aot+=("$work/modules/m$i.so")
done
pad "$samples/Assembly-CSharp.so" "$work/modules/Assembly-CSharp.so"

key=$("$publish" keygen --out "$work/key.pem")
"$publish" --out "$work/root/android" --version-api bootbench-1 --key "$work/key.pem" \
    --game bootbench --aot "${aot[@]}" --hotfix "$work/modules/Assembly-CSharp.so" >/dev/null

"$serve" --root "$work/root" --port 0 >"$work/serve.log" 2>"$work/serve.err" &
serve_pid=$!
addr=""
for _ in $(seq 100); do
    addr=$(head -n 1 "$work/serve.log" 2>/dev/null | grep -o 'http://[^ ]*' || true)
    [ -n "$addr" ] && break
    kill -0 "$serve_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$addr" ] || { echo "boot_bench: dlaunch-serve did not start:" >&2; cat "$work/serve.err" >&2; exit 1; }

# The published module files: every file of the content folder but the manifest and signature.
files=()
for f in "$work/root/android"/*; do
    case $(basename "$f") in _versionh | _versionh.sig | _releases | _tracks | _history) ;; *) files+=("$f") ;; esac
done
total=$(cat "${files[@]}" | wc -c)
for f in "${files[@]}"; do echo "${addr}android/$(basename "$f")"; done >"$work/urls.txt"
echo "== boot: ${#files[@]} modules, $((total / 1024)) KiB, served at $addr"

# boot DATA [dlaunch flags...]: prints the real seconds dlaunch reports for reaching the game's
# entry point (its own clock, from its start; the splash fade-out and exit after it are left out),
# then the file syncs, folder syncs and their seconds it reports by then.
boot() {
    local data=$1 rc=0
    shift
    "$host" --data "$data" --max-seconds 120 --set "sd_api=$addr" --set "manifest_key=$key" "$@" \
        >"$work/boot.out" 2>"$work/boot.err" || rc=$?
    local real
    real=$(sed -n 's/.*entry point ran after .* (\([0-9.]*\) s real).*/\1/p' "$work/boot.err")
    if [ "$rc" -ne 0 ] || [ -z "$real" ]; then
        echo "boot_bench: dlaunch $* exited with $rc:" >&2
        tail -n 20 "$work/boot.err" >&2
        exit 1
    fi
    local syncs
    syncs=$(sed -n 's/^dlaunch: \([0-9]*\) file syncs and \([0-9]*\) folder syncs so far took \([0-9.]*\) s$/\1 \2 \3/p' \
        "$work/boot.err")
    echo "$real ${syncs:-0 0 0}"
}

# timed CMD...: the wall-clock seconds CMD takes.
timed() {
    local t0=$EPOCHREALTIME
    "$@"
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f\n", b - a }'
}

aria() {
    rm -rf "$work/aria"
    aria2c -j3 -i "$work/urls.txt" -d "$work/aria" --quiet=true --allow-overwrite=true
}
read_warm() {
    cat "${files[@]}" >/dev/null
    curl -sf -o /dev/null "${addr}android/_versionh"
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
# seconds RESULT...: the boot seconds of each "seconds files folders sync_seconds" result.
seconds() { for r in "$@"; do echo "${r%% *}"; done; }
# syncs RESULT...: "files + folders, S s" of the result with the median sync seconds.
syncs() {
    printf '%s\n' "$@" | sort -g -k4 | sed -n "$((($# + 1) / 2))p" |
        awk '{ printf "%d + %d, %.3f s", $2, $3, $4 }'
}

have_aria=1
command -v aria2c >/dev/null || have_aria=0
cold=() cold60=() warm=() warm60=() anchor_cold=() anchor_warm=()
cold_sha=() first_sha=() warm_sha=()
cat "${files[@]}" >/dev/null  # the files in the page cache, as the warm boot finds its cache
for _ in $(seq "$reps"); do
    rm -rf "$work/data"
    cold+=("$(boot "$work/data" --virtual-time)")
    warm+=("$(boot "$work/data" --virtual-time)")
    rm -rf "$work/data"
    cold60+=("$(boot "$work/data" --fps 60)")
    warm60+=("$(boot "$work/data" --fps 60)")
    rm -rf "$work/data"
    cold_sha+=("$(boot "$work/data" --virtual-time --set game_id=bootbench)")
    rm -f "$work/data/kv_store.sqlite3"*
    first_sha+=("$(boot "$work/data" --virtual-time --set game_id=bootbench)")
    warm_sha+=("$(boot "$work/data" --virtual-time --set game_id=bootbench)")
    [ "$have_aria" -eq 1 ] && anchor_cold+=("$(timed aria)")
    anchor_warm+=("$(timed read_warm)")
done

# Offline: a data folder whose release started healthy, then nothing answers at the service's
# address; the good release starts once offline_after_s (8 s) has passed without a manifest.
offline=()
rm -rf "$work/data"
boot "$work/data" --virtual-time --set health_seconds=1 >/dev/null
for _ in $(seq "$reps"); do
    offline+=("$(boot "$work/data" --fps 60 --set sd_api=http://127.0.0.1:1/)")
done

# row BOOT RESULTS_NAME ANCHOR ANCHOR_SECONDS GOAL_RATIO ("-" for no goal)
row() {
    local -n results=$2
    awk -v boot="$1" -v s="$(median $(seconds "${results[@]}"))" -v anchor="$3" -v as="$4" \
        -v goal="$5" -v syncs="$(syncs "${results[@]}")" 'BEGIN {
        ratio = (as > 0) ? sprintf("%.2f", s / as) : "-"
        verdict = "-"
        if (goal != "-" && ratio != "-") verdict = (s / as <= goal) ? "<= " goal "x ok" : "<= " goal "x MISSED"
        printf "%-18s %8.3f  %-30s %8s  %6s  %-16s  %s\n", boot, s, anchor, as, ratio, verdict, syncs
    }'
}

echo "== boot: medians of $reps (dlaunch's reported real seconds to the game's entry point)"
printf '%-18s %8s  %-30s %8s  %6s  %-16s  %s\n' boot seconds anchor "anchor s" ratio goal \
    "syncs (files + folders, s)"
if [ "$have_aria" -eq 1 ]; then
    ac=$(median "${anchor_cold[@]}")
    row "cold, unpaced" cold "aria2c -j3, 20 files" "$ac" 1.2
    row "cold, 60 fps" cold60 "aria2c -j3, 20 files" "$ac" -
else
    echo "aria2c is missing (apt-get install aria2): no anchor for the cold boot"
    row "cold, unpaced" cold "aria2c missing" 0 -
    row "cold, 60 fps" cold60 "aria2c missing" 0 -
fi
aw=$(median "${anchor_warm[@]}")
row "warm, unpaced" warm "cat 20 files + curl _versionh" "$aw" 1.5
row "warm, 60 fps" warm60 "cat 20 files + curl _versionh" "$aw" -
[ "$have_aria" -eq 1 ] && row "cold, SHA-256" cold_sha "aria2c -j3, 20 files" "$ac" 1.2
row "warm, hashing all" first_sha "cat 20 files + curl _versionh" "$aw" 1.5
row "warm, SHA-256" warm_sha "cat 20 files + curl _versionh" "$aw" 1.5
# The goal is absolute: under offline_after_s + 1 s to the entry point.
row "offline, 60 fps" offline "offline_after_s (8 s)" 8 1.125
