#!/usr/bin/env bash
# The test command, what CI runs. Builds everything; checks the engine's locks
# with clang's thread-safety analysis; runs the engine's tests under
# ThreadSanitizer, random orders of calls under ThreadSanitizer and
# AddressSanitizer, and the stream open path and the subtitle files under
# fuzzers; then the whole ctest suite: the logic tests in parallel, then the
# checks that depend on real time (label "realtime") one at a time. Last it
# lists every test that passed only on a retry.
#
#   test.sh [--quick]   --quick: the build, the lock check and the ctest suite only
set -euo pipefail

quick=false
case "${1:-}" in
"") ;;
--quick) quick=true ;;
*) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build

# "WHERE: TEST" for each test that failed a try and passed the next; printed
# at the end, also when the run fails, so that a flaky test shows in every log.
retried=()
report_retries() {
    if [ ${#retried[@]} -eq 0 ]; then
        echo "test: no test needed a retry"
    else
        echo "test: passed only on a retry (${#retried[@]}):"
        printf '    %s\n' "${retried[@]}"
    fi
}
trap report_retries EXIT

# gtest_retry WHERE COMMAND...: runs a gtest program. A failed check is run
# once more on its own: under a sanitizer a busy 2-core machine can miss a
# real-time deadline, and the timing itself is checked by the plain run at
# the end. Any other failure (a sanitizer's report, a crash) ends the run.
gtest_retry() {
    local where=$1 log rc=0 failed
    shift
    log=$(mktemp)
    "$@" 2>&1 | tee "$log" || rc=${PIPESTATUS[0]}
    failed=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\.[^ ,]*\).*/\1/p' "$log" | sort -u | paste -sd: -)
    rm -f "$log"
    [ "$rc" -eq 0 ] && return 0
    [ "$rc" -eq 1 ] && [ -n "$failed" ] || exit "$rc"
    echo "test: again, on their own: $failed" >&2
    "$@" --gtest_filter="$failed"
    for t in ${failed//:/ }; do retried+=("$where: $t"); done
}

# ctest_retry NAME ARGS...: runs ctest over the plain build; a test that fails
# is run once more. Its log is kept in the build tree as ctest-NAME.log.
ctest_failed=0
ctest_retry() {
    local log=$build/ctest-$1.log rc=0
    shift
    ctest --test-dir "$build" --output-on-failure --repeat until-pass:2 "$@" 2>&1 | tee "$log" ||
        rc=${PIPESTATUS[0]}
    # A test's lines: "Test #N: NAME ....   Passed" or "... ***Failed", one a try.
    while read -r t; do retried+=("ctest: $t"); done < <(
        sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) \.* *\(\**[A-Za-z]*\).*/\1 \2/p' "$log" |
            awk '$2 == "Passed" { if (failed[$1]) print $1 } $2 ~ /^\*/ { failed[$1] = 1 }' | sort -u)
    [ "$rc" -eq 0 ] || ctest_failed=1
}

bash "$root/scripts/build.sh" "$build"
bash "$root/scripts/thread-safety.sh" "$build"
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy
ffmpeg=$(bash "$root/scripts/build-ffmpeg.sh")

if ! $quick; then
    # The engine's tests: a sanitized build of everything would not fit CI's
    # time. FFmpeg stays uninstrumented; it is cached by build.sh above.
    tsan=$root/build-tsan
    cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFFMPEG_ROOT="$ffmpeg" \
        -DLUMEVO_SANITIZE=thread >&2
    cmake --build "$tsan" --target queue_tests player_tests audio_tests engine_stress -j"$(nproc)" >&2
    # Without address randomisation: ThreadSanitizer refuses the layouts of
    # kernels with many random mmap bits. A race ends the run (exit code 66).
    tsan_options="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp"
    run_tsan() { TSAN_OPTIONS="$tsan_options exitcode=66" setarch "$(uname -m)" -R "$@"; }
    for t in queue_tests player_tests audio_tests; do
        bin=$(find "$tsan" -name "$t" -type f -perm -u+x | head -n 1)
        [ -n "$bin" ] || { echo "test: $t was not built" >&2; exit 1; }
        gtest_retry "ThreadSanitizer $t" run_tsan "$bin"
    done

    # Random orders of calls on several players, from a fixed seed for a
    # bounded time, under each sanitizer; LUMEVO_STRESS_SEED and
    # LUMEVO_STRESS_SECONDS widen a run by hand.
    stress_args=(--seconds "${LUMEVO_STRESS_SECONDS:-60}" --seed "${LUMEVO_STRESS_SEED:-1}")
    run_tsan "$tsan/tests/player/engine_stress" "${stress_args[@]}"

    # The "stream:" open path under AddressSanitizer and libFuzzer, from the
    # generated clips, for a bounded time. Only our code is instrumented for
    # coverage. A fixed seed keeps CI's run repeatable; LUMEVO_FUZZ_SEED and
    # LUMEVO_FUZZ_SECONDS widen a run by hand.
    fuzz=$root/build-fuzz
    cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFFMPEG_ROOT="$ffmpeg" \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLUMEVO_SANITIZE=address \
        -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >&2
    cmake --build "$fuzz" --target stream_open_fuzz sub_read_fuzz ass_old_fuzz engine_stress -j"$(nproc)" >&2
    ASAN_OPTIONS="detect_leaks=1" LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
        "$fuzz/tests/player/engine_stress" "${stress_args[@]}"

    # The media layer's tests under AddressSanitizer with leak detection, in
    # the instrumented tree above: what a close or a failed read leaves behind
    # ends the run (a report or a leak exits with 66), a failed check is
    # run once more.
    cmake --build "$fuzz" --target media_tests -j"$(nproc)" >&2
    gtest_retry "AddressSanitizer media_tests" env ASAN_OPTIONS="detect_leaks=1 exitcode=66" \
        LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" "$fuzz/tests/media/media_tests"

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
            -timeout=10 -max_len=16384 -len_control=0 -rss_limit_mb=2048 -artifact_prefix="$fuzz/$target-" \
            "$corpus" >&2
    done
fi

# The suite: the logic tests share the machine, then each check that depends
# on real time has it to itself. A test that fails is run once more.
ctest_retry logic -LE realtime -j"$(nproc)"
ctest_retry realtime -L realtime
exit "$ctest_failed"
