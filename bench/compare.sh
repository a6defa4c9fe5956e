#!/usr/bin/env bash
# Side by side: Kwelvox's FX chains against other pitch shifters, on one 60 s signal.
#   bench/compare.sh [RUNS]      (default 5 timing runs per tool; installs what it lacks)
# Prints Markdown tables: realtime factor (audio seconds per CPU second, median of RUNS),
# peak memory, and on a pure 100 Hz tone the pitch error in cents and the share of energy
# within +-10 Hz of the target; the whole router against soundstretch doing both shifts; and
# per tool the partials and spur of a 60 + 90 Hz two-tone, a kick drum's pre-echo and rise
# (-30 to -6 dB of its peak), and a sweep's tracking error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
runs=${1:-5}

"$root/scripts/install-deps.sh" bench
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKWELVOX_BUILD_TESTS=OFF \
  -DKWELVOX_BUILD_GUI=OFF -DKWELVOX_BUILD_BENCH=ON >/dev/null
cmake --build "$root/build/bench" --target kwelvox-cli >/dev/null
cli="$root/build/bench/tools/kwelvox-cli"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
analyze="$work/tone_analyze"
g++ -O2 -std=c++17 -o "$analyze" "$here/tone_analyze.cpp" $(pkg-config --cflags --libs sndfile fftw3)

# The signals, sox only: a music-like minute (bass tones with tremolo, a mid tone, pink noise)
# and a pure 100 Hz tone.
F=(-r 48000 -e floating-point -b 32 -c 2)
sox -n "${F[@]}" "$work/bass.wav" synth 60 sine 40 sine 55 sine 82.4 gain -16 tremolo 2 60
sox -n "${F[@]}" "$work/mid.wav" synth 60 sine 440 gain -22 tremolo 5.5 40
sox -n "${F[@]}" "$work/pink.wav" synth 60 pinknoise gain -n -30
sox -m "$work/bass.wav" "$work/mid.wav" "$work/pink.wav" "${F[@]}" "$work/music60.wav" fade t 0.05 60 0.05
sox -n "${F[@]}" "$work/sine100.wav" synth 10 sine 100 gain -6
for f in music60 sine100; do sox "$work/$f.wav" -e signed-integer -b 32 "$work/${f}_i32.wav"; done

# Kwelvox: FX low-passes refused (0 Hz), so each FX channel is its pitch shifter alone; a render
# runs every chain of the router (main, x2 and x3) whatever is switched on.
mkdir -p "$work/kw"
printf '[config]\ndevice=1\npass1=0\npass2=0\n' >"$work/kw/cfg.ini"

cmd_for() {  # tool factor input(music60|sine100) out -> sets CMD
  local t=$1 f=$2 in=$work/$3.wav in32=$work/${3}_i32.wav out=$4
  local st; st=$([ "$f" = 2 ] && echo 12 || echo 19.01955)
  local ct; ct=$([ "$f" = 2 ] && echo 1200 || echo 1901.955)
  case $t in
    kwelvox) CMD=(sh -c "cd '$work/kw' && '$cli' render '$in' '$out.d' --on fx$((f - 1)) 2>/dev/null && mv '$out.d/out1.wav' '$out'") ;;
    rubberband-R3) CMD=(rubberband -q -3 -R -f "$f" "$in" "$out") ;;
    rubberband-R2) CMD=(rubberband -q -R -f "$f" "$in" "$out") ;;
    soundstretch) CMD=(soundstretch "$in32" "$out" -pitch="$st") ;;
    sox) CMD=(sox "$in" -e floating-point -b 32 "$out" pitch "$ct") ;;
  esac
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

echo "| tool | factor | RTF (60 s / CPU s, median of $runs) | peak RSS (MB) | 100 Hz: pitch error (cents) | 100 Hz: energy within +-10 Hz (dB) |"
echo "|---|---|---|---|---|---|"
for tool in kwelvox rubberband-R3 rubberband-R2 soundstretch sox; do
  for f in 2 3; do
    rtfs=() mem=0
    for ((i = 0; i < runs; i++)); do
      cmd_for "$tool" "$f" music60 "$work/out.wav"
      /usr/bin/time -f "%U %S %M" -o "$work/time" "${CMD[@]}" >/dev/null 2>&1
      read -r user sys rss <"$work/time"
      rtfs+=("$(awk -v u="$user" -v s="$sys" 'BEGIN {c = u + s; print (c > 0 ? 60 / c : 0)}')")
      mem=$((rss > mem ? rss : mem))
      rm -rf "$work/out.wav" "$work/out.wav.d"
    done
    rtf=$(printf '%s\n' "${rtfs[@]}" | median)
    cmd_for "$tool" "$f" sine100 "$work/tone.wav"
    "${CMD[@]}" >/dev/null 2>&1
    line=$("$analyze" tone "$work/tone.wav" $((100 * f)))
    rm -rf "$work/tone.wav" "$work/tone.wav.d"
    cents=$(sed -n 's/.* cents=\([^ ]*\).*/\1/p' <<<"$line")
    inband=$(sed -n 's/.* inband_db=\([^ ]*\).*/\1/p' <<<"$line")
    printf '| %s | x%s | %.1f | %.1f | %s | %s |\n' "$tool" "$f" "$rtf" "$(awk -v m="$mem" 'BEGIN {print m / 1024}')" \
      "$cents" "$inband"
  done
done
echo
echo "kwelvox rows: each render runs the whole router (main channel, x2 and x3 shifters, mixing)."

# The whole router against soundstretch doing both shifts, same input, same run: Kwelvox with
# its FX low-passes off (each shifter at full rate) and on (150 and 120 Hz: at a lower rate).
cpu_of() {  # command... -> CPU seconds
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" >/dev/null 2>&1
  awk '{print $1 + $2}' "$work/time"
}
mkdir -p "$work/kwlp" "$work/kwall"
printf '[config]\ndevice=1\npass1=150\npass2=120\n' >"$work/kwlp/cfg.ini"
# Everything on: a second device at 2 kHz, a main shelf, FX low-passes with their shelves.
printf '[config]\ndevice=1\ntweeter=2\nxover=2000\nlshelfgain=3\nlshelf=80\npass1=150\npass2=120\npass1gain=4\n' \
  >"$work/kwall/cfg.ini"
# Each run times soundstretch's pair of shifts next to each Kwelvox render, and the speed is
# the median of those ratios: the machine's speed drifts between runs, far less within a pair.
off=() on=() all=() st=() r_off=() r_on=() r_all=()
for ((i = 0; i < runs; i++)); do
  for cfg in kw kwlp kwall; do
    kw=$(cpu_of sh -c "cd '$work/$cfg' && '$cli' render '$work/music60.wav' '$work/r.d' --on main,fx1,fx2")
    a=$(cpu_of soundstretch "$work/music60_i32.wav" "$work/s2.wav" -pitch=12)
    b=$(cpu_of soundstretch "$work/music60_i32.wav" "$work/s3.wav" -pitch=19.01955)
    s=$(awk -v a="$a" -v b="$b" 'BEGIN {print a + b}')
    ratio=$(awk -v s="$s" -v k="$kw" 'BEGIN {print (k > 0 ? s / k : 0)}')
    st+=("$s")
    case $cfg in
      kw) off+=("$kw") r_off+=("$ratio") ;;
      kwlp) on+=("$kw") r_on+=("$ratio") ;;
      kwall) all+=("$kw") r_all+=("$ratio") ;;
    esac
    rm -rf "$work/r.d" "$work/s2.wav" "$work/s3.wav"
  done
done
m_off=$(printf '%s\n' "${off[@]}" | median) m_on=$(printf '%s\n' "${on[@]}" | median)
m_all=$(printf '%s\n' "${all[@]}" | median)
m_st=$(printf '%s\n' "${st[@]}" | median)
q_off=$(printf '%s\n' "${r_off[@]}" | median) q_on=$(printf '%s\n' "${r_on[@]}" | median)
q_all=$(printf '%s\n' "${r_all[@]}" | median)
echo
echo "| whole router render (main, x2, x3, file I/O) vs soundstretch x2 + x3 | CPU s for 60 s (median of $runs) | RTF | speed vs soundstretch (median of $runs paired runs) |"
echo "|---|---|---|---|"
for row in "kwelvox, FX low-passes off (full rate):$m_off:$q_off" "kwelvox, FX low-passes at 150/120 Hz:$m_on:$q_on" \
  "kwelvox, everything on (second device, shelves, low-passes):$m_all:$q_all" "soundstretch x2 then x3:$m_st:1"; do
  IFS=: read -r name cpu ratio <<<"$row"
  awk -v n="$name" -v c="$cpu" -v q="$ratio" 'BEGIN {printf "| %s | %.2f | %.1f | %.2fx |\n", n, c, 60 / c, q}'
done

# Quality on the signals that separate the good shifters: a close two-tone (60 + 90 Hz at
# -12 dBFS each: each partial should hold -3.01 dB of the energy), a kick drum (energy smeared
# ahead of its onset), a 30-300 Hz sweep in 10 s (how closely the harmonic follows it). Kwelvox
# with its low-passes off, so its shifters alone.
sox -n -r 48000 -c 1 "$work/t60.wav" synth 10 sine 60
sox -n -r 48000 -c 1 "$work/t90.wav" synth 10 sine 90
sox -m -v 0.25 "$work/t60.wav" -v 0.25 "$work/t90.wav" "${F[@]}" "$work/two.wav" channels 2
"$analyze" make-kick "$work/kick.wav"
"$analyze" make-sweep "$work/sweep.wav" 30 300 10
for f in two kick sweep; do sox "$work/$f.wav" -e signed-integer -b 32 "$work/${f}_i32.wav"; done
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
echo
echo "| tool | factor | 60 + 90 Hz: partials (dB, ideal -3.01) | 60 + 90 Hz: strongest spur (dBc) | kick: pre-echo (ms) | kick: rise -30 to -6 dB (ms) | sweep: tracking error p95 (cents) |"
echo "|---|---|---|---|---|---|---|"
kick=$("$analyze" preecho "$work/kick.wav")
printf '| input itself | x1 | | | %s | %s | %s |\n' "$(field preecho_ms <<<"$kick")" "$(field rise_ms <<<"$kick")" \
  "$("$analyze" sweep "$work/sweep.wav" 30 300 10 1 | field tracking_p95_cents)"
for tool in kwelvox rubberband-R3 rubberband-R2 soundstretch sox; do
  for f in 2 3; do
    cmd_for "$tool" "$f" two "$work/o.wav" && "${CMD[@]}" >/dev/null 2>&1
    line=$("$analyze" tone "$work/o.wav" "$((60 * f)),$((90 * f))")
    cmd_for "$tool" "$f" kick "$work/k.wav" && "${CMD[@]}" >/dev/null 2>&1
    kick=$("$analyze" preecho "$work/k.wav")
    cmd_for "$tool" "$f" sweep "$work/w.wav" && "${CMD[@]}" >/dev/null 2>&1
    track=$("$analyze" sweep "$work/w.wav" 30 300 10 "$f" | field tracking_p95_cents)
    printf '| %s | x%s | %s / %s | %s | %s | %s | %s |\n' "$tool" "$f" "$(field band1_db <<<"$line")" \
      "$(field band2_db <<<"$line")" "$(field spur_dbc <<<"$line")" "$(field preecho_ms <<<"$kick")" \
      "$(field rise_ms <<<"$kick")" "$track"
    rm -rf "$work/o.wav" "$work/o.wav.d" "$work/k.wav" "$work/k.wav.d" "$work/w.wav" "$work/w.wav.d"
  done
done
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ {print $2; exit}' /proc/cpuinfo | sed 's/^ *//'); $(date -u +%Y-%m-%d)"
