#!/usr/bin/env python3
"""fatprobe on partition tables and images that mislead: a wiped protective
MBR, GPT disks with 2048- and 4096-byte sectors laid out here, GPT headers
rewritten with a larger header size, a wrong own-LBA or a short entry array,
truncated images, images past 4 GiB and 2 TiB, FIFOs and standard input.
The volumes are made by sfdisk, sgdisk and mkfs.fat and checked against
blkid.

Environment: FATPROBE, the fatprobe executable.
"""
import json
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest
import uuid
import zlib

import fatprobe_end_to_end as e2e
from fatprobe_end_to_end import blkid, fatprobe, fatprobe_json, mkfat, tool

MiB = 1 << 20
GiB = 1 << 30
BASIC_DATA = uuid.UUID("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7").bytes_le


def path(name):
    return os.path.join(e2e.WORK, name)


def run_json(*args):
    """fatprobe --json: (document, stderr lines)."""
    result = fatprobe("--json", *args)
    if result.returncode not in (0, 2):  # 2: read, nothing found
        raise AssertionError(f"fatprobe {args} exited {result.returncode}: {result.stderr}")
    return e2e.parse_report(result.stdout), result.stderr.splitlines()


def make_sparse(name, size):
    image = path(name)
    with open(image, "wb") as f:
        f.truncate(size)
    return image


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def lay_out_gpt(image, block, parts, entries=128):
    """A protective MBR and both GPT copies in blocks of `block` bytes, the
    way a disk with that logical sector size holds them; `parts` are
    (first, last, name) in blocks."""
    size = os.path.getsize(image)
    last = size // block - 1
    array = bytearray(entries * 128)
    for i, (first, end, name) in enumerate(parts):
        entry = BASIC_DATA + uuid.uuid4().bytes_le + struct.pack("<QQQ", first, end, 0)
        array[i * 128:(i + 1) * 128] = entry + name.encode("utf-16-le").ljust(72, b"\0")
    array_blocks = -(-len(array) // block)
    disk_guid = uuid.uuid4().bytes_le  # one disk, one GUID in both headers
    with open(image, "r+b") as f:
        mbr = bytearray(512)
        mbr[446:462] = bytes([0, 0, 2, 0, 0xEE, 0xFF, 0xFF, 0xFF]) + struct.pack(
            "<II", 1, min(last, 0xFFFFFFFF))
        mbr[510:512] = b"\x55\xAA"
        f.seek(0)
        f.write(mbr)
        for mine, other, at in ((1, last, 2), (last, 1, last - array_blocks)):
            header = bytearray(struct.pack(
                "<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0, mine, other,
                2 + array_blocks, last - array_blocks - 1, disk_guid, at, entries,
                128, crc(array)))
            struct.pack_into("<I", header, 16, crc(header))
            f.seek(mine * block)
            f.write(header)
            f.seek(at * block)
            f.write(array)


def rewrite_primary_gpt(image, header_size=None, my_lba=None, entries=None):
    """Rewrites fields of the primary GPT header of a 512-byte-sector image
    and seals it again with CRCs computed as the rules say."""
    with open(image, "r+b") as f:
        f.seek(512)
        header = bytearray(f.read(512))
        if header_size is not None:
            struct.pack_into("<I", header, 12, header_size)
        if my_lba is not None:
            struct.pack_into("<Q", header, 24, my_lba)
        if entries is not None:
            struct.pack_into("<I", header, 80, entries)
        entries_lba, count, entry_size = struct.unpack_from("<QII", header, 72)
        f.seek(entries_lba * 512)
        struct.pack_into("<I", header, 88, crc(f.read(count * entry_size)))
        own = struct.unpack_from("<I", header, 12)[0]
        struct.pack_into("<I", header, 16, 0)
        struct.pack_into("<I", header, 16, crc(header[:own]))
        f.seek(512)
        f.write(header)


def make_gpt(name, size="80M", *layout):
    image = path(name)
    tool("truncate", "-s", size, image)
    tool("sgdisk", "-o", *layout, image)
    return image


def setUpModule():
    e2e.WORK = tempfile.mkdtemp(prefix="fatprobe-tables-")
    gpt = make_gpt("gpt.img", "80M", "-n", "1:2048:+16M", "-c", "1:Alpha", "-t", "1:0700",
                   "-n", "2:0:+40M", "-c", "2:Beta", "-t", "2:0700")
    mkfat(gpt, 2048, 32768, 16, "ALPHA16", "A16A0001")
    mkfat(gpt, 34816, 81920, 32, "BETA32", "B32B0002", "-s", "1")


def tearDownModule():
    shutil.rmtree(e2e.WORK, ignore_errors=True)


def volumes(doc):
    return [(v["start"], v["type"], v["label"]) for v in doc["volumes"]]


GPT_VOLUMES = [(2048, "FAT16", "ALPHA16"), (34816, "FAT32", "BETA32")]


class ProtectiveMbr(unittest.TestCase):
    def copy(self, name):
        image = path(name)
        shutil.copy(path("gpt.img"), image)
        return image

    def test_gpt_is_read_behind_a_wiped_mbr(self):
        cases = [("wiped", bytes(512), "no 55 AA signature")]
        for name, sector0, why in cases:
            with self.subTest(sector0=name):
                image = self.copy(f"mbr-{name.replace(' ', '-')}.img")
                with open(image, "r+b") as f:
                    f.write(sector0)
                doc, stderr = run_json(image)
                self.assertEqual(doc["partitionTable"], "gpt")
                self.assertFalse(doc["gptBackupUsed"])
                self.assertEqual(volumes(doc), GPT_VOLUMES)
                (warning,) = doc["warnings"]
                self.assertIn("protective MBR is missing", warning)
                self.assertIn(why, warning)
                self.assertEqual(stderr, [f"fatprobe: {image}: warning: {warning}"])
                table = fatprobe(image).stdout
                self.assertIn("GPT 2 \"Beta\"", table)

    def test_gpt_behind_a_plain_mbr_is_a_warning(self):
        # A valid MBR without a type EE entry is the table, as blkid and
        # sfdisk read it: the GPT header at sector 1 is only a warning, and
        # the plan keeps the MBR.
        plain_mbr = bytearray(512)
        plain_mbr[446:462] = bytes([0, 0, 0, 0, 0x0C, 0, 0, 0]) + struct.pack("<II", 2048, 32768)
        plain_mbr[510:512] = b"\x55\xAA"
        image = self.copy("mbr-plain.img")
        with open(image, "r+b") as f:
            f.write(plain_mbr)
        doc, stderr = run_json(image)
        self.assertEqual(doc["partitionTable"], "mbr")
        self.assertEqual(volumes(doc), GPT_VOLUMES[:1])
        (warning,) = doc["warnings"]
        self.assertIn("sector 1 holds a valid GPT header, ignored because sector 0 holds a "
                      "valid MBR", warning)
        self.assertEqual(stderr, [f"fatprobe: {image}: warning: {warning}"])
        plan = fatprobe("--scan", "--sfdisk", image).stdout
        self.assertIn("label: dos", plan)
        self.assertNotIn("label: gpt", plan)

    def test_wiped_mbr_and_primary_header_use_the_backup(self):
        image = self.copy("no-mbr-no-primary.img")
        with open(image, "r+b") as f:
            f.write(bytes(1024))
        doc, _ = run_json(image)
        self.assertTrue(doc["gptBackupUsed"])
        self.assertEqual(volumes(doc), GPT_VOLUMES)
        self.assertIn("protective MBR is missing", doc["warnings"][0])
        self.assertIn("backup header", doc["warnings"][0])


class GptHeaderRules(unittest.TestCase):
    """sgdisk's primary header rewritten and sealed with CRCs computed as
    the rules say: a sound header is used as it is, a broken one gives way
    to the backup with a warning."""

    CASES = [
        # name, rewrite, primary used, words of each warning
        ("larger header size, CRC over all of it", {"header_size": 128}, True, []),
        ("whole-sector header size", {"header_size": 512}, True, []),
        # Sound, and used, but no longer what the backup says.
        ("entry array of 5 entries, CRC over 640 bytes", {"entries": 5}, True,
         ["disagree on the entry count (5 and 128)", "disagree on the entries CRC32"]),
        ("own LBA names sector 2", {"my_lba": 2}, False, ["names another sector as its own"]),
        ("header size past the sector", {"header_size": 513}, False, ["bad header size"]),
    ]

    def test_rewritten_primary_headers(self):
        for name, rewrite, primary, words in self.CASES:
            with self.subTest(case=name):
                image = path("gpt-rewritten.img")
                shutil.copy(path("gpt.img"), image)
                rewrite_primary_gpt(image, **rewrite)
                doc, _ = run_json(image)
                self.assertEqual(doc["partitionTable"], "gpt")
                self.assertEqual(volumes(doc), GPT_VOLUMES)
                self.assertEqual(doc["gptBackupUsed"], not primary)
                self.assertEqual(len(doc["warnings"]), len(words), doc["warnings"])
                for warning, word in zip(doc["warnings"], words):
                    self.assertIn(word, warning)

    def test_bytes_inside_a_larger_header_are_covered_by_its_crc(self):
        image = path("gpt-header-tail.img")
        shutil.copy(path("gpt.img"), image)
        rewrite_primary_gpt(image, header_size=128)
        with open(image, "r+b") as f:  # a byte past the first 92, inside the 128
            f.seek(512 + 100)
            f.write(b"\x01")
        doc, _ = run_json(image)
        self.assertTrue(doc["gptBackupUsed"])
        self.assertIn("fails its header CRC32", doc["warnings"][0])


def flip(image, offset):
    """One byte of the image inverted: damage that is never a no-op."""
    with open(image, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([byte ^ 0xFF]))


def last_sector(image):
    return os.path.getsize(image) // 512 - 1


def reseal_backup_gpt(image, change_entries):
    """The backup GPT of a 512-byte-sector image with its entry array
    changed by `change_entries(bytearray)`, then both of its CRCs made
    right again, as a tool that wrote it that way would leave it."""
    last = last_sector(image)
    with open(image, "r+b") as f:
        f.seek(last * 512)
        header = bytearray(f.read(512))
        entries_lba, count, entry_size = struct.unpack_from("<QII", header, 72)
        f.seek(entries_lba * 512)
        entries = bytearray(f.read(count * entry_size))
        change_entries(entries)
        f.seek(entries_lba * 512)
        f.write(entries)
        struct.pack_into("<I", header, 88, crc(entries))
        size = struct.unpack_from("<I", header, 12)[0]
        struct.pack_into("<I", header, 16, 0)
        struct.pack_into("<I", header, 16, crc(header[:size]))
        f.seek(last * 512)
        f.write(header)


class GptCopies(unittest.TestCase):
    """sgdisk's GPT with its copies damaged or set apart, and a hybrid MBR
    made by sgdisk -h: what is listed and each warning that says why."""

    def copy(self, name):
        image = path(name)
        shutil.copy(path("gpt.img"), image)
        return image

    def check_warnings(self, image, words):
        doc, stderr = run_json(image)
        self.assertEqual(doc["partitionTable"], "gpt")
        self.assertEqual(volumes(doc), GPT_VOLUMES)
        self.assertEqual([p["name"] for p in doc["partitions"]], ["Alpha", "Beta"])
        self.assertEqual(len(doc["warnings"]), len(words), doc["warnings"])
        for warning, word in zip(doc["warnings"], words):
            self.assertIn(word, warning)
        self.assertEqual(stderr, [f"fatprobe: {image}: warning: {w}" for w in doc["warnings"]])
        return doc

    def test_both_header_crcs_damaged_entries_listed(self):
        image = self.copy("gpt-both-crcs.img")
        flip(image, 512 + 16)
        flip(image, last_sector(image) * 512 + 16)
        doc = self.check_warnings(image, [
            "damaged GPT: the primary GPT header fails its header CRC32 and the backup header at "
            f"sector {last_sector(image)} fails its header CRC32; the entry array at sector 2 "
            "that the primary header points at matches the entries CRC32 stored in the primary "
            "header, and its 2 partition(s) are used"])
        self.assertFalse(doc["gptBackupUsed"])
        self.assertEqual(fatprobe(image).returncode, 0)

    def test_backup_entry_renamed(self):
        image = self.copy("gpt-backup-renamed.img")
        def rename(entries):
            entries[128 + 56:128 + 56 + 8] = "Gamma".encode("utf-16-le")[:8]
        reseal_backup_gpt(image, rename)
        self.check_warnings(image, ["the primary and backup GPT headers disagree on the entries "
                                    "CRC32",
                                    "GPT entry 2 differs between the primary and backup copies; "
                                    "the primary is used"])

    def test_grown_disk(self):
        image = self.copy("gpt-grown.img")
        old_last = last_sector(image)
        tool("truncate", "-s", "+8M", image)
        self.check_warnings(image, [f"the backup GPT header is at sector {old_last}, not in the "
                                    f"last sector ({last_sector(image)}): the disk has grown"])

    def test_hybrid_mbr(self):
        image = self.copy("gpt-hybrid.img")
        tool("sgdisk", "-h", "1", image)
        self.check_warnings(image, ["hybrid MBR: beside its type EE entry, sector 0 holds an MBR "
                                    "entry for tools that read only the MBR (MBR entry 2 "
                                    "(sectors 2048-34815) mirrors GPT partition 1)"])
        with open(image, "r+b") as f:  # the hybrid entry one sector short
            f.seek(446 + 16 + 12)
            f.write(struct.pack("<I", 32767))
        self.check_warnings(image, ["hybrid MBR", "MBR entry 2 (sectors 2048-34814) disagrees "
                                    "with GPT partition 1 (sectors 2048-34815)"])


class LargeSectors(unittest.TestCase):
    """GPT disks with 2048- and 4096-byte sectors, laid out here (no tool
    writes one into a file), their volumes made by mkfs.fat in sectors of
    the disk's size; and superfloppies whose boot sector names the size."""

    def make_disk(self, block):
        image = make_sparse(f"gpt{block}.img", 64 * MiB)
        per_mib = MiB // block
        first, second = (1 * per_mib, 33 * per_mib - 1), (33 * per_mib, 41 * per_mib - 1)
        lay_out_gpt(image, block, [(*first, "Large16"), (*second, "Small12")])
        tool("mkfs.fat", "-S", block, "-F", 16, "-s", 1, "-n", "LARGE16", "-i", "4B160001",
             f"--offset={first[0]}", image, 32 * 1024)
        tool("mkfs.fat", "-S", block, "-F", 12, "-s", 1, "-n", "SMALL12", "-i", "4B120002",
             f"--offset={second[0]}", image, 8 * 1024)
        return image, [first[0], second[0]]

    def test_gpt_disks_are_read_in_their_own_sector_size(self):
        for block in (2048, 4096):
            with self.subTest(block=block):
                image, starts = self.make_disk(block)
                doc, stderr = run_json(image)
                self.assertEqual(doc["sectorSize"], {"bytes": block, "source": "gpt-header"})
                self.assertEqual(doc["partitionTable"], "gpt")
                self.assertEqual(doc["warnings"], [])
                self.assertEqual(stderr, [])
                self.assertEqual([v["start"] for v in doc["volumes"]], starts)
                for v in doc["volumes"]:
                    probe = blkid_at(image, v["start"] * block)
                    self.assertEqual((v["type"], v["label"], v["serial"]),
                                     (probe["VERSION"], probe["LABEL"], probe["UUID"]))
                table = fatprobe(image).stdout.splitlines()[0]
                self.assertIn(f"{block}-byte sectors (a GPT header lies where", table)

    def test_damaged_primary_header_still_gives_the_size(self):
        image, starts = self.make_disk(4096)
        with open(image, "r+b") as f:
            f.seek(4096 + 40)
            f.write(b"\xFF")
        doc, _ = run_json(image)
        self.assertEqual(doc["sectorSize"], {"bytes": 4096, "source": "gpt-header"})
        self.assertTrue(doc["gptBackupUsed"])
        self.assertEqual([v["start"] for v in doc["volumes"]], starts)

    def test_sector_size_source_of_each_kind_of_image(self):
        floppy4k = path("floppy4k.img")
        tool("mkfs.fat", "-C", "-S", 4096, "-F", 16, "-s", 1, "-n", "FLOPPY4K", "-i", "4F160003",
             floppy4k, 32 * 1024)
        floppy = path("floppy.img")
        tool("mkfs.fat", "-C", "-n", "FLOPPY", floppy, 1440)
        blank = make_sparse("blank.img", 4 * MiB)
        cases = [
            ("FAT16 superfloppy of 4096-byte sectors", [floppy4k], 4096, "boot-sector",
             "the bytes per sector of the boot sector"),
            ("FAT12 floppy", [floppy], 512, "boot-sector", "the bytes per sector"),
            ("GPT of 512-byte sectors", [path("gpt.img")], 512, "gpt-header", "a GPT header"),
            ("nothing on the image", [blank], 512, "default", "assumed"),
            ("given", ["--sector-size", 4096, blank], 4096, "option", "given with --sector-size"),
        ]
        for name, args, size, source, reason in cases:
            with self.subTest(image=name):
                doc, _ = run_json(*args)
                self.assertEqual(doc["sectorSize"], {"bytes": size, "source": source})
                self.assertIn(f"{size}-byte sectors ({reason}", fatprobe(*args).stdout)
        (v,) = fatprobe_json(floppy4k)["volumes"]
        probe = blkid_at(floppy4k, 0)
        self.assertEqual((v["type"], v["label"], v["serial"], v["bytesPerSector"]),
                         (probe["VERSION"], probe["LABEL"], probe["UUID"], 4096))


def blkid_at(image, offset):
    out = subprocess.run(["blkid", "-p", "-o", "export", "-O", str(offset), image],
                         capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


class BeyondTheEnd(unittest.TestCase):
    def test_truncated_superfloppy(self):
        image = path("cut.img")
        tool("truncate", "-s", "255M", image)
        tool("mkfs.fat", "-F", 32, "-n", "CUT32", image)
        os.truncate(image, 100 * MiB)
        doc, stderr = run_json(image)
        (v,) = doc["volumes"]
        self.assertEqual((v["type"], v["label"], v["sizeBytes"]), ("FAT32", "CUT32", 255 * MiB))
        self.assertEqual(v["warnings"], ["FAT32 volume at sector 0 (255.0 MiB) extends "
                                         "155.0 MiB beyond the end of the device"])
        self.assertEqual(stderr, [f"fatprobe: {image}: warning: {v['warnings'][0]}"])
        # Every form says every warning on stderr, none on stdout.
        for args in ([], ["--export"], ["--scan", "--sfdisk"]):
            with self.subTest(args=args):
                result = fatprobe(*args, image)
                self.assertIn(f"fatprobe: {image}: warning: {v['warnings'][0]}\n", result.stderr)
                self.assertNotIn("warning", result.stdout)

    def test_truncation_is_said_in_every_form(self):
        """A tail shorter than a sector, and a backup GPT header past the end."""
        image = path("cut-gpt.img")
        tool("truncate", "-s", "40M", image)
        tool("sfdisk", "-q", image, stdin="label: gpt\n"
             "start=2048, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n")
        mkfat(image, 2048, 8192, 16, "CUTGPT", "0000CAFE")
        os.truncate(image, 30 * MiB + 100)
        expected = [
            "the size, 31457380 bytes, is not a whole number of 512-byte sectors: the last 100 "
            "bytes are not read (the image may be truncated)",
            "the primary GPT header puts its backup at sector 81919, past the last sector "
            "(61439): the device is truncated, or smaller than the disk its GPT was written for"]
        doc, _ = run_json(image)
        self.assertEqual(doc["warnings"], expected)
        for args in ([], ["--json"], ["--export"], ["--scan", "--sfdisk"]):
            with self.subTest(args=args):
                result = fatprobe(*args, image)
                said = [l for l in result.stderr.splitlines() if ": warning: " in l]
                self.assertEqual(said, [f"fatprobe: {image}: warning: {w}" for w in expected])
                self.assertNotIn("warning", result.stdout if args != ["--json"] else "")

    def test_partitions_cut_off_by_the_end(self):
        image = path("cut-mbr.img")
        tool("truncate", "-s", "300M", image)
        tool("sfdisk", "-q", image, stdin="label: dos\n"
             "start=2048, size=522240, type=c\nstart=524288, size=65536, type=6\n")
        mkfat(image, 2048, 522240, 32, "CUTPART", "C0770001")
        os.truncate(image, 100 * MiB)
        doc, _ = run_json(image)
        first, second = doc["partitions"]
        self.assertEqual(first["warnings"], ["partition 1 at sector 2048 (255.0 MiB) extends "
                                             "156.0 MiB beyond the end of the device"])
        self.assertEqual(second["warnings"], ["partition 2 at sector 524288 starts beyond the "
                                              "end of the device (its last sector is 204799)"])
        self.assertIn("beyond the end of the device", doc["volumes"][0]["warnings"][0])
        self.assertEqual(doc["volumes"][1]["warnings"], [])
        table = fatprobe(image).stderr
        for w in first["warnings"] + second["warnings"] + doc["volumes"][0]["warnings"]:
            self.assertIn(f"fatprobe: {image}: warning: {w}\n", table)

    def test_volumes_that_fit_have_no_warnings(self):
        # A partition at 2048 of a 48 MiB disk holding 44 MiB of 4096-byte
        # volume sectors: the room left is counted from the device's sector.
        large = path("fits-4096.img")
        tool("truncate", "-s", "48M", large)
        tool("sfdisk", "-q", large, stdin="label: dos\nstart=2048, type=6\n")
        tool("mkfs.fat", "-F", 16, "-S", 4096, "-s", 1, "--offset=256", large, 45056)
        for image in (path("gpt.img"), large):
            with self.subTest(image=image):
                doc, stderr = run_json(image)
                self.assertEqual(stderr, [])
                self.assertTrue(doc["volumes"])
                for item in doc["volumes"] + doc["partitions"]:
                    self.assertEqual(item["warnings"], [])


class MbrRules(unittest.TestCase):
    def test_type_85_extended_partition_holds_logical_partitions(self):
        image = path("ext85.img")
        tool("truncate", "-s", "40M", image)
        tool("sfdisk", "-q", image, stdin="label: dos\n"
             "start=2048, size=16384, type=6\n"
             "start=18432, type=85\n"
             "start=20480, size=16384, type=6\n")
        mkfat(image, 2048, 16384, 16, "PRIMARY", "85000001")
        mkfat(image, 20480, 16384, 16, "LOGICAL", "85000005")
        doc = fatprobe_json(image)
        self.assertEqual([(p["number"], p["start"], p["logical"]) for p in doc["partitions"]],
                         [(1, 2048, False), (5, 20480, True)])
        self.assertEqual([v["label"] for v in doc["volumes"]], ["PRIMARY", "LOGICAL"])

    def test_partitions_are_listed_in_table_order(self):
        # Extended in slot 1 (its logical partition first on the disk), then
        # two primaries whose starts run backwards.
        image = path("order.img")
        tool("truncate", "-s", "40M", image)
        tool("sfdisk", "-q", image, stdin="label: dos\n"
             f"{image}1 : start=2048, size=10240, type=5\n"
             f"{image}2 : start=40960, size=16384, type=6\n"
             f"{image}3 : start=20480, size=16384, type=6\n"
             f"{image}5 : start=4096, size=8192, type=6\n")
        for start, sectors, label in ((40960, 16384, "SECOND"), (20480, 16384, "THIRD"),
                                      (4096, 8192, "FIFTH")):
            mkfat(image, start, sectors, 16, label, "0D0D0000")
        doc = fatprobe_json(image)
        self.assertEqual([p["number"] for p in doc["partitions"]], [2, 3, 5])
        self.assertEqual([(v["partition"], v["label"]) for v in doc["volumes"]],
                         [(2, "SECOND"), (3, "THIRD"), (5, "FIFTH")])

        gpt = make_gpt("order-gpt.img", "40M", "-n", "1:40960:+8M", "-n", "2:2048:+8M")
        doc, _ = run_json(gpt)  # empty partitions: read, nothing found
        self.assertEqual([(p["number"], p["start"]) for p in doc["partitions"]],
                         [(1, 40960), (2, 2048)])


class FarOffsets(unittest.TestCase):
    """Sparse images made here: a volume past 4 GiB, and a GPT partition
    past 2^32 sectors (2 TiB)."""

    def test_volume_past_4_gib(self):
        image = make_sparse("past4g.img", 5 * GiB)
        start = 4 * GiB // 512 + 2048
        tool("sfdisk", "-q", image, stdin=f"label: dos\nstart={start}, size=65536, type=e\n")
        mkfat(image, start, 65536, 16, "FAR16", "4A4A0001")
        probe = blkid(image, start)
        (v,) = fatprobe_json(image)["volumes"]
        self.assertEqual((v["start"], v["type"], v["label"], v["serial"]),
                         (start, "FAT16", "FAR16", probe["UUID"]))

    def test_gpt_partition_past_2_tib(self):
        image = path("past2t.img")
        try:
            with open(image, "wb") as f:
                f.truncate(2 * (1 << 40) + 64 * MiB)
        except OSError as error:
            self.skipTest(f"no sparse file of 2 TiB here: {error}")
        start = (1 << 32) + 2048
        tool("sgdisk", "-o", "-n", f"1:{start}:+32M", "-t", "1:0700", image)
        mkfat(image, start, 65536, 16, "FAR2T", "2A2A0001")
        doc = fatprobe_json(image)
        self.assertEqual(doc["partitions"][0]["start"], start)
        self.assertEqual(volumes(doc), [(start, "FAT16", "FAR2T")])
        os.remove(image)


class NotAFile(unittest.TestCase):
    def check_refused(self, result, words):
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(words, lines[0])

    def test_fifo_without_a_writer_is_refused_at_once(self):
        fifo = path("fifo")
        os.mkfifo(fifo)
        result = subprocess.run([e2e.FATPROBE, fifo], capture_output=True, text=True, timeout=30)
        self.check_refused(result, "is a FIFO or pipe, not a regular file or block device")

    def test_character_device_is_refused(self):
        self.check_refused(fatprobe("/dev/null"), "is a character device")

    def test_standard_input(self):
        image = path("gpt.img")
        for name in ("-", "/dev/stdin"):
            with self.subTest(stdin="file", name=name), open(image, "rb") as f:
                result = subprocess.run([e2e.FATPROBE, "--json", name], stdin=f,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(volumes(e2e.parse_report(result.stdout)), GPT_VOLUMES)
            with self.subTest(stdin="pipe", name=name):
                result = subprocess.run([e2e.FATPROBE, name], input="not a disk",
                                        capture_output=True, text=True, timeout=30)
                self.check_refused(result, "FIFO or pipe, not a regular file or block device")


class Ranges(unittest.TestCase):
    def test_start_and_scan_beyond_the_end(self):
        image = path("gpt.img")  # 163840 sectors
        cases = [("--start", ["--start", 163840], "--start 163840 is beyond the end"),
                 ("scan range", ["--scan", "600000-700000"],
                  "--scan range starts at sector 600000, beyond the end")]
        for name, args, words in cases:
            with self.subTest(case=name):
                result = fatprobe(*args, image)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.splitlines(),
                                 [f"fatprobe: {words} of '{image}', whose last sector is 163839"])

    def test_scan_range_past_the_end_is_cut_with_a_warning(self):
        image = path("gpt.img")
        doc, stderr = run_json("--scan", "163000-999999", image)
        self.assertEqual((doc["scan"]["first"], doc["scan"]["last"]), (163000, 163839))
        self.assertEqual(doc["warnings"], ["the scan range ends at sector 999999, past the last "
                                           "sector, 163839; the scan stops there"])
        doc, _ = run_json("--scan", "163000-", image)
        self.assertEqual((doc["scan"]["last"], doc["warnings"]), (163839, []))
        doc, _ = run_json("--start", 163839, image)
        self.assertEqual(volumes(doc), [(163839, "unknown", "")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
