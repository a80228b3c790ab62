#!/usr/bin/env bash
# HTTP benchmark: zorbel-pavlet against nginx serving the same bytes, in one run.
#
#   bench/http/run.sh [BINARY [BINARY_WITHOUT_REQUEST_METRICS]]
#
# BINARY defaults to $PAVLET_BIN, then build/release/zorbel-pavlet. The second
# binary (default $PAVLET_BIN_NOMETRICS, then build/bench-nometrics/zorbel-pavlet
# when it exists) is the same server built without the request-metrics
# middlewares, for the API rows' cost of those metrics:
#
#   cmake -S . -B build/bench-nometrics -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG' \
#     -DCMAKE_CXX_FLAGS=-DPAVLET_BENCH_NO_REQUEST_METRICS
#   cmake --build build/bench-nometrics -j2 --target zorbel-pavlet
#
# The tools come from bench/http/setup (nginx, wrk, h2load, openssl, curl).
#
# What it does:
#   1. starts copies of the server on loopback ports, each in a folder of its
#      own: one plain HTTP and one HTTPS (with a certificate made for this run,
#      so HTTP/2 is offered), and the same two of the binary without request
#      metrics; before the others start, 100 clusters are created on the first
#      through POST /api/clusters and its state file is copied to the others,
#      so that all list the same clusters;
#   2. fetches the rendered index page, the bundle's largest script (plain
#      and in the server's gzip form), GET /api/ping and GET /api/clusters from
#      the running server, and has nginx
#      serve exactly those bytes at the same paths: worker_processes = the
#      server's I/O threads = nproc, access log on, HTTP/2 over TLS with the same
#      certificate, in two variants: "nginx" with gzip on (compressing each
#      reply) and "nginx, stored gzip" (gzip_static with the server's gzip file);
#   3. checks that all answer with identical bodies, then measures each row with
#      BENCH_ROUNDS rounds (default 3) of about BENCH_DURATION seconds (default
#      10), server then nginx in every round: wrk over HTTP/1.1 (64 connections)
#      and h2load over HTTP/2+TLS (64 clients, 10 streams each);
#   4. prints Markdown tables of medians: req/s of each, the ratios, and p50/p99
#      latency; the API rows in a table of their own, with the binary without
#      request metrics beside the server.
#
# The script is fetched with "Accept-Encoding: gzip"; the index page and the API
# without it (the server does not compress them). While the binary has no API
# yet (/api/ping answers 404), the API rows are skipped with a note. Everything stays on 127.0.0.1, and
# every tool run is bounded by `timeout`. BENCH_KEEP=1 keeps the working folder
# (logs, configuration, raw tool output); BENCH_ONLY=REGEX runs only the rows
# whose name matches.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-${PAVLET_BIN:-$root/build/release/zorbel-pavlet}}
bin_nm=${2:-${PAVLET_BIN_NOMETRICS:-}}
if [[ -z $bin_nm && -x $root/build/bench-nometrics/zorbel-pavlet ]]; then
  bin_nm=$root/build/bench-nometrics/zorbel-pavlet
fi
clusters=100
duration=${BENCH_DURATION:-10}
rounds=${BENCH_ROUNDS:-3}
conns=64
streams=10
threads=$(nproc)

die() {
  echo "bench/http: $*" >&2
  exit 1
}

[[ -x $bin ]] || die "no server binary at $bin (build the release preset, or pass the binary)"
[[ -z $bin_nm || -x $bin_nm ]] || die "no server binary at $bin_nm"
for tool in nginx wrk h2load openssl curl gzip awk; do
  command -v "$tool" >/dev/null 2>&1 || [[ $tool == nginx && -x /usr/sbin/nginx ]] ||
    die "$tool is missing: run bench/http/setup as root"
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/pavlet-bench-http.XXXXXX)
# nginx's workers drop root's rights; they must be able to read what they serve.
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]+"${pids[@]}"}"; do
    kill -INT "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]+"${pids[@]}"}"; do
    timeout 15 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  done
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then
    echo "bench/http: working folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# free_port VAR: sets VAR to a port on 127.0.0.1 that nothing listens on right
# now and that this run has not handed out yet. (Not a command substitution: a
# subshell would repeat the parent's $RANDOM sequence.) The ports come from
# below the kernel's range for outgoing connections: after a load run, client
# sockets waiting out TIME-WAIT hold thousands of ports in that range, and
# binding a listener to one of them fails.
used_ports=" "
low_port=20000 high_port=32000
read -r eph_low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || eph_low=32768
((eph_low - 1 < high_port)) && high_port=$((eph_low - 1))
# A range for outgoing connections that starts very low leaves nothing
# below it: then any port, as before.
((high_port - low_port < 1000)) && low_port=20000 high_port=59999
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((low_port + RANDOM % (high_port - low_port + 1)))
    [[ $used_ports == *" $p "* ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      used_ports+="$p "
      printf -v "$1" '%d' "$p"
      return
    fi
  done
  die "found no free port"
}

# Waits until URL answers (any status), or the process PID has ended.
wait_ready() {
  local url=$1 pid=$2 what=$3 log=$4
  for _ in $(seq 100); do
    if curl -sk -o /dev/null --max-time 2 "$url"; then return; fi
    kill -0 "$pid" 2>/dev/null || die "$what exited before serving; its log:"$'\n'"$(tail -20 "$log")"
    sleep 0.1
  done
  die "$what did not answer at $url within 10 s"
}

# --- certificate, shared by the server and nginx --------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 644 "$work/key.pem"

# --- the server: plain and TLS copies of each binary -----------------------------
# start_server NAME BINARY PORT [tls] [STATE]: a private copy of the binary in
# $work/NAME, whose folder is the program's root, so nothing beside the build's
# binary (a log or state file) is picked up; STATE, when given, is put there as
# its state file first (else an empty one, so that created clusters are kept). The access log goes to standard output: into a file, as
# nginx's does.
start_server() {
  local name=$1 binary=$2 port=$3 tls=${4:-} state=${5:-} dir=$work/$1 scheme=http
  mkdir -p "$dir"
  cp "$binary" "$dir/zorbel-pavlet"
  # An empty state file is an empty registry that the server persists to.
  if [[ -n $state ]]; then cp "$state" "$dir/pavlet.hcl"; else : >"$dir/pavlet.hcl"; fi
  printf 'host = "127.0.0.1"\nport = %d\n' "$port" >"$dir/zorbel-pavlet.hcl"
  if [[ -n $tls ]]; then
    printf 'HTTPSCertificateFile = "%s"\nHTTPSCertificateKeyFile = "%s"\n' \
      "$work/cert.pem" "$work/key.pem" >>"$dir/zorbel-pavlet.hcl"
    scheme=https
  fi
  (cd "$dir" && exec ./zorbel-pavlet --config "$dir/zorbel-pavlet.hcl" >"$dir/access.log" 2>"$dir/server.log" </dev/null) &
  pids+=($!)
  wait_ready "$scheme://127.0.0.1:$port/" "$!" "the server ($name)" "$dir/server.log"
}
free_port s_http
free_port s_tls
start_server server-plain "$bin" "$s_http"
s_base=http://127.0.0.1:$s_http

# The API rows need the registry filled; the other copies read the same state.
state=''
api_status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$s_base/api/ping" || true)
if [[ $api_status == 200 ]]; then
  for i in $(seq "$clusters"); do
    curl -sS --fail --max-time 10 -o /dev/null -H 'Content-Type: application/json' \
      --data "{\"name\":\"bench-$i\",\"description\":\"cluster $i of the benchmark\",\"hostname\":\"db-$i.bench.test\",\"port\":3306,\"profile\":\"default\"}" \
      "$s_base/api/clusters" || die "POST /api/clusters failed (cluster $i)"
  done
  for f in "$work/server-plain/pavlet.hcl" "$work/server-plain/state/pavlet.hcl"; do
    [[ -f $f ]] && state=$f
  done
  [[ -n $state ]] || die "the server wrote no state file after POST /api/clusters"
fi
start_server server-tls "$bin" "$s_tls" tls "$state"
if [[ -n $bin_nm ]]; then
  free_port m_http
  free_port m_tls
  start_server nometrics-plain "$bin_nm" "$m_http" '' "$state"
  start_server nometrics-tls "$bin_nm" "$m_tls" tls "$state"
fi

# --- the bytes to serve, taken from the running server ----------------------------
www=$work/www
mkdir -p "$www/dist" "$www/api"
curl -sS --fail --max-time 10 -o "$www/index.html" "$s_base/"
# Scripts named by the page (relative to its base, "dist/") and by the listing of
# dist/assets/; the largest one is the row's file.
scripts=$({
  grep -o 'src="[^"]*\.js"' "$www/index.html" | sed 's/^src="//; s/"$//; s#^\./##' || true
  curl -s --fail --max-time 10 "$s_base/dist/assets/" | grep -o 'href="[^"]*\.js"' |
    sed 's/^href="//; s/"$//; s#^\./##; s#^#assets/#' || true
} | grep -v -e '^/' -e '://' | sort -u || true)
[[ -n $scripts ]] || die "the index page and dist/assets/ name no script"
script='' script_size=0
for s in $scripts; do
  mkdir -p "$www/dist/$(dirname "$s")"
  curl -sS --fail --max-time 10 -o "$www/dist/$s" "$s_base/dist/$s"
  size=$(stat -c %s "$www/dist/$s")
  if ((size > script_size)); then script=$s script_size=$size; fi
done
script_path=/dist/$script
index_size=$(stat -c %s "$www/index.html")
# The server's own gzip form of the script, for the nginx that serves stored
# gzip files (gzip_static) instead of compressing each reply.
curl -sS --fail --max-time 10 -H 'Accept-Encoding: gzip' -o "$www/dist/$script.gz" "$s_base$script_path"
gzip -t "$www/dist/$script.gz" || die "the server's gzip reply for $script_path is not gzip"
api_paths=()
if [[ $api_status == 200 ]]; then
  for p in ping clusters; do
    curl -sS --fail --max-time 10 -o "$www/api/$p" "$s_base/api/$p" || die "GET /api/$p failed"
    api_paths+=("/api/$p")
  done
  n=$(grep -o '"id":' "$www/api/clusters" | wc -l)
  ((n == clusters)) || die "GET /api/clusters lists $n clusters, not $clusters"
fi
api_type=$(curl -s -o /dev/null -w '%{content_type}' --max-time 10 "$s_base/api/ping" || true)
chmod -R a+rX "$www"

# --- nginx -----------------------------------------------------------------------
# Two virtual servers over the same files: "nginx" compresses each reply (gzip
# on, its default level 1); "nginx-gz" sends the stored .gz file, byte for byte
# the server's gzip reply, as the server sends its stored form.
free_port n_http
free_port n_tls
free_port g_http
free_port g_tls
mkdir -p "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<EOF
# One worker per core, as the server runs one I/O thread per core.
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events {
  worker_connections 4096;
}
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  # The same line layout as the server's access log, one write per request.
  log_format common '\$remote_addr - \$remote_user [\$time_local] "\$request" \$status \$body_bytes_sent';
  access_log $work/nginx/access.log common;
  sendfile on;
  tcp_nopush on;
  # The load tools keep their connections; nginx's default closes one after
  # 1000 requests, which would measure reconnecting rather than serving.
  keepalive_requests 1000000;
  gzip on;
  gzip_types text/css application/javascript;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_certificate $work/cert.pem;
  ssl_certificate_key $work/key.pem;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$n_http;
    listen 127.0.0.1:$n_tls ssl http2;
    root $www;
    location = / {
      try_files /index.html =404;
    }
    # The API's replies, fetched from the server, as static files.
    location /api/ {
      default_type "${api_type:-text/json}";
    }
  }
  server {
    listen 127.0.0.1:$g_http;
    listen 127.0.0.1:$g_tls ssl http2;
    root $www;
    gzip_static on;
    location = / {
      try_files /index.html =404;
    }
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' \
  >"$work/nginx/stdout.log" 2>&1 </dev/null &
pids+=($!)
n_pid=$!
wait_ready "http://127.0.0.1:$n_http/" "$n_pid" nginx "$work/nginx/error.log"

declare -A port_http=([server]=$s_http [nginx]=$n_http [nginx-gz]=$g_http)
declare -A port_tls=([server]=$s_tls [nginx]=$n_tls [nginx-gz]=$g_tls)
if [[ -n $bin_nm ]]; then
  port_http[server-nm]=$m_http
  port_tls[server-nm]=$m_tls
fi

# --- all serve the same bytes ------------------------------------------------------
# check URL ACCEPT EXPECTED [h2] [RAW]: the decoded body equals EXPECTED; with
# ACCEPT "gzip" the reply must be gzip-coded (its size lands in wire_size), and
# with RAW its coded bytes must equal RAW as well.
check() {
  local url=$1 accept=$2 expected=$3 h2=${4:-} raw=${5:-} out=$work/check.body hdr=$work/check.hdr
  local opts=(-sS --fail --max-time 10 -D "$hdr" -o "$out")
  [[ -n $accept ]] && opts+=(-H "Accept-Encoding: $accept")
  [[ -n $h2 ]] && opts+=(-k --http2)
  curl "${opts[@]}" "$url" || die "GET $url failed"
  if [[ -n $h2 ]]; then
    head -1 "$hdr" | grep -q '^HTTP/2 ' || die "$url was not answered over HTTP/2: $(head -1 "$hdr")"
  fi
  if [[ $accept == gzip ]]; then
    grep -qi '^content-encoding: *gzip' "$hdr" || die "$url was not answered gzip-coded"
    [[ -z $raw ]] || cmp -s "$out" "$raw" || die "$url: the gzip bytes differ from $raw"
    wire_size=$(stat -c %s "$out")
    gzip -dc <"$out" >"$out.plain" || die "$url: the body is not gzip"
    mv "$out.plain" "$out"
  fi
  cmp -s "$out" "$expected" || die "$url: the body differs from $expected"
}
declare -A gzip_size
for who in server nginx nginx-gz; do
  raw=''
  [[ $who == nginx-gz ]] && raw=$www/dist/$script.gz
  for base in "http://127.0.0.1:${port_http[$who]}" "https://127.0.0.1:${port_tls[$who]}"; do
    h2=''
    [[ $base == https:* ]] && h2=1
    check "$base/" '' "$www/index.html" "$h2"
    check "$base$script_path" gzip "$www/dist/$script" "$h2" "$raw"
    gzip_size[$who]=$wire_size
    [[ $who == nginx-gz ]] && continue
    for p in "${api_paths[@]+"${api_paths[@]}"}"; do
      check "$base$p" '' "$www$p" "$h2"
    done
  done
done
if [[ -n $bin_nm ]]; then
  for base in "http://127.0.0.1:$m_http" "https://127.0.0.1:$m_tls"; do
    h2=''
    [[ $base == https:* ]] && h2=1
    check "$base/" '' "$www/index.html" "$h2"
    for p in "${api_paths[@]+"${api_paths[@]}"}"; do
      check "$base$p" '' "$www$p" "$h2"
    done
  done
fi

# --- measuring ---------------------------------------------------------------------
# run_wrk / run_h2load URL ACCEPT RAW [REQUESTS] print "REQ_PER_S P50_MS P99_MS
# PROBLEMS" (PROBLEMS: "-" when none) and keep the tool's output in RAW.
to_ms() {
  # wrk's latency: a number with the unit us, ms or s.
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}
run_wrk() {
  local url=$1 accept=$2 raw=$3 opts=(-t"$threads" -c"$conns" -d"${duration}s" --timeout 5s --latency)
  [[ -n $accept ]] && opts+=(-H "Accept-Encoding: $accept")
  timeout $((duration + 30)) wrk "${opts[@]}" "$url" >"$raw" 2>&1 || die "wrk failed on $url: $(tail -3 "$raw")"
  local rps p50 p99 problems
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$raw")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' "$raw")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' "$raw")")
  problems=$(grep -E 'Non-2xx|Socket errors' "$raw" | tr -s ' ' | paste -sd ';' | tr ' ' '_' || true)
  echo "$rps $p50 $p99 ${problems:--}"
}
# h2load runs a number of requests, not a duration: its timing mode (-D) can
# stall at the end of the period while large replies are in flight. The count
# comes from a calibration run (see below), so a run lasts about the duration.
run_h2load() {
  local url=$1 accept=$2 raw=$3 n=$4 log=$3.requests
  local opts=(-c"$conns" -m"$streams" -t"$threads" -n"$n" --log-file="$log")
  [[ -n $accept ]] && opts+=(-H "Accept-Encoding: $accept")
  timeout $((duration * 3 + 30)) h2load "${opts[@]}" "$url" >"$raw" 2>&1 ||
    die "h2load failed on $url: $(tail -3 "$raw")"
  grep -q 'Application protocol: h2' "$raw" || die "h2load did not negotiate h2 with $url"
  local rps p50 p99 problems
  rps=$(awk '/^finished in/ {print $4}' "$raw")
  # Column 3 of the request log: microseconds from the request's start to its end.
  read -r p50 p99 < <(awk -F'\t' '{print $3}' "$log" | sort -n |
    awk '{v[NR] = $1} END { if (NR == 0) { print "nan nan"; exit }
      i50 = int(NR * 0.50 + 0.5); i99 = int(NR * 0.99 + 0.5); if (i50 < 1) i50 = 1; if (i99 < 1) i99 = 1
      printf "%.3f %.3f\n", v[i50] / 1000, v[i99] / 1000 }')
  rm -f "$log"
  problems=$(awk '/^requests:/ { if ($10 + $12 + $14 > 0) printf "failed=%d,errored=%d,timeout=%d", $10, $12, $14 }
    /^status codes:/ { if ($5 + $7 + $9 > 0) printf "non-2xx=%d", $5 + $7 + $9 }' "$raw")
  echo "$rps $p50 $p99 ${problems:--}"
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {
  if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v s="$1" -v n="$2" 'BEGIN { printf "%.2fx", (n > 0 ? s / n : 0) }'; }

# name|tool|path|Accept-Encoding|who
nm=''
[[ -n $bin_nm ]] && nm=server-nm
rows=(
  "HTTP/1.1 (wrk), largest script, gzip|wrk|$script_path|gzip|server nginx nginx-gz"
  "HTTP/1.1 (wrk), index page|wrk|/||server nginx"
  "HTTP/2+TLS (h2load), largest script, gzip|h2load|$script_path|gzip|server nginx nginx-gz"
  "HTTP/2+TLS (h2load), index page|h2load|/||server nginx"
  "HTTP/1.1 (wrk), GET /api/ping|wrk|/api/ping||server $nm nginx"
  "HTTP/1.1 (wrk), GET /api/clusters ($clusters clusters)|wrk|/api/clusters||server $nm nginx"
  "HTTP/2+TLS (h2load), GET /api/ping|h2load|/api/ping||server $nm nginx"
  "HTTP/2+TLS (h2load), GET /api/clusters ($clusters clusters)|h2load|/api/clusters||server $nm nginx"
)
if ((${#api_paths[@]} == 0)); then
  echo "bench/http: GET /api/ping answers $api_status, not 200: the API rows are skipped" >&2
elif [[ -z $bin_nm ]]; then
  echo "bench/http: no binary without request metrics (see the top of this script):" \
    "the API rows measure the server and nginx only" >&2
fi
echo "bench/http: $threads cores, $rounds rounds of ${duration}s per row and server; script $script_path" \
  "($script_size bytes; gzip replies: server ${gzip_size[server]}, nginx ${gzip_size[nginx]} bytes)," \
  "index page ($index_size bytes)" >&2
mkdir -p "$work/raw"
table=()
api_table=()
declare -A rps p50 p99 count
for row in "${rows[@]}"; do
  IFS='|' read -r name tool path accept targets <<<"$row"
  [[ $name =~ ${BENCH_ONLY:-.} ]] || continue
  [[ $path == /api/* && ! -f $www$path ]] && continue
  rps=() p50=() p99=() count=()
  if [[ $tool == h2load ]]; then
    # Calibration, also a warm-up: two batches of every stream, then enough
    # requests for about the duration at the rate found.
    min=$((conns * streams * 2))
    for who in $targets; do
      result=$(run_h2load "https://127.0.0.1:${port_tls[$who]}$path" "$accept" \
        "$work/raw/calibrate-${path//\//_}-$who.txt" "$min")
      count[$who]=$(awk -v r="${result%% *}" -v d="$duration" -v m="$min" \
        'BEGIN { n = int(r * d); print (n > m ? n : m) }')
    done
  fi
  for r in $(seq "$rounds"); do
    for who in $targets; do
      if [[ $tool == wrk ]]; then
        url=http://127.0.0.1:${port_http[$who]}$path
      else
        url=https://127.0.0.1:${port_tls[$who]}$path
      fi
      raw=$work/raw/$tool-${path//\//_}-$who-$r.txt
      result=$(run_$tool "$url" "$accept" "$raw" "${count[$who]:-}")
      read -r vrps v50 v99 problems <<<"$result"
      echo "  $name | $who round $r: $vrps req/s, p50 $v50 ms, p99 $v99 ms" >&2
      [[ $problems == - ]] || echo "  WARNING: $who answered with errors: $problems" >&2
      rps[$who]+=" $vrps"
      p50[$who]+=" $v50"
      p99[$who]+=" $v99"
    done
  done
  s=$(median <<<"${rps[server]}")
  n=$(median <<<"${rps[nginx]}")
  if [[ $path == /api/* ]]; then
    line="| $name | $(printf '%.0f' "$s")"
    if [[ -n ${rps[server-nm]:-} ]]; then
      m=$(median <<<"${rps[server-nm]}")
      line+=" | $(printf '%.0f' "$m")"
    else
      m=''
      line+=" | -"
    fi
    line+=" | $(printf '%.0f' "$n") | $(ratio "$s" "$n")"
    if [[ -n $m ]]; then
      line+=" | $(ratio "$m" "$n") | $(ratio "$s" "$m")"
    else
      line+=" | - | -"
    fi
    line+=" | $(median <<<"${p50[server]}") / $(median <<<"${p99[server]}")"
    line+=" | $(median <<<"${p50[nginx]}") / $(median <<<"${p99[nginx]}") |"
    api_table+=("$line")
    continue
  fi
  line="| $name | $(printf '%.0f' "$s") | $(printf '%.0f' "$n") | $(ratio "$s" "$n")"
  line+=" | $(median <<<"${p50[server]}") / $(median <<<"${p99[server]}")"
  line+=" | $(median <<<"${p50[nginx]}") / $(median <<<"${p99[nginx]}")"
  if [[ -n ${rps[nginx-gz]:-} ]]; then
    g=$(median <<<"${rps[nginx-gz]}")
    line+=" | $(printf '%.0f' "$g") | $(ratio "$s" "$g") |"
  else
    line+=" | - | - |"
  fi
  table+=("$line")
done

echo
if ((${#table[@]})); then
  echo "| row | server req/s | nginx req/s | ratio | server p50 / p99 ms | nginx p50 / p99 ms" \
    "| nginx, stored gzip req/s | ratio |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${table[@]}"
  echo
fi
if ((${#api_table[@]})); then
  echo "| row | server req/s | server without request metrics req/s | nginx req/s | server / nginx" \
    "| without metrics / nginx | server / without metrics | server p50 / p99 ms | nginx p50 / p99 ms |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${api_table[@]}"
  echo
fi
echo "Medians of $rounds rounds of ${duration} s (h2load: a request count calibrated to about that)," \
  "$conns connections (h2load: $conns clients x $streams streams), $threads cores shared by the" \
  "load tool and the servers. nginx: gzip on (level 1, per reply); \"stored gzip\": gzip_static" \
  "with the server's own gzip bytes."
