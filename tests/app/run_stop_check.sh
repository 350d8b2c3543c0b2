#!/usr/bin/env bash
# The main command's Lumevo stops as a user stops it: Ctrl+C (SIGINT to the
# script's process group) closes it within a few seconds, on a display of its
# own and on the virtual one that run.sh makes, and leaves no process behind;
# SIGTERM closes it too; a display that goes away ends it at once. run.sh takes
# a free virtual display, and says so when Xvfb does not start.
# Runs a copy of run.sh with the real app and a stand-in build.
# Usage: run_stop_check.sh REPO BUILD_DIR
set -euo pipefail
repo=${1:?usage: run_stop_check.sh REPO BUILD_DIR}
real_build=${2:?usage: run_stop_check.sh REPO BUILD_DIR}
. "$repo/tests/build/lib.sh"
work=$(mktemp -d)
xvfb=
cleanup() {
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

root=$work/repo
mkdir -p "$root/scripts" "$root/build/app" "$root/build/tools" "$work/home/Documents" "$work/bin"
cp "$repo/scripts/run.sh" "$root/scripts/"
echo 'exit 0' > "$root/scripts/build.sh"
ln -s "$real_build/app/lumevo" "$root/build/app/lumevo"
ln -s "$real_build/tools/lumevo-mkmedia" "$root/build/tools/lumevo-mkmedia"
clip=$real_build/test-media/clip-long.mp4
cp "$clip" "$work/home/Documents/"
export LUMEVO_HOME=$work/home SDL_AUDIODRIVER=dummy
unset SDL_VIDEODRIVER # the tests' offscreen one: the app is to use the X displays

# A display of the test's own; Xvfb picks a free number.
Xvfb -displayfd 3 -screen 0 480x800x24 -nolisten tcp 3>"$work/own-display" >"$work/own-xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 150); do [ -s "$work/own-display" ] && break; sleep 0.1; done
own=:$(head -n 1 "$work/own-display")

# Lines "pid parent group name" of the processes alive now.
processes() {
    local stat line name
    for stat in /proc/[0-9]*/stat; do
        { read -r line < "$stat"; } 2>/dev/null || continue
        name=${line#*(}
        name=${name%)*}
        set -- ${line##*) } # state, parent, group, ...
        [ "$1" = Z ] || echo "${stat//[^0-9]/} $2 $3 $name"
    done
}
# The pid of the process named lumevo in process group $1 ("" when none).
app_in_group() { processes | awk -v g="$1" '$3 == g && $4 == "lumevo" { print $1; exit }'; }
# The pids of the children of $1 named Xvfb.
xvfb_children() { processes | awk -v p="$1" '$2 == p && $4 == "Xvfb" { print $1 }'; }
# Whether anything is left of process group $1.
group_gone() { ! processes | awk -v g="$1" '$3 == g { found = 1 } END { exit !found }'; }
# Whether process $1 runs the app's main loop: its signal thread is there.
running() { grep -qx lumevo-signals /proc/"$1"/task/*/comm 2>/dev/null; }
# Whether process $1 is there and not a zombie waiting for its parent.
alive() { [ -r /proc/"$1"/stat ] && ! awk '{ exit $3 != "Z" }' /proc/"$1"/stat 2>/dev/null; }
# Waits up to $2 tenths of a second for process $1 to end.
ends_within() {
    for _ in $(seq "$2"); do alive "$1" || return 0; sleep 0.1; done
    return 1
}

# Starts run.sh with a file to play in a process group of its own and waits
# for the app's main loop. $1: the DISPLAY run.sh finds ("" for none); $2:
# "terminal", run as a terminal runs a command, or "background", as a
# script's background job (which inherits SIGINT ignored); $3: a name. Sets
# job (the script, leader of the group), app, helpers (the script's Xvfb) and
# announced (the virtual display it names); false when the app did not start.
start_run() {
    local display=$1 mode=$2 what=$3
    out=$work/run-$RANDOM.out
    app="" helpers="" announced=""
    local -a run=(env -u DISPLAY -u WAYLAND_DISPLAY)
    [ -z "$display" ] || run=(env DISPLAY="$display")
    run+=(bash "$root/scripts/run.sh" "$clip")
    if [ "$mode" = terminal ]; then
        set -m
        "${run[@]}" > "$out" 2>&1 &
        job=$!
        set +m
    else
        setsid "${run[@]}" > "$out" 2>&1 &
        job=$!
    fi
    for _ in $(seq 200); do
        app=$(app_in_group "$job")
        [ -n "$app" ] && running "$app" && break
        sleep 0.1
    done
    if [ -z "$app" ] || ! running "$app"; then
        check "$what: Lumevo started" false
        cat "$out" >&2
        kill -KILL -- -"$job" 2>/dev/null || true
        return 1
    fi
    helpers=$(xvfb_children "$job")
    [ -n "$display" ] && return 0
    announced=$(sed -n 's/.*runs on a virtual one (\(:[0-9]*\)).*/\1/p' "$out")
    check "$what: run.sh names its display" test -n "$announced"
    check "$what: the app is on that display" grep -qz "^DISPLAY=$announced\$" /proc/"$app"/environ
    check "$what: run.sh's own Xvfb serves it" test -n "$helpers"
}

# Sends SIGINT to the group of start_run's job as Ctrl+C does, and checks that
# all of it ends within 5 s. $1: the mode given to start_run; $2: a name.
stop_with_ctrl_c() {
    local mode=$1 what=$2
    kill -INT -- -"$job"
    local ended=0
    ends_within "$job" 50 && ends_within "$app" 10 && ended=1
    check "$what: Ctrl+C ends Lumevo and run.sh within 5 s" test "$ended" = 1
    [ "$ended" = 1 ] || { cat "$out" >&2; kill -KILL -- -"$job" $helpers 2>/dev/null || true; }
    local status=0
    wait "$job" || status=$?
    # Ignored on entry, SIGINT cannot be trapped: the script ends as Lumevo did.
    local expected=130
    [ "$mode" = terminal ] || expected=0
    check "$what: run.sh ends with status $expected" test "$status" = "$expected"
    check "$what: nothing is left of the process group" group_gone "$job"
    for p in $helpers; do
        check "$what: the virtual display goes with it" ends_within "$p" 100
    done
}

# A first Lumevo on a virtual display, left running: the others take displays
# of their own.
first_display=
if start_run "" background "the first on a virtual display"; then
    first_display=$announced first_job=$job first_app=$app first_helpers=$helpers first_out=$out
fi
for try in 1 2 3; do
    for mode in terminal background; do
        what="with a display, try $try, $mode"
        start_run "$own" $mode "$what" && sleep 1 && stop_with_ctrl_c $mode "$what"
        what="on the virtual display, try $try, $mode"
        if start_run "" $mode "$what"; then
            check "$what: a display that is free" test "$announced" != "$own" -a "$announced" != "$first_display"
            sleep 1 # playing
            stop_with_ctrl_c $mode "$what"
        fi
    done
done
if [ -n "$first_display" ]; then
    job=$first_job app=$first_app helpers=$first_helpers out=$first_out
    check "the first: still on its display" running "$app"
    stop_with_ctrl_c background "the first on a virtual display"
fi

# The app by itself on the test's display: SIGTERM while it plays; the end
# of its display while it plays, and on the file list.
start_app() { # app arguments
    DISPLAY=$own "$real_build/app/lumevo" "$@" > "$work/app.out" 2>&1 &
    app=$!
    for _ in $(seq 200); do running "$app" && break; sleep 0.1; done
    running "$app" && return 0
    check "the app started" false
    kill -KILL "$app" 2>/dev/null || true
    return 1
}
if start_app "$clip"; then
    kill -TERM "$app"
    ended=0
    ends_within "$app" 50 && ended=1
    [ "$ended" = 1 ] || kill -KILL "$app"
    status=0
    wait "$app" || status=$?
    check "SIGTERM closes the app as its window does" test "$ended$status" = 10
fi
for where in playing "on the file list"; do
    [ -n "$xvfb" ] || {
        Xvfb "$own" -screen 0 480x800x24 -nolisten tcp > "$work/own-xvfb.log" 2>&1 &
        xvfb=$!
        sleep 1
    }
    args=()
    [ "$where" = playing ] && args=("$clip")
    start_app ${args[@]+"${args[@]}"} || continue
    kill "$xvfb"
    wait "$xvfb" 2>/dev/null || true
    xvfb=
    ended=0
    ends_within "$app" 30 && ended=1
    check "a lost display ends the app $where within 3 s" test "$ended" = 1
    [ "$ended" = 1 ] || kill -KILL "$app"
    status=0
    wait "$app" || status=$?
    check "and says why" grep -q "connection to the display was lost" "$work/app.out"
    check "with a failure status" test "$status" = 1
done

# An Xvfb that cannot start: a clear message, and no app.
cat > "$work/bin/Xvfb" <<'EOF'
#!/usr/bin/env bash
echo "(EE) Fatal server error: no screens found" >&2
exit 1
EOF
chmod +x "$work/bin/Xvfb"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY PATH="$work/bin:$PATH" timeout 20 bash "$root/scripts/run.sh" \
    > "$work/no-xvfb.out" 2>&1 || status=$?
check "a display that does not start fails run.sh" test "$status" = 1
check "with a message that says so" grep -q "the virtual display (Xvfb) did not start" "$work/no-xvfb.out"
check "and what Xvfb said" grep -q "no screens found" "$work/no-xvfb.out"
finish
