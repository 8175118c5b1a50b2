"""Fails when a quoted #include runs against the rooms of the source tree.

The tree is cut into rooms (folders). A room includes only itself and the
rooms listed for it below, all of which sit beneath it, so includes run one
way. Include paths are written from src/ ("core/sync/byte_lock.hpp"); a header
named without a folder is a neighbour in the same folder.
Usage: python3 tests/check_rooms.py [checkout root]
"""

import re
import sys
from pathlib import Path

CORE = ["src/core/sync", "src/core"]
BINDING = ["src/binding", *CORE]
MODULE = ["src/module", *BINDING]

# room -> the other rooms it may include. This table is the drawing of the
# house: change it on purpose, in review, never to quiet the check.
ALLOWED: dict[str, list[str]] = {
    "src/core/sync": [],
    "src/core": ["src/core/sync"],
    "src/binding": CORE,
    "src/module": BINDING,
    "src/module/pool": MODULE,
    "src/module/completion": ["src/module/pool", *MODULE],
    "src/module/handles": ["src/module/completion", "src/module/pool", *MODULE],
    "src/module/await": ["src/module/handles", "src/module/completion", "src/module/pool", *MODULE],
    "src/module/coroutines": ["src/module/await", "src/module/handles", "src/module/completion",
                              "src/module/pool", *MODULE],
    "src/module/tasks": ["src/module/handles", "src/module/completion", "src/module/pool", *MODULE],
    "src/module/executor": ["src/module/pool", *MODULE],
    "tests/core": CORE,
    # The raw native peer of the transform benchmark compiles the Python-free
    # transform itself.
    "bench": [*CORE, "src/module/tasks"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = ("*.cpp", "*.hpp", "*.inc")


def room_of(path: str) -> str | None:
    """The deepest room whose folder holds `path` (relative to the checkout)."""
    rooms = [room for room in ALLOWED if path.startswith(room + "/")]
    return max(rooms, key=len, default=None)


def faults_of(root: Path, source: Path) -> list[str]:
    name = source.relative_to(root).as_posix()
    own = room_of(name)
    if own is None:
        return [f"{name}: in no room; give its folder a row in {Path(__file__).name}"]
    faults = []
    text = source.read_text(encoding="utf-8")
    for match in INCLUDE.finditer(text):
        header = match.group(1)
        where = f"{name}:{text.count(chr(10), 0, match.start()) + 1}"
        if "/" not in header:
            if not (source.parent / header).is_file():
                faults.append(f'{where}: "{header}" is not beside it')
            continue
        target = room_of("src/" + header)
        if target is None or not (root / "src" / header).is_file():
            faults.append(f'{where}: "{header}" is no header under src/')
        elif target != own and target not in ALLOWED[own]:
            faults.append(f'{where}: {own} may not include {target} ("{header}")')
    return faults


def main() -> int:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    sources = sorted({path for top in ("src", "tests/core", "bench") for pattern in SOURCES
                      for path in (root / top).rglob(pattern)})
    faults = [fault for source in sources for fault in faults_of(root, source)]
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} include(s) against the rooms drawn in tests/{Path(__file__).name}", file=sys.stderr)
        return 1
    print(f"includes follow the rooms ({len(sources)} files)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
