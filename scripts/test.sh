#!/usr/bin/env bash
# Builds everything; runs the engine's tests under ThreadSanitizer and the
# stream open path and the subtitle files under fuzzers; then runs the whole test suite, whose
# summary is the last thing printed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build

bash "$root/scripts/build.sh" "$build"
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy

# The engine's tests: a sanitized build of everything would not fit CI's time. FFmpeg stays uninstrumented; it is cached by build.sh above.
tsan=$root/build-tsan
ffmpeg=$(bash "$root/scripts/build-ffmpeg.sh")
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFFMPEG_ROOT="$ffmpeg" \
    -DLUMEVO_SANITIZE=thread >&2
cmake --build "$tsan" --target queue_tests player_tests audio_tests engine_stress -j"$(nproc)" >&2
# Without address randomisation: ThreadSanitizer refuses the layouts of
# kernels with many random mmap bits.
# A race ends the run (the sanitizer's exit code 66). A failed check is run
# once more on its own: under the sanitizer a busy 2-core machine can miss a
# real-time deadline, and the timing itself is checked by the plain run below.
run_tsan() {
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66 suppressions=$root/tests/tsan.supp" \
        setarch "$(uname -m)" -R "$@"
}
for t in queue_tests player_tests audio_tests; do
    bin=$(find "$tsan" -name "$t" -type f -perm -u+x | head -n 1)
    [ -n "$bin" ] || { echo "test: $t was not built" >&2; exit 1; }
    log=$tsan/$t.log
    rc=0
    run_tsan "$bin" 2>&1 | tee "$log" || rc=${PIPESTATUS[0]}
    [ "$rc" -eq 0 ] && continue
    failed=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\.[^ ,]*\).*/\1/p' "$log" | sort -u | paste -sd: -)
    [ "$rc" -eq 1 ] && [ -n "$failed" ] || exit "$rc"
    echo "test: again, on their own: $failed" >&2
    run_tsan "$bin" --gtest_filter="$failed"
done

# Random orders of calls on several players, from a fixed seed for a bounded
# time, under each sanitizer; LUMEVO_STRESS_SEED and LUMEVO_STRESS_SECONDS
# widen a run by hand.
stress_args=(--seconds "${LUMEVO_STRESS_SECONDS:-60}" --seed "${LUMEVO_STRESS_SEED:-1}")
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    setarch "$(uname -m)" -R "$tsan/tests/player/engine_stress" "${stress_args[@]}"

# The "stream:" open path under AddressSanitizer and libFuzzer, from the
# generated clips, for a bounded time. Only our code is instrumented for
# coverage. A fixed seed keeps CI's run repeatable; LUMEVO_FUZZ_SEED and
# LUMEVO_FUZZ_SECONDS widen a run by hand.
fuzz=$root/build-fuzz
cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFFMPEG_ROOT="$(bash "$root/scripts/build-ffmpeg.sh")" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLUMEVO_SANITIZE=address \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >&2
cmake --build "$fuzz" --target stream_open_fuzz sub_read_fuzz ass_old_fuzz engine_stress -j"$(nproc)" >&2
ASAN_OPTIONS="detect_leaks=1" LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
    "$fuzz/tests/player/engine_stress" "${stress_args[@]}"

# The media layer's tests under AddressSanitizer with leak detection, in the
# instrumented tree above: what a close or a failed read leaves behind ends
# the run.
cmake --build "$fuzz" --target media_tests -j"$(nproc)" >&2
ASAN_OPTIONS="detect_leaks=1" LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" "$fuzz/tests/media/media_tests"

corpus=$fuzz/corpus
rm -rf "$corpus" && mkdir -p "$corpus" && cp "$build"/test-media/* "$corpus"/
"$fuzz/tests/fuzz/stream_open_fuzz" -seed="${LUMEVO_FUZZ_SEED:-1}" -max_total_time="${LUMEVO_FUZZ_SECONDS:-60}" \
    -timeout=10 -max_len=65536 -rss_limit_mb=2048 -artifact_prefix="$fuzz/" "$corpus" >&2

# Subtitle files through the reader, then through the "ass_old" filter,
# seeded with the format fixtures (which so also run under AddressSanitizer).
# Without length control the inputs reach lines longer than the reader's
# 999-character pieces at once, as the long-line seeds have them.
for target in sub_read_fuzz ass_old_fuzz; do
    corpus=$fuzz/corpus-$target
    rm -rf "$corpus" && mkdir -p "$corpus" && cp "$root"/tests/media/subtitles/* "$corpus"/
    "$fuzz/tests/fuzz/$target" -seed="${LUMEVO_FUZZ_SEED:-1}" -max_total_time="${LUMEVO_FUZZ_SECONDS:-45}" \
        -timeout=10 -max_len=16384 -len_control=0 -rss_limit_mb=2048 -artifact_prefix="$fuzz/$target-" "$corpus" >&2
done

# A test that fails is run once more: real-time playback checks share a
# small machine with the rest of the suite.
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --repeat until-pass:2
