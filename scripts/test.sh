#!/usr/bin/env bash
# Builds everything and runs the tests, then the queue tests under ThreadSanitizer.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build

bash "$root/scripts/build.sh" "$build"
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# The engine's tests: a sanitized build of everything would not fit CI's time. FFmpeg stays uninstrumented; it is cached by build.sh above.
tsan=$root/build-tsan
ffmpeg=$(bash "$root/scripts/build-ffmpeg.sh")
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFFMPEG_ROOT="$ffmpeg" \
    -DLUMEVO_SANITIZE=thread >&2
cmake --build "$tsan" --target queue_tests player_tests -j"$(nproc)" >&2
# Without address randomisation: ThreadSanitizer refuses the layouts of
# kernels with many random mmap bits.
for t in queue_tests player_tests; do
    bin=$(find "$tsan" -name "$t" -type f -perm -u+x | head -n 1)
    [ -n "$bin" ] || { echo "test: $t was not built" >&2; exit 1; }
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
        setarch "$(uname -m)" -R "$bin"
done
