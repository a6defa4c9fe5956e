#!/bin/sh
# Writes a 4-second, music-like loop (a plucked bass line, an arpeggio above it and a
# hi-hat) as raw 48 kHz stereo float32le, ready to loop into pacat:
#   scripts/demo-signal.sh OUT.raw
# The bass sits below 200 Hz, so the FX channels have something to pitch up; the arpeggio
# and hi-hat reach the second device above a 1 kHz crossover. Needs sox.
set -eu
[ $# -eq 1 ] || { echo "usage: demo-signal.sh OUT.raw" >&2; exit 2; }
command -v sox >/dev/null 2>&1 || { echo "demo-signal.sh: sox is not installed" >&2; exit 1; }
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# gen OUT.wav EFFECTS...: float files at half level, so the mix below never clips.
gen() { o=$1; shift; sox -V1 -n -r 48000 -c 1 -b 32 -e floating-point "$o" "$@" vol 0.5; }

i=0
for hz in 55 55 65.41 65.41 43.65 43.65 49 49; do   # A1 A1 C2 C2 F1 F1 G1 G1, half a second each
  gen "$work/bass$i.wav" synth 0.5 pluck "$hz" fade 0 0.5 0.1
  i=$((i + 1))
done
i=0
for hz in 440 523.25 659.25 523.25 440 523.25 659.25 880 349.23 440 523.25 440 392 493.88 587.33 783.99; do
  gen "$work/lead$(printf %02d $i).wav" synth 0.25 sine "$hz" fade 0.005 0.25 0.15
  i=$((i + 1))
done
gen "$work/hat.wav" synth 0.03 whitenoise highpass 7000 fade 0 0.03 0.025 pad 0 0.22

sox -V1 "$work"/bass?.wav "$work/bass.wav"
sox -V1 "$work"/lead??.wav "$work/lead.wav"
sox -V1 "$work/hat.wav" "$work/hats.wav" repeat 15
sox -V1 -m -v 1.0 "$work/bass.wav" -v 0.35 "$work/lead.wav" -v 0.5 "$work/hats.wav" \
  -r 48000 -c 2 -b 32 -e floating-point -t raw "$out" norm -6
