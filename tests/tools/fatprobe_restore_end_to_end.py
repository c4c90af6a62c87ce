#!/usr/bin/env python3
"""fatprobe --scan --sfdisk on real disks: tables made by sfdisk and sgdisk,
volumes by mkfs.fat at aligned and odd sectors, the table wiped with dd (for
a GPT its headers too), the proposed script applied by sfdisk to a copy;
then fatprobe and blkid must find every volume as a partition again.

Environment: FATPROBE, the fatprobe executable.
"""
import json
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

import fatprobe_end_to_end as e2e
import restore_plan_check
from fatprobe_end_to_end import SECTOR, blkid, fatprobe, mkfat, tool

BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
LINUX = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"

# (start, sectors, FAT bits, label, serial) of the volumes of each disk.
THREE = [(2048, 16384, 12, "ALIGNED12", "A12A0001"),
         (40001, 81920, 32, "ODD32", "0DD30032"),
         (130001, 40000, 16, "ODD16", "0DD10016")]
SIX = [(2048, 8192, 12, "ONE", "00000001"), (10241, 8192, 12, "TWO", "00000002"),
       (20001, 8192, 12, "THREE", "00000003"), (30001, 8192, 12, "FOUR", "00000004"),
       (40001, 8192, 12, "FIVE", "00000005"), (50001, 40000, 16, "SIX", "00000006")]


def path(name):
    return os.path.join(e2e.WORK, name)


def make_disk(name, volumes, size="100M", table=None, gpt=False):
    image = path(name)
    tool("truncate", "-s", size, image)
    if gpt:
        layout = []
        for i, (start, sectors, *_) in enumerate(volumes, 1):
            layout += ["-n", f"{i}:{start}:{start + sectors - 1}", "-t", f"{i}:0700"]
        tool("sgdisk", "-o", "-a", "1", *layout, image)
    else:
        script = table if table is not None else "label: dos\n" + "".join(
            f"start={start}, size={sectors}, type=83\n" for start, sectors, *_ in volumes)
        tool("sfdisk", "-q", image, stdin=script)
    for start, sectors, bits, label, serial in volumes:
        mkfat(image, start, sectors, bits, label, serial)
    return image


def wipe(image, first, count):
    tool("dd", "if=/dev/zero", f"of={image}", f"bs={SECTOR}", f"seek={first}", f"count={count}",
         "conv=notrunc", "status=none")


def propose(image, *options, repairs=True):
    """The plan for `image`, applied by sfdisk to a copy and checked: (script, copy)."""
    return restore_plan_check.propose_and_check(image, *options, repairs=repairs)


def table(image):
    """(start, size, type) of each partition sfdisk reads, the extended one aside."""
    parts = json.loads(subprocess.run(["sfdisk", "-J", image], capture_output=True, text=True,
                                      check=True).stdout)["partitiontable"]
    return parts["label"], [(p["start"], p["size"], p["type"]) for p in parts["partitions"]
                            if p["type"] not in ("5", "f", "85")]


class Restore(unittest.TestCase):
    def assertRestored(self, image, volumes, label="dos"):
        """sfdisk, fatprobe and blkid on the restored copy: every volume a partition."""
        _, copy = propose(image)
        kind, parts = table(copy)
        self.assertEqual(kind, label)
        self.assertEqual([(s, n) for s, n, _ in parts], [(s, n) for s, n, *_ in volumes])
        doc = e2e.parse_report(fatprobe("--json", copy).stdout)
        found = [(v["start"], v["totalSectors"], v["type"], v["label"], v["serial"], v["source"])
                 for v in doc["volumes"]]
        self.assertEqual(found, [(s, n, f"FAT{bits}", lab, f"{ser[:4]}-{ser[4:]}", "partition")
                                 for s, n, bits, lab, ser in volumes])
        for start, sectors, _, lab, ser in volumes:
            probe = blkid(copy, start, sectors)
            self.assertEqual((probe.get("TYPE"), probe.get("LABEL"), probe.get("UUID")),
                             ("vfat", lab, f"{ser[:4]}-{ser[4:]}"), start)
        return parts

    def test_wiped_mbr_at_aligned_and_odd_sectors(self):
        image = make_disk("three.img", THREE)
        wipe(image, 0, 1)
        self.assertEqual(fatprobe("--json", image).returncode, 2)  # nothing at sector 0
        parts = self.assertRestored(image, THREE)
        self.assertEqual([t for *_, t in parts], ["1", "b", "4"])

    def test_wiped_gpt_headers_and_entries(self):
        image = make_disk("gpt.img", THREE, gpt=True)
        sectors = os.path.getsize(image) // SECTOR
        wipe(image, 0, 34)
        wipe(image, sectors - 33, 33)
        self.assertRestored(image, THREE)

    def test_gpt_read_from_its_backup_is_kept_as_a_gpt(self):
        image = make_disk("gpt-backup.img", THREE, gpt=True)
        wipe(image, 1, 33)
        script, _ = propose(image)
        self.assertIn("\nlabel: gpt\n", script)
        self.assertRestored(image, THREE, label="gpt")

    def test_gpt_with_both_header_crcs_damaged_is_kept(self):
        image = make_disk("gpt-crcs.img", THREE, gpt=True)
        tool("sgdisk", "-t", "2:8300", image)  # the types must come back as they were
        last = os.path.getsize(image) // SECTOR - 1
        for offset in (SECTOR + 16, last * SECTOR + 16):  # each header's own CRC32
            with open(image, "r+b") as f:
                f.seek(offset)
                byte = f.read(1)[0]
                f.seek(offset)
                f.write(bytes([byte ^ 0xFF]))
        script, _ = propose(image)
        self.assertIn("\nlabel: gpt\n", script)
        self.assertIn("# label gpt: the disk has a GPT\n", script)
        parts = self.assertRestored(image, THREE, label="gpt")
        self.assertEqual([t for *_, t in parts], [BASIC_DATA, LINUX, BASIC_DATA])

    def test_protective_mbr_with_both_gpts_wiped_stays_gpt(self):
        image = make_disk("gpt-lost.img", THREE, gpt=True)
        sectors = os.path.getsize(image) // SECTOR
        wipe(image, 1, 33)
        wipe(image, sectors - 33, 33)
        script, _ = propose(image)
        self.assertIn("\nlabel: gpt\n", script)
        self.assertIn("# label gpt: sector 0 holds a protective MBR", script)
        self.assertRestored(image, THREE, label="gpt")

    def test_table_kept_and_one_volume_lost_outside_it(self):
        image = make_disk("kept.img", THREE[:1], table="label: dos\nstart=2048, size=16384, type=1\n")
        for start, sectors, bits, lab, ser in THREE[1:]:
            mkfat(image, start, sectors, bits, lab, ser)
        script, _ = propose(image)
        self.assertIn("partition 1 of the disk's table, kept", script)
        self.assertRestored(image, THREE)

    def test_six_volumes_take_logical_partitions(self):
        image = make_disk("six.img", SIX, table="label: dos\n")
        script, _ = propose(image)
        self.assertIn("type=5\n", script)
        self.assertRestored(image, SIX)

    def test_copies_and_nested_hits_are_named_and_left_out(self):
        image = make_disk("nested.img", THREE[:2])
        wipe(image, 0, 1)
        mkfat(image, 50001, 8192, 12, "NESTED", "0000AE57")  # inside ODD32
        script, copy = propose(image)
        self.assertIn("the backup boot sector of the volume at sector 40001", script)
        self.assertIn("left out: the FAT12 volume at sector 50001", script)
        _, parts = table(copy)
        self.assertEqual([(s, n) for s, n, _ in parts], [(2048, 16384), (40001, 81920)])

    def test_kept_mbr_slots_flags_and_label_id(self):
        image = path("slots.img")
        tool("truncate", "-s", "64M", image)
        tool("sfdisk", "-q", image, stdin="label: dos\nlabel-id: 0x27272727\n"
             "x2 : start=2048, size=8192, type=1, bootable\nx4 : start=40960, size=8192, type=1\n")
        mkfat(image, 2048, 8192, 12, "TWO", "00000002")
        mkfat(image, 40960, 8192, 12, "FOUR", "00000004")
        mkfat(image, 20001, 16384, 16, "LOST16", "00000016")
        script, copy = restore_plan_check.propose_and_check(image)
        self.assertIn("\nlabel-id: 0x27272727\n", script)
        after = restore_plan_check.sfdisk_table(copy)
        self.assertEqual([(p["node"][-1], p["start"], p.get("bootable", False))
                          for p in after["partitions"]],
                         [("1", 20001, False), ("2", 2048, True), ("4", 40960, False)])

    def test_kept_gpt_numbers_guids_names_and_attributes(self):
        image = path("gpt-kept.img")
        tool("truncate", "-s", "64M", image)
        tool("sgdisk", "-o", "-a", "1", "-U", "11111111-2222-3333-4444-555555555555",
             "-n", "3:2048:10239", "-n", "1:40960:49151", "-t", "1:0700", "-t", "3:0700",
             "-c", "1:first one", "-c", "3:third",
             "-u", "1:AAAAAAAA-0000-0000-0000-000000000001",
             "-u", "3:AAAAAAAA-0000-0000-0000-000000000003",
             "-A", "1:set:0", "-A", "3:set:2", "-A", "3:set:60", image)
        mkfat(image, 2048, 8192, 12, "THREE", "00000003")
        mkfat(image, 40960, 8192, 12, "ONE", "00000001")
        mkfat(image, 20001, 8192, 12, "LOST", "0000000A")
        script, copy = restore_plan_check.propose_and_check(image)
        self.assertIn("\nlabel-id: 11111111-2222-3333-4444-555555555555\n", script)
        self.assertIn('attrs="LegacyBIOSBootable GUID:60", name="third"', script)
        after = restore_plan_check.sfdisk_table(copy)
        self.assertEqual(sorted((p["node"][-1], p["start"]) for p in after["partitions"]),
                         [("1", 40960), ("3", 2048), ("4", 20001)])

    def test_extended_between_primaries_stays_in_its_slot(self):
        image = path("p1-ext-l5-p3.img")
        tool("truncate", "-s", "64M", image)
        tool("sfdisk", "-q", image, stdin="label: dos\nx1 : start=2048, size=8192, type=1\n"
             "x2 : start=10240, size=20480, type=f\nx5 : start=12288, size=8192, type=1\n"
             "x3 : start=40960, size=8192, type=1\n")
        for start, name in ((2048, "P1"), (12288, "L5"), (40960, "P3"), (50001, "L4")):
            mkfat(image, start, 8192, 12, name, "0000000" + name[1])
        script, copy = restore_plan_check.propose_and_check(image)
        self.assertIn(" : start=10240, size=20480, type=f\n", script)
        self.assertEqual(sorted(table(copy)[1]), sorted(table(image)[1] + [(50001, 8192, "1")]))

    def test_four_kept_primaries_leave_the_lost_volume_out(self):
        image = path("four.img")
        tool("truncate", "-s", "64M", image)
        tool("sfdisk", "-q", image, stdin="label: dos\n" + "".join(
            f"start={s}, size=8192, type=1\n" for s in (2048, 10240, 18432, 26624)))
        for i, start in enumerate((2048, 10240, 18432, 26624, 40001)):
            tool("mkfs.fat", "-F", 12, f"--offset={start}", image, 4096)
        script, copy = restore_plan_check.propose_and_check(image)
        self.assertIn("left out: the FAT12 volume at sector 40001", script)
        self.assertIn("four primary slots of the disk's MBR are taken", script)
        self.assertEqual(table(copy), table(image))

    def test_ignore_table_restores_volumes_under_a_new_partition(self):
        image = make_disk("repartitioned.img", THREE)
        tool("sfdisk", "-q", image, stdin="label: dos\nstart=2048, size=180000, type=83\n")
        kept, _ = restore_plan_check.propose_and_check(image)
        self.assertIn("lies inside a partition kept", kept)
        script, copy = restore_plan_check.propose_and_check(image, "--ignore-table",
                                                            keeps_table=False)
        self.assertEqual([(s, n) for s, n, _ in table(copy)[1]],
                         [(s, n) for s, n, *_ in THREE])

    def test_sfdisk_label_forces_the_label(self):
        image = make_disk("forced.img", THREE)
        wipe(image, 0, 1)
        for label in ("gpt", "dos"):
            script, copy = restore_plan_check.propose_and_check(image, "--sfdisk-label", label)
            self.assertEqual(table(copy)[0], label)
            self.assertEqual([(s, n) for s, n, _ in table(copy)[1]],
                             [(s, n) for s, n, *_ in THREE])

    def test_usage_errors(self):
        image = make_disk("usage.img", THREE[:1])
        for args, message in ((("--sfdisk", image), "--sfdisk needs --scan"),
                              (("--scan", "--sfdisk", image, image), "--sfdisk takes one image"),
                              (("--scan", "--ignore-table", image), "--ignore-table needs --sfdisk"),
                              (("--scan", "--sfdisk-label", "gpt", image),
                               "--sfdisk-label needs --sfdisk"),
                              (("--scan", "--sfdisk", "--sfdisk-label", "mac", image),
                               "--sfdisk-label must be dos or gpt, not 'mac'")):
            with self.subTest(args=args):
                result = fatprobe(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1)
                self.assertIn(message, result.stderr)


def poke(image, offset, data):
    with open(image, "r+b") as f:
        f.seek(offset)
        f.write(data)


def run_steps(script, cwd):
    """Runs in `cwd`, through the shell as a user would, every step the
    plan gives (the copy, the dd commands, sfdisk given the plan itself);
    returns the path of the copy they wrote."""
    plan = os.path.join(cwd, "plan.sfdisk")
    with open(plan, "w") as f:
        f.write(script)
    lines = [line[len("#   "):] for line in script.splitlines()
             if line.startswith("#   ") and not line.startswith("#    ")]
    if not any(line.startswith("dd ") for line in lines):
        raise AssertionError(f"expected a dd command in:\n{script}")
    for line in lines:
        subprocess.run(["sh", "-c", line.replace("THIS-FILE", shlex.quote(plan))], cwd=cwd,
                       check=True, capture_output=True, timeout=120)
    return os.path.join(cwd, restore_plan_check.copy_name(script))


class BackupBootSector(unittest.TestCase):
    """A FAT32 whose boot sector is zeroed is found at its true start from
    its backup six sectors on; the plan and its dd command repair a copy."""

    def make_superfloppy(self, name):
        image = path(name)
        if os.path.exists(image):
            os.remove(image)
        tool("mkfs.fat", "-C", "-F", 32, "-n", "BACKUPBS", "-i", "BAC0B005", image, 524288)
        return image

    def assertRepaired(self, copy, start, sectors):
        """fsck.fat, minfo and blkid read the FAT32 at `start` of the copy."""
        part = copy + ".part"
        tool("dd", f"if={copy}", f"of={part}", f"bs={SECTOR}", f"skip={start}",
             f"count={sectors}", "conv=sparse", "status=none")
        fsck = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(fsck.returncode, 0, fsck.stdout + fsck.stderr)
        info = subprocess.run(["minfo", "-i", part], capture_output=True, text=True, timeout=60,
                              env={**os.environ, "MTOOLS_SKIP_CHECK": "1"})
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertIn('disk label="BACKUPBS', info.stdout)
        probe = blkid(copy, start, sectors)
        self.assertEqual((probe.get("TYPE"), probe.get("LABEL"), probe.get("UUID")),
                         ("vfat", "BACKUPBS", "BAC0-B005"))

    def test_superfloppy_read_from_its_backup(self):
        image = self.make_superfloppy("floppy32.img")
        wipe(image, 0, 1)
        # A name the shell must be given quoted.
        copy = path("it's a copy.img")
        shutil.copy(image, copy)
        doc = e2e.parse_report(fatprobe("--scan", "--json", copy).stdout)
        found = [(v["start"], v["type"], v["totalSectors"], v["label"], v["serial"],
                  v["bootSector"], v["bootSectorReadAt"]) for v in doc["volumes"]]
        self.assertEqual(found, [(0, "FAT32", 1048572, "BACKUPBS", "BAC0-B005", "backup", 6)])
        self.assertFalse([w for w in doc["volumes"][0]["warnings"] if "beyond the end" in w])
        table_text = fatprobe("--scan", copy).stdout
        self.assertIn("boot sector damaged, backup intact (read at 6)", table_text)
        # Its dd command is run below, through the shell, as a user would.
        script, _ = propose(copy, repairs=False)
        self.assertNotIn("start=6", script)
        # The steps name the copy they make, never the image; the boot
        # region (boot sector, FSInfo, the sector after) comes back whole.
        quoted = "'it'\\''s a copy.img.copy'"
        self.assertIn(f"#   dd if={quoted} of={quoted} bs=512 skip=6 seek=0 count=3 conv=notrunc\n",
                      script)
        restored = run_steps(script, e2e.WORK)
        self.assertEqual(restored, path("it's a copy.img.copy"))
        self.assertRepaired(restored, 0, 1048576)

    def test_larger_volume_sectors_are_copied_whole(self):
        image = path("big-sectors32.img")
        tool("mkfs.fat", "-C", "-F", 32, "-S", 4096, "-n", "BIGSECT", image, 1048576)
        tool("dd", "if=/dev/zero", f"of={image}", "bs=4096", "count=1", "conv=notrunc",
             "status=none")
        doc = e2e.parse_report(fatprobe("--scan", "--json", "--sector-size", 512, image).stdout)
        self.assertEqual([(v["start"], v["type"], v["label"], v["bytesPerSector"],
                           v["bootSectorReadAt"]) for v in doc["volumes"]],
                         [(0, "FAT32", "BIGSECT", 4096, 48)])
        script, _ = propose(image, "--sector-size", 512)
        self.assertIn("#   dd if=big-sectors32.img.copy of=big-sectors32.img.copy bs=512 skip=48 "
                      "seek=0 count=24 conv=notrunc\n", script)
        restored = run_steps(script, e2e.WORK)
        probe = blkid(restored, 0)
        self.assertEqual((probe.get("TYPE"), probe.get("LABEL")), ("vfat", "BIGSECT"))

    def test_partition_read_from_its_backup(self):
        image = path("part32.img")
        tool("truncate", "-s", "700M", image)
        tool("sfdisk", "-q", image, stdin="label: dos\nstart=2048, size=1228800, type=c\n")
        tool("mkfs.fat", "-F", 32, "-n", "BACKUPBS", "-i", "BAC0B005", "--offset=2048", image,
             614400)
        wipe(image, 0, 1)
        wipe(image, 2048, 1)
        script, copy = propose(image)
        self.assertIn(" : start=2048, size=1228752, type=b\n", script)
        self.assertNotIn("start=2054", script)
        self.assertIn("#   dd if=part32.img.copy of=part32.img.copy"
                      " bs=512 skip=2054 seek=2048 count=3 conv=notrunc\n", script)
        self.assertRepaired(copy, 2048, 1228800)
        doc = e2e.parse_report(fatprobe("--json", copy).stdout)
        self.assertEqual([(v["start"], v["type"], v["label"], v["bootSector"],
                           v["bootSectorReadAt"], v["source"]) for v in doc["volumes"]],
                         [(2048, "FAT32", "BACKUPBS", "primary", 2048, "partition")])

    def test_stale_hidden_sectors_do_not_move_the_volume(self):
        # A volume made for one place (its hidden-sectors field) and put at
        # another: its FATs place it, the field does not.
        for start, hidden in ((0, 12345), (2048, 63)):
            with self.subTest(start=start, hidden=hidden):
                volume = path("hidden32.vol")
                if os.path.exists(volume):
                    os.remove(volume)
                tool("mkfs.fat", "-C", "-F", 32, "-h", hidden, "-n", "BACKUPBS", "-i", "BAC0B005",
                     volume, 131072)
                image = path("hidden32.img")
                tool("truncate", "-s", 0, image)
                tool("truncate", "-s", (start + 262144 + 2048) * SECTOR, image)
                tool("dd", f"if={volume}", f"of={image}", f"bs={SECTOR}", f"seek={start}",
                     "conv=notrunc", "status=none")
                wipe(image, start, 1)
                doc = e2e.parse_report(fatprobe("--scan", "--json", image).stdout)
                found = [(v["start"], v["label"], v["bootSectorReadAt"])
                         for v in doc["volumes"] if v["type"] == "FAT32" and v["copyOf"] is None]
                self.assertEqual(found, [(start, "BACKUPBS", start + 6)])
                if start:
                    script, copy = propose(image)
                    self.assertIn(f" : start={start}, size=262144, type=b\n", script)
                    self.assertRepaired(copy, start, 262144)

    def test_backup_that_differs_is_a_warning(self):
        # (field, its offset in the boot sector, the new bytes, the hit still a copy)
        for field, offset, data, copy in (("sectors per track", 24, b"\x3e", True),
                                          ("serial", 67, b"\x01\x02\x03\x04", False)):
            with self.subTest(field=field):
                image = self.make_superfloppy("differ32.img")
                poke(image, 6 * SECTOR + offset, data)
                for args in ((), ("--scan",)):
                    doc = e2e.parse_report(fatprobe("--json", *args, image).stdout)
                    warned = [w for w in doc["warnings"] if "backup boot sector at sector 6 "
                              f"differs from its boot sector in {len(data)} of 512 bytes, "
                              f"the first at byte {offset}" in w]
                    self.assertEqual(len(warned), 1, doc["warnings"])
                    self.assertEqual(doc["volumes"][0]["bootSector"], "primary")
                if copy:
                    self.assertIn("the backup boot sector of the volume at sector 0",
                                  propose(image)[0])

    def test_intact_or_blank_backup_gives_no_warning(self):
        # A zeroed backup is no boot sector that differs: nothing to compare.
        for blank, rows in ((False, [(0, "primary", 0), (6, None, None)]),
                            (True, [(0, "primary", 0)])):
            with self.subTest(blank=blank):
                image = self.make_superfloppy("intact32.img")
                if blank:
                    wipe(image, 6, 1)
                doc = e2e.parse_report(fatprobe("--scan", "--json", image).stdout)
                self.assertEqual(doc["warnings"], [])
                self.assertEqual([(v["start"], v["bootSector"], v["bootSectorReadAt"])
                                  for v in doc["volumes"]], rows)


def setUpModule():
    e2e.WORK = tempfile.mkdtemp(prefix="fatprobe-restore-")


def tearDownModule():
    shutil.rmtree(e2e.WORK, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
