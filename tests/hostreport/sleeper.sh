# SPDX-License-Identifier: MIT
# Sourced by the recipe tests: start_sleeper NAME starts a sleeping process
# in the named network namespace, sets $sleeper to its pid, and returns
# once /proc shows it there, under its own name (ip netns exec has entered
# and exec'd).
start_sleeper() {
    local inode
    inode=$(stat -L -c %i "/run/netns/$1")
    ip netns exec "$1" sleep 120 </dev/null >/dev/null 2>&1 &
    sleeper=$!
    for _ in $(seq 500); do
        [[ $(readlink "/proc/$sleeper/ns/net") == "net:[$inode]" ]] &&
            [[ $(cat "/proc/$sleeper/comm") == sleep ]] && return 0
        sleep 0.01
    done
}
