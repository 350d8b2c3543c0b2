#!/usr/bin/env bash
# The main command builds the app and the tool that makes its sample clip, and
# no more; build.sh without targets, as the test command calls it, builds
# everything. Runs the scripts in a copy of the repository's scripts, with
# stand-ins for the package set-up, FFmpeg, cmake and the programs; the real
# build tree tells whether the targets named are the programs run.sh starts.
# Usage: run_check.sh REPO BUILD_DIR
set -euo pipefail
repo=${1:?usage: run_check.sh REPO BUILD_DIR}
real_build=${2:?usage: run_check.sh REPO BUILD_DIR}
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

root=$work/repo
mkdir -p "$root/scripts" "$work/bin" "$root/build/app" "$root/build/tools"
cp "$repo/scripts/run.sh" "$repo/scripts/build.sh" "$root/scripts/"
echo 'exit 0' > "$root/scripts/setup.sh"
echo 'echo /nonexistent/ffmpeg' > "$root/scripts/build-ffmpeg.sh"
# Each call of cmake, one line of arguments.
cat > "$work/bin/cmake" <<EOF
#!/usr/bin/env bash
echo "\$*" >> "$work/cmake.log"
EOF
cat > "$root/build/app/lumevo" <<EOF
#!/usr/bin/env bash
echo "\$*" > "$work/lumevo.ran"
EOF
cat > "$root/build/tools/lumevo-mkmedia" <<'EOF'
#!/usr/bin/env bash
: > "$1"
EOF
chmod +x "$work/bin/cmake" "$root/build/app/lumevo" "$root/build/tools/lumevo-mkmedia"

built() { grep -- '--build' "$work/cmake.log"; }
PATH=$work/bin:$PATH LUMEVO_HOME=$work/home DISPLAY=:0 SDL_AUDIODRIVER=dummy \
    bash "$root/scripts/run.sh" film.mp4 > "$work/run.out" 2>&1 || { cat "$work/run.out" >&2; exit 1; }
check "run.sh starts the app with its arguments" grep -qx 'film.mp4' "$work/lumevo.ran"
check "run.sh builds once" test "$(built | wc -l)" = 1
check "run.sh builds the app and the clip tool only" \
    grep -qE -- "--build $root/build --target lumevo lumevo-mkmedia( |$)" <(built)

: > "$work/cmake.log"
PATH=$work/bin:$PATH bash "$root/scripts/build.sh" "$work/b" -DX=1 > /dev/null 2>&1
check "build.sh alone builds everything" bash -c "! grep -q -- '--target' <(grep -- '--build' '$work/cmake.log')"
check "build.sh hands other arguments to the configure step" grep -q -- "-B $work/b .*-DX=1" "$work/cmake.log"

# The names are targets of the real build, and make the programs run.sh runs.
check "lumevo makes app/lumevo" bash -c "ninja -C '$real_build' -t query lumevo | grep -q 'app/lumevo$'"
check "lumevo-mkmedia makes tools/lumevo-mkmedia" \
    bash -c "ninja -C '$real_build' -t query lumevo-mkmedia | grep -q 'tools/lumevo-mkmedia$'"
finish
