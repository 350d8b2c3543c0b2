#!/usr/bin/env bash
# The lock check: clang's thread-safety analysis (-Wthread-safety, an error)
# over every engine source, player/**/*.cpp, syntax only, each file with its
# flags from the build tree's compile commands, whichever compiler built it,
# so it takes seconds. A warning of the analysis fails the check; each file
# that fails is printed with clang's messages. test.sh runs it after the build.
#
#   thread-safety.sh [BUILD_DIR]   BUILD_DIR: a tree that build.sh made (build/)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}

exec python3 - "$root" "$build" <<'EOF'
import concurrent.futures
import json
import os
import pathlib
import shlex
import subprocess
import sys

root, build = sys.argv[1], sys.argv[2]
clang = os.environ.get("CLANGXX", "clang++")
analysis = ["-Wthread-safety", "-Werror=thread-safety"]


def fail(message):
    print(f"thread-safety: {message}", file=sys.stderr)
    sys.exit(1)


try:
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
except (OSError, ValueError) as e:
    fail(f"no compile commands in {build} ({e}); run scripts/build.sh {build} first")

sources = sorted(str(p) for p in pathlib.Path(root, "player").rglob("*.cpp"))
commands = {}
for e in entries:
    path = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if path in sources and path not in commands:
        commands[path] = e
missing = [os.path.relpath(s, root) for s in sources if s not in commands]
if not sources or missing:
    fail(f"not in {build}'s compile commands: {' '.join(missing) or 'player/*.cpp'}; configure again")

# What the compile command says beside the file's flags: the output and
# dependency files, the compile step.
DROPPED_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
DROPPED = {"-c", "-MD", "-MMD"}
# Options whose value is the next word; they reach clang as they are.
KEPT_WITH_VALUE = {"-I", "-D", "-U", "-isystem", "-iquote", "-idirafter", "-include", "-imacros", "-x", "-Xclang"}


def flags_of(entry, path):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out, words = [], iter(args[1:])
    for a in words:
        if a in DROPPED_WITH_VALUE:
            next(words, None)
        elif a in DROPPED or os.path.normpath(os.path.join(entry["directory"], a)) == path:
            pass
        elif a in KEPT_WITH_VALUE:
            out += [a, next(words, "")]
        else:
            out.append(a)
    return out


files = {path: flags_of(e, path) for path, e in commands.items()}


# A GCC build's flags may hold options clang rejects or ignores (an unknown
# -f or -W, an optimisation it lacks): each option is tried on its own once,
# and the ones clang complains of are left out. Options with a value of
# their own (-I, -D, -isystem DIR...) are passed without a try.
def clang_takes(option):
    r = subprocess.run([clang, "-fsyntax-only", "-x", "c++", "-Werror=unknown-warning-option",
                        "-Werror=unused-command-line-argument", "-Werror=ignored-optimization-argument",
                        "-Werror=unknown-argument", option, "/dev/null"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def is_tried(option):
    return option.startswith("-") and not option.startswith(("-I", "-D", "-U")) and option not in KEPT_WITH_VALUE


try:
    options = sorted({a for flags in files.values() for a in flags if is_tried(a)})
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        rejected = {o for o, ok in zip(options, pool.map(clang_takes, options)) if not ok}
except OSError as e:
    fail(f"cannot run {clang} ({e}); scripts/setup.sh installs it")
if not clang_takes("-Wthread-safety"):
    fail(f"{clang} has no -Wthread-safety")
for o in sorted(rejected):
    print(f"thread-safety: leaving out {o}, which clang does not take", file=sys.stderr)


def check(path):
    flags = [a for a in files[path] if a not in rejected]
    r = subprocess.run([clang, "-fsyntax-only", *flags, *analysis, path], cwd=commands[path]["directory"],
                       capture_output=True, text=True)
    # A warning the build's own flags would demote still fails the check.
    return r.returncode != 0 or "[-Wthread-safety" in r.stderr, r.stderr


with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
    results = dict(zip(files, pool.map(check, files)))
failed = [path for path, (bad, _) in results.items() if bad]
for path in failed:
    print(f"thread-safety: {os.path.relpath(path, root)}:", file=sys.stderr)
    print(results[path][1].rstrip(), file=sys.stderr)
if failed:
    fail(f"{len(failed)} of {len(files)} engine sources fail the analysis")
print(f"thread-safety: {len(files)} engine sources, no warning of the analysis")
EOF
