#!/usr/bin/env python3
"""Restore plans that used to make a disk worse, made by the real tools
(mkfs.fat, mkntfs, sfdisk, ewfacquire, qemu-img, split): each plan's steps
are run as a user would run them, through the shell in a folder of their
own, and every volume found must keep every byte the plan does not name as
a boot sector it mends; the disk or container given is never written.

Environment: FATPROBE, the fatprobe executable.
"""
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

import fatprobe_end_to_end as e2e
import restore_plan_check
from fatprobe_end_to_end import SECTOR, blkid, mkfat, tool

WORK = None


def path(name):
    return os.path.join(WORK, name)


def fatprobe(*args):
    return subprocess.run([e2e.FATPROBE, *map(str, args)], capture_output=True, text=True,
                          timeout=300)


def plan_for(image, *options):
    result = fatprobe("--scan", "--sfdisk", *options, image)
    if result.returncode not in (0, 2):
        raise AssertionError(f"fatprobe exited {result.returncode}: {result.stderr}")
    return result.stdout


def step_lines(script):
    return [line[len("#   "):] for line in script.splitlines()
            if line.startswith("#   ") and not line.startswith("#    ")]


def run_steps(script, folder):
    """Runs every step of `script` in `folder` through the shell; returns the
    path of the copy they wrote (None for a plan without steps)."""
    os.makedirs(folder, exist_ok=True)
    plan = os.path.join(folder, "plan.sfdisk")
    with open(plan, "w") as f:
        f.write(script)
    lines = step_lines(script)
    for line in lines:
        subprocess.run(["sh", "-c", line.replace("THIS-FILE", shlex.quote(plan))], cwd=folder,
                       check=True, capture_output=True, timeout=300)
    if not lines:
        return None
    return os.path.join(folder, restore_plan_check.copy_name(script))


def digest(*files):
    h = hashlib.sha256()
    for name in files:
        with open(name, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
    return h.hexdigest()


def sectors_of(image, start, count):
    with open(image, "rb") as f:
        f.seek(start * SECTOR)
        return f.read(count * SECTOR)


def sfdisk_json(image):
    result = subprocess.run(["sfdisk", "-J", image], capture_output=True, text=True, timeout=60)
    return json.loads(result.stdout)["partitiontable"] if result.returncode == 0 else None


def fsck(image, start, sectors):
    part = image + ".part"
    tool("dd", f"if={image}", f"of={part}", f"bs={SECTOR}", f"skip={start}", f"count={sectors}",
         "conv=sparse", "status=none")
    result = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True, timeout=120)
    os.remove(part)
    return result


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="fatprobe-safety-")


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class TableStructures(unittest.TestCase):
    """No MBR, EBR or GPT structure lands on a volume found, kept, added or
    left out, wherever sfdisk really puts it."""

    def assertUntouched(self, image, copy, volumes):
        for start, sectors in volumes:
            self.assertEqual(sectors_of(copy, start, sectors), sectors_of(image, start, sectors),
                             f"the volume at {start} changed")

    def test_five_volumes_back_to_back_get_no_ebr_inside_one(self):
        image = path("five.img")
        starts = [2048 + i * 81920 for i in range(5)]
        tool("truncate", "-s", str((2048 + 5 * 81920) * SECTOR), image)
        for i, start in enumerate(starts):
            mkfat(image, start, 81920, 32, f"BACK{i}", f"0000000{i}")
        script = plan_for(image)
        copy = run_steps(script, path("five"))
        self.assertIsNotNone(copy, script)
        self.assertUntouched(image, copy, [(s, 81920) for s in starts])
        found = [p["start"] for p in sfdisk_json(copy)["partitions"] if p["type"] != "5"]
        self.assertEqual(found, starts[:4], script)

    def test_ebr_before_a_lost_logical_misses_the_volume_before_it(self):
        image = path("ebr-gap.img")
        tool("truncate", "-s", str(500000 * SECTOR), image)
        tool("sfdisk", "-q", image, stdin="label: dos\nx1 : start=2048, size=90000, type=6\n"
             "x2 : start=100000, size=400000, type=5\nx5 : start=102048, size=206848, type=6\n")
        mkfat(image, 2048, 90000, 16, "KEPT1", "00000001", "-s", "4")
        mkfat(image, 102048, 206848, 32, "KEPT5", "00000005")
        mkfat(image, 308896, 90000, 32, "LOSTA", "0000000A")
        mkfat(image, 398896, 81920, 32, "LOSTB", "0000000B")
        script = plan_for(image)
        copy = run_steps(script, path("ebr-gap"))
        volumes = [(2048, 90000), (102048, 206848), (308896, 90000), (398896, 81920)]
        if copy is not None:
            self.assertUntouched(image, copy, volumes)
        # The second lost volume needs an EBR up to a grain before it, inside
        # the first: neither takes a partition on this MBR.
        self.assertNotRegex(script, r"(?m)^\S+ : start=(308896|398896),")

    def test_gpt_asked_for_over_an_ntfs_filling_the_disk_is_refused(self):
        image = path("ntfs-full.img")
        tool("truncate", "-s", "64M", image)
        tool("sfdisk", "-q", image, stdin="label: dos\nstart=2048, type=7\n")
        volume = path("ntfs-full.vol")
        tool("truncate", "-s", str((131072 - 2048) * SECTOR), volume)
        tool("mkntfs", "-q", "-F", "-Q", "-L", "FULL", volume)
        tool("dd", f"if={volume}", f"of={image}", f"bs={SECTOR}", "seek=2048", "conv=notrunc",
             "status=none")
        os.remove(volume)
        tool("dd", "if=/dev/zero", f"of={image}", f"bs={SECTOR}", "count=1", "conv=notrunc",
             "status=none")
        tool("dd", "if=/dev/zero", f"of={image}", f"bs={SECTOR}", "seek=2048", "count=1",
             "conv=notrunc", "status=none")
        script = plan_for(image, "--sfdisk-label", "gpt")
        # The backup GPT header would land on the NTFS volume's last sector,
        # its backup boot sector: the plan is comments only, and says why.
        self.assertNotRegex(script, r"(?m)^label: ")
        self.assertEqual(step_lines(script), [], script)
        self.assertIn("would land on the ntfs volume", script)
        # The dos label puts the NTFS back as a partition, its boot sector
        # from its backup.
        copy = run_steps(plan_for(image), path("ntfs-full"))
        self.assertEqual(sfdisk_json(copy)["partitions"][0]["start"], 2048)
        self.assertEqual(blkid(copy, 2048).get("LABEL"), "FULL")


class Copies(unittest.TestCase):
    """Every step after the first names a raw copy of the disk, made by the
    tool for its kind; the image or container given is never written."""

    @classmethod
    def setUpClass(cls):
        cls.raw = path("lost.img")
        tool("truncate", "-s", "64M", cls.raw)
        tool("sfdisk", "-q", cls.raw, stdin="label: dos\nstart=2048, size=81920, type=c\n")
        mkfat(cls.raw, 2048, 81920, 32, "LOST32", "32323232", "-s", "1")
        tool("dd", "if=/dev/zero", f"of={cls.raw}", f"bs={SECTOR}", "count=1", "seek=0",
             "conv=notrunc", "status=none")
        tool("dd", "if=/dev/zero", f"of={cls.raw}", f"bs={SECTOR}", "count=1", "seek=2048",
             "conv=notrunc", "status=none")

    def check(self, name, given, files, first_word):
        if "ewfexport" == first_word and shutil.which("ewfexport") is None:
            self.skipTest("no ewfexport")
        before = digest(*files)
        script = plan_for(given)
        lines = step_lines(script)
        self.assertTrue(lines and lines[0].split()[0] == first_word, script)
        self.assertTrue(lines[-1].startswith("sfdisk "), script)
        for line in lines[1:]:
            for word in shlex.split(line):
                self.assertNotIn(os.path.basename(given), word.split("=")[-1:], line)
        copy = run_steps(script, path(name))
        self.assertEqual(digest(*files), before, "the image given changed")
        self.assertEqual([p["start"] for p in sfdisk_json(copy)["partitions"]], [2048])
        self.assertEqual(fsck(copy, 2048, 81920).returncode, 0)
        probe = blkid(copy, 2048)
        self.assertEqual((probe.get("TYPE"), probe.get("LABEL")), ("vfat", "LOST32"))

    def test_raw_image(self):
        self.check("raw", self.raw, [self.raw], "cp")

    def test_ewf(self):
        if shutil.which("ewfacquire") is None or "EWF" not in fatprobe("--help").stdout:
            self.skipTest("no ewfacquire, or this build reads no EWF")
        target = path("lost")
        tool("ewfacquire", "-q", "-u", "-t", target, "-c", "none", "-S", "20M", self.raw)
        segments = sorted(f for f in os.listdir(WORK) if re.match(r"lost\.E\d\d$", f))
        self.assertGreater(len(segments), 1)
        self.check("ewf", target + ".E01", [path(s) for s in segments], "ewfexport")

    def test_qcow2(self):
        if shutil.which("qemu-img") is None or "QCOW" not in fatprobe("--help").stdout:
            self.skipTest("no qemu-img, or this build reads no QCOW2")
        qcow = path("lost.qcow2")
        tool("qemu-img", "convert", "-f", "raw", "-O", "qcow2", self.raw, qcow)
        self.check("qcow2", qcow, [qcow], "qemu-img")

    def test_split_raw(self):
        folder = path("split")
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["split", "-d", "-b", "16M", self.raw, os.path.join(folder, "lost.")],
                       check=True)
        segments = sorted(os.path.join(folder, f) for f in os.listdir(folder))
        self.check("split-steps", segments[0], segments, "cat")


class KeptPartitions(unittest.TestCase):
    """A plan never drops or changes a kept partition without saying so in
    its first lines; one that adds nothing drops nothing."""

    def test_partition_past_the_end_a_chain_past_the_end_and_an_overlapping_pair(self):
        first = "label: dos\nstart=2048, size=20480, type=6\n"
        cases = {
            "past-end": first + "start=100000, size=200000, type=6\n",
            "chain-past-end": first + "start=100000, size=200000, type=5\n"
                                      "start=102048, size=190000, type=6\n",
            # Partition 2 moved to start inside partition 1 below.
            "overlap": first + "start=30720, size=8192, type=6\n",
        }
        for name, table in cases.items():
            for lost in (False, True):
                with self.subTest(name=name, lost=lost):
                    image = path(f"{name}-{lost}.img")
                    tool("truncate", "-s", str(300000 * SECTOR), image)
                    tool("sfdisk", "-q", image, stdin=table)
                    tool("truncate", "-s", str(131072 * SECTOR), image)
                    if name == "overlap":
                        with open(image, "r+b") as f:
                            f.seek(446 + 16 + 8)
                            f.write((20480).to_bytes(4, "little"))
                    mkfat(image, 2048, 20480, 16, "FIRST", "00000001")
                    if lost:
                        mkfat(image, 40001, 16384, 16, "LOST", "0000000A")
                    script = plan_for(image)
                    if not lost:
                        self.assertNotRegex(script, r"(?m)^label: ", script)
                        self.assertEqual(step_lines(script), [], script)
                        continue
                    said = []
                    for line in script.splitlines()[1:]:
                        if not line.startswith("# Kept partition changed: "):
                            break
                        said.append(int(re.match(r"# Kept partition changed: partition (\d+) ",
                                                 line)[1]))
                    copy = run_steps(script, path(f"{name}-steps"))
                    before = {int(re.search(r"(\d+)$", p["node"])[1]): (p["start"], p["size"])
                              for p in sfdisk_json(image)["partitions"]}
                    after = {int(re.search(r"(\d+)$", p["node"])[1]): (p["start"], p["size"])
                             for p in sfdisk_json(copy)["partitions"]}
                    self.assertIn(40001, [start for start, _ in after.values()], script)
                    dropped = [n for n, p in before.items() if after.get(n) != p]
                    self.assertTrue(dropped, script)
                    self.assertEqual(sorted(set(said)), sorted(dropped), script)


class BootSectors(unittest.TestCase):
    """A copy restores a FAT32 volume's whole boot region, and never writes
    where the table writes or into another volume."""

    def test_fat32_boot_region_comes_back_whole(self):
        image = path("region.img")
        tool("truncate", "-s", "64M", image)
        tool("sfdisk", "-q", image, stdin="label: dos\nstart=2048, size=81920, type=c\n")
        mkfat(image, 2048, 81920, 32, "REGION", "0000AB32")
        tool("dd", "if=/dev/zero", f"of={image}", f"bs={SECTOR}", "count=1", "conv=notrunc",
             "status=none")
        tool("dd", "if=/dev/zero", f"of={image}", f"bs={SECTOR}", "seek=2048", "count=3",
             "conv=notrunc", "status=none")
        script = plan_for(image)
        copy = run_steps(script, path("region"))
        result = fsck(copy, 2048, 81920)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + script)
        self.assertNotIn("bad magic", result.stdout + result.stderr)

    def test_old_superfloppy_under_a_table_is_not_put_back_over_it(self):
        image = path("refloppy.img")
        tool("mkfs.fat", "-C", "-F", 32, "-n", "OLDFLOPPY", image, 65536)
        # A table written whole over its boot sector, as a partitioning tool
        # that clears the boot code does.
        table = path("refloppy.mbr")
        tool("truncate", "-s", "64M", table)
        tool("sfdisk", "-q", table, stdin="label: dos\nstart=2048, size=40960, type=6\n")
        tool("dd", f"if={table}", f"of={image}", f"bs={SECTOR}", "count=1", "conv=notrunc",
             "status=none")
        mkfat(image, 2048, 40960, 16, "NEWER", "0000000E")
        mkfat(image, 60001, 16384, 16, "LOST", "0000000A")
        script = plan_for(image)
        self.assertNotRegex(script, r"(?m)^#   dd .* seek=0 ")
        copy = run_steps(script, path("refloppy"))
        self.assertEqual([p["start"] for p in sfdisk_json(copy)["partitions"]], [2048, 60001])
        self.assertEqual(sectors_of(copy, 2048, 40960), sectors_of(image, 2048, 40960))

    def test_lost_fat32_inside_a_kept_fat16_is_not_mended_there(self):
        image = path("inside.img")
        tool("truncate", "-s", "128M", image)
        tool("sfdisk", "-q", image, stdin="label: dos\nstart=2048, size=200000, type=6\n")
        mkfat(image, 52048, 81920, 32, "INSIDE32", "00000032", "-s", "1")
        mkfat(image, 2048, 200000, 16, "KEPT16", "00000016", "-s", "4")
        tool("dd", "if=/dev/zero", f"of={image}", f"bs={SECTOR}", "seek=52048", "count=1",
             "conv=notrunc", "status=none")
        doc = e2e.parse_report(fatprobe("--scan", "--json", image).stdout)
        self.assertIn(52048, [v["start"] for v in doc["volumes"]])
        mkfat(image, 210001, 16384, 16, "LOST", "0000000A")
        script = plan_for(image)
        self.assertNotRegex(script, r"(?m)^#   dd .* seek=52048 ")
        self.assertIn("not repaired: the FAT32 volume at sector 52048", script)
        copy = run_steps(script, path("inside"))
        self.assertEqual(sectors_of(copy, 2048, 200000), sectors_of(image, 2048, 200000))
        self.assertEqual(fsck(copy, 2048, 200000).returncode, 0)


if __name__ == "__main__":
    unittest.main()
