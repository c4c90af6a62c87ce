#!/usr/bin/env python3
"""fatprobe on one disk in every image format it reads: a raw disk with an
MBR and three FAT volumes (and one lost volume outside the table), made here
by sfdisk and mkfs.fat, then converted by the real tools into EWF
(ewfacquire), QCOW2, VMDK, VHDX and VHD (qemu-img) and split raw (split).
Every form must give the volumes of the raw disk; damaged containers must
fail with one line naming the file and the format, and formats fatprobe
cannot read (VDI, AFF, AFF4, DMG, compressed raw images) with one line
naming what they are.

Environment: FATPROBE, the fatprobe executable.
"""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile
import zlib
import fatprobe_end_to_end as e2e
from fatprobe_end_to_end import compressed_clusters, parse_report

FATPROBE = os.environ.get("FATPROBE", "fatprobe")
SECTOR = 512
WORK = None
MISSING = [t for t in ("sfdisk", "mkfs.fat", "ewfacquire", "qemu-img", "split", "gzip", "xz",
                       "zstd", "bzip2")
           if shutil.which(t) is None]


def built_formats():
    """The container formats this build of fatprobe reads, as --help lists them."""
    return e2e.formats_in_help(subprocess.run([FATPROBE, "--help"], capture_output=True,
                                              text=True, timeout=60).stdout)


def path(name):
    return os.path.join(WORK, name)


def tool(*args, stdin=None):
    subprocess.run(list(map(str, args)), check=True, capture_output=True, input=stdin, text=True,
                   timeout=300)


def fatprobe(*args):
    return subprocess.run([FATPROBE, *map(str, args)], capture_output=True, text=True, timeout=300)


def volumes(*args):
    """The volumes fatprobe --json reports, and its standard error."""
    result = fatprobe("--json", *args)
    if result.returncode not in (0, 2):  # 2: read, nothing found
        raise AssertionError(f"fatprobe {args} exited {result.returncode}: {result.stderr}")
    doc = parse_report(result.stdout)
    return doc, result.stderr


def comparable(doc):
    keys = ("start", "type", "totalSectors", "bytesPerSector", "label", "serial",
            "clusterBytes", "firstDataSector", "source", "partition", "backupOf")
    return [{k: v.get(k) for k in keys} for v in doc["volumes"]]


def mkfat(image, start, sectors, bits, label, serial, *extra):
    tool("mkfs.fat", "-F", bits, "-n", label, "-i", serial, f"--offset={start}", *extra, image,
         sectors // 2)


def make_disk():
    image = path("disk.img")
    tool("truncate", "-s", "64M", image)
    tool("sfdisk", "-q", image, stdin="label: dos\n"
         "start=2048, size=8192, type=1\n"
         "start=10240, size=16384, type=6\n"
         "start=26624, size=86016, type=c\n")
    mkfat(image, 2048, 8192, 12, "FMT12", "12AB34CD")
    mkfat(image, 10240, 16384, 16, "FMT16", "1616ABCD", "-s", "1")
    mkfat(image, 26624, 86016, 32, "FMT32", "3232ABCD", "-s", "1")
    mkfat(image, 114001, 8192, 12, "LOST12", "DEAD0012")  # outside the table, at an odd sector


def trim_compressed_qcow2(source, target):
    """A copy of a compressed QCOW2 cut right after its last cluster's
    deflate stream: a length that is no multiple of 512, inside that
    cluster's last sector (qemu-img pads it with zeros)."""
    data = open(source, "rb").read()
    last = max(at for at, _ in compressed_clusters(source))
    stream = zlib.decompressobj(-12)
    stream.decompress(data[last:])
    end = len(data) - len(stream.unused_data)
    assert not any(data[end:]), "more than padding after the last cluster"
    end += 0 if end % 512 else 1
    open(target, "wb").write(data[:end])


def make_containers():
    disk = path("disk.img")
    # Named without the usual extensions: fatprobe goes by content alone.
    for fmt, name, extra in (("qcow2", "disk-qcow2.bin", ()),
                             ("vmdk", "disk-vmdk.bin", ()),
                             ("vmdk", "disk-stream-vmdk.bin", ("-o", "subformat=streamOptimized")),
                             ("vhdx", "disk-vhdx.bin", ()),
                             ("vpc", "disk-vhd-dynamic.bin", ()),
                             ("vpc", "disk-vhd-fixed.bin", ("-o", "subformat=fixed,force_size=on"))):
        tool("qemu-img", "convert", "-f", "raw", "-O", fmt, *extra, disk, path(name))
    tool("qemu-img", "convert", "-f", "raw", "-O", "qcow2", "-c", disk, path("compressed.qcow2"))
    trim_compressed_qcow2(path("compressed.qcow2"), path("disk-qcow2-trimmed.bin"))
    # A descriptor file naming a flat extent beside it.
    os.mkdir(path("vmdk-flat"))
    tool("qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=monolithicFlat", disk,
         path("vmdk-flat/disk.vmdk"))
    # One compressed segment, and a set of segments of 16 MiB each.
    tool("ewfacquire", "-u", "-q", "-t", path("evidence"), "-f", "encase6", "-c", "best", disk)
    os.mkdir(path("set"))
    tool("ewfacquire", "-u", "-q", "-t", path("set/evidence"), "-f", "encase6", "-c", "none",
         "-S", str(16 * 1024 * 1024), disk)
    # Split raw, numbered from 00 (split -d), 000 and 001.
    for folder, args in (("split2", ("-d", "-b", "9M")),
                         ("split3", ("-d", "-a", "3", "-b", "7M")),
                         ("split3from1", ("-a", "3", "--numeric-suffixes=1", "-b", "20M"))):
        os.mkdir(path(folder))
        tool("split", *args, disk, path(f"{folder}/disk."))
    # Split raw named without a dot: disk_00, disk00, disk_000.
    for folder, prefix, args in (("split-underscore", "disk_", ("-d", "-b", "9M")),
                                 ("split-bare", "disk", ("-d", "-b", "9M")),
                                 ("split-underscore3", "disk_", ("-d", "-a", "3", "-b", "7M"))):
        os.mkdir(path(folder))
        tool("split", *args, disk, path(f"{folder}/{prefix}"))


def setUpModule():
    global WORK
    if MISSING:
        return
    WORK = tempfile.mkdtemp(prefix="fatprobe-formats-")
    make_disk()
    make_containers()


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


@unittest.skipIf(MISSING, f"missing tools: {', '.join(MISSING)} (scripts/setup.sh installs them)")
class SameVolumesFromEveryFormat(unittest.TestCase):
    # (form, format as --help names it, image)
    ALL_FORMS = [("EWF", "EWF", "evidence.E01"), ("EWF segments", "EWF", "set/evidence.E01"),
                 ("QCOW2", "QCOW", "disk-qcow2.bin"),
                 ("QCOW2 compressed, its padding cut", "QCOW", "disk-qcow2-trimmed.bin"),
                 ("VMDK", "VMDK", "disk-vmdk.bin"),
                 ("VMDK stream-optimised", "VMDK", "disk-stream-vmdk.bin"),
                 ("VMDK descriptor", "VMDK", "vmdk-flat/disk.vmdk"),
                 ("VHDX", "VHDX", "disk-vhdx.bin"), ("VHD dynamic", "VHD", "disk-vhd-dynamic.bin"),
                 ("VHD fixed", "VHD", "disk-vhd-fixed.bin"),
                 ("split .00", None, "split2/disk.00"), ("split .000", None, "split3/disk.000"),
                 ("split .001", None, "split3from1/disk.001"),
                 ("split _00", None, "split-underscore/disk_00"),
                 ("split 00", None, "split-bare/disk00"),
                 ("split _000", None, "split-underscore3/disk_000")]

    @classmethod
    def setUpClass(cls):
        # A build without a format's library reads the others; what it
        # lacks it names in --help, and the forms of those formats are left
        # out here, loudly.
        built = built_formats()
        cls.FORMS = [(form, name) for form, fmt, name in cls.ALL_FORMS if fmt is None or fmt in built]
        lacking = sorted({fmt for _, fmt, _ in cls.ALL_FORMS if fmt and fmt not in built})
        if lacking:
            print(f"\nthis build of fatprobe reads no {', '.join(lacking)} images; "
                  "their forms are left out", flush=True)
        cls.raw, _ = volumes(path("disk.img"))
        cls.raw_scan, _ = volumes("--scan", path("disk.img"))

    def test_the_raw_disk_holds_what_was_made(self):
        found = [(v["start"], v["type"], v["label"]) for v in self.raw["volumes"]]
        self.assertEqual(found, [(2048, "FAT12", "FMT12"), (10240, "FAT16", "FMT16"),
                                 (26624, "FAT32", "FMT32")])

    def test_each_form_gives_the_volumes_of_the_raw_disk(self):
        for form, name in self.FORMS:
            with self.subTest(form=form):
                doc, _ = volumes(path(name))
                self.assertEqual(comparable(doc), comparable(self.raw))
                self.assertEqual(doc["sectorSize"]["bytes"], SECTOR)
                self.assertGreaterEqual(doc["sizeBytes"], 64 * 1024 * 1024)

    def test_a_scan_of_each_container_finds_the_lost_volume_too(self):
        self.assertIn(114001, [v["start"] for v in self.raw_scan["volumes"]])
        for form, name in self.FORMS:
            with self.subTest(form=form):
                doc, _ = volumes("--scan", path(name))
                self.assertEqual(comparable(doc), comparable(self.raw_scan))

    def test_each_form_digests_as_the_raw_disk(self):
        # The holes a container's tables leave are digested as zeros, unread;
        # a disk the container makes larger (VHD's geometry) ends in zeros.
        if "sha256" not in fatprobe("--help").stdout:
            self.skipTest("this build has no digest library")
        with open(path("disk.img"), "rb") as f:
            raw = f.read()
        for form, name in self.FORMS:
            with self.subTest(form=form):
                doc, _ = volumes("--hash", "sha256", path(name))
                padded = raw + bytes(doc["sizeBytes"] - len(raw))
                self.assertEqual(doc["hashes"], {"sha256": hashlib.sha256(padded).hexdigest()})

    def test_segments_read_as_one_image_are_announced(self):
        for name, count in (("split2/disk.00", 8), ("split3/disk.000", 10),
                            ("split3from1/disk.001", 4), ("split-underscore/disk_00", 8),
                            ("split-bare/disk00", 8), ("split-underscore3/disk_000", 10)):
            with self.subTest(image=name):
                _, err = volumes(path(name))
                self.assertIn(f"reading {count} segments as one image", err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
        if "EWF" not in built_formats():
            return
        segments = len([n for n in os.listdir(path("set")) if n.startswith("evidence.E")])
        self.assertGreater(segments, 1)
        _, err = volumes(path("set/evidence.E01"))
        self.assertIn(f"reading {segments} EWF segment files as one image", err)


@unittest.skipIf(MISSING, f"missing tools: {', '.join(MISSING)} (scripts/setup.sh installs them)")
class EwfSectorSize(unittest.TestCase):
    @unittest.skipUnless(MISSING or "EWF" in built_formats(), "this build reads no EWF images")
    def test_the_sector_size_recorded_in_the_evidence_file_is_used(self):
        # A superfloppy of 4096-byte sectors, acquired with that sector size.
        image = path("big-sectors.img")
        tool("mkfs.fat", "-C", "-S", "4096", "-n", "BIG4K", "-i", "4096ABCD", image, 16384)
        tool("ewfacquire", "-u", "-q", "-P", "4096", "-t", path("big-sectors"), image)
        raw, _ = volumes("--sector-size", "4096", image)
        ewf, _ = volumes(path("big-sectors.E01"))
        self.assertEqual(ewf["sectorSize"], {"bytes": 4096, "source": "container"})
        self.assertEqual(comparable(ewf), comparable(raw))
        self.assertEqual(ewf["volumes"][0]["label"], "BIG4K")

    @unittest.skipUnless(MISSING or "EWF" in built_formats(), "this build reads no EWF images")
    def test_512_byte_sectors_recorded_uncompressed_are_the_containers_quietly(self):
        image = path("plain-sectors.img")
        tool("mkfs.fat", "-C", "-n", "PLAIN", image, 8192)
        tool("ewfacquire", "-u", "-q", "-c", "none", "-P", "512", "-t", path("plain-sectors"),
             image)
        ewf, err = volumes(path("plain-sectors.E01"))
        self.assertEqual(err, "")
        self.assertEqual(ewf["sectorSize"], {"bytes": 512, "source": "container"})
        self.assertEqual(comparable(ewf), comparable(volumes(image)[0]))

    def test_a_sector_size_given_holds_for_a_split_image(self):
        image = path("big-split.img")
        tool("mkfs.fat", "-C", "-S", "4096", "-n", "BIGSPLIT", image, 16384)
        os.mkdir(path("big-split"))
        tool("split", "-d", "-b", "4M", image, os.path.join(path("big-split"), "disk."))
        raw, _ = volumes("--sector-size", "4096", image)
        split, err = volumes("--sector-size", "4096", os.path.join(path("big-split"), "disk.00"))
        self.assertIn("reading 4 segments as one image", err)
        self.assertEqual(split["sectorSize"]["bytes"], 4096)
        self.assertEqual(comparable(split), comparable(raw))
        self.assertEqual(split["volumes"][0]["label"], "BIGSPLIT")


@unittest.skipIf(MISSING, f"missing tools: {', '.join(MISSING)} (scripts/setup.sh installs them)")
class SplitImagesNotTakenWhole(unittest.TestCase):
    """Names that look like segments but do not make a whole split image
    are read as the one file named, with a warning saying why."""

    def copy_segments(self, folder, drop=(), grow=None):
        target = path(folder)
        shutil.copytree(path("split2"), target)
        for name in drop:
            os.remove(os.path.join(target, name))
        if grow:
            with open(os.path.join(target, grow), "ab") as f:
                f.write(b"\0" * SECTOR)
        return target

    def test_warnings(self):
        cases = [
            ("a later segment", self.copy_segments("later"), "disk.03",
             "looks like a later segment"),
            ("a gap", self.copy_segments("gap", drop=("disk.04",)), "disk.00",
             "segment 'disk.04' is missing and 'disk.07' exists"),
            ("unequal segments", self.copy_segments("unequal", grow="disk.02"), "disk.00",
             "'disk.02' holds"),
        ]
        for name, folder, given, warning in cases:
            with self.subTest(case=name):
                doc, err = volumes(os.path.join(folder, given))
                self.assertIn(warning, err)
                self.assertIn("reading it alone", err)
                self.assertEqual(doc["sizeBytes"], os.path.getsize(os.path.join(folder, given)))

    def test_a_lone_numbered_file_is_read_quietly(self):
        raw = comparable(volumes(path("disk.img"))[0])
        os.mkdir(path("lone"))
        # Names ending in digits, each without the part numbered after it.
        for name in ("lone.00", "disk_00", "disk00", "backup2023", "disk_001"):
            with self.subTest(name=name):
                lone = os.path.join(path("lone"), name)
                shutil.copy(path("disk.img"), lone)
                doc, err = volumes(lone)
                self.assertEqual(err, "")
                self.assertEqual(comparable(doc), raw)
                self.assertEqual(doc["sizeBytes"], os.path.getsize(lone))


@unittest.skipIf(MISSING, f"missing tools: {', '.join(MISSING)} (scripts/setup.sh installs them)")
class DamagedContainers(unittest.TestCase):
    def damaged(self, source, name, truncate=None, xor_at=()):
        image = path(name)
        shutil.copy(path(source), image)
        if truncate is not None:
            os.truncate(image, truncate)
        with open(image, "r+b") as f:
            for offset in xor_at:
                f.seek(offset)
                byte = f.read(1)
                f.seek(offset)
                f.write(bytes([byte[0] ^ 0xFF]))
        return image

    def test_each_gives_one_line_naming_the_file_and_the_format(self):
        cases = [
            ("EWF truncated", "EWF", self.damaged("evidence.E01", "cut.E01", truncate=2000)),
            ("EWF set missing a segment", "EWF", self.missing_segment()),
            ("QCOW2 truncated", "QCOW", self.damaged("disk-qcow2.bin", "cut.qcow2", truncate=1000)),
            # The header's cluster bits (u32, big-endian, at 20) set to 0xff.
            ("QCOW2 header", "QCOW", self.damaged("disk-qcow2.bin", "hdr.qcow2", xor_at=(23,))),
            ("VMDK truncated", "VMDK", self.damaged("disk-vmdk.bin", "cut.vmdk", truncate=600)),
            ("VMDK descriptor without its extent", "VMDK", self.without_extent()),
            ("QCOW2 overlay without its backing file", "QCOW", self.overlay()),
            # Both copies of the VHDX header, at 64 KiB and 128 KiB.
            ("VHDX headers", "VHDX",
             self.damaged("disk-vhdx.bin", "hdr.vhdx", xor_at=(65536, 131072))),
            ("VHD dynamic truncated", "VHD",
             self.damaged("disk-vhd-dynamic.bin", "cut.vhd", truncate=1024)),
        ]
        built = built_formats()
        for name, fmt, image in cases:
            with self.subTest(case=name):
                result = fatprobe("--json", image)
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertEqual(parse_report(result.stdout),
                                 {"schema": 2, "image": image,
                                  "error": lines[0][len("fatprobe: "):]})
                self.assertIn(f"'{image}'", lines[0])
                # A build without the format's library says so in the same one line.
                expected = f"readable {fmt} image" if fmt in built else f"image in {fmt} format"
                self.assertIn(expected, lines[0])

    def without_extent(self):
        target = path("vmdk-no-extent")
        if not os.path.isdir(target):
            os.mkdir(target)
            shutil.copy(path("vmdk-flat/disk.vmdk"), target)
        return os.path.join(target, "disk.vmdk")

    def overlay(self):
        image = path("overlay.qcow2")
        if not os.path.exists(image):
            tool("qemu-img", "create", "-f", "qcow2", "-b", path("disk-qcow2.bin"), "-F", "qcow2",
                 image)
        return image

    def test_the_missing_segment_of_an_evidence_set_is_named(self):
        if "EWF" not in built_formats():
            self.skipTest("this build reads no EWF images")
        segments = len([n for n in os.listdir(path("set")) if n.startswith("evidence.E")])
        self.assertGreater(segments, 3)
        result = fatprobe(self.missing_segment())
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"'evidence.E03' is missing: the set has at least {segments} segments",
                      result.stderr)

    def missing_segment(self):
        target = path("set-missing")
        if not os.path.isdir(target):
            shutil.copytree(path("set"), target)
            os.remove(os.path.join(target, "evidence.E03"))
        return os.path.join(target, "evidence.E01")


def koly_trailer():
    """A UDIF trailer: "koly", version 4, its own length 512, the rest zero."""
    return b"koly" + (4).to_bytes(4, "big") + (512).to_bytes(4, "big") + bytes(500)


@unittest.skipIf(MISSING, f"missing tools: {', '.join(MISSING)} (scripts/setup.sh installs them)")
class RefusedFormats(unittest.TestCase):
    """Containers fatprobe cannot read, and compressed raw images, are
    refused in one line naming what they are, whatever they are called;
    --format raw still reads the file as it is."""

    @classmethod
    def setUpClass(cls):
        disk = path("disk.img")
        os.mkdir(path("refused"))
        cls.images = {}

        def made(kind, name):
            cls.images[kind] = os.path.join(path("refused"), name)
            return cls.images[kind]

        tool("qemu-img", "convert", "-f", "raw", "-O", "vdi", disk, made("vdi", "disk-vdi.bin"))
        # An overlay whose backing file is then removed.
        base = os.path.join(path("refused"), "base.qcow2")
        tool("qemu-img", "convert", "-f", "raw", "-O", "qcow2", disk, base)
        tool("qemu-img", "create", "-f", "qcow2", "-b", base, "-F", "qcow2",
             made("overlay", "overlay-bin"))
        os.remove(base)
        # qemu-img reads DMG but does not write it: a raw disk with a UDIF trailer.
        with open(disk, "rb") as src, open(made("dmg", "disk-dmg.bin"), "wb") as dst:
            shutil.copyfileobj(src, dst)
            dst.write(koly_trailer())
        for kind, command in (("gzip", ["gzip", "-c", "-1"]), ("xz", ["xz", "-c", "-0"]),
                              ("zstd", ["zstd", "-c", "-q", "-1"]), ("bzip2", ["bzip2", "-c", "-1"])):
            with open(disk, "rb") as src, open(made(kind, f"disk-{kind}.bin"), "wb") as dst:
                subprocess.run(command, stdin=src, stdout=dst, check=True, timeout=300)
        with open(disk, "rb") as src:
            head = src.read(1 << 20)
        with open(made("aff", "disk-aff.bin"), "wb") as f:
            f.write(b"AFF10\r\n\0" + head[8:])
        with zipfile.ZipFile(made("aff4", "disk-aff4.bin"), "w") as z:
            z.writestr("version.txt", "major=1\nminor=0\ntool=test\n")
            z.writestr("information.turtle", "@prefix aff4: <http://aff4.org/Schema#> .\n")
            z.writestr("stream/data", head)

    def test_each_is_refused_in_one_line_naming_what_it_is(self):
        cases = [("vdi", "a VirtualBox VDI image, which fatprobe cannot read; "
                         "convert it with qemu-img convert -O raw"),
                 ("aff", "an AFF image, which fatprobe cannot read"),
                 ("aff4", "an AFF4 image, which fatprobe cannot read"),
                 ("dmg", "an Apple DMG (UDIF) image, which fatprobe cannot read"),
                 ("gzip", "a gzip-compressed file, which fatprobe cannot read"),
                 ("xz", "an xz-compressed file, which fatprobe cannot read"),
                 ("zstd", "a zstd-compressed file, which fatprobe cannot read"),
                 ("bzip2", "a bzip2-compressed file, which fatprobe cannot read")]
        if "QCOW" in built_formats():
            cases.append(("overlay", "it is a QCOW overlay over '"))
        else:
            cases.append(("overlay", "image in QCOW format"))
        for kind, expected in cases:
            with self.subTest(kind=kind):
                image = self.images[kind]
                result = fatprobe("--json", image)
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(f"'{image}'", lines[0])
                self.assertIn(expected, lines[0])
                self.assertEqual(parse_report(result.stdout)["error"], lines[0][len("fatprobe: "):])

    def test_the_overlay_names_its_absent_backing_file(self):
        if "QCOW" not in built_formats():
            self.skipTest("this build reads no QCOW images")
        result = fatprobe(self.images["overlay"])
        self.assertIn("base.qcow2', which is absent", result.stderr)
        self.assertIn("qemu-img convert -O raw", result.stderr)

    def test_format_raw_still_reads_the_file_itself(self):
        # The DMG here is the raw disk with a trailer: read raw, its volumes.
        raw, _ = volumes(path("disk.img"))
        doc, _ = volumes("--format", "raw", self.images["dmg"])
        self.assertEqual(comparable(doc), comparable(raw))
        result = fatprobe("--json", "--format", "raw", self.images["gzip"])
        self.assertIn(result.returncode, (0, 2), result.stderr)
        self.assertEqual(parse_report(result.stdout)["sizeBytes"],
                         os.path.getsize(self.images["gzip"]))


@unittest.skipIf(MISSING, f"missing tools: {', '.join(MISSING)} (scripts/setup.sh installs them)")
class Help(unittest.TestCase):
    def test_help_names_the_formats_this_build_reads(self):
        text = " ".join(fatprobe("--help").stdout.split())
        self.assertIn("This build reads: raw images and devices, split raw images", text)
        self.assertLessEqual(built_formats(), e2e.source_formats())

    def test_every_format_of_the_source_has_its_forms(self):
        formats = {fmt for _, fmt, _ in SameVolumesFromEveryFormat.ALL_FORMS if fmt}
        self.assertEqual(formats, e2e.source_formats())


if __name__ == "__main__":
    unittest.main(verbosity=2)
