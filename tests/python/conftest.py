"""Real media for the package's tests, made by the real tools (mkfs.fat,
sfdisk, sgdisk, ewfacquire) once per session, and fatprobe --json itself as
the reference every answer is compared with.

FATPROBE names the fatprobe to compare with (else the one on PATH);
PYTHONPATH finds the package under test.
"""

import json
import os
import shutil
import subprocess

import pytest

FATPROBE = os.environ.get("FATPROBE") or shutil.which("fatprobe")


# Sectors per cluster that suit each FAT on this suite's small volumes.
CLUSTER = {12: "8", 16: "1", 32: "1"}


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60)


def fatprobe_json(*arguments):
    """fatprobe --json's documents for the arguments, one per image."""
    if FATPROBE is None:
        pytest.skip("no fatprobe to compare with (set FATPROBE)")
    done = subprocess.run([FATPROBE, "--json", *map(str, arguments)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=60, check=False)
    return [json.loads(line) for line in done.stdout.decode().splitlines()]


def without_timing(document):
    """The document without the one figure that differs run to run: the scan's seconds."""
    if document.get("scan"):
        document = dict(document, scan=dict(document["scan"], seconds=None))
    return document


def fat_image(path, megabytes, fat, label):
    with open(path, "wb") as f:
        f.truncate(megabytes << 20)
    run("mkfs.fat", "-F", str(fat), "-s", CLUSTER[fat], "-n", label, "-i", "1234ABCD", str(path))
    return path


def partitioned_image(path, megabytes, table, starts_and_fats, hidden=()):
    """A disk of partitions at the given starts (sectors), each with a FAT
    volume of 8 MiB; `hidden` puts FAT12 volumes at sectors no table lists."""
    with open(path, "wb") as f:
        f.truncate(megabytes << 20)
    if table == "mbr":
        script = "label: dos\n" + "".join(
            "start=%d, size=16384, type=%s\n" % (start, "e" if fat == 16 else "c")
            for start, fat in starts_and_fats)
        subprocess.run(["sfdisk", "--no-reread", "--no-tell-kernel", "-q", str(path)],
                       input=script.encode(), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    else:
        arguments = ["sgdisk", "-o"]
        for number, (start, _) in enumerate(starts_and_fats, 1):
            arguments += ["-n", "%d:%d:%d" % (number, start, start + 16383),
                          "-t", "%d:0700" % number, "-c", "%d:part%d" % (number, number)]
        run(*arguments, str(path))
    for number, (start, fat) in enumerate(starts_and_fats, 1):
        run("mkfs.fat", "-F", str(fat), "-s", CLUSTER[fat], "-h", str(start), "-n", "PART%d" % number,
            "--offset", str(start), str(path), "8192")
    for number, start in enumerate(hidden, 1):
        run("mkfs.fat", "-F", "12", "-s", "8", "-n", "LOST%d" % number, "--offset", str(start),
            str(path), "2048")
    return path


@pytest.fixture(scope="session")
def media(tmp_path_factory):
    """The suite's images by name."""
    folder = tmp_path_factory.mktemp("media")
    images = {
        "fat12": fat_image(folder / "fat12.img", 2, 12, "TWELVE"),
        "fat16": fat_image(folder / "fat16.img", 16, 16, "SIXTEEN"),
        "fat32": fat_image(folder / "fat32.img", 40, 32, "THIRTYTWO"),
        "mbr": partitioned_image(folder / "mbr.img", 24, "mbr", [(2048, 16), (20480, 12)]),
        "gpt": partitioned_image(folder / "gpt.img", 24, "gpt", [(2048, 16), (20480, 12)]),
        "lost": partitioned_image(folder / "lost.img", 16, "mbr", [(2048, 12)],
                                  hidden=[24576]),
    }
    return images


@pytest.fixture(scope="session")
def e01(media, tmp_path_factory):
    """The MBR disk as an EWF image made by ewfacquire."""
    if shutil.which("ewfacquire") is None:
        pytest.skip("no ewfacquire")
    target = tmp_path_factory.mktemp("ewf") / "disk"
    run("ewfacquire", "-u", "-q", "-c", "fast", "-t", str(target), str(media["mbr"]))
    return target.with_suffix(".E01")
