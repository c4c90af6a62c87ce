#!/usr/bin/env python3
"""fatprobe --scan on a disk whose MBR is wiped, holding FAT16 beside NTFS
(mkntfs), exFAT (mkfs.exfat) and two ext4 volumes (mkfs.ext4, 1 KiB and
4 KiB blocks, several block groups), at aligned and odd starts.

The scan lists every volume; where the build has libblkid it names them as
blkid does, their backups (NTFS's last sector, exFAT's backup boot region,
ext's backup superblocks) are copies, not volumes, and the --sfdisk plan
applied to a copy gives each back as a partition of the right type. The
same disk split, in QCOW2 or in EWF gives the same report and plan, and
libblkid never opens the image's path again. A build without libblkid
shows the neighbours unconfirmed and gives them no partition.

Environment: FATPROBE, the fatprobe executable.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from fatprobe_end_to_end import parse_report
import restore_plan_check
from fatprobe_neighbours import blkid, fatprobe, names_neighbours, tool

FATPROBE = os.environ.get("FATPROBE", "fatprobe")
SECTOR = 512
WORK = None

# (start, sectors, type as blkid names it, label, what makes it, MBR type)
VOLUMES = [
    (36871, 40960, "ntfs", "NTFSVOL", ["mkntfs", "-q", "-F", "-Q", "-L", "NTFSVOL"], "7"),
    (79999, 32768, "exfat", "EXFATVOL", ["mkfs.exfat", "-L", "EXFATVOL"], "7"),
    (114688, 65536, "ext4", "EXT1K", ["mkfs.ext4", "-q", "-F", "-b", "1024", "-L", "EXT1K"], "83"),
    (190001, 65536, "ext4", "EXT4K",
     ["mkfs.ext4", "-q", "-F", "-b", "4096", "-g", "1024", "-L", "EXT4K"], "83"),
]
FAT_START, FAT_SECTORS = 2048, 32768


def path(name):
    return os.path.join(WORK, name)


def make_disk():
    """The volumes laid in by dd after a table that is then wiped."""
    image = path("wiped.img")
    tool("truncate", "-s", "160M", image)
    tool("sfdisk", "-q", image, stdin="label: dos\n" + "".join(
        "start=%d, size=%d, type=%s\n" % (s, n, t)
        for s, n, t in [(FAT_START, FAT_SECTORS, "6")] + [(v[0], v[1], v[5]) for v in VOLUMES]))
    tool("mkfs.fat", "-F", 16, "-n", "FATVOL", "--offset=%d" % FAT_START, image,
         FAT_SECTORS // 2)
    # Each made in a file of its own and laid in: not every tool writes at
    # an offset.
    for start, sectors, _, _, command, _ in VOLUMES:
        part = path("part")
        tool("truncate", "-s", sectors * SECTOR, part)
        tool(*command, part)
        tool("dd", "if=" + part, "of=" + image, "bs=%d" % SECTOR, "seek=%d" % start,
             "conv=notrunc", "status=none")
        os.remove(part)
    shutil.copy(image, path("table.img"))
    tool("dd", "if=/dev/zero", "of=" + image, "bs=%d" % SECTOR, "count=1", "conv=notrunc",
         "status=none")
    return image


def wipe(image, sector):
    tool("dd", "if=/dev/zero", "of=" + image, "bs=%d" % SECTOR, "seek=%d" % sector, "count=1",
         "conv=notrunc", "status=none")


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="fatprobe-scan-neighbours-")
    make_disk()


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class ScanNamesNeighbours(unittest.TestCase):
    def setUp(self):
        self.image = path("wiped.img")
        self.named = names_neighbours()

    def volumes(self, image):
        out = fatprobe("--scan", "--json", image)
        self.assertIn(out.returncode, (0, 1), out.stderr)
        return parse_report(out.stdout)["volumes"]

    def check_unconfirmed(self, rows):
        by_start = {r["start"]: r for r in rows if r["copyOf"] is None}
        for start, _, kind, _, _, _ in VOLUMES:
            with self.subTest(start=start):
                row = by_start[start]
                self.assertEqual((row["type"], row["identifiedBy"], row["unconfirmed"]),
                                 (kind, "signature", True))

    def test_every_volume_listed_and_backups_are_copies(self):
        rows = self.volumes(self.image)
        volumes = {r["start"]: r for r in rows if r["copyOf"] is None and r["type"] != "unknown"}
        self.assertEqual(sorted(volumes), [FAT_START] + [v[0] for v in VOLUMES])
        self.assertEqual(volumes[FAT_START]["type"], "FAT16")
        if not self.named:
            self.check_unconfirmed(rows)
            return
        for start, sectors, kind, label, _, _ in VOLUMES:
            with self.subTest(kind=kind, start=start):
                row = volumes[start]
                expected = blkid(self.image, start, sectors)
                self.assertEqual((row["type"], row["label"], row["uuid"], row["identifiedBy"],
                                  row["unconfirmed"]),
                                 (expected["TYPE"], label, expected["UUID"], "libblkid", False))
        # Each backup is a copy of its own volume: NTFS's in its last
        # sector, exFAT's 12 sectors in, ext's in later block groups.
        copies = {}
        for r in rows:
            if r["copyOf"] is not None:
                copies.setdefault(r["copyOf"], []).append(r["start"])
        ntfs, exfat, ext1k, ext4k = (v[0] for v in VOLUMES)
        self.assertIn(ntfs + VOLUMES[0][1] - 1, copies[ntfs])
        self.assertIn(exfat + 12, copies[exfat])
        self.assertIn(ext1k + 8192 * 2, copies[ext1k])  # group 1 of 8192 1 KiB blocks
        self.assertIn(ext4k + 1024 * 8, copies[ext4k])  # group 1 of 1024 4 KiB blocks
        self.assertGreaterEqual(len(copies[ext4k]), 3)

    def test_table_marks_neighbours(self):
        out = fatprobe("--scan", self.image)
        lines = out.stdout.splitlines()
        mark = "* identified by libblkid" if self.named else "unconfirmed: found by its signature"
        self.assertTrue(any(line.startswith(mark) for line in lines), out.stdout)
        if not self.named:
            self.assertIn("ntfs (unconfirmed)", out.stdout)

    def test_plan_restores_every_volume(self):
        plan = fatprobe("--scan", "--sfdisk", self.image)
        self.assertEqual(plan.returncode, 0, plan.stderr)
        self.assertIn("NTFS, exFAT and ext2/3/4 by their signatures", plan.stdout)
        copy = restore_plan_check.apply_and_check(self.image, plan.stdout)
        table = json.loads(tool("sfdisk", "-J", copy))["partitiontable"]["partitions"]
        # An MBR holds four: the later ones are logical, in an extended one.
        got = {p["start"]: p for p in table if p["type"] != "5"}
        if not self.named:
            self.assertEqual(sorted(got), [FAT_START])
            self.assertIn("not restored: the ntfs volume at sector %d" % VOLUMES[0][0],
                          plan.stdout)
            return
        self.assertEqual(sorted(got), [FAT_START] + [v[0] for v in VOLUMES])
        for start, sectors, kind, label, _, mbr in VOLUMES:
            with self.subTest(kind=kind):
                p = got[start]
                self.assertEqual((p["size"], p["type"]), (sectors, mbr))
                found = blkid(copy, start, p["size"])
                self.assertEqual((found.get("TYPE"), found.get("LABEL")), (kind, label))

    def forms(self):
        """The wiped disk in each form this build reads: (name, image)."""
        listed = fatprobe("--help").stdout
        forms = [("split raw", None)]
        if shutil.which("qemu-img") and "QCOW" in listed:
            forms.append(("qcow2", None))
        if shutil.which("ewfacquire") and "EWF" in listed:
            forms.append(("E01", None))
        made = []
        for name, _ in forms:
            if name == "split raw":
                os.makedirs(path("split"), exist_ok=True)
                tool("split", "-d", "-b", "50M", self.image, path("split/wiped."))
                made.append((name, path("split/wiped.00")))
            elif name == "qcow2":
                tool("qemu-img", "convert", "-f", "raw", "-O", "qcow2", self.image,
                     path("wiped.qcow2"))
                made.append((name, path("wiped.qcow2")))
            else:
                tool("ewfacquire", "-u", "-q", "-t", path("wiped"), "-f", "encase6", "-c",
                     "none", self.image)
                made.append((name, path("wiped.E01")))
        return made

    def test_every_form_of_the_disk_gives_one_report_and_one_plan(self):
        def listed(image):
            return [(r["start"], r["type"], r["label"], r["uuid"], r["identifiedBy"],
                     r["unconfirmed"], r["copyOf"], r["bootSector"]) for r in self.volumes(image)]

        def partitions(image):
            plan = fatprobe("--scan", "--sfdisk", image).stdout
            return [line.split(" : ", 1)[1] for line in plan.splitlines() if " : start=" in line]

        raw, raw_plan = listed(self.image), partitions(self.image)
        self.assertEqual(len(raw_plan), 1 + len(VOLUMES) + 1 if self.named else 1)
        for name, image in self.forms():
            with self.subTest(form=name):
                self.assertEqual(listed(image), raw)
                self.assertEqual(partitions(image), raw_plan)

    @unittest.skipUnless(shutil.which("strace"), "no strace")
    def test_libblkid_reads_the_open_image_not_its_path(self):
        # The image is opened once: libblkid reads that descriptor, so a
        # path replaced during the run (by a FIFO, by another file) is
        # never read.
        log = path("opens.log")
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", log,
                        FATPROBE, "--scan", "--json", self.image],
                       capture_output=True, timeout=120, check=False)
        with open(log) as f:
            opens = [line for line in f if '"%s"' % self.image in line]
        self.assertEqual(len(opens), 1, "".join(opens))


class LoneBackups(unittest.TestCase):
    """The NTFS and exFAT volumes with their own boot sectors wiped: each is
    placed at its start from its backup (NTFS's last sector, exFAT's backup
    boot region), and the plan puts the backup back."""
    NTFS, EXFAT = VOLUMES[0], VOLUMES[1]

    def damaged(self, source, name):
        image = path(name)
        shutil.copy(path(source), image)
        wipe(image, self.NTFS[0])
        wipe(image, self.EXFAT[0])
        return image

    def check_rows(self, image):
        out = fatprobe("--scan", "--json", image)
        self.assertIn(out.returncode, (0, 1), out.stderr)
        doc = parse_report(out.stdout)
        rows = {r["start"]: r for r in doc["volumes"] if r["copyOf"] is None}
        for (start, sectors, kind, label, _, _), backup, what in (
                (self.NTFS, self.NTFS[0] + self.NTFS[1] - 1, "boot sector of the NTFS"),
                (self.EXFAT, self.EXFAT[0] + 12, "boot region of the exFAT")):
            with self.subTest(kind=kind):
                row = rows[start]
                self.assertEqual((row["type"], row["bootSectorReadAt"]), (kind, backup))
                said = "the %s volume at sector %d is damaged; its backup at sector %d " \
                       "is intact" % (what, start, backup)
                self.assertTrue(any(said in w for w in row["warnings"]), row["warnings"])
                self.assertIn(what, out.stderr)
                if names_neighbours():
                    self.assertEqual(row["label"], label)
                self.assertNotIn(backup, rows)
        return doc

    def test_without_a_table(self):
        image = self.damaged("wiped.img", "lone-wiped.img")
        self.check_rows(image)
        plan = fatprobe("--scan", "--sfdisk", image).stdout
        copy = restore_plan_check.apply_and_check(image, plan)
        if not names_neighbours():
            return
        for start, sectors, kind, label, _, _ in (self.NTFS, self.EXFAT):
            with self.subTest(kind=kind):
                self.assertIn("start=%d, size=%d" % (start, sectors), plan)
                found = blkid(copy, start, sectors)
                self.assertEqual((found.get("TYPE"), found.get("LABEL")), (kind, label))

    def test_in_the_partitions_of_a_table(self):
        image = self.damaged("table.img", "lone-table.img")
        doc = self.check_rows(image)
        sources = {r["start"]: r["source"] for r in doc["volumes"] if r["copyOf"] is None}
        self.assertEqual((sources[self.NTFS[0]], sources[self.EXFAT[0]]),
                         ("partition", "partition"))
        plan = fatprobe("--scan", "--sfdisk", image).stdout
        self.assertIn("skip=%d seek=%d count=1 " % (self.NTFS[0] + self.NTFS[1] - 1,
                                                    self.NTFS[0]), plan)
        self.assertIn("skip=%d seek=%d count=12 " % (self.EXFAT[0] + 12, self.EXFAT[0]), plan)
        copy = restore_plan_check.apply_and_check(image, plan)
        for start, sectors, kind, label, _, _ in (self.NTFS, self.EXFAT):
            with self.subTest(kind=kind):
                found = blkid(copy, start, sectors)
                self.assertEqual((found.get("TYPE"), found.get("LABEL")), (kind, label))

    def test_filling_the_disk(self):
        start, sectors, kind, label, command, _ = self.NTFS
        image = path("lone-superfloppy.img")
        tool("truncate", "-s", sectors * SECTOR, image)
        tool(*command, image)
        wipe(image, 0)
        doc = parse_report(fatprobe("--scan", "--json", image).stdout)
        row = doc["volumes"][0]
        self.assertEqual((row["start"], row["source"], row["type"], row["bootSectorReadAt"]),
                         (0, "disk", kind, sectors - 1))
        plan = fatprobe("--scan", "--sfdisk", image).stdout
        self.assertIn("skip=%d seek=0 count=1 " % (sectors - 1), plan)
        self.assertNotIn("label:", plan)
        copy = restore_plan_check.apply_and_check(image, plan)
        found = blkid(copy, 0, sectors)
        self.assertEqual((found.get("TYPE"), found.get("LABEL")), (kind, label))


class HealthyPrimaries(unittest.TestCase):
    """NTFS and exFAT volumes whose boot record and backup are the same:
    each is read from its own start, reported whole, and no plan writes to
    it. A damaged exFAT boot region (its checksum fails) is still read from
    its backup."""
    NTFS, EXFAT = VOLUMES[0], VOLUMES[1]

    def check_healthy(self, image, starts):
        out = fatprobe("--scan", "--all", "--json", image)
        self.assertIn(out.returncode, (0, 1, 2), out.stderr)  # 2: no FAT volume
        self.assertNotIn("damaged", out.stderr)
        rows = parse_report(out.stdout)["volumes"]
        for row in rows:
            self.assertNotEqual(row["bootSector"], "backup", row)
            self.assertFalse([w for w in row["warnings"] if "damaged" in w], row)
        volumes = {r["start"]: r for r in rows if r["copyOf"] is None}
        for start in starts:
            with self.subTest(start=start):
                self.assertEqual(volumes[start]["bootSector"], "primary")
        plan = fatprobe("--scan", "--sfdisk", image).stdout
        self.assertNotRegex(plan, r"(?m)^\s*#?\s*dd ")
        return rows

    def test_in_the_partitions_of_a_table(self):
        rows = self.check_healthy(path("table.img"), [self.NTFS[0], self.EXFAT[0]])
        backups = {r["start"]: r["backupOf"] for r in rows if r["backupOf"] is not None}
        self.assertEqual(backups.get(self.EXFAT[0] + 12), self.EXFAT[0])
        self.assertEqual(backups.get(self.NTFS[0] + self.NTFS[1] - 1), self.NTFS[0])

    def test_filling_the_disk(self):
        for start, sectors, kind, label, command, _ in (self.NTFS, self.EXFAT):
            with self.subTest(kind=kind):
                image = path("healthy-%s.img" % kind)
                tool("truncate", "-s", sectors * SECTOR, image)
                tool(*command, image)
                self.check_healthy(image, [0])

    def test_exfat_region_failing_its_checksum_is_read_from_its_backup(self):
        start, sectors, _, _, command, _ = self.EXFAT
        image = path("exfat-checksum.img")
        tool("truncate", "-s", sectors * SECTOR, image)
        tool(*command, image)
        wipe(image, 3)  # inside the boot region, outside the boot sector
        out = fatprobe("--scan", "--json", image)
        row = parse_report(out.stdout)["volumes"][0]
        self.assertEqual((row["start"], row["bootSector"], row["bootSectorReadAt"]),
                         (0, "backup", 12))


class FarOffsets(unittest.TestCase):
    def test_volumes_past_4_gib_are_found_and_named(self):
        # Byte offsets past 2^32 in the scan window and in the neighbour
        # probe: an ext4 at sector 10000000 and a lost FAT12 at 11000001.
        image = path("far.img")
        tool("truncate", "-s", "6G", image)
        tool("mkfs.ext4", "-q", "-F", "-L", "FAREXT", "-E", f"offset={10000000 * SECTOR}", image,
             4096)
        tool("mkfs.fat", "-F", 12, "-n", "FARFAT", "--offset", 11000001, image, 4096)
        out = fatprobe("--scan", "--json", image)
        self.assertIn(out.returncode, (0, 1), out.stderr)
        found = {r["start"]: r for r in json.loads(out.stdout)["volumes"] if r["copyOf"] is None}
        self.assertEqual((found[11000001]["type"], found[11000001]["label"]), ("FAT12", "FARFAT"))
        if names_neighbours():
            self.assertEqual((found[10000000]["type"], found[10000000]["label"],
                              found[10000000]["identifiedBy"]), ("ext4", "FAREXT", "libblkid"))
        else:
            self.assertEqual((found[10000000]["type"], found[10000000]["identifiedBy"]),
                             ("ext4", "signature"))

if __name__ == "__main__":
    unittest.main()
