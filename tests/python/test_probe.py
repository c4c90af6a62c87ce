"""fatprobe.probe and fatprobe.analyse against fatprobe --json on the same media."""

import concurrent.futures
import io
import os
import subprocess
import sys

import pytest

import fatprobe
from conftest import FATPROBE, fatprobe_json, without_timing


@pytest.mark.parametrize("name", ["fat12", "fat16", "fat32", "mbr", "gpt"])
def test_probe_equals_fatprobe_json(media, name):
    disk = fatprobe.probe(media[name])
    (expected,) = fatprobe_json(media[name])
    assert disk.to_dict() == expected
    assert isinstance(disk, fatprobe.Disk)
    assert all(isinstance(v, fatprobe.Volume) for v in disk.volumes)
    assert all(isinstance(p, fatprobe.Partition) for p in disk.partitions)
    assert disk.found and disk.volumes[0].type == expected["volumes"][0]["type"]


def test_typed_fields_carry_the_json_names(media):
    disk = fatprobe.probe(media["gpt"])
    assert disk.partitionTable == "gpt"
    assert [p.name for p in disk.partitions] == ["part1", "part2"]
    assert [(v.start, v.type, v.label) for v in disk.volumes] == [
        (2048, "FAT16", "PART1"), (20480, "FAT12", "PART2")]
    assert disk.sectorSize == {"bytes": 512, "source": disk.sectorSize["source"]}


def test_lost_volume_found_by_the_scan(media):
    assert [v.start for v in fatprobe.probe(media["lost"]).volumes] == [2048]
    disk = fatprobe.probe(media["lost"], scan=True, threads=2)
    (expected,) = fatprobe_json("--scan", "--threads", "2", media["lost"])
    assert without_timing(disk.to_dict()) == without_timing(expected)
    assert [v.label for v in disk.volumes if v.source == "scan"] == ["LOST1"]


@pytest.mark.parametrize("options,arguments", [
    ({"start": 20480}, ["--start", "20480"]),
    ({"sector_size": 512}, ["--sector-size", "512"]),
    ({"all": True, "scan": True}, ["--all", "--scan"]),
    ({"codepage": 850}, ["--codepage", "850"]),
])
def test_options_as_fatprobe_takes_them(media, options, arguments):
    disk = fatprobe.probe(media["mbr"], **options)
    (expected,) = fatprobe_json(*arguments, media["mbr"])
    assert without_timing(disk.to_dict()) == without_timing(expected)


def test_module_main_prints_what_fatprobe_json_prints(media, tmp_path):
    images = [str(media["fat16"]), str(tmp_path / "missing.img"), str(media["gpt"])]
    ours = subprocess.run([sys.executable, "-m", "fatprobe", *images], capture_output=True,
                          timeout=60)
    if FATPROBE is None:
        pytest.skip("no fatprobe to compare with")
    theirs = subprocess.run([FATPROBE, "--json", *images], capture_output=True, timeout=60)
    assert ours.stdout == theirs.stdout
    assert ours.returncode == theirs.returncode == 0
    assert b"missing.img" in ours.stderr


def test_path_that_is_not_utf8(media, tmp_path):
    # Bytes that are not UTF-8 in a name: opened as given, named in the
    # document as fatprobe names them.
    path = os.path.join(os.fsencode(tmp_path), b"disk-\xff.img")
    with open(path, "wb") as f:
        f.write(media["fat12"].read_bytes())
    (expected,) = fatprobe_json(os.fsdecode(path))
    assert fatprobe.probe(path).to_dict() == expected
    assert fatprobe.probe(os.fsdecode(path)).to_dict() == expected


def test_module_main_escapes_what_it_says(tmp_path):
    missing = str(tmp_path / "gone\x1b[2J.img")
    done = subprocess.run([sys.executable, "-m", "fatprobe", missing], capture_output=True,
                          timeout=60)
    assert done.returncode == 1
    assert b"\x1b" not in done.stdout + done.stderr
    assert b"gone" in done.stderr


def write(path, data):
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("make,kind,words", [
    (lambda d: d / "absent.img", fatprobe.NotFoundError, "no such file"),
    (lambda d: d, fatprobe.NotADiskImageError, "is a directory"),
    (lambda d: write(d / "tiny.img", b"x" * 100), fatprobe.NotADiskImageError, "smaller than one"),
    (lambda d: write(d / "bad.E01", b"EVF\x09\x0d\x0a\xff\x00" + bytes(600)),
     fatprobe.ContainerRefusedError, "not a readable EWF image"),
], ids=["missing", "directory", "tiny", "broken-ewf"])
def test_errors_carry_fatprobes_message(tmp_path, make, kind, words):
    path = make(tmp_path)
    with pytest.raises(kind) as raised:
        fatprobe.probe(path)
    assert words in str(raised.value)
    assert isinstance(raised.value, fatprobe.Error) and raised.value.image == str(path)
    (line,) = fatprobe_json(path)
    assert line["error"] == str(raised.value)


@pytest.mark.parametrize("options,words", [
    ({"sector_size": 1000}, "power of two"),
    ({"start": 10 ** 9}, "beyond the end"),
    ({"start": -1}, "at least 0"),
])
def test_requests_that_cannot_apply(media, options, words):
    with pytest.raises(fatprobe.RequestError, match=words):
        fatprobe.probe(media["fat12"], **options)


def partition_of(image, start, sectors, path):
    with open(image, "rb") as f:
        f.seek(start * 512)
        path.write_bytes(f.read(sectors * 512))
    return path


def test_analyse_file_objects_equals_fatprobe_start(media, tmp_path):
    (expected,) = fatprobe_json("--start", "20480", media["mbr"])
    with open(media["mbr"], "rb") as f:
        assert fatprobe.analyse(f, 20480).to_dict() == expected["volumes"][0]
    # The partition alone, as a file object of its own, and as bytes in memory.
    part = partition_of(media["mbr"], 2048, 16384, tmp_path / "part1.img")
    (alone,) = fatprobe_json("--start", "0", part)
    with open(part, "rb") as f:
        assert fatprobe.analyse(f, 0).to_dict() == alone["volumes"][0]
    assert fatprobe.analyse(io.BytesIO(part.read_bytes()), 0).to_dict() == alone["volumes"][0]
    assert fatprobe.analyse(io.BytesIO(part.read_bytes()), 0).label == "PART1"


class ReadAt:
    """A source that reads by offset only, as dfvfs-style wrappers do."""

    def __init__(self, data):
        self.data = data
        self.size = len(data)

    def read_at(self, offset, size):
        return self.data[offset:offset + size]


def test_analyse_read_at_source(media):
    data = media["fat32"].read_bytes()
    (expected,) = fatprobe_json("--start", "0", media["fat32"])
    assert fatprobe.analyse(ReadAt(data), 0).to_dict() == expected["volumes"][0]


def test_analyse_pyewf_handle(e01):
    pyewf = pytest.importorskip("pyewf")
    handle = pyewf.handle()
    handle.open(pyewf.glob(str(e01)))
    try:
        for start in (2048, 20480):
            (expected,) = fatprobe_json("--start", start, e01)
            assert fatprobe.analyse(handle, start).to_dict() == expected["volumes"][0]
    finally:
        handle.close()


class Raises(ReadAt):
    def read_at(self, offset, size):
        raise OSError("the evidence store went away")


class Text(ReadAt):
    def read_at(self, offset, size):
        return "text, not bytes"


class TooMuch(ReadAt):
    def read_at(self, offset, size):
        return super().read_at(offset, size) + b"extra"


@pytest.mark.parametrize("source_of,words", [
    (Raises, "OSError: the evidence store went away"),
    (Text, "gave no bytes"),
    (TooMuch, "more bytes than asked"),
], ids=["raises", "not-bytes", "too-many"])
def test_analyse_source_that_cannot_be_read(media, source_of, words):
    with pytest.raises(fatprobe.UnreadableError, match=words):
        fatprobe.analyse(source_of(media["fat16"].read_bytes()), 0)


class BootSectorOnly(ReadAt):
    def read_at(self, offset, size):
        if offset + size > 512:
            raise OSError("bad sector")
        return super().read_at(offset, size)


def test_analyse_source_failing_past_the_boot_sector(media):
    # The boot sector reads, the root directory does not: the volume is
    # known, its label (kept in the root directory) is not.
    volume = fatprobe.analyse(BootSectorOnly(media["fat16"].read_bytes()), 0)
    assert (volume.type, volume.label) == ("FAT16", "")
    assert fatprobe.analyse(ReadAt(media["fat16"].read_bytes()), 0).label == "SIXTEEN"


def test_analyse_refuses_what_does_not_read():
    with pytest.raises(TypeError):
        fatprobe.analyse(object(), 0)
    with pytest.raises(fatprobe.RequestError, match="beyond the end"):
        fatprobe.analyse(io.BytesIO(bytes(4096)), 100)


def test_eight_threads_at_once(media):
    names = ["fat12", "fat16", "fat32", "mbr", "gpt", "lost", "fat16", "mbr"]
    expected = {name: fatprobe_json(media[name])[0] for name in set(names)}
    shared = io.BytesIO(media["mbr"].read_bytes())  # one seek/read source for all
    (at_start,) = fatprobe_json("--start", "20480", media["mbr"])

    def work(name):
        return (fatprobe.probe(media[name]).to_dict(),
                fatprobe.analyse(shared, 20480).to_dict())

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for _ in range(3):
            for name, (disk, volume) in zip(names, pool.map(work, names, timeout=120)):
                assert disk == expected[name]
                assert volume == at_start["volumes"][0]


def test_module_loaded_from_the_package_folder():
    folder = os.path.dirname(fatprobe.__file__)
    assert fatprobe.MODULE_FOLDER == folder
    assert os.path.exists(os.path.join(folder, "KvFATFileSystemAnalyser.dll"))
