#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Checks every document of deploy/kubernetes/daemonset.yaml against the
# Kubernetes API's types offline: each becomes a TypeScript object literal
# of its kind's type from the npm package kubernetes-types, which tsc
# --strict then compiles. A literal may hold no field its type lacks, so an
# unknown or misspelt field (hostPid) fails, as a value of the wrong type
# does. The same check must refuse each of a table of broken copies, so
# that it is known to catch them. scripts/manifest-tools installs the tools.
#   daemonset_schema.py MANIFEST TOOLS_DIR
import copy
import json
import os
import subprocess
import sys
import tempfile

import yaml

from verdicts import fail, skip

# apiVersion and kind: the module and the type that describe them.
TYPES = {
    ("apps/v1", "DaemonSet"): ("kubernetes-types/apps/v1", "DaemonSet"),
    ("scheduling.k8s.io/v1", "PriorityClass"): ("kubernetes-types/scheduling/v1", "PriorityClass"),
}


def source_of(documents):
    lines = []
    for index, document in enumerate(documents):
        key = (document.get("apiVersion"), document.get("kind"))
        # An unknown pair is checked as a DaemonSet, which then fails on it.
        module, name = TYPES.get(key, TYPES[("apps/v1", "DaemonSet")])
        lines.append(f'import type {{ {name} as T{index} }} from "{module}";')
        lines.append(f"export const document{index}: T{index} = {json.dumps(document, indent=2)};")
    return "\n".join(lines) + "\n"


def errors_of(variants, tools, directory):
    """tsc --strict over each variant in one run: its errors, by variant."""
    sources = []
    for index, documents in enumerate(variants):
        sources.append(os.path.join(directory, f"variant{index}.ts"))
        with open(sources[-1], "w", encoding="utf-8") as file:
            file.write(source_of(documents))
    result = subprocess.run(
        [os.path.join(tools, "node_modules", ".bin", "tsc"), "--strict", "--noEmit", "--pretty", "false",
         "--baseUrl", os.path.join(tools, "node_modules"), "--moduleResolution", "node", *sources],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False, cwd=directory)
    errors = [[] for _ in variants]
    for line in result.stdout.splitlines():
        name = line.split("(", 1)[0]
        if name.startswith("variant") and name.endswith(".ts") and name[7:-3].isdigit():
            errors[int(name[7:-3])].append(line)
        elif line.strip():
            # An error of no variant's, such as a missing module.
            errors[0].append(line)
    if result.returncode != 0 and not any(errors):
        errors[0].append(result.stdout.strip() or f"tsc exits with status {result.returncode}")
    return errors


def daemonset(documents):
    return next(d for d in documents if d.get("kind") == "DaemonSet")


def pod(documents):
    return daemonset(documents)["spec"]["template"]["spec"]


def container(documents):
    return pod(documents)["containers"][0]


def rename(mapping, old, new):
    mapping[new] = mapping.pop(old)


# Each breaks the manifest once; the check must refuse every one.
BROKEN = [
    ("hostPID spelt hostPid", lambda d: rename(pod(d), "hostPID", "hostPid")),
    ("an unknown field in the container's securityContext",
     lambda d: container(d)["securityContext"].update(privilegd=True)),
    ("appArmorProfile spelt apparmorProfile",
     lambda d: rename(container(d)["securityContext"], "appArmorProfile", "apparmorProfile")),
    ("readOnly as a string", lambda d: container(d)["volumeMounts"][0].update(readOnly="true")),
    ("a hostPath without its path", lambda d: pod(d)["volumes"][0]["hostPath"].pop("path")),
    ("maxUnavailable as a list",
     lambda d: daemonset(d)["spec"]["updateStrategy"]["rollingUpdate"].update(maxUnavailable=[1])),
    ("apps/v2", lambda d: daemonset(d).update(apiVersion="apps/v2")),
    ("a PriorityClass's value as a string",
     lambda d: next(x for x in d if x["kind"] == "PriorityClass").update(value="100000")),
    ("an unknown field at the DaemonSet's top", lambda d: daemonset(d).update(specs={})),
]


def main():
    manifest, tools = sys.argv[1], os.path.abspath(sys.argv[2])
    if not os.access(os.path.join(tools, "node_modules", ".bin", "tsc"), os.X_OK) or \
            not os.path.isdir(os.path.join(tools, "node_modules", "kubernetes-types")):
        skip(f"tsc and kubernetes-types are not installed in {tools} (scripts/manifest-tools installs them)")
    with open(manifest, encoding="utf-8") as file:
        documents = [d for d in yaml.safe_load_all(file) if d is not None]
    for document in documents:
        if (document.get("apiVersion"), document.get("kind")) not in TYPES:
            fail(f"no type for {document.get('apiVersion')} {document.get('kind')}")
    variants = [documents]
    unbroken = []
    for name, breaking in BROKEN:
        variants.append(copy.deepcopy(documents))
        try:
            breaking(variants[-1])
        except (KeyError, StopIteration, IndexError, TypeError):
            # The manifest lacks what this copy breaks; said after its own errors.
            unbroken.append(name)
    with tempfile.TemporaryDirectory() as directory:
        errors = errors_of(variants, tools, directory)
    if errors[0]:
        fail(f"tsc --strict refuses {manifest}:\n" + "\n".join(errors[0]))
    if unbroken:
        fail("the manifest lacks what these copies break: " + "; ".join(unbroken))
    missed = [name for (name, _), found in zip(BROKEN, errors[1:]) if not found]
    if missed:
        fail("the check passes a manifest with " + "; ".join(missed))
    print(f"ok {manifest}: {len(documents)} documents, and {len(BROKEN)} broken copies refused")


main()
