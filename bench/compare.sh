#!/usr/bin/env bash
# Times the same join with join_bench and with the ffmpeg tool, alternating
# the two, and prints the medians and the ratios (ours / ffmpeg) of wall time,
# peak memory and peak thread count, with default threads and with one thread.
# For a join of many clips: bench/compare.sh --inputs 100 --duration 1
#
#   bench/compare.sh [--runs N] [--inputs N] [--duration S] [--input-size WxH]
#                    [--size WxH] [--bench PATH] [input files...]
#
# Both programs are measured the same way, from outside: /usr/bin/time gives
# elapsed seconds and maximum resident set size (so both figures include
# starting the process and loading the media libraries), and the threads of
# the measured process are counted every 20 ms while it runs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
runs=5
inputs=3
duration=10
input_size=640x360
size=1280x720
bench=
files=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --inputs) inputs=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --input-size) input_size=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --bench) bench=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) files+=("$1"); shift ;;
  esac
done
if [ -z "$bench" ]; then
  for b in "$here/../build/bench/join_bench" "$here/join_bench"; do
    [ -x "$b" ] && { bench=$b; break; }
  done
fi
[ -x "${bench:-}" ] || { echo "join_bench not found: build the project or pass --bench" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/join_compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <("$bench" --generate-only --keep --workdir "$work" --inputs "$inputs" \
                         --duration "$duration" --input-size "$input_size")
fi
n=${#files[@]}
[ "$n" -ge 2 ] || { echo "at least two inputs are needed" >&2; exit 2; }
w=${size%x*}
h=${size#*x}

# The join program's default output: MPEG-4 at 8328 kbit/s with a 4:3 display
# aspect, AAC 128 kbit/s 44100 Hz, 30 frames a second.
ffmpeg_cmd() {  # $1: "1" for one thread
  local one=$1 graph="" links="" i
  local cmd=(ffmpeg -nostdin -hide_banner -loglevel error -y)
  for ((i = 0; i < n; i++)); do
    [ "$one" = 1 ] && cmd+=(-threads 1)
    cmd+=(-i "${files[$i]}")
    graph+="[$i:v]scale=$w:$h,setsar=1,fps=30[v$i];[$i:a]aresample=44100[a$i];"
    links+="[v$i][a$i]"
  done
  graph+="${links}concat=n=$n:v=1:a=1[v][a]"
  cmd+=(-filter_complex "$graph" -map "[v]" -map "[a]"
        -c:v mpeg4 -b:v 8328k -aspect 4:3 -r 30 -c:a aac -b:a 128k -ar 44100)
  # In 5.1 -filter_threads covers simple graphs only; the concat graph is a
  # complex one, so its own switch is given as well.
  [ "$one" = 1 ] && cmd+=(-threads 1 -filter_threads 1 -filter_complex_threads 1)
  cmd+=("$work/theirs.mp4")
  printf '%q ' "${cmd[@]}"
}

ours_cmd() {
  local cmd=("$bench" --output "$work/ours.mp4" --keep --workdir "$work" --size "$size")
  [ "$1" = 1 ] && cmd+=(--threads 1)
  cmd+=("${files[@]}")
  printf '%q ' "${cmd[@]}"
}

# The largest thread count among the processes below $1 (the timed program
# is a grandchild: time, then bash), sampled until $1 ends.
peak_threads() {
  local root=$1 peak=0 now
  while kill -0 "$root" 2>/dev/null; do
    now=$(ps -e -o ppid=,pid=,nlwp= | awk -v root="$root" '
      { parent[$2] = $1; threads[$2] = $3 }
      END {
        best = 0
        for (p in parent) {
          q = p
          while (q in parent && q != root) q = parent[q]
          if (q == root && threads[p] > best) best = threads[p]
        }
        print best
      }')
    [ "${now:-0}" -gt "$peak" ] && peak=$now
    sleep 0.02
  done
  echo "$peak"
}

# Prints "seconds kilobytes threads" of one run; fails with the program's errors.
measure() {
  local out="$work/time.txt" pid threads
  /usr/bin/time -f '%e %M' -o "$out" bash -c "$1 >/dev/null 2>$work/err.txt" &
  pid=$!
  threads=$(peak_threads "$pid")
  if ! wait "$pid"; then
    cat "$work/err.txt" >&2
    return 1
  fi
  echo "$(tail -n 1 "$out") $threads"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

describe() {  # codec, size and duration of each stream of a file
  ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,duration \
    -of compact=p=0:nk=1 "$1" | tr '\n' ' '
}

echo "inputs: $n x ${duration}s ${input_size} -> ${size}, runs: $runs, cores: $(nproc)"
for one in 0 1; do
  label=$([ "$one" = 1 ] && echo "one thread" || echo "default threads")
  ours=$(ours_cmd "$one")
  theirs=$(ffmpeg_cmd "$one")
  : >"$work/ours.txt"
  : >"$work/theirs.txt"
  for ((r = 0; r < runs; r++)); do
    # Alternate which goes first, so neither always runs on a warm cache.
    if [ $((r % 2)) -eq 0 ]; then
      measure "$ours" >>"$work/ours.txt"
      measure "$theirs" >>"$work/theirs.txt"
    else
      measure "$theirs" >>"$work/theirs.txt"
      measure "$ours" >>"$work/ours.txt"
    fi
  done
  ow=$(cut -d' ' -f1 "$work/ours.txt" | median)
  om=$(cut -d' ' -f2 "$work/ours.txt" | median)
  tw=$(cut -d' ' -f1 "$work/theirs.txt" | median)
  tm=$(cut -d' ' -f2 "$work/theirs.txt" | median)
  ot=$(cut -d' ' -f3 "$work/ours.txt" | median)
  tt=$(cut -d' ' -f3 "$work/theirs.txt" | median)
  echo "[$label]"
  echo "  ours:   $(describe "$work/ours.mp4")"
  echo "  ffmpeg: $(describe "$work/theirs.mp4")"
  awk -v ow="$ow" -v tw="$tw" -v om="$om" -v tm="$tm" -v ot="$ot" -v tt="$tt" 'BEGIN {
    printf "  wall time median: ours %.2f s, ffmpeg %.2f s, ratio %.2f\n", ow, tw, (tw > 0 ? ow / tw : 0)
    printf "  peak memory median: ours %d KiB, ffmpeg %d KiB, ratio %.2f\n", om, tm, (tm > 0 ? om / tm : 0)
    printf "  peak threads median: ours %d, ffmpeg %d\n", ot, tt
  }'
done
