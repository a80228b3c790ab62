#!/usr/bin/env bash
# Relay benchmark: the server's WebSocket-to-TCP relay against raw TCP, a plain
# TCP relay (socat) and websockify, in one run.
#
#   bench/relay/run.sh [BINARY]
#
# BINARY defaults to $PAVLET_BIN, then build/release/zorbel-pavlet. The tools come
# from bench/relay/setup (socat, websockify, g++ and the Asio headers).
#
# What it does:
#   1. builds the load generator (bench/relay/loadgen.cpp, g++ -O2) into
#      build/bench-relay/ unless it is up to date;
#   2. starts, on loopback ports, the generator's backend (sink, source and echo
#      on one port: the first byte of a connection picks the role), socat
#      (-b32768, TCP_NODELAY both sides, a child per connection), websockify
#      (Debian's, binary frames, no sub-protocol needed) and the server (its
#      default configuration, which accepts explicit hostname and port);
#   3. measures each row against each of them in BENCH_ROUNDS rounds (default 3)
#      of BENCH_DURATION seconds (default 5) after a warm-up of BENCH_WARMUP
#      seconds (default 1), the targets in turn within each round;
#   4. prints two Markdown tables of medians: the figures with the ratios, and
#      the CPU of the generator, the relay and the backend in each row (percent
#      of one core over the measured window), to show which one was the limit.
#
# Rows: throughput up (client to backend) with 16 KiB and 64 KiB messages,
# throughput down with the backend writing 16 KiB and 64 KiB at a time, the
# round trip of one 64-byte message (p50, p99), relayed connections opened per
# second (32 in parallel, one round trip each, then an orderly close) and the
# PSS growth of the relay's process tree per idle relayed connection, the largest
# of the rounds (BENCH_IDLE_CONNS, default 2000; websockify forks a Python
# process per connection, so it gets BENCH_IDLE_CONNS_WEBSOCKIFY, default 200).
#
# BENCH_TARGETS (default "raw socat websockify pavlet") picks the columns;
# BENCH_ONLY=REGEX runs only the rows whose name matches; BENCH_KEEP=1 keeps the
# working folder (logs). Everything stays on 127.0.0.1, every tool run is
# bounded by `timeout`, and every process started here is stopped by its pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-${PAVLET_BIN:-$root/build/release/zorbel-pavlet}}
duration=${BENCH_DURATION:-5}
warmup=${BENCH_WARMUP:-1}
rounds=${BENCH_ROUNDS:-3}
idle_conns=${BENCH_IDLE_CONNS:-2000}
idle_conns_wsfy=${BENCH_IDLE_CONNS_WEBSOCKIFY:-200}
parallel=32
read -r -a targets <<<"${BENCH_TARGETS:-raw socat websockify pavlet}"

die() {
  echo "bench/relay: $*" >&2
  exit 1
}
has_target() { [[ " ${targets[*]} " == *" $1 "* ]]; }

[[ $duration =~ ^[0-9]+([.][0-9]+)?$ ]] && awk -v d="$duration" 'BEGIN { exit !(d > 0 && d <= 60) }' ||
  die "BENCH_DURATION must be a number of seconds in (0, 60]"
[[ $rounds =~ ^[1-9][0-9]?$ ]] || die "BENCH_ROUNDS must be 1 to 99"
for t in "${targets[@]}"; do
  [[ $t =~ ^(raw|socat|websockify|pavlet)$ ]] || die "unknown target $t in BENCH_TARGETS"
done
if has_target pavlet; then
  [[ -x $bin ]] || die "no server binary at $bin (build the release preset, pass the binary, or leave pavlet out of BENCH_TARGETS)"
fi
for tool in g++ socat websockify curl awk; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is missing: run bench/relay/setup as root"
done

# 2,000 relayed connections hold 4,000 descriptors in the relay and 2,000 in the
# generator: every process started here inherits the raised limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
(($(ulimit -n) >= 2 * idle_conns + 100)) || die "the open-file limit ($(ulimit -n)) is too low for $idle_conns connections"

# --- the load generator ------------------------------------------------------------
gen_dir=$root/build/bench-relay
gen=$gen_dir/loadgen
mkdir -p "$gen_dir"
if [[ ! -x $gen || $here/loadgen.cpp -nt $gen ]]; then
  echo "bench/relay: building the load generator" >&2
  g++ -O2 -std=c++23 -o "$gen.tmp" "$here/loadgen.cpp" -lpthread || die "the load generator does not build"
  mv "$gen.tmp" "$gen"
fi

work=$(mktemp -d /tmp/pavlet-bench-relay.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]+"${pids[@]}"}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]+"${pids[@]}"}"; do
    timeout 15 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  done
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then
    echo "bench/relay: working folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# free_port VAR: as in bench/http/run.sh, a port nothing listens on and this run
# has not handed out yet.
used_ports=" "
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 12000))
    [[ $used_ports == *" $p "* ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      used_ports+="$p "
      printf -v "$1" '%d' "$p"
      return
    fi
  done
  die "found no free port"
}

# wait_port PORT PID WHAT LOG: until something accepts on PORT, or PID ended.
wait_port() {
  local port=$1 pid=$2 what=$3 log=$4
  for _ in $(seq 150); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return; fi
    kill -0 "$pid" 2>/dev/null || die "$what exited before listening; its log:"$'\n'"$(tail -20 "$log")"
    sleep 0.1
  done
  die "$what did not listen on port $port within 15 s"
}

# The ports stay below the kernel's ephemeral range (32768 and up), so the many
# short connections of the rate row never take one of them.
free_port p_backend
"$gen" backend "$p_backend" >"$work/backend.log" 2>&1 </dev/null &
pids+=($!)
backend_pid=$!
wait_port "$p_backend" "$backend_pid" "the backend" "$work/backend.log"

declare -A url relay_pid
url[raw]=tcp://127.0.0.1:$p_backend
relay_pid[raw]=0

if has_target socat; then
  free_port p_socat
  socat -b32768 "TCP-LISTEN:$p_socat,bind=127.0.0.1,reuseaddr,fork,backlog=4096,nodelay" \
    "TCP:127.0.0.1:$p_backend,nodelay" >"$work/socat.log" 2>&1 </dev/null &
  pids+=($!)
  relay_pid[socat]=$!
  url[socat]=tcp://127.0.0.1:$p_socat
  wait_port "$p_socat" "${relay_pid[socat]}" socat "$work/socat.log"
fi

if has_target websockify; then
  free_port p_wsfy
  # Its log line per connection goes to a file, as the server's does.
  websockify "127.0.0.1:$p_wsfy" "127.0.0.1:$p_backend" >"$work/websockify.log" 2>&1 </dev/null &
  pids+=($!)
  relay_pid[websockify]=$!
  url[websockify]=ws://127.0.0.1:$p_wsfy/
  wait_port "$p_wsfy" "${relay_pid[websockify]}" websockify "$work/websockify.log"
fi

if has_target pavlet; then
  # A private copy of the binary: its folder is the program's root, so nothing
  # beside the build's binary (a log or state file) is picked up.
  mkdir -p "$work/server"
  cp "$bin" "$work/server/zorbel-pavlet"
  free_port p_pavlet
  "$work/server/zorbel-pavlet" --host 127.0.0.1 --port "$p_pavlet" \
    >"$work/server/stdout.log" 2>"$work/server/server.log" </dev/null &
  pids+=($!)
  relay_pid[pavlet]=$!
  url[pavlet]="ws://127.0.0.1:$p_pavlet/proxy?hostname=127.0.0.1&port=$p_backend"
  wait_port "$p_pavlet" "${relay_pid[pavlet]}" "the server" "$work/server/server.log"
  # The relay must answer the handshake before anything is measured.
  timeout 20 "$gen" rtt --target "${url[pavlet]}" --warmup 0 --duration 0.2 >/dev/null 2>"$work/probe.log" ||
    die "the server at port $p_pavlet does not relay: $(tail -3 "$work/probe.log")"
fi

# --- measuring ----------------------------------------------------------------------
# run_gen TARGET MODE ARGS...: prints the generator's RESULT line (fields key=value).
run_gen() {
  local who=$1 mode=$2 out
  shift 2
  out=$(timeout $((${duration%.*} + ${warmup%.*} + 200)) "$gen" "$mode" --target "${url[$who]}" \
    --backend-pid "$backend_pid" --relay-pid "${relay_pid[$who]}" --warmup "$warmup" --duration "$duration" \
    "$@" 2>>"$work/gen-$who.log") || die "$mode against $who failed: $(tail -3 "$work/gen-$who.log")"
  grep '^RESULT ' <<<"$out" || die "$mode against $who printed no result: $out"
}
field() { tr ' ' '\n' <<<"$2" | awk -F= -v k="$1" '$1 == k { print $2 }'; }

median() { tr ' ' '\n' | awk NF | sort -g | awk '{v[NR] = $1} END {
  if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { tr ' ' '\n' | awk NF | sort -g | awk '{v = $1} END { print (NR ? v : "-") }'; }
ratio() { awk -v s="$1" -v n="$2" 'BEGIN { if (s == "-" || n == "-" || n <= 0) print "-"; else printf "%.2fx", s / n }'; }

# name|mode|args|unit|target check (awk on p = pavlet, s = socat, w = websockify)|target text
rows=(
  "throughput up, 16 KiB messages|up|--msg 16384 --backend $p_backend|MiB/s|p >= 0.9 * s && p >= 4 * w|>= 0.9x socat, >= 4x websockify"
  "throughput up, 64 KiB messages|up|--msg 65536 --backend $p_backend|MiB/s|p >= 0.9 * s && p >= 4 * w|>= 0.9x socat, >= 4x websockify"
  "throughput down, 16 KiB writes|down|--msg 16384|MiB/s|p >= 0.9 * s|>= 0.9x socat"
  "throughput down, 64 KiB writes|down|--msg 65536|MiB/s|p >= 0.9 * s|>= 0.9x socat"
  "round trip 64 B, p50|rtt||us|p <= 1.3 * s|<= 1.3x socat"
  "round trip 64 B, p99|rtt-p99||us||"
  "connections opened|rate|--parallel $parallel|conn/s|p >= 2000|>= 2000/s"
  "memory per idle connection (PSS)|idle|--parallel $parallel|KiB|p <= 64|<= 64 KiB"
)

echo "bench/relay: $(nproc) cores, $rounds rounds of ${duration}s (+${warmup}s warm-up) per row and target;" \
  "targets: ${targets[*]}" >&2
table=() cpu_table=()
for row in "${rows[@]}"; do
  IFS='|' read -r name mode args unit check goal <<<"$row"
  [[ $name =~ ${BENCH_ONLY:-.} ]] || continue
  # The p99 row is filled from the p50 row's runs.
  [[ $mode == rtt-p99 ]] && continue
  declare -A vals=() p99s=() cpus=()
  for r in $(seq "$rounds"); do
    for who in "${targets[@]}"; do
      extra=()
      if [[ $mode == idle ]]; then
        [[ $who == raw ]] && continue
        n=$idle_conns
        [[ $who == websockify ]] && ((idle_conns_wsfy < n)) && n=$idle_conns_wsfy
        extra=(--conns "$n")
      fi
      read -r -a a <<<"$args"
      result=$(run_gen "$who" "$mode" "${a[@]}" "${extra[@]+"${extra[@]}"}")
      v=$(field value "$result")
      vals[$who]+=" $v"
      [[ $mode == rtt ]] && p99s[$who]+=" $(field p99 "$result")"
      for c in gen relay backend; do
        cv=$(field "cpu_$c" "$result")
        [[ $cv == - ]] || cpus[$who.$c]+=" $cv"
      done
      errs=$(field errors "$result")
      [[ -z $errs || $errs == 0 ]] || echo "  WARNING: $who: $errs failed connections (see $work/gen-$who.log)" >&2
      failed=$(field failed "$result")
      [[ -z $failed || $failed == 0 ]] || echo "  WARNING: $who: $failed idle connections failed" >&2
      detail="cpu % gen $(field cpu_gen "$result"), relay $(field cpu_relay "$result"), backend $(field cpu_backend "$result")"
      [[ $mode == rtt ]] && detail="p99 $(field p99 "$result") us, $detail"
      [[ $mode == idle ]] && detail="$(field conns "$result") connections, PSS $(field pss_before "$result") -> $(field pss_after "$result") KiB"
      echo "  $name | $who round $r: $v $unit ($detail)" >&2
    done
  done
  # The idle row takes the largest of its rounds: the first round finds the
  # relay's heap cold, later rounds reuse what the earlier connections freed.
  emit() {
    local name=$1 check=$2 goal=$3 unit=$4 agg=$6
    local -n src=$5
    local -A m=()
    local who line verdict=-
    for who in raw socat websockify pavlet; do
      m[$who]=$($agg <<<"${src[$who]:-}")
    done
    line="| $name ($unit) | ${m[raw]} | ${m[socat]} | ${m[websockify]} | ${m[pavlet]}"
    line+=" | $(ratio "${m[pavlet]}" "${m[socat]}") | $(ratio "${m[pavlet]}" "${m[websockify]}")"
    if [[ -n $check && ${m[pavlet]} != - ]]; then
      verdict=$(awk -v p="${m[pavlet]}" -v s="${m[socat]}" -v w="${m[websockify]}" \
        "BEGIN { if (s == \"-\") s = 0; if (w == \"-\") w = 0; print (($check) ? \"met\" : \"MISSED\") }")
      verdict="$goal: $verdict"
    elif [[ -n $check ]]; then
      verdict="$goal"
    fi
    table+=("$line | $verdict |")
  }
  agg=median
  [[ $mode == idle ]] && agg=maximum
  emit "$name" "$check" "$goal" "$unit" vals "$agg"
  if [[ $mode == rtt ]]; then
    emit "round trip 64 B, p99" "" "" us p99s median
  fi
  [[ $mode == idle ]] && continue
  line="| $name"
  for who in raw socat websockify pavlet; do
    if has_target "$who" && [[ -n ${cpus[$who.gen]:-} ]]; then
      line+=" | $(median <<<"${cpus[$who.gen]}") / $(median <<<"${cpus[$who.relay]:-}") / $(median <<<"${cpus[$who.backend]}")"
    else
      line+=" | -"
    fi
  done
  cpu_table+=("$line |")
  unset vals p99s cpus
done

echo
echo "| row | raw TCP | socat | websockify | pavlet | pavlet/socat | pavlet/websockify | target |"
echo "|---|---:|---:|---:|---:|---:|---:|---|"
printf '%s\n' "${table[@]}"
echo
echo "CPU, percent of one core over the measured window (generator / relay / backend):"
echo
echo "| row | raw TCP | socat | websockify | pavlet |"
echo "|---|---:|---:|---:|---:|"
printf '%s\n' "${cpu_table[@]}"
echo
echo "Medians of $rounds rounds of ${duration} s after ${warmup} s of warm-up, $(nproc) cores shared by" \
  "the generator, the relay and the backend; one connection for throughput and round trips," \
  "$parallel in parallel for connections opened; idle: $idle_conns connections" \
  "(websockify: $idle_conns_wsfy), PSS growth of the relay's process tree divided by the connections," \
  "the largest of the rounds (the first round meets a cold heap; later ones reuse freed memory)."
