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
    # Each to_dict() is a copy: changing one leaves the next whole.
    disk.to_dict()["volumes"].clear()
    disk.volumes[0].to_dict()["type"] = None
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
    # The document keeps the name's bytes, so that it differs from the name
    # of the Latin-1 character of the same value, and Disk.image follows.
    twin = os.path.join(os.fsencode(tmp_path), "disk-\u00ff.img".encode())
    with open(twin, "wb") as f:
        f.write(media["fat12"].read_bytes())
    (twin_expected,) = fatprobe_json(os.fsdecode(twin))
    assert expected["imageHex"] == path.hex().upper() and twin_expected["imageHex"] is None
    assert fatprobe.probe(path).image == os.fsdecode(path)
    assert fatprobe.probe(twin).image == os.fsdecode(twin) != os.fsdecode(path)
    # Missing, it is named in the error as the system's bytes name it.
    missing = os.path.join(os.fsencode(tmp_path), b"gone-\xff.img")
    with pytest.raises(fatprobe.NotFoundError) as raised:
        fatprobe.probe(missing)
    assert os.fsencode(str(raised.value)) == b"cannot open '%s': no such file or directory" % missing
    done = subprocess.run([sys.executable, "-m", "fatprobe", missing], capture_output=True,
                          timeout=60)
    assert done.returncode == 1 and b"gone-" in done.stderr and b"\xff" not in done.stderr


@pytest.mark.parametrize("arguments", [[], ["--bogus", "x.img"], ["--start", "x", "x.img"],
                                       ["--demo", "x.img"]],
                         ids=["nothing", "unknown-option", "bad-number", "demo-and-image"])
def test_module_main_usage_errors_fail_as_fatprobes(arguments):
    # 1, as fatprobe's usage errors: 2 would say "nothing found".
    done = subprocess.run([sys.executable, "-m", "fatprobe", *arguments], capture_output=True,
                          timeout=60)
    assert done.returncode == 1 and done.stdout == b"" and b"usage" in done.stderr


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


def folder(path):
    path.mkdir(parents=True)
    return path


# The class follows the kind of failure, never words in the path: the last
# rows name their images with the words of other failures.
@pytest.mark.parametrize("make,kind,words", [
    (lambda d: d / "absent.img", fatprobe.NotFoundError, "no such file"),
    (lambda d: d, fatprobe.NotADiskImageError, "is a directory"),
    (lambda d: write(d / "tiny.img", b"x" * 100), fatprobe.NotADiskImageError, "smaller than one"),
    (lambda d: write(d / "bad.E01", b"EVF\x09\x0d\x0a\xff\x00" + bytes(600)),
     fatprobe.ContainerRefusedError, "not a readable EWF image"),
    (lambda d: folder(d / "no such file or directory"), fatprobe.NotADiskImageError,
     "is a directory"),
    (lambda d: write(d / "code page.img", b"") / "disk.img", fatprobe.UnreadableError,
     "not a directory"),
    (lambda d: folder(d / "is a directory, not a readable") / "gone.img",
     fatprobe.NotFoundError, "no such file"),
    (lambda d: write(d / "--start it is an image in.img", b""), fatprobe.NotADiskImageError,
     "the file is empty"),
], ids=["missing", "directory", "tiny", "broken-ewf", "directory-named-missing",
        "under-a-file-named-code-page", "missing-named-directory", "empty-named-request"])
def test_errors_carry_fatprobes_message(tmp_path, make, kind, words):
    path = make(tmp_path)
    with pytest.raises(kind) as raised:
        fatprobe.probe(path)
    assert words in str(raised.value)
    assert isinstance(raised.value, fatprobe.Error) and raised.value.image == str(path)
    (line,) = fatprobe_json(path)
    assert line["error"] == str(raised.value)


# Arguments are checked in Python's words (the argument's name, never an
# option of the command line or the extension's own signature).
@pytest.mark.parametrize("options,words", [
    ({"sector_size": 1000}, "power of two"),
    ({"start": 10 ** 9}, "^start 1000000000 is beyond the end"),
    ({"start": -1}, "start must be a whole number from 0"),
    ({"start": 10 ** 30}, "start must be a whole number from 0 to 18446744073709551615"),
    ({"start": True}, "start must be a whole number, not bool"),
    ({"sector_size": 2 ** 40}, "sector_size must be a whole number from 0 to 4294967295"),
    ({"threads": 2.0}, "threads must be a whole number, not float"),
    ({"threads": 2000}, "threads must be a whole number from 0 to 1024, not 2000"),
    ({"codepage": "850"}, "codepage must be a whole number, not str"),
    ({"codepage": 9}, "code page 9 cannot be converted"),
])
def test_requests_that_cannot_apply(media, options, words):
    with pytest.raises(fatprobe.RequestError, match=words) as raised:
        fatprobe.probe(media["fat12"], **options)
    assert "--" not in str(raised.value) and "module_folder" not in str(raised.value)


@pytest.mark.parametrize("call", [
    lambda: fatprobe.probe(5),
    lambda: fatprobe.probe_json(None),
    lambda: fatprobe.analyse(io.BytesIO(bytes(4096)), True),
    lambda: fatprobe.analyse(io.BytesIO(bytes(4096)), 2 ** 64),
    lambda: fatprobe.analyse(io.BytesIO(bytes(4096)), 0, sector_size=-512),
], ids=["path-int", "path-none", "sector-bool", "sector-huge", "sector-size-negative"])
def test_arguments_of_the_wrong_kind(call):
    with pytest.raises(fatprobe.RequestError) as raised:
        call()
    assert "module_folder" not in str(raised.value) and "--" not in str(raised.value)


def test_paths_as_str_bytes_and_pathlike(media):
    import pathlib
    import fatprobe.dask as fleet
    path = str(media["mbr"])
    (expected,) = fatprobe_json(path)
    for given in (path, os.fsencode(path), pathlib.Path(path)):
        assert fatprobe.probe(given).to_dict() == expected
        assert fatprobe.probe_json(given)["json"] == fatprobe.probe_json(path)["json"]
        records = fleet.probe_records(given)
        assert [r["image"] for r in records] == [path, path]
        bag = fleet.probe_many([given, given])
        assert {r["image"] for r in bag.compute(scheduler="sync")} == {path}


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
    # The caller's file position is where it was, for each kind of reader.
    with open(part, "rb") as f, io.BytesIO(part.read_bytes()) as memory:
        for source, here in ((f, 0), (memory, 0), (f, 4097), (memory, 7)):
            source.seek(here)
            assert fatprobe.analyse(source, 0).label == "PART1"
            assert source.tell() == here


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


class Strided(ReadAt):
    """The right bytes, as every other byte of a buffer twice as long."""

    def read_at(self, offset, size):
        doubled = bytes(b for byte in self.data[offset:offset + size] for b in (byte, 0))
        return memoryview(doubled)[::2]


@pytest.mark.parametrize("source_of,words,cause", [
    (Raises, "OSError: the evidence store went away", OSError),
    (Text, "gave no bytes", None),
    (TooMuch, "more bytes than asked", None),
    (Strided, "not one contiguous run", None),
], ids=["raises", "not-bytes", "too-many", "strided"])
def test_analyse_source_that_cannot_be_read(media, source_of, words, cause):
    with pytest.raises(fatprobe.UnreadableError, match=words) as raised:
        fatprobe.analyse(source_of(media["fat16"].read_bytes()), 0)
    # The read's own exception is the cause, with its traceback.
    if cause is None:
        assert raised.value.__cause__ is None
    else:
        assert type(raised.value.__cause__) is cause
        assert raised.value.__cause__.__traceback__ is not None


class Stops(ReadAt):
    """Raises `stop` at the first read at or past `at`, and counts the
    reads asked for after it."""

    def __init__(self, data, stop, at):
        super().__init__(data)
        self.stop, self.at, self.after = stop, at, 0

    def read_at(self, offset, size):
        if self.after or offset + size > self.at:
            self.after += 1
            raise self.stop
        return super().read_at(offset, size)


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit(3)], ids=["ctrl-c", "exit"])
@pytest.mark.parametrize("at", [0, 512], ids=["boot-sector", "root-directory"])
def test_interrupt_in_a_read_propagates(media, stop, at):
    # Raised as it came, even where a failed read is otherwise survived
    # (the root directory's), and no read is asked for after it.
    source = Stops(media["fat16"].read_bytes(), stop, at)
    with pytest.raises(type(stop) if isinstance(stop, BaseException) else stop) as raised:
        fatprobe.analyse(source, 0)
    assert source.after == 1
    if isinstance(stop, SystemExit):
        assert raised.value.code == 3


def test_reversed_view_at_a_guard_page_is_refused(tmp_path):
    # A view read backwards, whose first byte is the last before a page
    # that cannot be read: refused, never read past (in a process of its
    # own, which a crash would end).
    script = tmp_path / "guard.py"
    script.write_text("""
import ctypes, mmap, fatprobe
page = mmap.PAGESIZE
area = mmap.mmap(-1, 2 * page)
libc = ctypes.CDLL(None, use_errno=True)
address = ctypes.addressof(ctypes.c_char.from_buffer(area))
assert libc.mprotect(ctypes.c_void_p(address + page), page, 0) == 0

class Backwards:
    size = 1 << 20
    def read_at(self, offset, size):
        return memoryview(area)[page - 1::-1][:size]

try:
    fatprobe.analyse(Backwards(), 0)
except fatprobe.UnreadableError as e:
    print(e)
""")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert b"not one contiguous run" in done.stdout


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


SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def test_version_is_the_builds():
    import re
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        project = re.search(r"project\(KvFatAnalyser VERSION ([0-9.]+)", f.read()).group(1)
    assert fatprobe.__version__ == project
    done = subprocess.run([sys.executable, "-m", "fatprobe", "--version"], capture_output=True,
                          timeout=60)
    assert done.stdout.decode().split() == ["fatprobe", project]


def test_type_stubs_name_every_public_name():
    import ast
    import fatprobe.dask as fleet
    folder = os.path.dirname(fatprobe.__file__)
    assert os.path.exists(os.path.join(folder, "py.typed"))
    for module, names in ((fatprobe, fatprobe.__all__),
                          (fleet, ["probe_records", "probe_many", "partition_count"])):
        stub = os.path.splitext(module.__file__)[0] + ".pyi"
        with open(stub, encoding="utf-8") as f:
            tree = ast.parse(f.read())
        declared = {getattr(n, "name", None) for n in tree.body} | {
            n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
        assert set(names) <= declared, stub
        assert all(callable(getattr(module, name)) for name in names
                   if name[0].islower() and name not in ("__version__",))


def test_module_main_demo_prints_what_fatprobe_demo_prints():
    ours = subprocess.run([sys.executable, "-m", "fatprobe", "--demo"], capture_output=True,
                          timeout=60)
    if FATPROBE is None:
        pytest.skip("no fatprobe to compare with")
    theirs = subprocess.run([FATPROBE, "--json", "--demo"], capture_output=True, timeout=60)
    assert ours.stdout == theirs.stdout and ours.stdout.startswith(b'{"schema"')
    assert ours.returncode == theirs.returncode == 0
    refused = subprocess.run([sys.executable, "-m", "fatprobe", "--demo", "--sector-size",
                              "4096"], capture_output=True, timeout=60)
    assert refused.returncode == 1 and b"--sector-size 4096" in refused.stderr


def test_module_main_fails_when_the_module_answers_nothing(media, tmp_path):
    # The package beside a module that answers 0 without an analyser.
    null_module = os.environ.get("FATPROBE_NULL_ANSWER_MODULE")
    if not null_module:
        pytest.skip("no module that answers nothing (set FATPROBE_NULL_ANSWER_MODULE)")
    import shutil
    package = tmp_path / "fatprobe"
    shutil.copytree(os.path.dirname(fatprobe.__file__), package)
    shutil.copy(null_module, package / "KvFATFileSystemAnalyser.dll")
    done = subprocess.run([sys.executable, "-m", "fatprobe", str(media["fat16"])],
                          capture_output=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=str(tmp_path)))
    assert done.returncode == 1, done.stderr
