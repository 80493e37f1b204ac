#!/usr/bin/env python3
"""Checks the operator's documentation against the code, so that the docs fail when they drift.

  check_docs.py <source dir> settings    README's settings table and zorvel-gateway-settings(5)
                                         against the settings table of src/gateway/settings.cpp
  check_docs.py <source dir> log-lines   every log line under a "<!-- log-lines -->" marker in
                                         docs/ against the string literals of src/, and the
                                         troubleshooting's retry schedule against the relay's
  check_docs.py <source dir> ports       README's ports table against the defaults of the code
                                         and the package
  check_docs.py <source dir> links       every relative link of README.md and docs/ reaches a
                                         file and, with a #fragment, a heading there
"""

import glob
import os
import re
import sys

failures = []


def fail(text):
    failures.append(text)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# The settings table of the code: name, default (text or integer), range of an integer.
def code_settings(src):
    text = read(os.path.join(src, "src/gateway/settings.cpp"))
    table = text[text.index("const Element kElements[] = {") :]
    table = table[: table.index("};")]
    rows = []
    for m in re.finditer(r'\{"(\w+)", &XMLConfig::\w+, ("[^"]*"|-?\d+)(?:, (-?\d+), (-?\d+))?\}', table):
        name, fallback, low, high = m.groups()
        if fallback.startswith('"'):
            rows.append((name, fallback[1:-1], None))
        else:
            rows.append((name, int(fallback), (int(low), int(high))))
    if not rows:
        fail("no rows found in the settings table of src/gateway/settings.cpp")
    return rows


def optional_members(src):
    header = read(os.path.join(src, "src/gateway/settings.h"))
    return set(re.findall(r"std::optional<[^>]+> (\w+);", header))


def check_settings(src):
    rows = code_settings(src)
    optional = optional_members(src)
    readme = read(os.path.join(src, "README.md"))
    start = readme.index("| Element | Default | Meaning |")
    table = readme[start : readme.index("\n\n", start)].splitlines()[2:]
    doc = []
    for line in table:
        cells = [c.strip() for c in line.strip("|").split("|")]
        doc.append((cells[0].strip("`"), cells[1], cells[2]))
    if [d[0] for d in doc] != [r[0] for r in rows]:
        fail(f"README's settings table lists {[d[0] for d in doc]}, the code {[r[0] for r in rows]}")
    man = read(os.path.join(src, "packaging/man/zorvel-gateway-settings.5"))
    items = re.findall(r"^\.It Ic (\w+)\n(.*?)(?=^\.It |^\.El)", man, flags=re.M | re.S)
    if [i[0] for i in items] != [r[0] for r in rows]:
        fail(f"zorvel-gateway-settings(5) lists {[i[0] for i in items]}, the code {[r[0] for r in rows]}")
    readme_rows = {d[0]: d for d in doc}
    man_items = dict(items)
    for name, default, limits in rows:
        is_optional = name in optional
        if default == "":
            want_readme, want_man = ("absent", "absent") if is_optional else ("empty", "empty")
        else:
            want_readme, want_man = f"`{default}`", str(default)
        if name in readme_rows:
            _, got, meaning = readme_rows[name]
            if got != want_readme:
                fail(f"README gives {name} the default {got}, the code {want_readme}")
            if is_optional and not meaning.startswith("optional"):
                fail(f"README does not call {name} optional")
            if limits and limits != (0, 1) and f"({limits[0]}–{limits[1]}, else {default})" not in meaning:
                fail(f"README does not give {name} its range ({limits[0]}–{limits[1]}, else {default})")
        if name in man_items:
            body = man_items[name]
            m = re.search(r"^Default: ([^.;,\s]+)", body, flags=re.M)
            if not m or m.group(1) != want_man:
                fail(f"zorvel-gateway-settings(5) gives {name} the default "
                     f"{m.group(1) if m else 'nothing'}, the code {want_man}")
            if is_optional and not body.startswith("Optional"):
                fail(f"zorvel-gateway-settings(5) does not call {name} optional")
            if limits and limits != (0, 1) and f"from {limits[0]} to {limits[1]}" not in body:
                fail(f"zorvel-gateway-settings(5) does not give {name} its range {limits}")


# Every string literal of the sources, adjacent literals joined.
def source_literals(src):
    literals = set()
    for path in glob.glob(os.path.join(src, "src/**/*.[ch]*"), recursive=True):
        text = read(path)
        for run in re.finditer(r'"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*', text):
            parts = re.findall(r'"((?:[^"\\\n]|\\.)*)"', run.group(0))
            joined = "".join(parts)
            joined = re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), joined)
            if joined:
                literals.add(joined)
    return literals


# True when `segment`, the text of a log line between two `<...>` placeholders (or the line's
# start and end), is written as the code writes it: whole literals one after the other, each
# standing for a literal or for a short value the code concatenates (a mode's name, a tag), with
# numbers that may be the code's values in between; the last may be the start of a literal where
# the line ends. Each part starts where a literal starts, so words cannot be gathered from the
# middle of other lines.
def assembled(segment, at_line_end, literals, prefixes):
    n = len(segment)
    reachable = [False] * (n + 1)
    reachable[0] = True

    def skip_number(i):
        if i < n and segment[i].isdigit():
            k = i
            while k < n and segment[k].isdigit():
                k += 1
            reachable[k] = True

    for i in range(n):
        if not reachable[i]:
            continue
        skip_number(i)
        for j in range(i + 1, n + 1):
            part = segment[i:j]
            if part not in prefixes:
                break
            if part in literals:
                reachable[j] = True
                skip_number(j)
            elif j == n and at_line_end:
                reachable[j] = True
    return reachable[n]


def marked_lines(text, marker):
    """The lines of the indented code block after each marker, without their indentation."""
    lines = text.splitlines()
    out = []
    for i, line in enumerate(lines):
        if line.strip() != marker:
            continue
        j = i + 1
        while j < len(lines) and lines[j].strip() == "":
            j += 1
        indent = len(lines[j]) - len(lines[j].lstrip())
        if indent < 4:
            fail(f"no code block after {marker} (line {i + 1})")
            continue
        while j < len(lines) and lines[j].strip() and len(lines[j]) - len(lines[j].lstrip()) >= indent:
            out.append((i + 1, lines[j].strip()))
            j += 1
    return out


def check_log_lines(src):
    literals = source_literals(src)
    prefixes = {text[:k] for text in literals for k in range(1, len(text) + 1)}
    checked = 0
    for path in sorted(glob.glob(os.path.join(src, "docs/*.md"))):
        for at, line in marked_lines(read(path), "<!-- log-lines -->"):
            checked += 1
            # What varies is written <like this>; numbers may be the code's values.
            segments = re.split(r"<[^>]*>", line)
            for k, segment in enumerate(segments):
                if segment and not assembled(segment, k == len(segments) - 1, literals, prefixes):
                    fail(f"{os.path.relpath(path, src)}:{at}: \"{segment}\" of \"{line}\" is in no log line of src/")
    if checked == 0:
        fail("no log lines found under <!-- log-lines --> markers")

    # The retry schedule, read from the relay.
    relay = read(os.path.join(src, "src/forward/relay.h"))
    m = re.search(r"kBackendSchedule\{\s*std::chrono::seconds\((\d+)\),\s*\{([^}]*)\}", relay)
    if not m:
        fail("no kBackendSchedule in src/forward/relay.h")
        return
    timeout = int(m.group(1))
    waits = [int(s) for s in re.findall(r"seconds\((\d+)\)", m.group(2))]
    guide = read(os.path.join(src, "docs/troubleshooting.md"))
    row = re.search(r"^\| waits before it \|(.*)\|$", guide, flags=re.M)
    got = [int(s) for s in re.findall(r"(\d+) s", row.group(1))] if row else []
    if got != waits:
        fail(f"the troubleshooting's retry schedule waits {got}, the relay {waits}")
    if f"each attempt with {timeout} s to connect" not in guide:
        fail(f"the troubleshooting does not give the connect time-out of {timeout} s")
    total, worst = sum(waits), sum(waits) + timeout * len(waits)
    if f"({total} s of waiting after a refused connect, up to {worst // 60} min {worst % 60} s" not in guide:
        fail(f"the troubleshooting does not give the waits of {total} s and {worst} s")


def check_ports(src):
    settings = {name: default for name, default, _ in code_settings(src)}
    readme = read(os.path.join(src, "README.md"))
    start = readme.index("<!-- ports-table -->")
    table = readme[start : readme.index("\n\n", start)].splitlines()[3:]
    rows = [[c.strip() for c in line.strip("|").split("|")] for line in table]

    def row_with(text):
        found = [r for r in rows if text in r[0]]
        if len(found) != 1:
            fail(f"the ports table has {len(found)} rows naming {text}")
            return None
        return found[0]

    control = row_with("`ListenerPort`")
    if control and not control[0].startswith(f"{settings['ListenerPort']} "):
        fail(f"the ports table gives the control port as {control[0]}, the code {settings['ListenerPort']}")
    written = re.search(r"<MetricsAddress>([^<]+)</MetricsAddress>", read(os.path.join(src, "scripts/write-settings")))
    metrics = row_with("`MetricsAddress`")
    if metrics and written:
        address = written.group(1)
        port = address.rsplit(":", 1)[1]
        if not metrics[0].startswith(f"{port} ") or f"`{address}`" not in metrics[0]:
            fail(f"the ports table gives the metrics as {metrics[0]}, the package writes {address}")
    data = row_with("FTP data-channel ports")
    if data and f"`ListenerTimeout` seconds ({settings['ListenerTimeout']})" not in data[3]:
        fail(f"the ports table's data channels do not wait ListenerTimeout ({settings['ListenerTimeout']})")
    vrrp = row_with("VRRP")
    keepalived = read(os.path.join(src, "packaging/keepalived/keepalived.conf"))
    if vrrp and ("unicast_peer" in keepalived or "224.0.0.18" not in vrrp[0]):
        fail("the ports table's VRRP row does not match the example keepalived.conf (multicast 224.0.0.18)")
    for needed in ("every port a backend registers", "registered port", "web port"):
        if not any(needed in r[0] for r in rows):
            fail(f"the ports table has no row for {needed}")
    # Every number of the port column is a default above or a well-known example.
    known = {settings["ListenerPort"], port if written else None, "21", "22", "80", "443", "112"}
    for r in rows:
        for number in re.findall(r"(?<![\d.])(\d+)(?![\d.])", r[0]):
            if number not in known:
                fail(f"the ports table names port {number}, which no default of the code gives")


def anchors(path):
    out = set()
    for line in read(path).splitlines():
        m = re.match(r"#+ (.*)", line)
        if m:
            out.add(re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-"))
    return out


def check_links(src):
    files = [os.path.join(src, "README.md")] + sorted(glob.glob(os.path.join(src, "docs/*.md")))
    for path in files:
        for m in re.finditer(r"\]\(([^)\s]+)\)", read(path)):
            link = m.group(1)
            if re.match(r"[a-z]+:", link):
                continue
            target, _, fragment = link.partition("#")
            full = os.path.normpath(os.path.join(os.path.dirname(path), target)) if target else path
            if not os.path.exists(full):
                fail(f"{os.path.relpath(path, src)}: {link} names no file")
            elif fragment and fragment not in anchors(full):
                fail(f"{os.path.relpath(path, src)}: {link} names no heading")


def main():
    src, what = sys.argv[1], sys.argv[2]
    {"settings": check_settings, "log-lines": check_log_lines, "ports": check_ports,
     "links": check_links}[what](src)
    for text in failures:
        print(text)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
