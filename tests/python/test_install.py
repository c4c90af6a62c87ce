"""The package as a user installs it: the sdist built from this tree holds
what the build needs, and README's install lines, run as written in a
scratch home inside the unpacked sdist, give a venv whose fatprobe agrees
with fatprobe --json. No network: Debian's pybind11, setuptools, wheel and
dask come through --system-site-packages.

PYTHON names the interpreter whose venv is made (else sys.executable)."""

import os
import re
import subprocess
import sys
import tarfile

from conftest import fatprobe_json

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PYTHON = os.environ.get("PYTHON") or sys.executable


def readme_install_lines(readme):
    """The commands of the indented block after the README's install marker."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    after = text.split("<!-- python-install -->", 1)[1].lstrip("\n")
    block = re.match(r"((?: {4}.*\n|\n)+)", after).group(1)
    return [line[4:] for line in block.splitlines() if line.strip()]


def test_readme_lines_install_from_the_sdist(media, tmp_path):
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_"))}
    # The interpreter's own folder first, as python3 is on the user's PATH.
    environment["PATH"] = os.path.dirname(PYTHON) + os.pathsep + environment.get("PATH", "")
    environment["HOME"] = str(tmp_path / "home")
    os.mkdir(environment["HOME"])

    built = subprocess.run([PYTHON, "-m", "build", "--sdist", "--no-isolation", "--outdir",
                            str(tmp_path / "dist"), SOURCE], capture_output=True, timeout=300,
                           env=environment)
    assert built.returncode == 0, built.stderr.decode()[-2000:]
    (sdist,) = os.listdir(tmp_path / "dist")
    with tarfile.open(tmp_path / "dist" / sdist) as archive:
        names = archive.getnames()
        archive.extractall(tmp_path / "unpacked")
    top = names[0].split("/")[0]
    for needed in ("CMakeLists.txt", "python/src/Extension.cpp", "module/CMakeLists.txt",
                   "tools/engine/Probe.cpp", "README.md", "python/fatprobe/py.typed"):
        assert "%s/%s" % (top, needed) in names, needed
    tree = tmp_path / "unpacked" / top

    lines = readme_install_lines(tree / "README.md")
    assert any("pip install" in line for line in lines), lines
    for line in lines:
        done = subprocess.run(["sh", "-c", line], cwd=tree, capture_output=True, timeout=600,
                              env=environment)
        assert done.returncode == 0, (line, done.stderr.decode()[-3000:])

    # The venv's package, not this tree's, agrees with fatprobe --json.
    venv_python = os.path.join(environment["HOME"], "fatprobe-venv", "bin", "python3")
    ours = subprocess.run([venv_python, "-c",
                           "import sys, fatprobe; print(fatprobe.__file__); "
                           "print(fatprobe.probe(sys.argv[1]).to_dict() == "
                           "__import__('json').loads(sys.argv[2]))",
                           str(media["mbr"]), __import__("json").dumps(fatprobe_json(media["mbr"])[0])],
                          capture_output=True, timeout=60, env=environment, cwd=tmp_path)
    assert ours.returncode == 0, ours.stderr.decode()
    where, equal = ours.stdout.decode().split()
    assert where.startswith(environment["HOME"]) and equal == "True"
