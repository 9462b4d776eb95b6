#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Checks deploy/kubernetes/daemonset.yaml: a PriorityClass below the
# critical ones, and one DaemonSet on Linux nodes whose pod shares the
# host's PID and network namespaces, holds only the capabilities
# linkreport-all needs, sees only the host directories it reads, each
# read-only at its place under --host-root, and writes the textfile
# collector's directory every 60 seconds.
#   daemonset_check.py MANIFEST
import sys

import yaml

from verdicts import expect, fail


def option(command, name):
    expect(command.count(name) == 1, f"{name} is not given once in {command}")
    at = command.index(name)
    expect(at + 1 < len(command), f"{name} has no value")
    return command[at + 1]


def main():
    with open(sys.argv[1], encoding="utf-8") as manifest:
        documents = [d for d in yaml.safe_load_all(manifest) if d is not None]
    kinds = sorted(d.get("kind", "") for d in documents)
    expect(kinds == ["DaemonSet", "PriorityClass"], f"documents: {kinds}")
    daemonset = next(d for d in documents if d["kind"] == "DaemonSet")
    priority = next(d for d in documents if d["kind"] == "PriorityClass")
    expect(daemonset.get("apiVersion") == "apps/v1", "apiVersion is not apps/v1")
    with open(sys.argv[1], encoding="utf-8") as manifest:
        text = manifest.read()
    for name in ("system-node-critical", "system-cluster-critical"):
        expect(name not in text, f"the manifest names {name}")
    # system-cluster-critical is 2000000000, system-node-critical above it.
    expect(0 < priority.get("value", 0) < 1000000000, f"priority {priority.get('value')}")
    expect(priority.get("preemptionPolicy") == "Never", "the diagnostic may evict other pods")
    expect(priority.get("globalDefault") is False, "the priority class is every pod's default")
    spec = daemonset["spec"]
    rolling = spec.get("updateStrategy", {}).get("rollingUpdate", {})
    expect("maxUnavailable" in rolling, "no maxUnavailable")
    labels = spec["template"]["metadata"]["labels"]
    for key, value in spec["selector"]["matchLabels"].items():
        expect(labels.get(key) == value, f"the selector's {key} does not match the pod's labels")

    expect("annotations" not in spec["template"]["metadata"], "the pod has annotations (AppArmor's are deprecated)")
    pod = spec["template"]["spec"]
    expect(pod.get("priorityClassName") == priority["metadata"]["name"], "the pod does not use the priority class")
    expect(pod.get("nodeSelector") == {"kubernetes.io/os": "linux"}, "the pod is not only on Linux nodes")
    expect(pod.get("hostPID") is True, "hostPID is not true")
    expect(pod.get("hostNetwork") is True, "hostNetwork is not true")
    expect({"operator": "Exists"} in pod.get("tolerations", []), "not every node's taints are tolerated")
    containers = pod["containers"]
    expect(len(containers) == 1, "not one container")
    container = containers[0]
    context = container["securityContext"]
    expect(not context.get("privileged", False), "the container is privileged")
    expect(context.get("readOnlyRootFilesystem") is True, "the image's file system is writable")
    expect(context.get("appArmorProfile") == {"type": "Unconfined"}, "the AppArmor profile is not Unconfined")
    capabilities = context["capabilities"]
    expect(capabilities.get("drop") == ["ALL"], "not every capability is dropped first")
    # The API server refuses this pair, which no type check sees.
    expect(context.get("allowPrivilegeEscalation") is not False or "SYS_ADMIN" not in capabilities.get("add", []),
           "allowPrivilegeEscalation is false with SYS_ADMIN")
    expect(sorted(capabilities.get("add", [])) == ["DAC_READ_SEARCH", "NET_ADMIN", "SYS_ADMIN", "SYS_PTRACE"],
           f"capabilities added: {capabilities.get('add')}")

    command = container.get("command", []) + container.get("args", [])
    expect(command[0] == "/linkreport-all", "the command is not /linkreport-all")
    expect("--prometheus" in command, "--prometheus is not given")
    expect(option(command, "--every") == "60", "--every is not 60")
    host_root = option(command, "--host-root")
    output = option(command, "--output")

    volumes = {v["name"]: v for v in pod["volumes"]}
    mounts = {m["mountPath"]: m for m in container["volumeMounts"]}
    expect(host_root == "/host", "--host-root is not /host")
    # Every place linkreport-all reads under --host-root (src/owners), as
    # the host path it comes from: Docker's SandboxKey is under /var/run.
    read = {
        "/var/lib/docker/containers": "/var/lib/docker/containers",
        "/var/run/docker/netns": "/run/docker/netns",
        "/var/lib/containers/storage/overlay-containers": "/var/lib/containers/storage/overlay-containers",
        "/run/containers/storage/overlay-containers": "/run/containers/storage/overlay-containers",
        "/run/containerd/io.containerd.runtime.v2.task/k8s.io": "/run/containerd/io.containerd.runtime.v2.task/k8s.io",
        "/var/log/pods": "/var/log/pods",
        "/var/lib/cni": "/var/lib/cni",
        "/sys/fs/cgroup": "/sys/fs/cgroup",
    }
    under = {path[len(host_root):]: mount for path, mount in mounts.items() if path.startswith(host_root + "/")}
    expect(sorted(under) == sorted(read), f"mounted under {host_root}: {sorted(under)}, read: {sorted(read)}")
    for inside, mount in under.items():
        source = volumes[mount["name"]].get("hostPath", {}).get("path")
        expect(source == read[inside], f"{host_root}{inside} is the host's {source}, not {read[inside]}")
        expect(mount.get("readOnly") is True, f"{host_root}{inside} is writable")
        if mount.get("mountPropagation", "None") == "None":
            expect(mount.get("recursiveReadOnly") in ("IfPossible", "Enabled"),
                   f"the mounts below {host_root}{inside} are writable")
    sources = [v.get("hostPath", {}).get("path", "") for v in volumes.values()]
    expect("/" not in sources, "the host's / is mounted")

    directory, _, name = output.rpartition("/")
    expect(name.endswith(".prom"), f"{output} is not a .prom file")
    expect(directory in mounts, f"the directory of --output {output} is not a mount")
    textfile = mounts[directory]
    expect(not textfile.get("readOnly", False), "the textfile directory is read-only")
    path = volumes[textfile["name"]].get("hostPath", {}).get("path", "")
    expect(path.startswith("/var/lib/"), f"the textfile directory is not a host path: {path!r}")
    print("ok", sys.argv[1])


main()
