#!/usr/bin/env python3
"""fatprobe on disks whose structures contradict each other: partitions that
overlap, a volume larger than its partition or far smaller, partition types
that name another file system, a volume copied to another start, extended
boot record chains that loop or point past their partition, a FAT32 with
too few clusters, and disks with nothing at sector 0. The tables are made
by sfdisk (or written here where sfdisk refuses them), the volumes by
mkfs.fat; each warning must reach the table form, the JSON document and
stderr, and healthy disks must draw none.

Environment: FATPROBE, the fatprobe executable.
"""
import json
import os
import shutil
import struct
import tempfile
import unittest

import fatprobe_end_to_end as e2e
from fatprobe_end_to_end import SECTOR, fatprobe, mkfat, tool


def path(name):
    return os.path.join(e2e.WORK, name)


def sfdisk_disk(name, size, table):
    image = path(name)
    tool("truncate", "-s", size, image)
    tool("sfdisk", "-q", image, stdin="label: dos\n" + table)
    return image


def write_mbr_entries(image, entries):
    """MBR entries (type, start, sectors) written as bytes, for tables sfdisk
    refuses to make."""
    with open(image, "r+b") as f:
        for slot, (ptype, start, sectors) in enumerate(entries):
            f.seek(446 + 16 * slot)
            f.write(bytes([0, 0, 0, 0, ptype, 0, 0, 0]) + struct.pack("<II", start, sectors))
        f.seek(510)
        f.write(b"\x55\xAA")


def all_warnings(doc):
    return (doc["warnings"] + [w for p in doc["partitions"] for w in p["warnings"]] +
            [w for v in doc["volumes"] for w in v["warnings"]])


def probe(image):
    """(table stdout + stderr, JSON document, JSON run's stderr)."""
    table = fatprobe(image)
    assert table.returncode in (0, 2), table.stderr
    result = fatprobe("--json", image)
    assert result.returncode in (0, 2), result.stderr
    return table.stdout + table.stderr, e2e.parse_report(result.stdout), result.stderr


def setUpModule():
    e2e.WORK = tempfile.mkdtemp(prefix="fatprobe-lies-")


def tearDownModule():
    shutil.rmtree(e2e.WORK, ignore_errors=True)


class Warnings(unittest.TestCase):
    def assertWarned(self, image, *fragments):
        """Each fragment in one warning line of the table run, of the JSON
        document, and of the JSON run's stderr."""
        table, doc, stderr = probe(image)
        warnings = all_warnings(doc)
        for fragment in fragments:
            with self.subTest(fragment=fragment):
                self.assertTrue(any(fragment in w for w in warnings), warnings)
                self.assertIn(fragment, table)
                self.assertIn(fragment, stderr)
        return doc, table

    def test_healthy_disk_draws_no_warning(self):
        image = sfdisk_disk("healthy.img", "64M", "start=2048, size=16384, type=6\n"
                            "start=18432, size=81920, type=c\n"
                            "start=100352, type=5\n"
                            "start=102400, size=16384, type=e\n")
        # Hidden sectors of 0 and of the volume's start are both sound.
        mkfat(image, 2048, 16384, 16, "ONE", "00000001", "-s", "1", "-h", "2048")
        mkfat(image, 18432, 81920, 32, "TWO", "00000002", "-s", "1")
        mkfat(image, 102400, 16384, 16, "FIVE", "00000005", "-s", "1", "-h", "102400")
        table, doc, stderr = probe(image)
        self.assertEqual(all_warnings(doc), [])
        self.assertNotIn("warning", table + stderr)
        self.assertNotIn("(partition", table)

    def test_overlapping_partitions_are_named_once_per_pair(self):
        image = path("overlap.img")
        tool("truncate", "-s", "16M", image)
        # Partition 2 starts inside 1; partition 3 lies inside both.
        write_mbr_entries(image, [(0x06, 2048, 16384), (0x06, 10240, 16384),
                                  (0x06, 12288, 2048)])
        doc, _ = self.assertWarned(
            image, "partition 2 at sector 10240 overlaps partition 1 (sectors 2048-18431) by 8192",
            "partition 3 at sector 12288 overlaps partition 1 (sectors 2048-18431) by 2048",
            "partition 3 at sector 12288 overlaps partition 2 (sectors 10240-26623) by 2048")
        self.assertEqual(sum("overlaps" in w for w in all_warnings(doc)), 3)

    def test_primary_partition_inside_the_extended_one(self):
        image = path("overlap-extended.img")
        tool("truncate", "-s", "16M", image)
        # An extended partition whose chain is empty, a primary inside it.
        write_mbr_entries(image, [(0x05, 2048, 16384), (0x06, 8192, 4096)])
        self.assertWarned(image, "partition 2 at sector 8192 overlaps the extended partition 1 "
                          "(sectors 2048-18431) by 4096 sectors")

    def test_volume_larger_than_its_partition(self):
        image = sfdisk_disk("larger.img", "32M", "start=2048, size=32768, type=6\n")
        mkfat(image, 2048, 32768, 16, "SHRUNK", "00000010")
        tool("sfdisk", "-q", "--no-reread", "-f", image, stdin="label: dos\n"
             "start=2048, size=16384, type=6\n")
        _, table = self.assertWarned(
            image, "the FAT16 volume at sector 2048 holds 32768 sectors (16.0 MiB), more than the "
            "16384 sectors (8.0 MiB) of partition 1: it reaches 16384 sectors past")
        self.assertIn("16.0 MiB (partition 8.0 MiB)", table)

    def test_partition_much_larger_than_its_volume(self):
        image = sfdisk_disk("repart.img", "48M", "start=2048, size=65536, type=6\n"
                            "start=67584, size=16384, type=6\n")
        mkfat(image, 2048, 8192, 16, "OLD", "00000011")
        # Alignment slack is no sign of repartitioning.
        mkfat(image, 67584, 16384 - 2048, 16, "SLACK", "00000012")
        doc, table = self.assertWarned(
            image, "partition 1 at sector 2048 holds 65536 sectors (32.0 MiB), its FAT16 volume "
            "at sector 2048 only 8192 sectors (4.0 MiB)")
        self.assertEqual(len(all_warnings(doc)), 1, all_warnings(doc))
        self.assertIn("4.0 MiB (partition 32.0 MiB)", table)
        self.assertIn("7.0 MiB (partition 8.0 MiB)", table)
        sizes = [(v["sizeBytes"], p["sectors"] * SECTOR)
                 for v, p in zip(doc["volumes"], doc["partitions"])]
        self.assertEqual(sizes, [(4 << 20, 32 << 20), (7 << 20, 8 << 20)])

    def test_partition_types_that_contradict_the_content(self):
        image = sfdisk_disk("types.img", "48M", "start=2048, size=16384, type=83\n"
                            "start=18432, size=16384, type=7\n")
        mkfat(image, 2048, 16384, 16, "LINUXTYPE", "00000020")
        mkfat(image, 18432, 16384, 16, "NTFSTYPE", "00000021")
        self.assertWarned(image, "partition 1 at sector 2048 has type 83 (Linux) but holds FAT16",
                          "partition 2 at sector 18432 has type 07 (NTFS/exFAT) but holds FAT16")

    def test_gpt_linux_type_holding_fat(self):
        image = path("gpttype.img")
        tool("truncate", "-s", "16M", image)
        tool("sgdisk", "-o", "-n", "1:2048:+8M", "-t", "1:8300", image)
        mkfat(image, 2048, 16384, 16, "GPTLINUX", "00000022")
        self.assertWarned(image, "GPT partition 1 at sector 2048 has type Linux file system data "
                          "but holds FAT16")

    def test_volume_copied_to_another_start(self):
        image = sfdisk_disk("moved.img", "32M", "start=2048, size=16384, type=6\n"
                            "start=20480, size=16384, type=6\n")
        mkfat(image, 2048, 16384, 16, "MOVED", "00000030", "-s", "1", "-h", "2048")
        tool("dd", f"if={image}", f"of={image}", "bs=512", "skip=2048", "seek=20480",
             "count=16384", "conv=notrunc")
        with open(image, "r+b") as f:  # the original is gone; its copy remains
            f.seek(2048 * SECTOR)
            f.write(bytes(SECTOR))
        doc, _ = self.assertWarned(image, "the FAT16 volume at sector 20480 records 2048 hidden "
                                   "sectors, not its start: it was moved or copied from sector 2048")
        self.assertEqual(len(all_warnings(doc)), 1, all_warnings(doc))

    def test_extended_chains_that_loop_or_leave_their_partition(self):
        e2e.make_loop_disk()
        self.assertWarned(path("loop.img"), "the extended partition chain loops back to sector")
        image = sfdisk_disk("ebrpast.img", "32M", "start=2048, size=20480, type=5\n"
                            "start=4096, size=8192, type=6\n"
                            "start=14336, size=8192, type=6\n")
        with open(image, "r+b") as f:
            f.seek(2048 * SECTOR + 446 + 16)
            link = f.read(16)
            f.seek(2048 * SECTOR + 446 + 16 + 8)
            f.write(struct.pack("<I", 40000))  # inside the device, past the extended partition
        self.assertNotEqual(link[4], 0)
        doc, _ = self.assertWarned(image, "the extended boot record at sector 2048 links to sector "
                                   "42048, past the end of the extended partition (sector 22528)")
        self.assertEqual([p["number"] for p in doc["partitions"]], [5])

    def test_fat32_with_too_few_clusters(self):
        image = path("small32.img")
        tool("truncate", "-s", "16M", image)
        tool("mkfs.fat", "-F", "32", "-s", "1", image)
        self.assertWarned(image, "describes a FAT32 volume of 32232 clusters, fewer than the 65525 "
                          "a FAT32 needs; by its cluster count it would be FAT16; the module does "
                          "not take it as FAT")


class BlankDisks(unittest.TestCase):
    def notice(self, image, *args):
        table = fatprobe(*args, image)
        result = fatprobe("--json", *args, image)
        self.assertEqual((table.returncode, result.returncode), (2, 2), table.stderr)
        doc = e2e.parse_report(result.stdout)
        self.assertEqual(table.stderr, result.stderr)
        return table.stderr, doc["notices"]

    def test_each_blank_first_sector_is_said_once(self):
        zeros = path("zeros.img")
        tool("truncate", "-s", "8M", zeros)
        later = path("later.img")
        tool("truncate", "-s", "8M", later)
        no_signature = path("nosig.img")
        tool("truncate", "-s", "8M", no_signature)
        with open(later, "r+b") as f:
            f.seek(4 << 20)
            f.write(b"data")
        with open(no_signature, "r+b") as f:
            f.write(b"not a boot sector")
        half = path("half.img")  # 55 at byte 510, but 00 at 511
        tool("truncate", "-s", "8M", half)
        with open(half, "r+b") as f:
            f.write(b"not a boot sector")
            f.seek(510)
            f.write(b"\x55\x00")
        for image, said in ((zeros, "holds no data (all 8.0 MiB are zeros)"),
                            (later, "sector 0 of '%s' is blank (all zeros)" % later),
                            (no_signature, "sector 0 of '%s' has no 55 AA signature" % no_signature),
                            (half, "sector 0 of '%s' has no 55 AA signature" % half)):
            with self.subTest(image=image):
                stderr, notices = self.notice(image)
                self.assertEqual(len(notices), 1, notices)
                self.assertIn(said, notices[0])
                self.assertEqual(stderr, "fatprobe: " + notices[0] + "\n")
                if image != zeros:
                    self.assertIn("--scan", notices[0])
                self.assertEqual(self.notice(image, "--scan")[1], [])


if __name__ == "__main__":
    unittest.main()
