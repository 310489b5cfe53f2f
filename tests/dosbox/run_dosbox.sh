# shellcheck shell=bash
# Sourced by the DOSBox scripts: DOSBox run headless until its batch file
# ends it, with a bound that follows the batch's progress.
#
# run_dosbox HOME DIR ARG...: DOSBox with ARG... (HOME its own home, for its
# configuration; DIR the directory its batch file writes, mounted as a
# drive).  DOSBox ends when the batch file runs EXIT.  A run is given up when
# no file of DIR has been made or changed for 20 s (the batch file's work
# is seconds at most on a loaded machine, and each step writes a file) or
# after 120 s in all; then it says so, with DOSBox's output and the files of
# DIR, and fails.
run_dosbox() {
    local home=$1 dir=$2 t0=$SECONDS last=$SECONDS sig prev="" pid why=""
    shift 2
    HOME=$home SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy dosbox -noconsole "$@" >"$home/dosbox.log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        sig=$(find "$dir" -printf '%p %s %T@\n' 2>/dev/null | sort)
        [ "$sig" = "$prev" ] || { prev=$sig; last=$SECONDS; }
        if [ $((SECONDS - last)) -ge 20 ]; then
            why="no file of its drive changed for $((SECONDS - last)) s"
        elif [ $((SECONDS - t0)) -ge 120 ]; then
            why="not within 120 s"
        fi
        if [ -n "$why" ]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            echo "DOSBox did not end (its batch file ends it): $why.  DOSBox's output:"
            cat "$home/dosbox.log"
            echo "The files of its drive:"
            (cd "$dir" && find . -type f -printf '%-24p %8s bytes\n' | sort)
            return 1
        fi
        sleep 0.1
    done
    wait "$pid" 2>/dev/null || true  # DOSBox's own exit status says nothing about the batch file
}
