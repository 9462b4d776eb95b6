#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks one linkreport-all --json document: strict UTF-8, parsed by
Python's json and by jq, valid against the schema, and, given the text
report of the same run, turned back into that text byte for byte.

    json_check.py SCHEMA DOCUMENT [TEXT]
    json_check.py --replay SCHEMA COMMAND...   (every document COMMAND makes)
    json_check.py --examples SCHEMA FILE...    (the example documents of docs)

Exit status 0 when every check passes; 1 with the first failure on
standard output; 77 when jq or jsonschema is missing here."""

import difflib
import json
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed")
    sys.exit(77)


def header(space):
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
    if not processes["seen"]:
        line += "; some processes not seen"
    return line


def in_namespace(inode, labels):
    out = " in network namespace %d" % inode
    label = labels.get(inode)
    return out + (" (%s)" % label if label else "")


def far_text(far, labels):
    """NAME[ in network namespace INODE[ (LABEL)]], of a peer or a parent."""
    if far["namespace"] is None:
        return far["name"]
    return far["name"] + in_namespace(far["namespace"], labels)


PARENT_KINDS = {"macvlan": "Macvlan interface", "macvtap": "Macvtap interface",
                "ipvlan": "Ipvlan interface", "ipvtap": "Ipvtap interface"}
TROUBLES = ("tentative", "dadfailed", "deprecated")


def state_line(link, labels):
    if not link["up"] or link["operState"] in ("up", "unknown"):
        return ""
    out = "   State: " + link["operState"].upper()
    if not link["carrier"]:
        out += ", no carrier"
    peer, parent = link["peer"], link["parent"]
    if link["kind"] == "veth":
        if peer is not None and not peer["up"]:
            out += " (peer %s is DOWN)" % far_text(peer, labels)
    elif parent is not None and not parent["up"]:
        out += " (parent %s is DOWN)" % far_text(parent, labels)
    return out + "\n"


def parent_line(link, labels):
    kind = link["kind"]
    if kind == "vlan":
        words = "VLAN" + ("" if link["vlanId"] is None else " %d" % link["vlanId"])
    elif kind == "vxlan":
        words = "VXLAN" + ("" if link["vni"] is None else " %d" % link["vni"])
    elif kind in PARENT_KINDS:
        words = PARENT_KINDS[kind]
    else:
        return ""
    if link["parentUnknown"]:
        words += " on a parent in another namespace"
    elif link["parent"] is not None:
        words += " on " + far_text(link["parent"], labels)
    return "   %s\n" % words


def block(link, labels):
    out = "%s  %s %d %s\n" % (link["name"], link["hardwareAddress"] or "", link["mtu"],
                              "UP" if link["up"] else "DOWN")
    out += "".join("   %s\n" % address for address in link["addresses"])
    for address in link["addressDetails"]:
        if address["family"] != "inet6":
            continue
        if address["address"] is None or address["prefixLength"] is None:
            out += "   <nil>"
        else:
            out += "   %s/%d" % (address["address"], address["prefixLength"])
        out += "".join(" " + flag for flag in TROUBLES if flag in address["flags"]) + "\n"
    out += state_line(link, labels)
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
            out += "   Peer: %s\n" % far_text(peer, labels)
    else:
        out += parent_line(link, labels)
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
    "machine": "systemd machine",
}


def owner_line(owner):
    words = OWNER_KINDS[owner["kind"]]
    short = owner["id"][:12] if owner["id"] else None
    if owner["kind"] == "kubernetes-pod":
        name = owner["name"]
        if owner["namespace"] is not None and name is not None:
            name = owner["namespace"] + "/" + name
        detail = "uid " + owner["uid"] if owner["uid"] else None
        return ("%s %s (%s)" % (words, name, detail) if name and detail else
                "%s %s" % (words, name or owner["uid"])) + notes(owner)
    if owner["name"] and short:
        line = "%s %s (%s)" % (words, owner["name"], short)
    else:
        line = "%s %s" % (words, owner["name"] or short)
    return line + notes(owner)


def notes(owner):
    """What the owner line says after its name: whose it is, and whether confirmed."""
    out = " (user %d)" % owner["user"] if owner["user"] is not None else ""
    return out + ("" if owner["confirmed"] else " (unconfirmed)")


NOT_SHOWN = {
    "processes": ("the network namespaces of ", "process", "processes",
                  " that could not be inspected"),
    "scans": ("any network namespaces held by the threads or descriptors of ", "process",
              "processes", " that could not be scanned"),
    "mounts": ("any network namespaces behind ", "mount or mount table",
               "mounts or mount tables", " that could not be read"),
    "sockets": ("any network namespaces held by ", "socket", "sockets",
                " that could not be copied"),
    "owner-cgroups": ("the names of ", "owner", "owners", " whose cgroups could not be verified"),
    "owner-files": ("the names of ", "owner", "owners", " whose runtime files could not be read"),
}


def not_shown(reason):
    if reason["what"] == "pidNamespaces":
        return "Not shown: the processes of other PID namespaces (%s)\n" % reason["error"]
    count = reason["count"]
    if reason["what"] == "mount-budget":
        return ("Not shown: any network namespaces behind %d %s, past the 64 MiB read budget "
                "for mount tables\n" % (count, "mount table" if count == 1 else "mount tables"))
    if reason["what"] == "owner-budget":
        return "Not shown: the names of %d %s, past the 64 MiB read budget for runtime files\n" % (
            count, "owner" if count == 1 else "owners")
    if reason["what"] == "cni-budget":
        return ("Not shown: the stale-* findings of %d %s, past the 64 MiB read budget for "
                "runtime files\n") % (count, "CNI file" if count == 1 else "CNI files")
    if reason["what"] == "link-limit":
        return ("Not shown: %d %s of namespaces other than this program's own, %s "
                "(--max-links)\n") % (count, "link" if count == 1 else "links", reason["error"])
    before, one, many, after = NOT_SHOWN[reason["what"]]
    return "Not shown: %s%d %s%s (%s)\n" % (before, count, one if count == 1 else many, after,
                                           reason["error"])


def render(document):
    """The text report that the document stands for."""
    labels = {}
    for space in document["namespaces"]:
        if space["inode"] is None:
            continue
        if space["current"]:
            labels[space["inode"]] = "current"
        elif space["owners"]:
            labels[space["inode"]] = owner_line(space["owners"][0])
        elif space["paths"]:
            labels[space["inode"]] = space["paths"][0]["path"]
    out = ""
    for space in document["namespaces"]:
        out += header(space) + "\n"
        out += "".join("  %s\n" % owner_line(owner) for owner in space["owners"])
        error = space["error"]
        if error is not None and error.startswith("Error listing links"):
            out += error + "\n"
        elif error is not None:
            out += "  %s\n\n" % error
        # A failed address dump is said once, before the blocks.
        if space["links"] and space["links"][0]["addressError"] is not None:
            out += "  Error getting addresses: %s\n\n" % space["links"][0]["addressError"]
        out += "".join(block(link, labels) for link in space["links"])
    if document["error"] is not None:
        out += "Error finding network namespaces: %s\n" % document["error"]
    if document["notShown"] is not None:
        out += "".join(not_shown(reason) for reason in document["notShown"]["reasons"])
    return out


def check(raw, validator):
    """The first failure of the document `raw`, or None."""
    try:
        document = json.loads(raw.decode("utf-8", errors="strict"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        return None, "not a JSON document in UTF-8: %s" % error
    if not raw.endswith(b"}\n") or raw.count(b"\n") != 1:
        return None, "the document is not one line ending in a newline"
    parsed = subprocess.run(["jq", "-c", "."], input=raw, capture_output=True, check=False)
    if parsed.returncode != 0:
        return None, "jq does not parse the document: %s" % parsed.stderr.decode(errors="replace")
    if json.loads(parsed.stdout) != document:
        return None, "jq reads another document than Python's json"
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
    if errors:
        return None, "".join("schema: %s at %s\n" % (e.message, "/".join(map(str, e.path)))
                             for e in errors[:5])
    return document, None


def examples(path):
    """The example documents of a README (a code block) or a manual page
    (between .EX and .EE) that start with {"schema"."""
    found, block = [], None
    with open(path, encoding="utf-8") as f:
        for line in f:
            if block is None:
                if line.startswith('{"schema"'):
                    block = line
            elif line.startswith("```") or line.startswith(".EE"):
                found.append(block)
                block = None
            else:
                block += line
    return found


def check_examples(validator, paths):
    failures = 0
    for path in paths:
        documents = examples(path)
        if not documents:
            print("%s: no example document" % path)
            failures += 1
        for document in documents:
            try:
                errors = list(validator.iter_errors(json.loads(document)))
            except json.JSONDecodeError as error:
                errors = [error]
            for error in errors[:5]:
                print("%s: %s" % (path, getattr(error, "message", error)))
            failures += bool(errors)
    return 1 if failures else 0


def main():
    replay = sys.argv[1] == "--replay"
    if sys.argv[1] == "--examples":
        with open(sys.argv[2], encoding="utf-8") as f:
            return check_examples(jsonschema.Draft202012Validator(json.load(f)), sys.argv[3:])
    arguments = sys.argv[2:] if replay else sys.argv[1:]
    if shutil.which("jq") is None:
        print("jq is not installed")
        return 77
    with open(arguments[0], encoding="utf-8") as f:
        validator = jsonschema.Draft202012Validator(json.load(f))
    if replay:
        # The fuzz replay appends every document it makes to JSON_DOCUMENTS.
        with tempfile.TemporaryDirectory() as directory:
            documents = os.path.join(directory, "documents")
            subprocess.run(arguments[1:], env=dict(os.environ, JSON_DOCUMENTS=documents),
                           check=True)
            with open(documents, "rb") as f:
                lines = f.read().splitlines(True)
        for number, line in enumerate(lines, 1):
            _, failure = check(line, validator)
            if failure:
                print("document %d: %s%s" % (number, failure, line.decode(errors="replace")))
                return 1
        print("%d documents valid" % len(lines))
        return 0 if lines else 1
    with open(arguments[1], "rb") as f:
        document, failure = check(f.read(), validator)
    if failure:
        print(failure)
        return 1
    if len(arguments) > 2:
        with open(arguments[2], "rb") as f:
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
