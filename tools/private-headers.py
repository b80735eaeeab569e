#!/usr/bin/python3
"""Finds includes of another folder's private header.

A folder's private header (internal.h) holds pieces shared by that folder's
own sources; code of any other folder, the tests' included, uses the
folder's public header instead. Prints every include that breaks the rule.

  tools/private-headers.py [ROOT]   exit status 0: none; 1: some found
"""
import pathlib
import re
import sys

PRIVATE = "internal.h"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    found = []
    for top in ("src", "tools", "python", "tests", "fuzz", "bench"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cc", ".h") or not path.is_file():
                continue
            own = path.parent.name
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                included = pathlib.PurePosixPath(m.group(1))
                folder = included.parent.name if included.parent.name else own
                if included.name == PRIVATE and (folder != own or top not in ("src", "tools")):
                    found.append(f"{path.relative_to(root)}:{number}: {line.strip()}")
    for line in found:
        print(line)
    if found:
        print(f"private-headers.py: {len(found)} includes of another folder's {PRIVATE}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
