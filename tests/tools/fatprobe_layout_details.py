#!/usr/bin/env python3
"""fatprobe --layout and --details on disks made here by sfdisk, sgdisk and
mkfs.fat, checked against mmls, fsstat and fsck.fat on the same images.

Environment: FATPROBE, the fatprobe executable.
"""
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import fatprobe_end_to_end as e2e
from fatprobe_end_to_end import fatprobe_json, mkfat, tool

SECTOR = 512


def path(name):
    return os.path.join(e2e.WORK, name)


def run(*args):
    return subprocess.run(list(map(str, args)), capture_output=True, text=True, timeout=120).stdout


def mmls(image):
    """(start, end, description) of each region mmls lists."""
    regions = []
    for line in run("mmls", image).splitlines():
        m = re.match(r"\s*\d+:\s+(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(.*)", line)
        if m:
            regions.append((m.group(1), int(m.group(2)), int(m.group(3)), m.group(5)))
    return regions


def layout(image, *args):
    return fatprobe_json("--layout", *args, image)["layout"]


class Layout(unittest.TestCase):
    def check_against_mmls(self, image, *args):
        mine = layout(image, *args)
        # The regions outside extended partitions tile the disk from sector 0.
        flat = [r for r in mine if r["kind"] != "extended"]
        self.assertEqual(flat[0]["start"], 0)
        for a, b in zip(flat, flat[1:]):
            self.assertEqual(b["start"], a["end"] + 1, (a, b))
        self.assertEqual(flat[-1]["end"], os.path.getsize(image) // SECTOR - 1)
        spans = {(r["start"], r["end"]): r for r in mine}
        outer_extended = True
        for slot, start, end, what in mmls(image):
            if slot == "-------":
                # mmls counts a gap from the table sector before it.
                covered = [r for r in flat if r["end"] >= start and r["start"] <= end]
                self.assertTrue(all(r["kind"] in ("unallocated", "mbr", "ebr", "gpt-header",
                                                  "gpt-entries", "gpt-backup-entries",
                                                  "gpt-backup-header") for r in covered), covered)
                continue
            if "Extended (" in what:
                if outer_extended:  # the links of the chain beyond the first are mmls's own
                    self.assertEqual(spans[(start, end)]["kind"], "extended")
                outer_extended = False
                continue
            self.assertIn((start, end), spans, (slot, start, end, what))
            kind = spans[(start, end)]["kind"]
            if "Table" in what or "Header" in what:
                self.assertIn(kind, ("mbr", "ebr", "gpt-header", "gpt-entries"), what)
            else:
                self.assertEqual(kind, "partition", what)
        return mine

    def test_mbr_with_logical_partitions(self):
        mine = self.check_against_mmls(path("mbr.img"))
        kinds = [r["kind"] for r in mine]
        self.assertEqual(kinds.count("ebr"), 2)
        logical = [r for r in mine if r["kind"] == "partition" and r["logical"]]
        self.assertEqual([r["ebrSector"] for r in logical], [51200, 135168])
        first = next(r for r in mine if r["kind"] == "partition")
        self.assertEqual((first["mbrType"], first["typeName"], first["bootable"]), (1, "FAT12", False))
        self.assertRegex(next(r for r in mine if r["kind"] == "mbr")["diskId"], r"^0x[0-9a-f]{8}$")

    def test_gpt_with_backups(self):
        image = path("gpt.img")
        mine = self.check_against_mmls(image)
        last = os.path.getsize(image) // SECTOR - 1
        by_kind = {r["kind"]: r for r in mine}
        self.assertEqual((by_kind["gpt-header"]["start"], by_kind["gpt-entries"]["start"],
                          by_kind["gpt-entries"]["end"]), (1, 2, 33))
        self.assertEqual((by_kind["gpt-backup-entries"]["start"], by_kind["gpt-backup-entries"]["end"],
                          by_kind["gpt-backup-header"]["start"]), (last - 32, last - 1, last))
        info = run("sgdisk", "-i", "1", image)
        esp = next(r for r in mine if r["kind"] == "partition" and r["number"] == 1)
        self.assertEqual(esp["typeName"], "EFI System")
        self.assertEqual(esp["name"], "EFI System")
        self.assertIn(esp["uniqueGuid"], info)

    def test_gaps_name_what_the_scan_found(self):
        mine = layout(path("scan.img"), "--scan")
        gaps = [r for r in mine if r["kind"] == "unallocated"]
        found = [v["start"] for g in gaps for v in g["volumes"]]
        self.assertEqual(found, [40001, 130001])

    def test_a_disk_without_a_table_is_one_gap_holding_its_volume(self):
        image = path("floppy.img")
        tool("mkfs.fat", "-C", image, 1440)
        self.assertEqual(layout(image), [{"kind": "unallocated", "start": 0, "end": 2879,
                                          "sectors": 2880, "offset": 0,
                                          "volumes": [{"start": 0, "type": "FAT12"}]}])


def boot(image):
    with open(image, "rb") as f:
        return bytearray(f.read(SECTOR))


def patch(image, offset, data):
    with open(image, "r+b") as f:
        f.seek(offset)
        f.write(data)


def details(image, *args):
    return fatprobe_json("--details", *args, image)["volumes"][0]["details"]


class Details(unittest.TestCase):
    def test_fields_agree_with_fsstat_and_fsck(self):
        for bits, sectors in ((12, 2880), (16, 40000), (32, 80000)):
            with self.subTest(bits=bits):
                image = path(f"d{bits}.img")
                tool("mkfs.fat", "-C", "-F", bits, "-n", f"VOL{bits}", image, sectors // 2)
                d = details(image)
                stat = run("fsstat", image)
                fsck = run("fsck.fat", "-n", "-v", image)
                ranges = {r["what"]: (r["first"], r["last"]) for r in d["ranges"]}
                self.assertIn(f"OEM Name: {d['oemName']}", stat)
                self.assertIn(f"Reserved: 0 - {ranges['reserved'][1]}", stat)
                self.assertIn("* FAT 0: %d - %d" % ranges["FAT 1"], stat)
                self.assertIn("* FAT 1: %d - %d" % ranges["FAT 2"], stat)
                self.assertIn("Cluster Area: %d - %d" % ranges["data area"], stat)
                if bits != 32:
                    self.assertIn("Root Directory: %d - %d" % ranges["root directory"], stat)
                self.assertIn(f"Media byte 0x{d['media']:02x}", fsck)
                self.assertIn(f"{d['reservedSectors']} reserved sector", fsck)
                self.assertIn(f"(= {d['sectorsPerFat']} sectors)", fsck)
                self.assertIn(f"{d['clusters']} data clusters", fsck)
                self.assertIn(f"{d['hiddenSectors']} hidden sectors", fsck)
                self.assertIn(f"Data area starts at byte {ranges['data area'][0] * SECTOR} ", fsck)
                self.assertEqual((d["bootLabel"], d["rootLabel"], d["notes"]),
                                 (f"VOL{bits}", f"VOL{bits}", []))
                if bits == 32:
                    spc = d["sectorsPerCluster"]
                    self.assertTrue(d["fsInfoPlausible"])
                    self.assertIn("Free Sector Count (FS Info): %d" % (d["fsInfoFreeClusters"] * spc), stat)
                    self.assertIn("Backup Boot Sector: %d" % d["backupBootSector"], stat)
                    self.assertTrue(d["backupMatches"])
                if bits == 12:
                    self.assertIsNone(d["dirty"])
                else:
                    self.assertEqual((d["dirty"], d["hardError"]), (False, False))

    def test_fsinfo_is_checked_where_the_volume_puts_it(self):
        # (case, sector size, next free cluster written there or None, plausible)
        for name, size, next_free, plausible in (
                ("4096-byte volume sectors on a 512-byte device", 4096, None, True),
                ("next free just past the last cluster", 512, 1, True),
                ("next free beyond that", 512, 2, False)):
            with self.subTest(name):
                image = path("fsinfo.img")
                if os.path.exists(image):
                    os.remove(image)
                tool("mkfs.fat", "-C", "-F", "32", "-S", size, "-s", "1", image, 300000)
                if next_free is not None:
                    clusters = details(image)["clusters"]
                    patch(image, size + 492, struct.pack("<I", clusters + next_free))
                d = details(image, "--sector-size", "512")
                self.assertEqual(d["fsInfoPlausible"], plausible, d["notes"])

    def test_dirty_bit_as_fsck_sees_it(self):
        for bits, width, bit in ((16, "<H", 15), (32, "<I", 27)):
            with self.subTest(bits=bits):
                image = path(f"dirty{bits}.img")
                tool("mkfs.fat", "-C", "-F", bits, image, 40000)
                b = boot(image)
                fat = struct.unpack_from("<H", b, 14)[0] * SECTOR
                size = struct.calcsize(width)
                with open(image, "rb") as f:
                    f.seek(fat + size)
                    entry = struct.unpack(width, f.read(size))[0]
                patch(image, fat + size, struct.pack(width, entry & ~(1 << bit)))
                self.assertIn("Dirty bit is set", run("fsck.fat", "-n", image))
                d = details(image)
                self.assertEqual((d["dirty"], d["hardError"]), (True, False))

    def test_backup_boot_sector_that_differs(self):
        image = path("backup32.img")
        tool("mkfs.fat", "-C", "-F", "32", image, 40000)
        patch(image, 6 * SECTOR + 3, b"OTHEROEM")
        self.assertFalse(details(image)["backupMatches"])

    def test_labels_that_differ(self):
        image = path("labels.img")
        tool("mkfs.fat", "-C", "-n", "ROOTNAME", image, 1440)
        patch(image, 43, b"BOOTNAME   ")
        self.assertIn("BOOTNAME", run("fsstat", image))
        d = details(image)
        self.assertEqual((d["bootLabel"], d["rootLabel"]), ("BOOTNAME", "ROOTNAME"))
        self.assertIn("differs from the root directory's", d["notes"][0])

    def test_label_dropped_by_date_check(self):
        d = details(path("dated.img"), "--check-dates")
        self.assertTrue(any("dropped by the date check" in n for n in d["notes"]), d["notes"])
        self.assertEqual(details(path("dated.img"))["notes"], [])

    def test_text_names_every_field(self):
        out = e2e.fatprobe("--details", "--layout", path("mbr.img")).stdout
        for word in ("OEM name: 'mkfs.fat'", "FSInfo: sector 1", "FAT entry 1",
                     "root directory label: 'LOGICAL32'", "extended boot record"):
            self.assertIn(word, out)


class BitLocker(unittest.TestCase):
    def test_version_and_metadata_offsets(self):
        """A BitLocker boot sector written here: its OEM name, the GUID of
        BitLocker 7 and later, and three FVE metadata offsets, the first two
        at blocks that carry the signature, the third at one that does not."""
        image = path("bitlocker.img")
        data = bytearray(4 * 1024 * 1024)
        data[0:3] = b"\xeb\x58\x90"
        data[3:11] = b"-FVE-FS-"
        data[160:176] = bytes.fromhex("3bd66749292ed84a8399f6a339e3d001")
        struct.pack_into("<QQQ", data, 176, 0x100000, 0x200000, 0x300000)
        data[510:512] = b"\x55\xaa"
        for offset in (0x100000, 0x200000):
            data[offset:offset + 8] = b"-FVE-FS-"
        with open(image, "wb") as f:
            f.write(data)
        volume = fatprobe_json("--details", image)["volumes"][0]
        self.assertEqual(volume["type"], "BitLocker")
        d = volume["details"]
        self.assertEqual(d["version"], "7 or later")
        self.assertEqual([(m["offset"], m["signature"]) for m in d["metadata"]],
                         [(0x100000, True), (0x200000, True), (0x300000, False)])
        out = e2e.fatprobe("--details", image).stdout
        self.assertIn("FVE metadata block 3: byte 3145728, no signature there", out)


def setUpModule():
    e2e.WORK = tempfile.mkdtemp(prefix="fatprobe-layout-")
    e2e.make_mbr_disk()
    e2e.make_gpt_disk()
    e2e.make_scan_disk()
    e2e.make_dated_floppy()


def tearDownModule():
    shutil.rmtree(e2e.WORK, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
