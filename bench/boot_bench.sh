#!/usr/bin/env bash
# Boot benchmark: dlaunch booting games from a local dlaunch-serve in real time at the default
# 30 fps, pinned to BOOT_BENCH_CORES (default the first 4 cores), each figure the median of 3,
# printed beside its anchor and goal; a missed goal prints MISSED, it does not fail the run.
#   cold_200x50k, cold_20x1.5m: a cold boot to the entry point, from before dlaunch's exec. The
#     anchor, one shell sequence against the same server: curl of each request the boot made
#     before its files, in its order (read from the server's log), then aria2c -j3 of the files.
#     Goal: 1.3 x anchor + one frame per request before the files + one.
#   warm_200x50k, warm_20x1.5m: the same games booted again from the cache; the anchor is the
#     same requests plus reading the files (from the page cache); the same goal.
#   frames_*: the main thread's work per frame (dlaunch --frame-stats) from the frame that sends
#     the query to the entry point's frame (the boot's last work ends in it): max, p99, p50 and the step of the worst
#     frame, of the run with the median max. Goal: p99 <= 8 ms, max <= 16 ms. For the four boots
#     above, a cold boot of one 20 MB module (cold_20m) and its delta update (delta_20m).
#   offline_20x1.5m: the 20 x 1.5 MiB game's cache after a healthy start with nothing answering:
#     the seconds to the entry point against offline_after_s (8 s); goal offline_after_s + 1 s.
#   memory_20m: the peak of the cold boot of the 20 MB module's resident memory plus its memory
#     files (bench/peak_memory.cpp). Goal: 2 x the module + 40 MB.
# The syncs column is what durability costs a boot: the file and folder syncs dlaunch made before
# the entry point and the seconds they took (of the run with the median sync time).
# Usage: bench/boot_bench.sh [BUILD_DIR]   (default build-bench, a Release build)
# BOOT_BENCH_CORES=11-14 pins elsewhere; BOOT_BENCH_REPS=1 for a quick look; BOOT_BENCH_KEEP=1
# keeps the work folder.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

build=${1:-build-bench}
publish=$build/bin/dlaunch-publish serve=$build/bin/dlaunch-serve
host=$build/bin/dlaunch samples=$build/samples peak=$build/bench/peak_memory
reps=${BOOT_BENCH_REPS:-3} fps=30
cores=${BOOT_BENCH_CORES:-0-$(($(nproc) < 4 ? $(nproc) - 1 : 3))}
pin=(taskset -c "$cores")

for f in "$host" "$publish" "$serve" "$peak" "$samples/sample_game_metadata.so" \
    "$samples/Assembly-CSharp.so"; do
    [ -f "$f" ] || { echo "boot_bench: not built: $f" >&2; exit 1; }
done
command -v aria2c >/dev/null || { echo "boot_bench: aria2c is missing (apt-get install aria2)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/dlaunch-bootbench.XXXXXX")
serve_pids=()
cleanup() {
    for p in "${serve_pids[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    [ -n "${BOOT_BENCH_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

# pad SRC DST BYTES: a copy of SRC grown to BYTES with pseudo-random bytes (dlopen ignores bytes
# after the ELF segments; random bytes keep the container from compressing them). A SRC larger
# than BYTES stays as it is.
pad() {
    cp "$1" "$2"
    local more=$(($3 - $(stat -c %s "$1")))
    [ "$more" -gt 0 ] && head -c "$more" /dev/urandom >>"$2"
    return 0
}

key=$("$publish" keygen --out "$work/key.pem")
echo "$key" >"$work/key.pub"  # manifest_key, for booting a kept game by hand

# game NAME COUNT BYTES: COUNT modules of BYTES each (COUNT - 1 metadata modules and the
# assembly), published as release 1 into $work/NAME/root/android.
game() {
    local name=$1 count=$2 bytes=$3 dir=$work/$1 aot=() i
    mkdir -p "$dir/modules"
    for i in $(seq -w 1 $((count - 1))); do
        pad "$samples/sample_game_metadata.so" "$dir/modules/m$i.so" "$bytes"
        aot+=(--aot "$dir/modules/m$i.so")
    done
    pad "$samples/Assembly-CSharp.so" "$dir/modules/Assembly-CSharp.so" "$bytes"
    "$publish" --out "$dir/root/android" --version-api "$name-1" --key "$work/key.pem" \
        --game "$game_id" "${aot[@]}" --hotfix "$dir/modules/Assembly-CSharp.so" >/dev/null
}

# serve NAME: starts dlaunch-serve on $work/NAME/root; sets addr.
serve() {
    local dir=$work/$1 _
    "${pin[@]}" "$serve" --root "$dir/root" --port 0 >"$dir/serve.log" 2>"$dir/serve.err" &
    serve_pids+=($!)
    addr=""
    for _ in $(seq 100); do
        addr=$(head -n 1 "$dir/serve.log" 2>/dev/null | grep -o 'http://[^ ]*' || true)
        [ -n "$addr" ] && break
        kill -0 "${serve_pids[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$addr" ] || { echo "boot_bench: dlaunch-serve did not start:" >&2; cat "$dir/serve.err" >&2; exit 1; }
}

# boot NAME ADDR DATA [wrapper...]: one boot in real time; prints "seconds files folders
# sync_seconds max_us p99_us p50_us worst_step", the seconds from before dlaunch's exec to its
# entry point.
boot() {
    local name=$1 a=$2 data=$3 rc=0
    shift 3
    local t0=$EPOCHREALTIME
    "${pin[@]}" "$@" "$host" --data "$data" --max-seconds 60 --set "sd_api=$a" \
        --set "manifest_key=$key" --set "game_id=$game_id" --frame-stats "$work/frames.txt" \
        "${boot_flags[@]}" >"$work/boot.out" 2>"$work/boot.err" || rc=$?
    local wall
    wall=$(sed -n 's/.*entry point ran after .* s real), at \([0-9.]*\) s of the wall clock.*/\1/p' \
        "$work/boot.err")
    if [ "$rc" -ne 0 ] || [ -z "$wall" ]; then
        echo "boot_bench: dlaunch booting $name exited with $rc:" >&2
        tail -n 20 "$work/boot.err" >&2
        exit 1
    fi
    local syncs
    syncs=$(sed -n 's/^dlaunch: \([0-9]*\) file syncs and \([0-9]*\) folder syncs so far took \([0-9.]*\) s$/\1 \2 \3/p' \
        "$work/boot.err")
    # The frames from the one that sends the query (the first past "start") to the entry point's
    # (the first "game"), which is counted: the boot's last work (loading, a patch) ends in it.
    # Each boot's frames stay beside its game, for a closer look at a kept work folder.
    cp "$work/frames.txt" "$work/$name/frames-$(ls "$work/$name" | grep -c '^frames-').txt"
    local fs
    fs=$(awk '$3 != "start" { print $2, $3 } $3 == "game" { exit }' "$work/frames.txt" |
        sort -n | awk '{ w[NR] = $1; s[NR] = $2 } END {
            if (NR == 0) { print "0 0 0 -"; exit }
            p99 = int(NR * 0.99 + 0.999); if (p99 < 1) p99 = 1
            p50 = int(NR * 0.5 + 0.999); if (p50 < 1) p50 = 1
            print w[NR], w[p99], w[p50], s[NR] }')
    awk -v a="$t0" -v b="$wall" -v syncs="${syncs:-0 0 0}" -v frames="$fs" \
        'BEGIN { printf "%.4f %s %s\n", b - a, syncs, frames }'
}

# requests NAME: the requests (absolute URLs) the last boot made before its first module file,
# in order, from the server's log ("GET PATH STATUS").
requests() {
    local dir=$work/$1
    awk -v base="${addr%/}" -v files="$dir/files.txt" '
        BEGIN { while ((getline f < files) > 0) file[f] = 1 }
        $1 == "GET" { p = $2; sub(/\?.*/, "", p); n = split(p, parts, "/")
                      if (parts[n] in file) exit; print base $2 }' "$dir/serve.log"
}

timed() {
    local t0=$EPOCHREALTIME
    "$@" >/dev/null
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f\n", b - a }'
}
fetch_requests() {
    local u
    while read -r u; do curl -sf -o /dev/null "$u"; done <"$1"
}
anchor_cold() {
    local dir=$work/$1
    rm -rf "$dir/aria"
    fetch_requests "$dir/requests.txt"
    aria2c -j3 -i "$dir/urls.txt" -d "$dir/aria" --quiet=true --allow-overwrite=true
}
anchor_warm() {
    local dir=$work/$1
    fetch_requests "$dir/requests.txt"
    cat "$dir/content/"* >/dev/null
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
# field N RESULT...: field N of each result.
field() {
    local n=$1 r
    shift
    for r in "$@"; do awk -v n="$n" '{ print $n }' <<<"$r"; done
}
# by_median N RESULT...: the result with the median field N.
by_median() {
    local n=$1
    shift
    printf '%s\n' "$@" | sort -g -k"$n" | sed -n "$((($# + 1) / 2))p"
}

# On a release track, as a game ships: the boot reads the track envelope, the release's manifest
# and its digest file, and checks every file by SHA-256 too.
game_id=bootbench
boot_flags=() # more dlaunch flags for the next boots
frame_s=$(awk -v f="$fps" 'BEGIN { print 1 / f }')
rows=()   # "row seconds anchor_text anchor_s goal_s syncs"
frames=() # "row max p99 p50 step"

# The module files the content folder holds (not the manifest, its signature or the records).
list_files() {
    local dir=$work/$1 f
    mkdir -p "$dir/content"
    : >"$dir/files.txt"
    : >"$dir/urls.txt"
    for f in "$dir/root/android"/*; do
        [ -f "$f" ] || continue
        case $(basename "$f") in _versionh | _versionh.sig | _releases* | _patches* | _tracks* | *.json) continue ;; esac
        basename "$f" >>"$dir/files.txt"
        echo "${addr}android/$(basename "$f")" >>"$dir/urls.txt"
        ln -sf "$f" "$dir/content/$(basename "$f")"
    done
}

# add_rows KIND NAME ANCHOR_TEXT RESULTS ANCHORS: the boot's row and its frames' row, from the
# arrays named RESULTS (boot's lines) and ANCHORS (seconds).
add_rows() {
    local kind=$1 name=$2 text=$3 s a n allow r
    local -n results=$4 anchors=$5
    n=$(wc -l <"$work/$name/requests.txt")
    allow=$(awk -v n="$n" -v f="$frame_s" 'BEGIN { print (n + 1) * f }')
    s=$(median $(field 1 "${results[@]}"))
    a=$(median "${anchors[@]}")
    r=$(by_median 4 "${results[@]}")
    rows+=("${kind}_$name $s|$n $text|$a|$(awk -v a="$a" -v x="$allow" 'BEGIN { print 1.3 * a + x }')|$(awk '{ printf "%d + %d, %.3f s", $2, $3, $4 }' <<<"$r")")
    r=$(by_median 5 "${results[@]}")
    frames+=("frames_${kind}_$name $(awk '{ print $5, $6, $7, $8 }' <<<"$r")")
}

# bench_game NAME COUNT BYTES LABEL
bench_game() {
    local name=$1 label=$4 dir=$work/$1 cold=() warm=() ac=() aw=() _
    game "$name" "$2" "$3"
    serve "$name"
    list_files "$name"
    echo "== $label: $(wc -l <"$dir/files.txt") modules, $(($(cat "$dir/content/"* | wc -c) / 1024)) KiB, at $addr"
    cat "$dir/content/"* >/dev/null # in the page cache, as the warm boot finds its cache
    for _ in $(seq "$reps"); do
        rm -rf "$dir/data"
        cold+=("$(boot "$name" "$addr" "$dir/data")")
        [ -f "$dir/requests.txt" ] || requests "$name" >"$dir/requests.txt"
        warm+=("$(boot "$name" "$addr" "$dir/data")")
        ac+=("$(timed "${pin[@]}" bash -c "$(declare -f fetch_requests anchor_cold); work=$work; anchor_cold $name")")
        aw+=("$(timed "${pin[@]}" bash -c "$(declare -f fetch_requests anchor_warm); work=$work; anchor_warm $name")")
    done
    add_rows cold "$name" "requests + aria2c -j3" cold ac
    add_rows warm "$name" "requests + cat files" warm aw
    [ "${5:-}" = offline ] && bench_offline "$name" && bench_background "$name"
    kill "${serve_pids[-1]}" 2>/dev/null || true
}

# bench_offline NAME: the game's cache after a healthy start, and nothing answering at the
# service's address: the good release starts once offline_after_s (8 s) has passed without a
# manifest. The goal is absolute: offline_after_s + 1 s to the entry point.
bench_offline() {
    local name=$1 dir=$work/$1 offline=() _
    boot_flags=(--set health_seconds=1)
    boot "$name" "$addr" "$dir/data" >/dev/null
    boot_flags=()
    for _ in $(seq "$reps"); do offline+=("$(boot "$name" http://127.0.0.1:1/ "$dir/data")"); done
    rows+=("offline_$name $(median $(field 1 "${offline[@]}"))|offline_after_s|8|9|$(by_median 4 "${offline[@]}" | awk '{ printf "%d + %d, %.3f s", $2, $3, $4 }')")
}

# game_frames NAME DATA: one run of the game for 20 s after its launch screen faded; prints the
# max, p99 and p50 of the main thread's work in the game's frames (us), and "ready" when an
# optional update finished downloading meanwhile.
game_frames() {
    local dir=$work/$1 rc=0
    DLAUNCH_SAMPLE_PLAY_MS=20000 "${pin[@]}" "$host" --data "$2" --max-seconds 60 \
        --set "sd_api=$addr" --set "manifest_key=$key" --set "game_id=$game_id" \
        --frame-stats "$work/frames.txt" >"$work/boot.out" 2>"$work/boot.err" || rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "boot_bench: dlaunch playing $1 exited with $rc:" >&2
        tail -n 20 "$work/boot.err" >&2
        exit 1
    fi
    local ready=-
    grep -rqs 'is ready for the next start' "$2" "$work/boot.err" && ready=ready
    awk '$3 == "game" { print $2 }' "$work/frames.txt" | sort -n | awk -v r="$ready" '
        { w[NR] = $1 } END {
            p99 = int(NR * 0.99 + 0.999); p50 = int(NR * 0.5 + 0.999)
            print w[NR], w[p99], w[p50], r }'
}

# bench_background NAME: the game's frames while an optional update of every module (new bytes,
# as much as the game) downloads in the background at background_bytes_per_s, against the same
# game's frames with nothing to download. Goal: the boot's frame goals.
bench_background() {
    local name=$1 dir=$work/$1 f aot=() with without
    mkdir -p "$dir/v2"
    for f in "$dir/modules"/m*.so; do
        pad "$samples/sample_game_metadata.so" "$dir/v2/$(basename "$f")" "$(stat -c %s "$f")"
        aot+=(--aot "$dir/v2/$(basename "$f")")
    done
    pad "$samples/Assembly-CSharp.so" "$dir/v2/Assembly-CSharp.so" \
        "$(stat -c %s "$dir/modules/Assembly-CSharp.so")"
    "$publish" --out "$dir/root/android" --version-api "$name-2" --key "$work/key.pem" \
        --game "$game_id" --optional "${aot[@]}" --hotfix "$dir/v2/Assembly-CSharp.so" >/dev/null
    with=$(game_frames "$name" "$dir/data")
    without=$(game_frames "$name" "$dir/data")
    frames+=("frames_background_$name $(awk '{ print $1, $2, $3, "game" }' <<<"$with")")
    frames+=("frames_play_$name $(awk '{ print $1, $2, $3, "game" }' <<<"$without")")
    background_ready=$(awk '{ print $4 }' <<<"$with")
}

background_ready=-
bench_game 200x50k 200 $((50 * 1024)) "200 x 50 KiB"
bench_game 20x1.5m 20 $((1536 * 1024)) "20 x 1.5 MiB" offline

# One 20 MB module (the assembly, beside the small metadata module it needs) and a second release
# of it changed a little, published beside the first so that the boot of the first's cache takes
# a patch.
module_bytes=$((20 * 1024 * 1024))
dir=$work/20m
mkdir -p "$dir/modules" "$dir/v2"
pad "$samples/Assembly-CSharp.so" "$dir/modules/Assembly-CSharp.so" "$module_bytes"
"$publish" --out "$dir/root/android" --version-api 20m-1 --key "$work/key.pem" --game "$game_id" \
    --aot "$samples/sample_game_metadata.so" --hotfix "$dir/modules/Assembly-CSharp.so" >/dev/null
mkdir -p "$work/20m-delta"
cp -r "$dir/root" "$work/20m-delta/root"
{ cat "$dir/modules/Assembly-CSharp.so"; printf 'release 2'; } >"$dir/v2/Assembly-CSharp.so"
"$publish" --out "$work/20m-delta/root/android" --version-api 20m-2 --key "$work/key.pem" \
    --game "$game_id" --aot "$samples/sample_game_metadata.so" --hotfix "$dir/v2/Assembly-CSharp.so" >/dev/null
serve 20m
addr_1=$addr
serve 20m-delta
addr_2=$addr
echo "== one module of 20 MiB at $addr_1, its second release (a patch) at $addr_2"
cold=() delta=() mem=()
for _ in $(seq "$reps"); do
    rm -rf "$dir/data"
    cold+=("$(boot 20m "$addr_1" "$dir/data" "$peak" "$work/peak.txt" --)")
    mem+=("$(cat "$work/peak.txt")")
    delta+=("$(boot 20m-delta "$addr_2" "$dir/data")")
done
r=$(by_median 5 "${cold[@]}")
frames+=("frames_cold_20m $(awk '{ print $5, $6, $7, $8 }' <<<"$r")")
r=$(by_median 5 "${delta[@]}")
frames+=("frames_delta_20m $(awk '{ print $5, $6, $7, $8 }' <<<"$r")")

echo "== boot on cores $cores at $fps fps, real time: medians of $reps, seconds from before dlaunch's exec to the game's entry point"
echo "   goal: 1.3 x anchor + one frame ($frame_s s) per request before the files + one"
printf '%-18s %8s  %-26s %8s  %6s  %8s  %-8s  %s\n' row seconds anchor "anchor s" ratio "goal s" "" \
    "syncs (files + folders, s)"
for row in "${rows[@]}"; do
    IFS='|' read -r head text a goal syncs <<<"$row"
    read -r name s <<<"$head"
    awk -v n="$name" -v s="$s" -v t="$text" -v a="$a" -v g="$goal" -v y="$syncs" 'BEGIN {
        printf "%-18s %8.3f  %-26s %8.3f  %6.2f  %8.3f  %-8s  %s\n", n, s, t, a, s / a, g,
            (s <= g) ? "ok" : "MISSED", y }'
done
echo "== frames: the main thread's work per frame, from the query's to the entry point's, ms (the run with the median max)"
printf '%-18s %8s %8s %8s  %-10s  %s\n' row max p99 p50 "worst in" "goal: p99 <= 8, max <= 16"
for f in "${frames[@]}"; do
    read -r name max p99 p50 step <<<"$f"
    awk -v n="$name" -v m="$max" -v p="$p99" -v q="$p50" -v st="$step" 'BEGIN {
        printf "%-18s %8.1f %8.1f %8.1f  %-10s  %s\n", n, m / 1000, p / 1000, q / 1000, st,
            (p <= 8000 && m <= 16000) ? "ok" : "MISSED" }'
done
echo "   frames_background_20x1.5m: the game's frames while its 30 MiB optional update downloads (finished in the run: $background_ready); frames_play_20x1.5m: the same game with nothing to download"
echo "== memory: peak resident memory plus memory files, cold boot of the 20 MiB module (median of $reps)"
awk -v k="$(median "${mem[@]}")" -v m="$module_bytes" 'BEGIN {
    mb = k * 1024 / 1048576; goal = 2 * m / 1048576 + 40
    printf "%-18s %8.1f MiB  module %.0f MiB  ratio %.2f  goal <= %.0f MiB  %s\n", "memory_20m", mb,
        m / 1048576, mb * 1048576 / m, goal, (mb <= goal) ? "ok" : "MISSED" }'
