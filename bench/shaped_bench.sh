#!/usr/bin/env bash
# Shaped-link benchmark: dlaunch booting cold over HTTPS from nginx through link_relay, a relay
# that paces the bytes to a bandwidth and delays each direction by half a round trip, at 30 fps
# with its TLS handshakes. Two profiles: 20 Mbit/s with 50 ms round trips, and a mobile one,
# 5 Mbit/s with 150 ms. The game is 10 modules, 5 MiB in all.
#   anchor: aria2c -j3 over the same relay in the same run, in the launcher's three dependent
#           phases: the remote query, then the manifest and its envelope, then the module files;
#   limit:  the link's own: bytes / bandwidth + one round trip per phase.
# Goal: the boot within 1.15x of the anchor. Each figure is the median of 3 runs.
# Then a 10 MB module whose link is cut at about 60% of its bytes: the bytes nginx served for it
# in all, beside the file's size (goal: under 1.1x).
# A missed goal prints MISSED; it does not fail the run.
# Usage: bench/shaped_bench.sh [BUILD_DIR]   (default build-bench, a Release build)
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

build=${1:-build-bench}
publish=$build/bin/dlaunch-publish host=$build/bin/dlaunch relay=$build/bench/link_relay
samples=$build/samples nginx=/usr/sbin/nginx
reps=3 modules=10 game_bytes=$((5 * 1024 * 1024)) big_bytes=$((10 * 1024 * 1024))
profiles=("20 50" "5 150")  # Mbit/s, round trip in ms

for f in "$host" "$publish" "$relay" "$samples/sample_game_metadata.so" "$samples/Assembly-CSharp.so" "$nginx"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "shaped_bench: missing: $f" >&2; exit 1; }
done
command -v aria2c >/dev/null || { echo "shaped_bench: aria2c is missing (apt-get install aria2)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/dlaunch-shaped.XXXXXX")
nginx_pid="" relay_pid=""
stop_relay() {
    if [ -n "$relay_pid" ]; then
        kill "$relay_pid" 2>/dev/null || true
        wait "$relay_pid" 2>/dev/null || true
        relay_pid=""
    fi
}
cleanup() {
    stop_relay
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# pad SRC DST BYTES: a copy of SRC grown to BYTES with random bytes (ignored by the loader, and
# not shrunk by the container's compression).
pad() {
    cp "$1" "$2"
    head -c $(($3 - $(stat -c %s "$1"))) /dev/urandom >>"$2"
}

# Two games under one nginx root: /a/ the 10 modules, /b/ the 10 MB module.
mkdir -p "$work/modules"
aot=()
for i in $(seq -w 1 $((modules - 1))); do
    pad "$samples/sample_game_metadata.so" "$work/modules/m$i.so" $((game_bytes / modules))
    aot+=("$work/modules/m$i.so")
done
pad "$samples/Assembly-CSharp.so" "$work/modules/Assembly-CSharp.so" $((game_bytes / modules))
mkdir -p "$work/big"
pad "$samples/Assembly-CSharp.so" "$work/big/Assembly-CSharp.so" "$big_bytes"
key=$("$publish" keygen --out "$work/key.pem")
"$publish" --out "$work/www/a/android" --version-api shaped-1 --key "$work/key.pem" \
    --aot "${aot[@]}" --hotfix "$work/modules/Assembly-CSharp.so" >/dev/null
"$publish" --out "$work/www/b/android" --version-api shaped-big --key "$work/key.pem" \
    --aot "$samples/sample_game_metadata.so" --hotfix "$work/big/Assembly-CSharp.so" >/dev/null

# A CA and the server's certificate, made for this run.
tls=$work/tls
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tls/ca.key" \
    -out "$tls/ca.pem" -days 2 -subj "/CN=dlaunch bench CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tls/server.key" \
    -out "$tls/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$tls/ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 2 -extfile "$tls/ext" -out "$tls/server.pem" 2>/dev/null

# nginx as its own process: one process, HTTPS and HTTP/2, a small send buffer so that what it
# counts as served is close to what left the link.
nport=$("$relay" --free-port)
mkdir -p "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 512; }
http {
    log_format bench '\$request_uri \$status \$body_bytes_sent \$server_protocol';
    access_log $work/nginx/access.log bench;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    default_type application/octet-stream;
    types { application/json json; }
    sendfile on;
    tcp_nodelay on;
    server {
        listen 127.0.0.1:$nport ssl http2 sndbuf=64k;
        ssl_certificate $tls/server.pem;
        ssl_certificate_key $tls/server.key;
        root $work/www;
        location ~ "^/(a|b)/sd/extend\$" { try_files /\$1/sd/extend.json =404; }
    }
}
EOF
"$nginx" -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
    >"$work/nginx/out" 2>&1 &
nginx_pid=$!
for _ in $(seq 200); do
    curl -sf --cacert "$tls/ca.pem" -o /dev/null "https://127.0.0.1:$nport/a/android/_versionh" && break
    kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx/error.log" >&2; exit 1; }
    sleep 0.05
done

# start_relay MBIT RTT_MS [CUT_AFTER]: sets rport and base (the content root through the relay).
start_relay() {
    stop_relay
    local extra=()
    [ -n "${3:-}" ] && extra=(--cut-after "$3")
    "$relay" --to "127.0.0.1:$nport" --mbit "$1" --rtt-ms "$2" "${extra[@]}" >"$work/relay.out" &
    relay_pid=$!
    rport=""
    for _ in $(seq 100); do
        rport=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/relay.out")
        [ -n "$rport" ] && break
        sleep 0.02
    done
    [ -n "$rport" ] || { echo "shaped_bench: the relay did not start" >&2; exit 1; }
    base="https://127.0.0.1:$rport"
    for g in a b; do
        printf '{"data":{"rpath_new":"%s/%s/"}}' "$base" "$g" >"$work/www/$g/sd/extend.json"
    done
}
mkdir -p "$work/www/a/sd" "$work/www/b/sd"

# boot GAME: the real seconds dlaunch reports for reaching the game's entry point, cold.
boot() {
    local rc=0
    rm -rf "$work/data"
    "$host" --data "$work/data" --headless --fps 30 --max-seconds 120 \
        --set "sd_api=$base/$1/" --set "manifest_key=$key" --set "ca_file=$tls/ca.pem" \
        >"$work/boot.out" 2>"$work/boot.err" || rc=$?
    local real
    real=$(sed -n 's/.*entry point ran after .* (\([0-9.]*\) s real).*/\1/p' "$work/boot.err")
    if [ "$rc" -ne 0 ] || [ -z "$real" ]; then
        echo "shaped_bench: dlaunch exited with $rc:" >&2
        tail -n 20 "$work/boot.err" >&2
        exit 1
    fi
    echo "$real"
}

# The module files of game a, as the launcher asks for them.
files=()
for f in "$work/www/a/android"/*; do
    case $(basename "$f") in _versionh | _versionh.sig | _releases) ;; *) files+=("$(basename "$f")") ;; esac
done
fetch=(aria2c -j3 -x1 -s1 --quiet=true --allow-overwrite=true --file-allocation=none
    --ca-certificate="$tls/ca.pem" --check-certificate=true)
anchor() {
    rm -rf "$work/aria"
    local t0=$EPOCHREALTIME
    "${fetch[@]}" -d "$work/aria" "$base/a/sd/extend?gcid=0&v=v1.2.0&pf=android&__v=1"
    printf '%s\n' "$base/a/android/_versionh?_t1" "$base/a/android/_versionh.sig?_t1" \
        | "${fetch[@]}" -d "$work/aria" -i -
    for f in "${files[@]}"; do echo "$base/a/android/$f"; done | "${fetch[@]}" -d "$work/aria" -i -
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f\n", b - a }'
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }

bytes=$(cat "$work/www/a/android/_versionh" "$work/www/a/android/_versionh.sig" \
    "${files[@]/#/$work/www/a/android/}" | wc -c)
echo "== shaped link: $modules modules, $((bytes / 1024)) KiB with the manifest, HTTPS to nginx" \
    "(dlaunch over HTTP/2, aria2c over HTTP/1.1) through link_relay; medians of $reps"
printf '%-20s %8s %9s %6s %-14s %8s %10s\n' link "boot s" "anchor s" ratio goal "limit s" "boot/limit"
for p in "${profiles[@]}"; do
    read -r mbit rtt <<<"$p"
    start_relay "$mbit" "$rtt"
    booted=() anchored=()
    for _ in $(seq "$reps"); do
        booted+=("$(boot a)")
        anchored+=("$(anchor)")
    done
    awk -v mbit="$mbit" -v rtt="$rtt" -v s="$(median "${booted[@]}")" -v as="$(median "${anchored[@]}")" \
        -v bytes="$bytes" 'BEGIN {
        limit = bytes * 8 / (mbit * 1e6) + 3 * rtt / 1000
        verdict = (s / as <= 1.15) ? "<= 1.15x ok" : "<= 1.15x MISSED"
        printf "%-20s %8.3f %9.3f %6.2f %-14s %8.3f %10.2f\n", mbit " Mbit/s, " rtt " ms", s, as, s / as, verdict, limit, s / limit
    }'
done

# The 10 MB module, its link cut once at about 60% of its bytes (and of the connection's).
big=$(basename "$(ls "$work/www/b/android"/Assembly-CSharp.so_*)")
size=$(stat -c %s "$work/www/b/android/$big")
start_relay 20 50 $((size * 6 / 10))
lines_before=$(wc -l <"$work/nginx/access.log")
boot b >/dev/null
served=$(tail -n +$((lines_before + 1)) "$work/nginx/access.log" |
    awk -v f="/b/android/$big" 'index($1, f) == 1 { s += $3; n++ } END { print s + 0, n + 0 }')
read -r served_bytes asked <<<"$served"
awk -v s="$served_bytes" -v size="$size" -v n="$asked" 'BEGIN {
    r = s / size
    printf "== cut and resumed: a %.1f MB module, its link cut at 60%% (20 Mbit/s, 50 ms): %d requests, %.1f MB served = %.3fx the file (goal < 1.1x %s)\n",
        size / 1e6, n, s / 1e6, r, (r < 1.1) ? "ok" : "MISSED"
}'
