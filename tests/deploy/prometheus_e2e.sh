#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# linkreport-all --prometheus --output into the textfile directory of a real
# node exporter (Debian's prometheus-node-exporter, with its textfile
# collector alone), scraped every second by a real Prometheus (Debian's
# prometheus), on a node of the test's making: a network namespace of its
# own and a container in another, an LXC-shaped cgroup with a veth to the
# node. Prometheus's HTTP API must then name the container's node-side veth
# in linkreport_link_info{peer_owner="NAME"}. Every server listens on
# loopback only, is started here and stopped by its PID, and every wait is
# bounded; none is started where a server of its kind already runs.
#   prometheus_e2e.sh LINKREPORT_ALL
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../runtimes/lib.sh"
program=$1
exporter=/usr/bin/prometheus-node-exporter
prometheus=/usr/bin/prometheus
need_runtimes "a Prometheus and a node exporter"
[[ $(id -u) -eq 0 ]] || skip "the container's cgroup needs root"
[[ -x $exporter ]] || skip "prometheus-node-exporter is not installed"
[[ -x $prometheus && -x /usr/bin/promtool ]] || skip "prometheus is not installed"
# prometheus-node-exporter's process name is cut to 15 characters.
for server in prometheus prometheus-node node_exporter; do
    running=$(pgrep -x "$server" | paste -sd' ' || true)
    [[ -z $running ]] || skip "a $server runs here (pid $running): the test starts none beside it"
done

tag=lre$$
work=$(mktemp -d)
servers=()
sleepers=()
cgroups=()
cleanup() {
    set +e
    local pid dir
    for pid in "${servers[@]}" "${sleepers[@]}"; do
        kill "$pid" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    for dir in "${cgroups[@]}"; do
        for _ in $(seq 40); do rmdir "$dir" 2>/dev/null && break; sleep 0.05; done
    done
    rm -rf "$work"
}
trap cleanup EXIT

# What the servers print, shown when the test fails.
show_logs() {
    local log
    for log in "$work"/*.log; do
        echo "--- $(basename "$log"):" >&2
        tail -n 15 "$log" >&2
    done
}
failed() {
    show_logs
    fail "$@"
}

# A free TCP port on loopback, as the kernel picks one.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Body of the HTTP GET of URL $1, or nothing.
http_get() {
    python3 - "$1" <<'PY'
import sys, urllib.request
try:
    print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())
except Exception:
    pass
PY
}

# A sleeping process in a network namespace of its own, once it is there.
sleeper() {
    unshare --net /bin/sleep 600 </dev/null >/dev/null 2>&1 &
    sleepers+=($!)
    local pid=$!
    until [[ -e /proc/$pid/ns/net && $(stat -L -c %i "/proc/$pid/ns/net") != $(stat -L -c %i /proc/self/ns/net) ]]; do
        kill -0 "$pid" 2>/dev/null || failed "the sleeper $pid ended"
        sleep 0.01
    done
    echo "$pid"
}
sleeper >"$work/node" && node=$(cat "$work/node")
sleeper >"$work/web" && web=$(cat "$work/web")
# The container: its process in an LXC-shaped cgroup of every hierarchy.
for hierarchy in /sys/fs/cgroup/*/; do
    [[ -f "${hierarchy}cgroup.procs" ]] || continue
    dir="${hierarchy}lxc.payload.$tag-web"
    mkdir "$dir"
    cgroups+=("$dir")
    if [[ -f "$dir/cpuset.cpus" ]]; then
        cat "${hierarchy}cpuset.cpus" >"$dir/cpuset.cpus"
        cat "${hierarchy}cpuset.mems" >"$dir/cpuset.mems"
    fi
    echo "$web" >"$dir/cgroup.procs"
done
host_veth=veth$tag
nsenter -t "$node" -n ip link add "$host_veth" type veth peer name eth0 netns "/proc/$web/ns/net"
nsenter -t "$node" -n ip link set "$host_veth" up
host_netns=$(stat -L -c %i "/proc/$node/ns/net")

textfile="$work/textfile"
mkdir "$textfile"
exporter_port=$(free_port)
$exporter --web.listen-address="127.0.0.1:$exporter_port" --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$textfile" >"$work/exporter.log" 2>&1 &
servers+=($!)
prometheus_port=$(free_port)
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ["127.0.0.1:$exporter_port"]
EOF
$prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
    --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
servers+=($!)

status=0
nsenter -t "$node" -n "$program" --prometheus --output "$textfile/linkreport.prom" || status=$?
[[ $status -le 1 ]] || failed "linkreport-all exited with status $status"
grep -q "peer_owner=\"$tag-web\"" "$textfile/linkreport.prom" ||
    failed "the file names no link with the peer owner $tag-web"
lint=$(promtool check metrics <"$textfile/linkreport.prom" 2>&1) || failed "promtool: $lint"
[[ -z $lint ]] || failed "promtool warns: $lint"

# The node exporter serves the file as it is, then Prometheus has it.
for _ in $(seq 300); do
    http_get "http://127.0.0.1:$exporter_port/metrics" | grep -q '^linkreport_report_complete ' && break
    sleep 0.1
done
http_get "http://127.0.0.1:$exporter_port/metrics" | grep -q '^linkreport_report_complete ' ||
    failed "the node exporter does not serve the file in 30 s"
http_get "http://127.0.0.1:$exporter_port/metrics" | grep -q '^node_textfile_scrape_error 0$' ||
    failed "the node exporter could not read the file"
query="http://127.0.0.1:$prometheus_port/api/v1/query?query=linkreport_link_info%7Bpeer_owner%3D%22$tag-web%22%7D"
answer=
for _ in $(seq 600); do
    answer=$(http_get "$query")
    [[ $answer == *'"result":[{'* ]] && break
    sleep 0.1
done
[[ $answer == *'"result":[{'* ]] || failed "Prometheus has no series for $tag-web in 60 s: $answer"
python3 - "$answer" "$host_veth" "$host_netns" "$tag-web" <<'EOF' || failed "Prometheus answered: $answer"
import json, sys
answer, veth, netns, owner = sys.argv[1:]
result = json.loads(answer)["data"]["result"]
assert len(result) == 1, result
metric = result[0]["metric"]
assert metric["device"] == veth, metric
assert metric["netns"] == netns, metric
assert metric["kind"] == "veth", metric
assert metric["peer_link"] == "eth0", metric
assert metric["peer_owner_kind"] == "lxc", metric
assert metric["peer_owner"] == owner, metric
assert result[0]["value"][1] == "1", result
EOF
echo "ok Prometheus names $host_veth as the veth to LXC container $tag-web"
