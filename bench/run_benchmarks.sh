#!/bin/bash
# Runs the benchmarks of a host build (and, given one, an armhf build under
# qemu-arm) and prints their figures. Ratios, not times, are what count.
#
#   bench/run_benchmarks.sh [--smoke] HOST_BUILD [ARMHF_BUILD]
#
# --smoke runs each benchmark briefly: that they build and run.
set -eu
smoke=
if [ "${1:-}" = "--smoke" ]; then smoke=1; shift; fi
host=$1
arm=${2:-}
top=$(cd "$(dirname "$0")/.." && pwd)

pairs=${BENCH_PAIRS:-30}; warmup=5; web_seconds=5; web_rounds=5
[ -n "$smoke" ] && { pairs=2; warmup=0; web_seconds=1; web_rounds=1; }
cpus=$(nproc)
cpu=$((cpus - 1))           # the programs and the server
others="0-$((cpu > 0 ? cpu - 1 : 0))"  # wrk

if [ -e /usr/sbin/check_sc.sh ]; then
  echo "note: /usr/sbin/check_sc.sh exists here; the figures include what it does"
fi
# The scratch folder, its device store and (later) the server.
SERVER_PREFIX="taskset -c $cpu"
. "$top/tests/e2e/server_lib.sh"
store="$work/store"
echo 0 > "$store/ipc_13_1"

# whole_process RUNNER-ARGS...: process_bench with the request kinds.
whole_process() {
  local label=$1 a_name=$2 a_cmd=$3 b_name=$4 b_cmd=$5
  local kind query
  for kind in cgi_SC_ready other none; do
    case $kind in
      cgi_SC_ready) query=QUERY_STRING=cmd=cgi_SC_ready ;;
      other) query=QUERY_STRING=cmd=reboot ;;
      none) query=QUERY_STRING= ;;
    esac
    echo "-- $label, request: $kind"
    # shellcheck disable=SC2086
    "$host/bench/process_bench" --pairs "$pairs" --warmup "$warmup" --cpu "$cpu" \
      --env REQUEST_METHOD=GET --env "$query" --env PATH=/usr/bin:/bin \
      --env "DEVICE_STORE_DIR=$store" \
      --a "$a_name" $a_cmd --b "$b_name" $b_cmd
  done
}

echo "== Whole process, pinned to CPU $cpu, $pairs pairs after $warmup warm-up pairs"
whole_process "host" reference "$host/bench/reference_sc_ready" \
  sc_ready.cgi "$host/cgi/sc_ready.cgi"
echo "-- the script line itself (sh /usr/sbin/check_sc.sh > /dev/null): the reference with and without it"
"$host/bench/process_bench" --pairs "$pairs" --warmup "$warmup" --cpu "$cpu" \
  --env REQUEST_METHOD=GET --env QUERY_STRING=cmd=cgi_SC_ready --env PATH=/usr/bin:/bin \
  --env "DEVICE_STORE_DIR=$store" \
  --a reference_no_script "$host/bench/reference_no_script" \
  --b reference "$host/bench/reference_sc_ready"

echo "-- the script's environment cleaned of function definitions: 10,000 against 40,000 (target <= 5)"
"$host/bench/process_bench" --pairs "$pairs" --warmup "$warmup" --cpu "$cpu" \
  --env REQUEST_METHOD=GET --env QUERY_STRING=cmd=cgi_SC_ready --env PATH=/usr/bin:/bin \
  --env "DEVICE_STORE_DIR=$store" --a-functions 10000 --b-functions 40000 \
  --a functions_10000 "$host/cgi/sc_ready.cgi" --b functions_40000 "$host/cgi/sc_ready.cgi"

if [ -n "$arm" ]; then
  sysroot=$(sed -n 's/^CROSS_SYSROOT:PATH=//p' "$arm/CMakeCache.txt")
  qemu="$(command -v qemu-arm) -L $sysroot -cpu cortex-a9"
  echo "== armhf under qemu-arm (the ratio counts, not the time)"
  whole_process "armhf" reference "$qemu $arm/bench/reference_sc_ready" \
    sc_ready.cgi "$qemu $arm/cgi/sc_ready.cgi"
fi

echo "== Through lighttpd on 127.0.0.1 (server and programs on CPU $cpu, wrk on $others), ${web_seconds}s a run"
serve_program "$host/cgi/sc_ready.cgi"
cp "$host/bench/reference_sc_ready" "$work/www/reference.cgi"
start_server
# Rounds of A B, each wrk run on a fresh pair, so that drift in the
# machine falls on both alike; the ratio is the median of the rounds'.
wrk_run() {  # wrk_run NAME: prints requests/s, then the latency line
  taskset -c "$others" wrk -t2 -c8 -d"${web_seconds}s" --latency \
    "${base%/sc_ready.cgi}/$1.cgi?cmd=cgi_SC_ready" |
    awk '/^Requests\/sec:/ { rps = $2 }
         $1 == "50%" || $1 == "90%" || $1 == "99%" { lat = lat sprintf("p%s %s  ", substr($1, 1, 2), $2) }
         /Non-2xx|Socket errors/ { err = err $0 }
         END { print rps; print lat err }'
}
ratios=
for round in $(seq 1 "$web_rounds"); do
  for name in reference sc_ready; do
    out=$(wrk_run "$name")
    printf 'round %d  %-14s %10s requests/s  %s\n' "$round" "$name.cgi" \
      "$(echo "$out" | sed -n 1p)" "$(echo "$out" | sed -n 2p)"
    case $name in
      reference) rps_reference=$(echo "$out" | sed -n 1p) ;;
      sc_ready) rps_sc_ready=$(echo "$out" | sed -n 1p) ;;
    esac
  done
  ratios="$ratios $(awk -v a="$rps_reference" -v b="$rps_sc_ready" 'BEGIN { print b / a }')"
done
echo "$ratios" | tr ' ' '\n' | sed '/^$/d' | sort -g |
  awk '{ r[NR] = $1 } END { m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2;
        printf "ratio        %.3fx requests/s of the reference, median of %d rounds (target >= 0.95)\n", m, NR }'

echo "== Helpers"
if [ -n "$smoke" ]; then
  BENCH_EXTRA_PROCESSES=20 "$host/bench/helpers_bench" --benchmark_min_time=0.001
else
  taskset -c "$cpu" "$host/bench/helpers_bench" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
fi
