"""Checks of the release files, run by tests/dist/run.sh.

``checks.py files DIST``: what the sdist and the repaired wheel in DIST carry
(run by the interpreter that built them).

``python -I checks.py installed``: what a fresh virtual environment got from
one of them (run by that environment's interpreter, from outside the source
tree, so nothing of the checkout can be imported by accident); ends with the
first step of the demo.
"""

from __future__ import annotations

import email.parser
import importlib.metadata
import re
import sys
import tarfile
import zipfile
from email.message import Message
from pathlib import Path


def fail(message: str) -> None:
    raise SystemExit(f"dist check failed: {message}")


def parse_metadata(text: str) -> Message:
    return email.parser.Parser().parsestr(text, headersonly=True)


def check_license(metadata: Message | importlib.metadata.PackageMetadata, source: str) -> None:
    if metadata["License-Expression"] != "MIT":
        fail(f"{source}: License-Expression is {metadata['License-Expression']!r}, not 'MIT'")
    if metadata.get_all("License-File") != ["LICENSE"]:
        fail(f"{source}: License-File is {metadata.get_all('License-File')!r}, not ['LICENSE']")


def check_classifiers(metadata: Message, source: str) -> None:
    import trove_classifiers

    classifiers = metadata.get_all("Classifier", [])
    if unknown := [name for name in classifiers if name not in trove_classifiers.classifiers]:
        fail(f"{source}: classifiers a package index would refuse: {unknown}")
    if any(name.startswith("License ::") for name in classifiers):
        fail(f"{source}: a license classifier beside License-Expression, which an index refuses")


def check_files(dist: Path) -> None:
    (sdist,) = dist.glob("velmora-*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = archive.getnames()
        top = names[0].split("/")[0]
        pkg_info = archive.extractfile(f"{top}/PKG-INFO")
        assert pkg_info is not None
        check_license(parse_metadata(pkg_info.read().decode()), sdist.name)
    needed = {"LICENSE", "README.md", "pyproject.toml", "CMakeLists.txt", "python/_velmora_sys.pyi"}
    relative = {name.partition("/")[2] for name in names}
    if missing := needed - relative:
        fail(f"{sdist.name} lacks {sorted(missing)}")
    if stray := sorted(name for name in relative if name.split("/")[0] in {"build", "dist", ".git"}):
        fail(f"{sdist.name} carries build output or repository files: {stray[:5]}")

    wheels = list(dist.glob("velmora-*.whl"))
    if len(wheels) != 1 or not re.search(r"-cp314-cp314-manylinux_\d+_\d+_x86_64(\.|$)", wheels[0].stem + "."):
        fail(f"expected one cp314 manylinux wheel in {dist}, found {[w.name for w in wheels]}")
    with zipfile.ZipFile(wheels[0]) as archive:
        names = archive.namelist()
        (metadata_name,) = [n for n in names if n.endswith(".dist-info/METADATA")]
        metadata = parse_metadata(archive.read(metadata_name).decode())
        check_license(metadata, wheels[0].name)
        check_classifiers(metadata, wheels[0].name)
        info = metadata_name.rpartition("/")[0]
        if f"{info}/licenses/LICENSE" not in names:
            fail(f"{wheels[0].name} does not carry the license text")
        if any(".libs/" in n for n in names):
            fail(f"{wheels[0].name} had libraries grafted in: the extension should need only system libraries")
    print(f"sdist {sdist.name} and wheel {wheels[0].name}: metadata, license and contents as expected")


def check_installed() -> None:
    import _velmora_sys
    import velmora
    from velmora import _demo

    prefix = Path(sys.prefix).resolve()
    for module in (velmora, _velmora_sys):
        where = Path(module.__file__ or "").resolve()
        if prefix not in where.parents:
            fail(f"{module.__name__} was imported from {where}, not from the environment {prefix}")

    distribution = importlib.metadata.distribution("velmora")
    if not distribution.version == velmora.__version__ == _velmora_sys.__version__:
        fail(f"versions differ: distribution {distribution.version}, velmora {velmora.__version__}, "
             f"_velmora_sys {_velmora_sys.__version__}")
    check_license(distribution.metadata, "the installed distribution")
    installed = {str(path) for path in distribution.files or ()}
    for needed in ("velmora/py.typed", "_velmora_sys-stubs/__init__.pyi",
                   f"velmora-{distribution.version}.dist-info/licenses/LICENSE"):
        if needed not in installed:
            fail(f"the installed distribution lacks {needed}")

    print(f"velmora {velmora.__version__} imported from {Path(velmora.__file__ or '').parent}")
    _demo.main(first_steps=1, rounds=1)


if __name__ == "__main__":
    match sys.argv[1:]:
        case ["files", dist]:
            check_files(Path(dist))
        case ["installed"]:
            check_installed()
        case _:
            raise SystemExit(__doc__)
