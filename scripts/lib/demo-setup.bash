# shellcheck shell=bash disable=SC2034  # the demo_ variables are for the caller
# Sourced by scripts/demo and benchmarks/update-figures: a temporary product layout, the demo
# resources server and a display, all inside one temporary folder. Run from the source root,
# after the demo's programs are built in build/.
#
# The caller keeps the processes to stop in the array "started" and calls demo_stop_started
# on its way out.

demo_sku=demo-product

# Stops what was started, last first.
demo_stop_started() {
    local i
    for ((i = ${#started[@]} - 1; i >= 0; i--)); do
        kill "${started[i]}" 2>/dev/null || true
        wait "${started[i]}" 2>/dev/null || true
    done
    started=()
}

# Waits up to ten seconds for the command to succeed while process pid runs.
demo_wait_for() {
    local pid=$1
    shift
    local _
    for _ in $(seq 200); do
        "$@" && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    "$@"
}

# Lays out Demo Product 1.0 in work/installed and points every folder setting of the updater
# and the installer, and the runtime folder, into work. Sets demo_product, the installed product's program file.
demo_layout() {
    local work=$1
    mkdir -p "$work"/{installed,program-files-x86,program-data,profile,downloads,logs}
    export UPDATER_PROGRAM_FILES_DIR=$work/installed
    export UPDATER_PROGRAM_FILES_X86_DIR=$work/program-files-x86
    export UPDATER_PROGRAM_DATA_DIR=$work/program-data
    export UPDATER_PROFILE_DIR=$work/profile
    export UPDATER_DOWNLOADS_DIR=$work/downloads
    # Where the window framework's settings reader keeps its runtime files (without it, in
    # ~/.cache): in work too.
    mkdir -p -m 700 "$work/runtime"
    export XDG_RUNTIME_DIR=$work/runtime
    demo_product="$work/installed/Demo Product/demo-product"
    mkdir -p "$(dirname "$demo_product")"
    cp build/Demo/demo-product-1.0 "$demo_product"
}

# Starts the resources server for installer, sending it at bytes_per_second (0: at once).
# Sets UPDATER_RESOURCES_SERVER; the server's output goes to log.
demo_start_server() {
    local work=$1 installer=$2 bytes_per_second=$3 log=$4
    rm -f "$work/port"
    build/Demo/demo-resources-server --installer "$installer" --port-file "$work/port" \
        --bytes-per-second "$bytes_per_second" >"$log" 2>&1 &
    started+=($!)
    if ! demo_wait_for "$!" test -s "$work/port"; then
        echo "the resources server did not start:" >&2
        cat "$log" >&2
        return 1
    fi
    UPDATER_RESOURCES_SERVER=127.0.0.1:$(cat "$work/port")
    export UPDATER_RESOURCES_SERVER
}

# Keeps a working DISPLAY, or starts Xvfb with openbox (for title bars) and sets DISPLAY.
# Sets demo_display_kind to "current" or "virtual".
demo_start_display() {
    local work=$1
    if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
        demo_display_kind=current
        return 0
    fi
    # From :100 up, as programs without DISPLAY may fall back to :0 and must not find ours.
    # Xvfb writes the number to descriptor 3 once it is ready, and ends at once when the
    # display is taken.
    local number
    for number in $(seq 100 199); do
        [ -e "/tmp/.X$number-lock" ] && continue
        Xvfb ":$number" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" \
            >"$work/logs/xvfb.log" 2>&1 &
        started+=($!)
        demo_wait_for "$!" test -s "$work/display" && break
    done
    if [ ! -s "$work/display" ]; then
        echo "Xvfb did not start:" >&2
        cat "$work/logs/xvfb.log" >&2
        return 1
    fi
    DISPLAY=:$(cat "$work/display")
    export DISPLAY
    # openbox loses the windows mapped while it writes a missing font cache as it starts.
    fc-cache >"$work/logs/fc-cache.log" 2>&1 ||
        echo "fc-cache failed (see $work/logs/fc-cache.log); windows may not show" >&2
    openbox --sm-disable >"$work/logs/openbox.log" 2>&1 &
    started+=($!)
    if ! demo_wait_for "$!" bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"'; then
        echo "openbox did not start; windows have no title bar" >&2
    elif ! demo_probe_window_manager; then
        echo "openbox did not show a test window within 20 seconds; the updater's may not show" \
            "either" >&2
    fi
    demo_display_kind=virtual
}

# Succeeds once a window manager shows the window titled title: only a window manager sets the
# state of a window, and "Normal" is its word for managed and shown.
demo_window_managed() {
    xprop -name "$1" WM_STATE 2>/dev/null | grep -q 'window state: Normal'
}

# Waits until the window manager shows a probe window, which it then closes. A window that a
# window manager loses while it starts stays unmapped for good, so each probe not shown within
# two seconds is closed and another one mapped.
demo_probe_window_manager() {
    local title="display check $$" probe shown _
    for _ in $(seq 10); do
        xmessage -title "$title" "display check" >/dev/null 2>&1 &
        probe=$!
        shown=false
        for _ in $(seq 40); do
            if demo_window_managed "$title"; then
                shown=true
                break
            fi
            kill -0 "$probe" 2>/dev/null || break
            sleep 0.05
        done
        kill "$probe" 2>/dev/null || true
        wait "$probe" 2>/dev/null || true
        $shown && return 0
    done
    return 1
}

# The id of the window of updater process pid when it is on screen; fails when it is not.
# Another updater's window on the same display does not count.
demo_window() {
    local id
    id=$(xdotool search --all --onlyvisible --pid "$1" --name '^Auto Update$' 2>/dev/null |
        head -n1) || true
    [ -n "$id" ] && echo "$id"
}
