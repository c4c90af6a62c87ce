#!/usr/bin/env python3
"""The sector size fatprobe infers, without --sector-size, on media made by
the real tools (mkfs.fat, mkudffs, qemu-img): a disk of 4096-byte sectors
whose MBR counts in them, as a USB bridge presents a large drive; the same
disk's GPT inside a VHDX that records 512-byte sectors; UDF image files of
512-, 2048- and 4096-byte blocks.

Environment: FATPROBE, the fatprobe executable.
"""
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import uuid
import zlib
from fatprobe_end_to_end import parse_report

import restore_plan_check

FATPROBE = os.environ.get("FATPROBE", "fatprobe")
WORK = None
MISSING = [t for t in ("mkfs.fat", "mkudffs", "qemu-img") if shutil.which(t) is None]


def path(name):
    return os.path.join(WORK, name)


def tool(*args):
    subprocess.run(list(map(str, args)), check=True, capture_output=True, timeout=300)


def document(*args):
    result = subprocess.run([FATPROBE, "--json", *map(str, args)], capture_output=True,
                            text=True, timeout=120)
    if result.returncode not in (0, 2):
        raise AssertionError(f"fatprobe {args} exited {result.returncode}: {result.stderr}")
    return parse_report(result.stdout)


def volumes(doc):
    return {v["start"]: v for v in doc["volumes"]}


def write_mbr(image, entries):
    """An MBR of (start, sectors, type) entries, counted in whatever sectors."""
    mbr = bytearray(512)
    for slot, (start, sectors, kind) in enumerate(entries):
        mbr[446 + 16 * slot:462 + 16 * slot] = struct.pack("<4xB3xII", kind, start, sectors)
    mbr[510:512] = b"\x55\xaa"
    with open(image, "r+b") as f:
        f.write(mbr)


def write_gpt(image, size, partitions):
    """A protective MBR, primary and backup GPT of `size`-byte sectors with
    (first, last, name) basic-data partitions: neither sgdisk nor the
    installed sfdisk writes 4096-byte sectors into a file."""
    sectors = os.path.getsize(image) // size
    entries = bytearray(128 * 128)
    basic_data = uuid.UUID("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7").bytes_le
    for i, (first, last, name) in enumerate(partitions):
        entries[i * 128:(i + 1) * 128] = (basic_data + uuid.uuid4().bytes_le +
                                          struct.pack("<QQQ", first, last, 0) +
                                          name.encode("utf-16-le").ljust(72, b"\0"))
    array_sectors = len(entries) // size + (len(entries) % size != 0)
    disk_guid = uuid.uuid4().bytes_le

    def header(own, other, array_lba):
        h = bytearray(struct.pack("<8sIII4xQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, own, other,
                                  2 + array_sectors, sectors - 2 - array_sectors, disk_guid,
                                  array_lba, 128, 128, zlib.crc32(entries)))
        h[16:20] = struct.pack("<I", zlib.crc32(h))
        return bytes(h).ljust(size, b"\0")

    write_mbr(image, [(1, min(sectors - 1, 0xFFFFFFFF), 0xEE)])
    with open(image, "r+b") as f:
        f.seek(size)
        f.write(header(1, sectors - 1, 2))
        f.write(entries)
        f.seek((sectors - 1 - array_sectors) * size)
        f.write(entries)
        f.seek((sectors - 1) * size)
        f.write(header(sectors - 1, 1, sectors - 1 - array_sectors))


def make_4kn_mbr_disk():
    # Starts chosen so that none, read at 512, lands on the other's boot
    # sector (256 x 8 would be 2048).
    image = path("4kn-mbr.img")
    tool("truncate", "-s", "64M", image)
    write_mbr(image, [(256, 1024, 0x0C), (4352, 2048, 0x06)])
    tool("mkfs.fat", "-S", 4096, "--offset=256", "-n", "FOURK1", "-i", "4096A001", image, 4096)
    tool("mkfs.fat", "-S", 4096, "--offset=4352", "-n", "FOURK2", "-i", "4096A002", image, 8192)


def make_4kn_gpt_disk():
    image = path("4kn-gpt.img")
    tool("truncate", "-s", "64M", image)
    write_gpt(image, 4096, [(256, 4351, "First"), (4352, 8447, "Second")])
    tool("mkfs.fat", "-S", 4096, "--offset=256", "-n", "GPT4K1", "-i", "4096B001", image, 16384)
    tool("mkfs.fat", "-S", 4096, "--offset=4352", "-n", "GPT4K2", "-i", "4096B002", image, 16384)


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="fatprobe-sector-size-")
    if MISSING:
        return
    make_4kn_mbr_disk()
    make_4kn_gpt_disk()
    for block, name, label in ((512, "udf-512.img", "HD512"), (2048, "udf-2048.iso", "OPTICAL"),
                               (4096, "udf-4096.img", "BIG4K")):
        tool("truncate", "-s", "16M", path(name))
        tool("mkudffs", "-b", block, f"--label={label}", path(name))


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


@unittest.skipIf(MISSING, f"missing tools: {', '.join(MISSING)}")
class FourKnMbr(unittest.TestCase):
    def test_partitions_counted_in_4096_byte_sectors(self):
        doc = document(path("4kn-mbr.img"))
        self.assertEqual(doc["sectorSize"], {"bytes": 4096, "source": "mbr-partitions"})
        found = volumes(doc)
        self.assertEqual((found[256]["label"], found[256]["serial"]), ("FOURK1", "4096-A001"))
        self.assertEqual((found[4352]["label"], found[4352]["serial"]), ("FOURK2", "4096-A002"))
        for start in (256, 4352):
            self.assertEqual(found[start]["bytesPerSector"], 4096)

    def test_scan_finds_the_partitions_where_the_table_puts_them(self):
        doc = document("--scan", path("4kn-mbr.img"))
        self.assertEqual(doc["sectorSize"]["bytes"], 4096)
        fat = sorted(v["start"] for v in doc["volumes"] if v["type"].startswith("FAT"))
        self.assertEqual(fat, [256, 4352])

    def test_a_512_byte_mbr_over_4096_byte_volumes_stays_512(self):
        # Its partition, read at 512, already starts at a boot sector.
        image = path("512-mbr-4k-fat.img")
        tool("truncate", "-s", "32M", image)
        write_mbr(image, [(2048, 16384, 0x0C)])
        tool("mkfs.fat", "-S", 4096, "--offset=256", "-n", "LOGICAL", image, 8192)
        doc = document(image)
        self.assertEqual(doc["sectorSize"], {"bytes": 512, "source": "default"})
        self.assertEqual(volumes(doc)[2048]["label"], "LOGICAL")

    def test_option_still_wins(self):
        doc = document("--sector-size", 512, path("4kn-mbr.img"))
        self.assertEqual(doc["sectorSize"], {"bytes": 512, "source": "option"})


@unittest.skipIf(MISSING, f"missing tools: {', '.join(MISSING)}")
class DecoyGptHeader(unittest.TestCase):
    def test_gpt_of_4096_byte_sectors_behind_a_plain_mbr_names_no_size(self):
        # A sound GPT of 4096-byte sectors, then a plain MBR written over its
        # protective one: the MBR is the table, in 512-byte sectors.
        image = path("decoy-4096.img")
        tool("truncate", "-s", "64M", image)
        write_gpt(image, 4096, [(8192, 12287, "Decoy")])
        write_mbr(image, [(2048, 32768, 0x06)])
        tool("mkfs.fat", "-F", 16, "--offset=2048", "-n", "DOSVOL", image, 16384)
        doc = document(image)
        self.assertEqual(doc["sectorSize"]["bytes"], 512)
        self.assertEqual(doc["partitionTable"], "mbr")
        self.assertEqual([(v["start"], v["label"]) for v in doc["volumes"]], [(2048, "DOSVOL")])
        plan = subprocess.run([FATPROBE, "--scan", "--sfdisk", image], capture_output=True,
                              text=True, timeout=120).stdout
        self.assertNotIn("label: gpt", plan)
        self.assertNotIn("sector-size: 4096", plan)


@unittest.skipIf(MISSING, f"missing tools: {', '.join(MISSING)}")
class ContainerRecordOverruled(unittest.TestCase):
    def test_vhdx_of_512_over_a_4096_byte_gpt(self):
        raw = document(path("4kn-gpt.img"))
        self.assertEqual(raw["sectorSize"], {"bytes": 4096, "source": "gpt-header"})
        vhdx = path("4kn-gpt.vhdx")
        tool("qemu-img", "convert", "-f", "raw", "-O", "vhdx", path("4kn-gpt.img"), vhdx)
        doc = document(vhdx)
        self.assertEqual(doc["sectorSize"],
                         {"bytes": 4096, "source": "gpt-header-over-container"})
        self.assertTrue(any("container records 512-byte sectors" in w for w in doc["warnings"]),
                        doc["warnings"])
        self.assertEqual({s: v["label"] for s, v in volumes(doc).items()},
                         {256: "GPT4K1", 4352: "GPT4K2"})

    def test_vhdx_whose_record_agrees_is_not_warned_about(self):
        image = path("512-gpt.img")
        tool("truncate", "-s", "16M", image)
        write_gpt(image, 512, [(2048, 30000, "Only")])
        vhdx = path("512-gpt.vhdx")
        tool("qemu-img", "convert", "-f", "raw", "-O", "vhdx", image, vhdx)
        doc = document(vhdx)
        self.assertEqual(doc["sectorSize"], {"bytes": 512, "source": "container"})
        self.assertFalse(any("container records" in w for w in doc["warnings"]))


@unittest.skipIf(MISSING, f"missing tools: {', '.join(MISSING)}")
class UdfBlockSizes(unittest.TestCase):
    CASES = (("udf-512.img", 512, "HD512"), ("udf-2048.iso", 2048, "OPTICAL"),
             ("udf-4096.img", 4096, "BIG4K"))

    def test_anchor_names_the_sector_size(self):
        with_blkid = "names what the module does not know through libblkid" in " ".join(subprocess.run(
            [FATPROBE, "--help"], capture_output=True, text=True, timeout=60).stdout.split())
        for name, block, label in self.CASES:
            with self.subTest(name):
                doc = document("--scan", path(name))
                self.assertEqual(doc["sectorSize"], {"bytes": block, "source": "udf-anchor"})
                found = [(v["start"], v["type"]) for v in doc["volumes"]
                         if not v.get("copyOf")]
                self.assertEqual(found, [(0, "UDF")])
                # Sized from the partition descriptor and the closing anchors.
                self.assertEqual(volumes(doc)[0]["sizeBytes"], 16 << 20)
                # The module names no UDF label; libblkid does.
                self.assertEqual(volumes(doc)[0]["label"], label if with_blkid else "")

    def test_restore_plan_proposes_no_partition_in_the_volume(self):
        for name, _, _ in self.CASES:
            with self.subTest(name):
                script, _ = restore_plan_check.propose_and_check(path(name))
                self.assertIn("0 partition(s) added", script)
                self.assertNotIn("start=", script)


class UdfInsideA512ByteDisk(unittest.TestCase):
    """A UDF volume of 2048- or 4096-byte blocks dd'ed to sector 2048 of a
    512-byte-sector disk: the module's hit lies 256 sectors before the
    anchor, 768 or 1792 sectors into the volume."""

    def disk(self, block, partitioned=False):
        name = f"inside{block}{'-mbr' if partitioned else ''}.img"
        if partitioned and not os.path.exists(path(name)):
            shutil.copyfile(self.disk(block), path(name))
            subprocess.run(["sfdisk", "-q", path(name)], input="label: dos\nstart=2048, size=32768, type=83\n",
                           text=True, check=True, capture_output=True, timeout=60)
        if not os.path.exists(path(name)):
            volume = path(f"inside{block}.udf")
            with open(volume, "wb") as f:
                f.truncate(16 << 20)
            tool("mkudffs", "-b", block, f"--label=In{block}", volume)
            with open(volume, "rb") as f:
                data = bytearray(f.read())
            # Bytes a file may hold, where the main sequence's location
            # (block 96) counted from the hit in 512-byte sectors falls:
            # they make the module answer UDF there.
            hit = 256 * (block // 512 - 1)
            data[(hit + 96) * 512 + 25:(hit + 96) * 512 + 28] = b"UDF"
            with open(volume, "wb") as f:
                f.write(data)
            with open(path(name), "wb") as f:
                f.truncate(40 << 20)
                f.seek(2048 * 512)
                f.write(data)
        return path(name)

    def test_one_volume_at_its_start_with_its_size(self):
        for block in (2048, 4096):
            with self.subTest(block=block):
                doc = document("--scan", "--all", self.disk(block))
                found = [(v["start"], v["type"], v["sizeBytes"]) for v in doc["volumes"]
                         if v["type"] == "UDF" and not v.get("copyOf")]
                self.assertEqual(found, [(2048, "UDF", 16 << 20)])
                self.assertEqual(volumes(doc)[2048]["sectorsPerCluster"] * 512, block)

    def test_an_image_read_at_512_is_one_volume_at_0(self):
        for block in (2048, 4096):
            with self.subTest(block=block):
                self.disk(block)
                doc = document("--scan", "--sector-size", "512", path(f"inside{block}.udf"))
                found = [(v["start"], v["type"], v["sizeBytes"]) for v in doc["volumes"]
                         if v.get("copyOf") is None]
                self.assertEqual(found, [(0, "UDF", 16 << 20)])
                script, _ = restore_plan_check.propose_and_check(
                    path(f"inside{block}.udf"), "--sector-size", "512", volumes_back=False)
                self.assertIn("0 partition(s) added", script)

    def test_a_partition_over_it_is_the_one_row(self):
        for block in (2048, 4096):
            with self.subTest(block=block):
                doc = document("--scan", "--all", self.disk(block, partitioned=True))
                found = [(v["start"], v["type"], v["source"], v["sizeBytes"])
                         for v in doc["volumes"] if not v.get("copyOf")]
                self.assertEqual(found, [(2048, "UDF", "partition", 16 << 20)])
                self.assertEqual(volumes(doc)[2048]["label"], f"In{block}")
                script, _ = restore_plan_check.propose_and_check(
                    self.disk(block, partitioned=True), volumes_back=False)
                self.assertIn("0 partition(s) added", script)

    def test_restore_plan_proposes_the_start_and_size(self):
        for block in (2048, 4096):
            with self.subTest(block=block):
                # The module reads no 2048-byte-block volume from its
                # partition start on 512-byte sectors; libblkid names it.
                script, copy = restore_plan_check.propose_and_check(self.disk(block),
                                                                    volumes_back=False)
                self.assertIn("start=2048, size=32768,", script)
                doc = document(copy)
                self.assertEqual([(v["start"], v["type"]) for v in doc["volumes"]],
                                 [(2048, "udf")])


if __name__ == "__main__":
    unittest.main()
