#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Checks docs/node-problem-detector.json as Node Problem Detector's custom
# plugin monitor reads it, then runs each of its rules, with a fake
# linkreport-all in place of the configured path, through every exit status
# in turn, and follows what NPD makes of each run: the plugin's status
# (plugin.go: 0 is OK, 1 NonOK, anything else, a signal too, Unknown), the
# events of a temporary rule (a Warning whenever the status is NonOK or
# above) and the condition of a permanent one (True only for NonOK, with
# an event on each change, a Warning only when it turns or stays True). A
# node with no finding must never show a Warning or a True condition.
# Given the built program, the configured command also runs once for real.
#   npd_check.py CONFIG [LINKREPORT_ALL]
import json
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile

from verdicts import expect, fail

OK, NON_OK, UNKNOWN = 0, 1, 2
INSTALLED = "/usr/bin/linkreport-all"


def seconds(duration):
    # The forms of Go's time.ParseDuration that a config uses.
    match = re.fullmatch(r"(\d+)(ms|s|m|h)", duration)
    expect(match is not None, f"{duration!r} is not a duration NPD reads here")
    scale = {"ms": 0.001, "s": 1, "m": 60, "h": 3600}[match.group(2)]
    return int(match.group(1)) * scale


def validate(config):
    """NPD's ApplyConfiguration and Validate, and what the manual says."""
    expect(config.get("plugin") == "custom", "plugin is not \"custom\"")
    global_config = config.get("pluginConfig", {})
    timeout = seconds(global_config.get("timeout", "5s"))
    interval = seconds(global_config.get("invoke_interval", "30s"))
    expect(timeout < interval, "a run may last past the next one's start")
    conditions = {c["type"]: c for c in config.get("conditions", [])}
    rules = config.get("rules", [])
    expect(rules, "no rules")
    for rule in rules:
        expect(rule.get("type") in ("temporary", "permanent"), f"rule type {rule.get('type')!r}")
        if "timeout" in rule:
            expect(seconds(rule["timeout"]) <= timeout, "a rule's timeout exceeds the global one")
        if rule["type"] == "permanent":
            expect(rule.get("condition") in conditions, f"no default condition {rule.get('condition')!r}")
        expect(rule.get("path") == INSTALLED, f"path {rule.get('path')!r} is not the package's {INSTALLED}")
        expect(rule.get("args") == ["--check"], f"args {rule.get('args')!r}")
    return global_config.get("max_output_length", 80), conditions, rules


def plugin_status(path, args, max_output):
    """What plugin.go returns for one run: the status and the message."""
    result = subprocess.run([path, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    output = result.stdout[:4096].decode("utf-8", "replace").strip()[:max_output]
    return {0: OK, 1: NON_OK}.get(result.returncode, UNKNOWN), output


class Monitor:
    """custom_plugin_monitor.go's generateStatus, for one config."""

    def __init__(self, conditions, message_updates):
        self.defaults = conditions
        self.conditions = {t: {"status": "False", "reason": c["reason"], "message": c["message"]}
                           for t, c in conditions.items()}
        self.message_updates = message_updates

    def result(self, rule, status, message):
        events = []
        if rule["type"] == "temporary":
            if status >= NON_OK:
                events.append(("Warning", rule["reason"], message))
            return events
        condition = self.conditions[rule["condition"]]
        default = self.defaults[rule["condition"]]
        new = {OK: "False", NON_OK: "True"}.get(status, "Unknown")
        if condition["status"] != new:
            reason = rule["reason"] if new == "True" else default["reason"]
            text = default["message"] if new == "False" else message
        elif new == "True" and (condition["reason"] != rule["reason"] or
                                (self.message_updates and condition["message"] != message)):
            reason, text = rule["reason"], message
        else:
            return events
        condition.update(status=new, reason=reason, message=text)
        events.append(("Warning" if new == "True" else "Normal", reason, text))
        return events


def fake_program(directory):
    path = os.path.join(directory, "linkreport-all")
    with open(path, "w", encoding="utf-8") as script:
        script.write("#!/bin/sh\n"
                     "printf '%s\\n' \"$FAKE_TEXT\"\n"
                     "[ \"$FAKE_STATUS\" = killed ] && kill -9 $$\n"
                     "exit \"$FAKE_STATUS\"\n")
    os.chmod(path, stat.S_IRWXU)
    return path


# What linkreport-all --check prints with each status, the way it ends.
TEXTS = {
    "0": "0 findings",
    "1": "1 finding: 1 mtu-mismatch\nmtu-mismatch: veth1 (1500) and eth0 (1400)",
    "2": "",
    "3": "0 findings: leaked-namespace, dangling-veth and stale-* not looked for\n"
         "Not shown: leaked-namespace, dangling-veth and stale-* findings, "
         "since some processes could not be inspected",
    "4": "0 findings",
    "killed": "",
}

# Runs in a row: (the statuses, whether the node has a finding).
SEQUENCES = [
    (["0", "0", "0"], False),
    (["3", "3", "3"], False),
    (["0", "3", "0", "3", "3", "0"], False),
    (["2"], False),
    (["4", "0"], False),
    (["killed", "3", "0"], False),
    (["1", "1", "1"], True),
    (["3", "1", "1", "0"], True),
    (["0", "1", "3", "1"], True),
]


def run_sequence(config_parts, program, statuses):
    max_output, conditions, rules = config_parts
    monitor = Monitor(conditions, True)
    events, states = [], []
    for status in statuses:
        os.environ["FAKE_STATUS"], os.environ["FAKE_TEXT"] = status, TEXTS[status]
        for rule in rules:
            npd_status, message = plugin_status(program, rule["args"], max_output)
            events += monitor.result(rule, npd_status, message)
        states.append({t: dict(c) for t, c in monitor.conditions.items()})
    return events, states


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        config = json.load(file)
    parts = validate(config)
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        program = fake_program(directory)
        for statuses, finding in SEQUENCES:
            events, states = run_sequence(parts, program, statuses)
            warnings = [e for e in events if e[0] == "Warning"]
            true = [s for s in states if any(c["status"] == "True" for c in s.values())]
            if not finding and (warnings or true):
                failures.append(f"no finding, statuses {statuses}: warnings {warnings}, "
                                f"conditions {states}")
            if finding:
                # One Warning as the condition turns True, none while it stays.
                turns = sum(1 for a, b in zip([None] + statuses, statuses) if b == "1" and a != "1")
                if len(warnings) != turns or not true:
                    failures.append(f"a finding, statuses {statuses}: warnings {warnings}")
                if warnings and warnings[0][2] != TEXTS["1"]:
                    failures.append(f"the Warning reads {warnings[0][2]!r}")
            last = states[-1]["ContainerNetworkProblem"]
            if statuses[-1] == "3" and last != {"status": "Unknown", "reason": "NoContainerNetworkFault",
                                                "message": TEXTS["3"]}:
                failures.append(f"after a partial run with no finding, the condition is {last}")
    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    if failures:
        sys.exit(1)

    if len(sys.argv) > 2:
        # The program itself, as NPD runs it: no Warning for no finding.
        _, conditions, rules = parts
        monitor = Monitor(conditions, True)
        for rule in rules:
            npd_status, message = plugin_status(sys.argv[2], rule["args"], parts[0])
            events = monitor.result(rule, npd_status, message)
            summary = message.splitlines()[-1:] if message else []
            if npd_status != NON_OK:
                expect(not [e for e in events if e[0] == "Warning"], f"a Warning with no finding: {events}")
            print(f"linkreport-all {' '.join(rule['args'])}: NPD status {npd_status}, "
                  f"condition {monitor.conditions[rule['condition']]['status']}, {summary}")
    print("ok", sys.argv[1], f"through {len(SEQUENCES)} sequences of exit statuses")


signal.signal(signal.SIGPIPE, signal.SIG_DFL)
main()
