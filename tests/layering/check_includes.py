#!/usr/bin/env python3
"""Fails on an include of a module that the including module does not declare.

Reads the modules and their declared links (module_links.txt, written by CMake: one
line "module: teskaron_a teskaron_b" each) and every '#include "<module>/..."' in the
sources of each module under src/, and names the file and line of every include of a
module outside the including module's declared links (followed through the modules
they link in turn).
"""
import re
import sys
from pathlib import Path


def read_links(path):
    links = {}
    for line in Path(path).read_text().splitlines():
        if not line.strip():
            continue
        module, _, rest = line.partition(":")
        links[module.strip()] = [t.removeprefix("teskaron_") for t in rest.split()]
    return links


def reachable(module, links):
    seen, todo = set(), [module]
    while todo:
        m = todo.pop()
        if m in seen:
            continue
        seen.add(m)
        todo.extend(links.get(m, []))
    return seen


INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/')


def main():
    if len(sys.argv) != 3:
        print("usage: check_includes.py <module_links.txt> <src folder>", file=sys.stderr)
        return 2
    links = read_links(sys.argv[1])
    src = Path(sys.argv[2])
    if not links:
        print("no modules in " + sys.argv[1], file=sys.stderr)
        return 2
    faults = []
    for module in sorted(links):
        allowed = reachable(module, links)
        for path in sorted((src / module).rglob("*")):
            if path.suffix not in (".h", ".hpp", ".cpp", ".cc", ".c"):
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if target in links and target not in allowed:
                    faults.append(f"{path}:{number}: module '{module}' includes '{target}/', "
                                  f"which it does not declare (declared: {', '.join(sorted(allowed - {module})) or 'none'})")
    for fault in faults:
        print(fault)
    print(f"{len(links)} modules checked, {len(faults)} undeclared include(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
