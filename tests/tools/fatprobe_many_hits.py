#!/usr/bin/env python3
"""fatprobe --scan on images whose every sector is a hit: one FAT12 boot
sector made by mkfs.fat written over a whole 64 MiB image (and a 256 MiB
one as a compressed qcow2 made by qemu-img), and a boot sector with a new
serial at every sector. Each run is bounded by a timeout that only work
growing with the square of the hits overruns. GPT entries whose LBAs lie
past 2^55 or span every 64-bit LBA, laid out here with their CRCs.

Environment: FATPROBE, the fatprobe executable.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import fatprobe_end_to_end as e2e
import fatprobe_tables as tables
import restore_plan_check
from fatprobe_end_to_end import tool

MiB = 1 << 20
# Minutes of work when copies, the merge or the plan look at every pair of
# hits; a second or two when they sweep.
BOUND = 60


def path(name):
    return os.path.join(e2e.WORK, name)


def run(*args, timeout=BOUND):
    return subprocess.run([e2e.FATPROBE, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def boot_sector():
    image = path("floppy.img")
    tool("mkfs.fat", "-C", "-F", "12", "-i", "0BAD0BAD", image, "1440")
    with open(image, "rb") as f:
        return f.read(512)


def setUpModule():
    e2e.WORK = tempfile.mkdtemp(prefix="fatprobe-hits-")
    sector = boot_sector()
    with open(path("every.img"), "wb") as f:
        f.write(sector * (64 * MiB // 512))
    # 70,000 boot sectors, each with its own serial (byte 39): no two alike.
    distinct = bytearray(sector * 70000)
    for n in range(70000):
        struct.pack_into("<I", distinct, n * 512 + 39, n + 1)
    with open(path("distinct.img"), "wb") as f:
        f.write(distinct)


def tearDownModule():
    shutil.rmtree(e2e.WORK, ignore_errors=True)


class EverySectorOneBootSector(unittest.TestCase):
    SECTORS = 64 * MiB // 512

    def test_table_counts_the_copies(self):
        result = run("--scan", path("every.img"))
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 4, result.stdout)
        self.assertIn("whole disk", lines[2])
        self.assertEqual(lines[3], f"{self.SECTORS - 1} copies of the volumes above not shown "
                                   "(--all shows them)")

    def test_every_form_shows_one_row_for_the_run(self):
        last = self.SECTORS - 1
        table = run("--scan", "--all", path("every.img"))
        self.assertIn(f"copy of 0 (and {last - 1} more alike at every sector to {last})",
                      table.stdout.splitlines()[3])
        doc = e2e.parse_report(run("--scan", "--json", path("every.img")).stdout)
        self.assertEqual([(v["start"], v["source"], v["copyOf"], v["repeats"])
                          for v in doc["volumes"]],
                         [(0, "disk", None, 0), (1, "copy", 0, last - 1)])
        export = run("--scan", "--export", "--all", path("every.img")).stdout
        self.assertEqual(export.split("\n\n")[1].splitlines()[-2:],
                         ["COPY_OF=0", f"REPEATS={last - 1}"])
        script, _ = restore_plan_check.propose_and_check(path("every.img"))
        self.assertIn(f"# left out: the FAT12 hit at sector 1 (and the {last - 1} alike at every "
                      f"sector to {last})", script)
        self.assertFalse([l for l in script.splitlines() if " : start=" in l])

    def test_a_run_found_by_the_scan_is_its_volume_then_its_copies(self):
        # A FAT16 partition, and 64 identical FAT12 boot sectors outside it.
        image = path("run.img")
        tool("truncate", "-s", "32M", image)
        tool("sfdisk", "-q", image, stdin="label: dos\nstart=2048, size=8192, type=6\n")
        e2e.mkfat(image, 2048, 8192, 16, "PART", "00001616", "-s", "1")
        with open(image, "r+b") as f:
            f.seek(40000 * 512)
            with open(path("every.img"), "rb") as every:
                f.write(every.read(512) * 64)
        doc = e2e.parse_report(run("--scan", "--all", "--json", image).stdout)
        self.assertEqual([(v["start"], v["source"], v["copyOf"], v["repeats"])
                          for v in doc["volumes"]],
                         [(2048, "partition", None, 0), (40000, "scan", None, 0),
                          (40001, "copy", 40000, 62)])

    def test_quarter_gibibyte_raw_and_as_a_container(self):
        raw = path("every256.img")
        with open(path("every.img"), "rb") as f:
            block = f.read()
        with open(raw, "wb") as f:
            for _ in range(4):
                f.write(block)
        result = run("--scan", raw)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("524287 copies of the volumes above not shown", result.stdout)
        if not shutil.which("qemu-img"):
            self.skipTest("needs qemu-img")
        qcow = path("every256.qcow2")
        tool("qemu-img", "convert", "-c", "-O", "qcow2", raw, qcow)
        os.remove(raw)
        # Peak memory of fatprobe alone, measured in a process of its own.
        probe = ("import resource, subprocess, sys\n"
                 "r = subprocess.run(sys.argv[1:], capture_output=True, timeout=%d)\n"
                 "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"
                 % BOUND)
        out = subprocess.run([sys.executable, "-c", probe, e2e.FATPROBE, "--scan", "--threads",
                              "1024", qcow], capture_output=True, text=True, timeout=BOUND + 10)
        status, peak_kib = map(int, out.stdout.split())
        self.assertEqual(status, 0, out.stderr)
        # 1,024 threads of 4 MiB each took 2.3 GB; the threads are capped.
        # AddressSanitizer's build holds freed memory in quarantine (256 MiB)
        # and its shadow besides.
        bound_mib = 400 + (512 if "ASAN_OPTIONS" in os.environ else 0)
        self.assertLess(peak_kib, bound_mib * 1024)


class EverySectorADifferentHit(unittest.TestCase):
    def test_hits_kept_are_the_first_and_the_scan_keeps_looking_outside_them(self):
        # Each boot sector names a volume of 2,880 sectors. Past the cap the
        # hits inside the volumes listed are only counted, and the one at
        # 68415, just past the last volume listed, is still found.
        result = run("--scan", "--json", path("distinct.img"))
        self.assertEqual(result.returncode, 0, result.stderr)
        doc = e2e.parse_report(result.stdout)
        starts = [v["start"] for v in doc["volumes"]]
        self.assertEqual(starts, list(range(65536)) + [65535 + 2880])
        scan = doc["scan"]
        self.assertEqual((scan["capReachedAt"], scan["stoppedAt"], scan["hitsNotListed"]),
                         (65536, None, 70000 - 65536 - 1))
        self.assertIn("the scan found more than 65536 different hits by sector 65536; from there "
                      "on it lists only hits where no volume listed lies (4463 hits inside "
                      "volumes listed are not shown)", doc["warnings"])
        # Writing the table over sector 0 changes what the hits after it are.
        restore_plan_check.propose_and_check(path("distinct.img"), volumes_back=False)


class GptLbasBeyondReach(unittest.TestCase):
    def make(self, name, parts):
        image = path(name)
        tool("truncate", "-s", "8M", image)
        tables.lay_out_gpt(image, 512, parts)
        return image

    def test_start_past_2_55_is_not_probed_at_a_wrapped_offset(self):
        # 2^55 + 2048 sectors of 512 bytes wrap to byte 1 MiB, where an
        # ext4 file system lies that the module does not know.
        image = self.make("far.img", [((1 << 55) + 2048, (1 << 55) + 4095, "far")])
        tool("mkfs.ext4", "-q", "-F", "-E", f"offset={MiB}", image, "2M")
        doc = e2e.parse_report(run("--json", image).stdout)
        far = [v for v in doc["volumes"] if v["start"] == (1 << 55) + 2048]
        self.assertEqual(len(far), 1)
        self.assertNotEqual(far[0]["identifiedBy"], "libblkid")
        export = run("--export", image).stdout
        self.assertNotIn(f"OFFSET={MiB}\n", export)

    def test_entry_over_every_lba_is_no_whole_disk_partition(self):
        image = self.make("whole.img", [(0, (1 << 64) - 1, "all")])
        e2e.mkfat(image, 4096, 8192, 12, "LOST", "1234ABCD")
        doc = e2e.parse_report(run("--json", image).stdout)
        self.assertEqual([(p["start"], p["sectors"]) for p in doc["partitions"]],
                         [(0, (1 << 64) - 1)])
        script, _ = restore_plan_check.propose_and_check(image)
        self.assertNotIn("start=0, size=0,", script)
        self.assertNotIn("start=0, size=18446744073709551615", script)


if __name__ == "__main__":
    unittest.main()
