#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks one linkreport-all --json document: strict UTF-8, parsed by
Python's json and by jq, valid against the schema, and, given the text
report of the same run, turned back into that text byte for byte.

    json_check.py SCHEMA DOCUMENT [TEXT]

Exit status 0 when every check passes; 1 with the first failure on
standard output; 77 when jq or jsonschema is missing here."""

import difflib
import json
import shutil
import subprocess
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed")
    sys.exit(77)


def header(space, all_seen_note):
    line = "Network namespace "
    line += "unknown" if space["inode"] is None else str(space["inode"])
    if space["current"]:
        line += ", current"
    for path in space["paths"]:
        line += ", " + path["path"]
        if path["mountNamespacePid"] is not None:
            line += " (mount namespace of pid %d)" % path["mountNamespacePid"]
    line += ":"
    processes = space["processes"]
    if processes["count"] == 0:
        return line + (" no processes" if processes["seen"] else " no processes seen")
    line += ",".join(" pid %d (%s)" % (p["pid"], p["comm"]) for p in processes["lowest"])
    more = processes["count"] - len(processes["lowest"])
    if more > 0:
        line += " and %d more" % more
    return line


def block(link, labels):
    out = "%s  %s %d %s\n" % (link["name"], link["hardwareAddress"] or "", link["mtu"],
                              "UP" if link["up"] else "DOWN")
    if link["addressError"] is not None:
        return out + "  Error getting addresses: %s\n" % link["addressError"]
    out += "".join("   %s\n" % address for address in link["addresses"])
    if link["master"] is not None:
        out += "   Master: %s\n" % link["master"]
    if link["kind"] == "veth":
        out += "   Veth interface\n"
        peer = link["peer"]
        if peer is None:
            out += "   Peer likely in another namespace\n"
        elif peer["namespace"] is None:
            out += "   Likely peer: %s\n" % peer["name"]
        else:
            out += "   Peer: %s in network namespace %d" % (peer["name"], peer["namespace"])
            label = labels.get(peer["namespace"])
            out += " (%s)\n" % label if label else "\n"
    return out + "\n"


OWNER_KINDS = {
    "docker": "Docker container",
    "podman": "Podman container",
    "podman-pod": "Podman pod",
    "kubernetes-pod": "Kubernetes pod",
    "containerd": "containerd container",
    "cri-o": "CRI-O container",
    "nerdctl": "nerdctl container",
    "lxc": "LXC container",
    "machine": "machine",
}


def owner_line(owner):
    words = OWNER_KINDS[owner["kind"]]
    short = owner["id"][:12] if owner["id"] else None
    if owner["kind"] == "kubernetes-pod":
        name = owner["name"]
        if owner["namespace"] is not None and name is not None:
            name = owner["namespace"] + "/" + name
        detail = "uid " + owner["uid"] if owner["uid"] else None
        return "%s %s (%s)" % (words, name, detail) if name and detail else \
            "%s %s" % (words, name or owner["uid"])
    if owner["name"] and short:
        return "%s %s (%s)" % (words, owner["name"], short)
    return "%s %s" % (words, owner["name"] or short)


NOT_SHOWN = {
    "processes": "the network namespaces of %d %s that could not be inspected",
    "scans": "the threads and descriptors of %d %s that could not be scanned",
    "mounts": "the namespace mounts of %d %s that could not be read",
}


def not_shown(reason):
    count = reason["count"]
    if reason["what"] == "mounts":
        noun = "mount" if count == 1 else "mounts"
    else:
        noun = "process" if count == 1 else "processes"
    return "Not shown: " + NOT_SHOWN[reason["what"]] % (count, noun) + \
        " (%s)\n" % reason["error"]


def render(document):
    """The text report that the document stands for."""
    labels = {}
    for space in document["namespaces"]:
        if space["inode"] is None:
            continue
        if space["owners"]:
            labels[space["inode"]] = owner_line(space["owners"][0])
        elif space["paths"]:
            labels[space["inode"]] = space["paths"][0]["path"]
    out = ""
    if document["error"] is not None:
        out += "Error finding network namespaces: %s\n" % document["error"]
    for space in document["namespaces"]:
        out += header(space, document["notShown"]) + "\n"
        out += "".join("  %s\n" % owner_line(owner) for owner in space["owners"])
        error = space["error"]
        if error is not None and error.startswith("Error listing links"):
            out += error + "\n"
        elif error is not None:
            out += "  %s\n\n" % error
        out += "".join(block(link, labels) for link in space["links"])
    if document["notShown"] is not None:
        out += "".join(not_shown(reason) for reason in document["notShown"]["reasons"])
    return out


def main():
    schema_file, document_file = sys.argv[1], sys.argv[2]
    with open(document_file, "rb") as f:
        raw = f.read()
    try:
        document = json.loads(raw.decode("utf-8", errors="strict"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        print("not a JSON document in UTF-8: %s" % error)
        return 1
    if not raw.endswith(b"}\n"):
        print("the document does not end with a newline after its object")
        return 1
    jq = shutil.which("jq")
    if jq is None:
        print("jq is not installed")
        return 77
    parsed = subprocess.run([jq, "-c", "."], input=raw, capture_output=True, check=False)
    if parsed.returncode != 0:
        print("jq does not parse the document: %s" % parsed.stderr.decode(errors="replace"))
        return 1
    if json.loads(parsed.stdout) != document:
        print("jq reads another document than Python's json")
        return 1
    with open(schema_file, encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
    if errors:
        for error in errors[:5]:
            print("schema: %s at %s" % (error.message, "/".join(map(str, error.path))))
        return 1
    if len(sys.argv) > 3:
        with open(sys.argv[3], "rb") as f:
            text = f.read().decode("utf-8", errors="surrogateescape")
        rendered = render(document)
        if rendered != text:
            print("the document does not read back to the text report:")
            sys.stdout.writelines(difflib.unified_diff(
                text.splitlines(True), rendered.splitlines(True), "text", "from json"))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
