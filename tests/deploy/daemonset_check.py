#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Checks deploy/kubernetes/daemonset.yaml: one DaemonSet whose pod shares the
# host's PID and network namespaces, holds only the capabilities linkreport-all
# needs, sees the host's root read-only at /host, and writes the textfile
# collector's directory every 60 seconds.
#   daemonset_check.py MANIFEST
import sys

import yaml


def fail(message):
    print(f"FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def expect(condition, message):
    if not condition:
        fail(message)


def option(command, name):
    expect(command.count(name) == 1, f"{name} is not given once in {command}")
    at = command.index(name)
    expect(at + 1 < len(command), f"{name} has no value")
    return command[at + 1]


def main():
    with open(sys.argv[1], encoding="utf-8") as manifest:
        documents = [d for d in yaml.safe_load_all(manifest) if d is not None]
    expect(len(documents) == 1, f"{len(documents)} documents, not one")
    daemonset = documents[0]
    expect(daemonset.get("apiVersion") == "apps/v1", "apiVersion is not apps/v1")
    expect(daemonset.get("kind") == "DaemonSet", "kind is not DaemonSet")
    spec = daemonset["spec"]
    labels = spec["template"]["metadata"]["labels"]
    for key, value in spec["selector"]["matchLabels"].items():
        expect(labels.get(key) == value, f"the selector's {key} does not match the pod's labels")

    pod = spec["template"]["spec"]
    expect(pod.get("hostPID") is True, "hostPID is not true")
    expect(pod.get("hostNetwork") is True, "hostNetwork is not true")
    expect({"operator": "Exists"} in pod.get("tolerations", []), "not every node's taints are tolerated")
    containers = pod["containers"]
    expect(len(containers) == 1, "not one container")
    container = containers[0]
    context = container["securityContext"]
    expect(not context.get("privileged", False), "the container is privileged")
    expect(context.get("readOnlyRootFilesystem") is True, "the image's file system is writable")
    capabilities = context["capabilities"]
    expect(capabilities.get("drop") == ["ALL"], "not every capability is dropped first")
    expect(sorted(capabilities.get("add", [])) == ["NET_ADMIN", "SYS_ADMIN", "SYS_PTRACE"],
           f"capabilities added: {capabilities.get('add')}")

    command = container.get("command", []) + container.get("args", [])
    expect(command[0] == "/linkreport-all", "the command is not /linkreport-all")
    expect("--prometheus" in command, "--prometheus is not given")
    expect(option(command, "--every") == "60", "--every is not 60")
    host_root = option(command, "--host-root")
    output = option(command, "--output")

    volumes = {v["name"]: v for v in pod["volumes"]}
    mounts = {m["mountPath"]: m for m in container["volumeMounts"]}
    expect(host_root in mounts, f"nothing is mounted at --host-root {host_root}")
    root = mounts[host_root]
    expect(host_root == "/host", "the host's root is not at /host")
    expect(root.get("readOnly") is True, "the host's root is not read-only")
    expect(volumes[root["name"]].get("hostPath", {}).get("path") == "/", "/host is not the host's /")

    directory, _, name = output.rpartition("/")
    expect(name.endswith(".prom"), f"{output} is not a .prom file")
    expect(directory in mounts, f"the directory of --output {output} is not a mount")
    textfile = mounts[directory]
    expect(not textfile.get("readOnly", False), "the textfile directory is read-only")
    path = volumes[textfile["name"]].get("hostPath", {}).get("path", "")
    expect(path.startswith("/var/lib/"), f"the textfile directory is not a host path: {path!r}")
    print("ok", sys.argv[1])


main()
