#!/usr/bin/env bash
# The main job: build the plugin and the runner (release), make a sample clip
# and a noisy copy of it, denoise the noisy one with Super, Analyse and Degrain2
# through qnrun, and print the PSNR against the clean clip before and after and
# the frames per second of the denoising run.
#
#   bash tools/main-job.sh [--width N] [--height N] [--frames N] [--threads N]
#
# QN_BUILD_DIR (default build, the directory tools/run-tests.sh uses too) and
# QN_JOBS (default: all processors) choose where and how wide to build;
# QN_KEEP=1 keeps the clips.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QN_BUILD_DIR:-$root/build}"
jobs="${QN_JOBS:-$(nproc)}"
clip_args=()
run_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --width|--height|--frames) clip_args+=("$1" "${2:?$1 needs a value}"); shift 2 ;;
    --threads) run_args+=("$1" "${2:?$1 needs a value}"); shift 2 ;;
    *) echo "main-job: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

echo "== build ($build; a few minutes the first time)"
# The same configuration as tools/run-tests.sh, so that the tests later reuse
# this build; only the targets the job needs are built here.
cmake -S "$root" -B "$build" -Wno-dev -DCMAKE_BUILD_TYPE="${QN_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" -j"$jobs" --target quarnel qnrun sampleclip y4mpsnr >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/qn-main-job.XXXXXX")"
if [ "${QN_KEEP:-0}" = 1 ]; then
  echo "clips kept in $work"
else
  trap 'rm -rf "$work"' EXIT
fi

echo "== sample clip"
"$build/sampleclip" "${clip_args[@]}" "$work/clean.y4m" "$work/noisy.y4m"

cat >"$work/denoise.py" <<'EOF'
# Motion-compensated temporal denoising with two frames on each side.
sup = qn.Super(clip, pel=2)
mvbw = qn.Analyse(sup, isb=True, delta=1, overlap=4)
mvfw = qn.Analyse(sup, isb=False, delta=1, overlap=4)
mvbw2 = qn.Analyse(sup, isb=True, delta=2, overlap=4)
mvfw2 = qn.Analyse(sup, isb=False, delta=2, overlap=4)
# Noise of sigma 8 (the sample's) costs about 70 x 8 per 8x8 block on the
# thresholds' scale even where the match is perfect: thscd1 and thsad sit
# well above that (docs/filters.md, Noise and the thresholds), or every frame
# would count as a scene change and come back unchanged.
out = qn.Degrain2(clip, sup, mvbw, mvfw, mvbw2, mvfw2, thsad=1500, thscd1=800)
EOF

# Creating the graph without running it shows a script error before any frame is made.
if ! info="$("$build/qnrun" --info "$work/denoise.py" "$work/noisy.y4m" 2>&1)"; then
  echo "main-job: the denoising script fails:" >&2
  echo "$info" >&2
  exit 1
fi
grep -E "^(Width|Height|Frames|FPS|Format):" <<<"$info" | paste -sd' ' -

echo "== denoise"
"$build/qnrun" "${run_args[@]}" "$work/denoise.py" "$work/noisy.y4m" "$work/denoised.y4m" 2>"$work/run.log" || {
  cat "$work/run.log" >&2
  exit 1
}
speed="$(grep -o 'wrote .*' "$work/run.log" | tail -n1)"

echo "== result"
echo "before (noisy):    $("$build/y4mpsnr" "$work/clean.y4m" "$work/noisy.y4m")"
echo "after (denoised):  $("$build/y4mpsnr" "$work/clean.y4m" "$work/denoised.y4m")"
echo "speed:             $speed"
