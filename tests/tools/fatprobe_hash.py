#!/usr/bin/env python3
"""fatprobe --hash checked against md5sum, sha1sum and sha256sum: a sparse
disk made here by sfdisk and mkfs.fat with random data between its holes,
digested with and without a scan, over part of it, per volume; and, where
the build reads EWF, an image made by ewfacquire whose recorded digests are
verified, then patched to differ, and whose case metadata (one value with
an escape sequence) is shown escaped.

    fatprobe_hash.py [--windows] [RUNNER...] FATPROBE

RUNNER is how FATPROBE is started (scripts/wine-run.sh for the Windows
build, nothing natively).
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from fatprobe_end_to_end import compressed_clusters, formats_in_help, parse_report
import zlib

WINDOWS = False
RUNNER = []
FATPROBE = None
WORK = None
SECTOR = 512


def path(name):
    return os.path.join(WORK, name)


def shown(name):
    """The path as fatprobe is given it: Wine shows the Unix root as Z:."""
    p = path(name)
    return "Z:" + p.replace("/", "\\") if WINDOWS else p


def tool(*args, stdin=None):
    subprocess.run(list(map(str, args)), check=True, capture_output=True, input=stdin, text=True,
                   timeout=300)


def fatprobe(*args):
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        result = subprocess.run([*RUNNER, FATPROBE, *map(str, args)], stdout=out, stderr=err,
                                env=dict(os.environ, LC_ALL="C.UTF-8"), timeout=300)
        out.seek(0)
        err.seek(0)
        text = [f.read().decode("utf-8").replace("\r\n", "\n") for f in (out, err)]
    return result.returncode, text[0], text[1]


def fatprobe_json(*args, ok=()):
    code, out, err = fatprobe("--json", *args)
    if code not in (0, 2, 3, *ok):
        raise AssertionError(f"fatprobe {args} exited {code}: {err}")
    return code, parse_report(out), err


def sums(data_path, offset=0, length=None):
    """{name: hex} of the bytes by md5sum, sha1sum and sha256sum."""
    with open(data_path, "rb") as f:
        f.seek(offset)
        data = f.read() if length is None else f.read(length)
    result = {}
    for name in ("md5", "sha1", "sha256"):
        out = subprocess.run([f"{name}sum"], input=data, capture_output=True, check=True,
                             timeout=120).stdout
        result[name] = out.split()[0].decode()
    return result


def mkfat(image, start, sectors, bits, label, *extra):
    tool("mkfs.fat", "-F", bits, "-n", label, f"--offset={start}", *extra, image, sectors // 2)


def make_disk():
    """64 MiB, mostly holes: two partitions, a volume outside the table,
    random data in pieces, and 100 bytes past the last whole sector."""
    image = path("disk.img")
    tool("truncate", "-s", "64M", image)
    tool("sfdisk", "-q", image, stdin="label: dos\n"
         "start=2048, size=8192, type=1\nstart=10240, size=16384, type=6\n")
    mkfat(image, 2048, 8192, 12, "HASH12")
    mkfat(image, 10240, 16384, 16, "HASH16", "-s", "1")
    mkfat(image, 60001, 4096, 12, "LOST")  # at an odd sector, outside the table
    with open(image, "r+b") as f:
        for mib in (30, 41, 47):
            f.seek(mib << 20)
            f.write(os.urandom(1 << 20))
        f.seek(0, 2)
        f.write(os.urandom(100))


def built_formats():
    return formats_in_help(fatprobe("--help")[1])


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="fatprobe-hash-")
    make_disk()


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class RawImage(unittest.TestCase):
    def test_media_digests_match_the_coreutils_sums_in_every_kind_of_run(self):
        expected = sums(path("disk.img"))
        runs = [
            ("no scan", []),
            ("whole scan, four threads", ["--scan", "--threads", "4"]),
            ("scan of a middle range", ["--scan", "20000-90000"]),
            ("scan of the first sectors only", ["--scan", "0-100"]),
            ("scan from past the data to the end", ["--scan", "98000-"]),
        ]
        for name, extra in runs:
            with self.subTest(name):
                code, doc, err = fatprobe_json("--hash", "sha256,md5,sha1", *extra,
                                               shown("disk.img"))
                self.assertEqual(code, 0, err)
                self.assertEqual(doc["hashes"], expected)
                self.assertEqual(list(doc["hashes"]), ["sha256", "md5", "sha1"])
                self.assertIsNone(doc["storedHashes"])
                self.assertIsNone(doc["case"])

    def test_volume_digests_cover_each_volume_found_in_the_table_or_by_the_scan(self):
        code, doc, err = fatprobe_json("--scan", "--hash", "md5,sha256", "--hash-volumes",
                                       shown("disk.img"))
        self.assertEqual(code, 0, err)
        starts = {v["start"]: v for v in doc["volumes"] if v["copyOf"] is None}
        for start, sectors in ((2048, 8192), (10240, 16384), (60001, 4096)):
            with self.subTest(start=start):
                want = sums(path("disk.img"), start * SECTOR, sectors * SECTOR)
                self.assertEqual(starts[start]["hashes"],
                                 {"md5": want["md5"], "sha256": want["sha256"]})

    def test_table_and_export_carry_the_digests(self):
        expected = sums(path("disk.img"))
        code, out, err = fatprobe("--hash", "sha1", shown("disk.img"))
        self.assertEqual(code, 0, err)
        self.assertIn("sha1: " + expected["sha1"] + "\n", out)
        code, out, err = fatprobe("--export", "--hash", "md5", "--hash-volumes",
                                  shown("disk.img"))
        self.assertEqual(code, 0, err)
        self.assertIn("HASH_MD5=" + expected["md5"] + "\n", out)
        volume = sums(path("disk.img"), 2048 * SECTOR, 8192 * SECTOR)["md5"]
        self.assertIn("VOLUME_HASH_MD5=" + volume + "\n", out)

    def test_usage_errors(self):
        cases = [
            ("unknown digest", ["--hash", "md5,crc32"], "crc32"),
            ("empty name", ["--hash", "md5,"], "--hash takes"),
            ("volumes without --hash", ["--hash-volumes"], "--hash-volumes needs --hash"),
        ]
        for name, args, said in cases:
            with self.subTest(name):
                code, out, err = fatprobe(*args, shown("disk.img"))
                self.assertEqual(code, 1)
                self.assertEqual(out, "")
                self.assertIn(said, err)

    def test_a_read_that_fails_while_hashing_fails_the_image(self):
        # A compressed QCOW2 whose last cluster does not inflate: the
        # volumes are found, but the digest cannot be made, which is 1.
        if WINDOWS or "QCOW" not in built_formats():
            self.skipTest("this build reads no QCOW images")
        image = path("broken.qcow2")
        tool("qemu-img", "convert", "-f", "raw", "-O", "qcow2", "-c", path("disk.img"), image)
        last = max(at for at, _ in compressed_clusters(image))
        with open(image, "r+b") as f:
            f.seek(last + 16)
            f.write(b"\xff" * 64)
        for extra in ([], ["--scan"]):
            with self.subTest(scan=bool(extra)):
                code, doc, err = fatprobe_json("--hash", "md5", *extra, image, ok=(1,))
                self.assertEqual(code, 1, err)
                self.assertIsNone(doc["hashes"])
                self.assertIn(2048, [v["start"] for v in doc["volumes"]])
                self.assertIn("warning: the digests of the media could not be computed", err)

    def test_help_names_the_digest_library_and_the_mismatch_status(self):
        code, out, _ = fatprobe("--help")
        self.assertEqual(code, 0)
        self.assertIn("--hash LIST", out)
        self.assertIn("3  --hash computed a digest that differs", out)
        self.assertIn("CNG" if WINDOWS else "OpenSSL", out)


def ewf_sections(data):
    """(type, offset of its descriptor) of each section of an EWF segment."""
    at = 13  # the file header
    while at + 76 <= len(data):
        kind = data[at:at + 16].rstrip(b"\0")
        yield kind, at
        following = struct.unpack_from("<Q", data, at + 16)[0]
        if kind in (b"done", b"next") or following <= at:
            return
        at = following


def patch_recorded_md5(segment):
    """Changes the MD5 that the hash and digest sections record, their
    Adler-32 checksums made right again, so that libewf accepts the file."""
    data = bytearray(open(segment, "rb").read())
    patched = 0
    for kind, at in ewf_sections(data):
        body = at + 76
        if kind == b"hash":
            covered = 32
        elif kind == b"digest":
            covered = 76
        else:
            continue
        data[body] ^= 0xFF
        struct.pack_into("<I", data, body + covered, zlib.adler32(bytes(data[body:body + covered])))
        patched += 1
    assert patched, "no hash or digest section"
    open(segment, "wb").write(bytes(data))


class EwfImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if WINDOWS or shutil.which("ewfacquire") is None or "EWF" not in built_formats():
            raise unittest.SkipTest("no ewfacquire, or a build that does not read EWF")
        # EWF holds whole sectors: the disk without its 100 bytes past them
        # (ewfacquire would record digests of bytes it does not store).
        shutil.copy(path("disk.img"), path("whole.img"))
        os.truncate(path("whole.img"), 64 << 20)
        tool("ewfacquire", "-u", "-q", "-d", "sha1", "-C", "CASE-7", "-E", "EV 1",
             "-e", "Ann Examiner", "-D", "desc\x1b[31mred", "-N", "seized at noon",
             "-t", path("evidence"), path("whole.img"))
        shutil.copy(path("evidence.E01"), path("altered.E01"))
        patch_recorded_md5(path("altered.E01"))

    def test_recorded_digests_are_verified_against_the_media(self):
        expected = sums(path("whole.img"))  # the raw image it was made from
        for extra in ([], ["--scan"]):
            with self.subTest(scan=bool(extra)):
                code, doc, err = fatprobe_json("--hash", "md5,sha1,sha256", *extra,
                                               path("evidence.E01"))
                self.assertEqual(code, 0, err)
                self.assertEqual(doc["hashes"], expected)
                self.assertEqual(doc["storedHashes"],
                                 {"md5": expected["md5"], "sha1": expected["sha1"]})
                self.assertEqual(doc["hashMismatch"], [])
        code, out, err = fatprobe("--hash", "sha1", path("evidence.E01"))
        self.assertEqual(code, 0, err)
        self.assertIn(f"recorded sha1: {expected['sha1']} (verified)\n", out)
        self.assertIn(f"recorded md5: {expected['md5']}\n", out)  # not computed: not verified

    def test_a_recorded_digest_that_differs_is_a_warning_and_status_3(self):
        expected = sums(path("whole.img"))
        code, doc, err = fatprobe_json("--hash", "md5", path("altered.E01"))
        self.assertEqual(code, 3, err)
        self.assertEqual(doc["hashes"], {"md5": expected["md5"]})
        self.assertNotEqual(doc["storedHashes"]["md5"], expected["md5"])
        self.assertEqual(doc["hashMismatch"], ["md5"])
        self.assertIn("warning: the media's md5 is " + expected["md5"], err)
        code, out, err = fatprobe("--hash", "md5", path("altered.E01"))
        self.assertEqual(code, 3)
        self.assertIn("MISMATCH", out)
        # Beside an image where volumes are found, in either order: still 3.
        for images in (("whole.img", "altered.E01"), ("altered.E01", "whole.img")):
            with self.subTest(images=images):
                code, _, err = fatprobe("--hash", "md5", *map(path, images))
                self.assertEqual(code, 3, err)
        # Only the digest asked for is compared: SHA-1 was not altered.
        code, _, err = fatprobe("--hash", "sha1", path("altered.E01"))
        self.assertEqual(code, 0, err)

    def test_case_metadata_is_shown_escaped(self):
        code, doc, err = fatprobe_json(path("evidence.E01"))
        self.assertEqual(code, 0, err)
        case = doc["case"]
        self.assertEqual({k: case[k] for k in ("caseNumber", "evidenceNumber", "examinerName",
                                                "description", "notes")},
                         {"caseNumber": "CASE-7", "evidenceNumber": "EV 1",
                          "examinerName": "Ann Examiner", "description": "desc\x1b[31mred",
                          "notes": "seized at noon"})
        code, out, err = fatprobe(path("evidence.E01"))
        self.assertEqual(code, 0, err)
        self.assertIn("description: desc\\x1B[31mred\n", out)
        self.assertIn("examiner: Ann Examiner\n", out)
        self.assertNotIn("\x1b", out)


if __name__ == "__main__":
    args = sys.argv[1:]
    if args and args[0] == "--windows":
        WINDOWS = True
        args = args[1:]
    if args:
        *RUNNER, FATPROBE = args
    else:
        FATPROBE = os.environ.get("FATPROBE", "fatprobe")
    unittest.main(argv=sys.argv[:1], verbosity=2)
