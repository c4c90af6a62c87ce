#!/usr/bin/env python3
"""fatprobe on containers cut short at cluster boundaries: a small FAT disk
made by sfdisk and mkfs.fat, converted by qemu-img (QCOW2 plain and
compressed, VMDK, VHD, VHDX) and ewfacquire (EWF), each truncated at up to
MAX_CUTS cluster boundaries spread over the file, and read with --scan.
Each run must end with status 0, 1 or 2 and no sanitizer or valgrind
report: a container the library cannot read whole is refused, never read
past its end. The ASan and valgrind runs of scripts/hardening.sh start
fatprobe through RUNNER.

    fatprobe_truncated_containers.py [RUNNER...] FATPROBE
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from fatprobe_end_to_end import formats_in_help

RUNNER = sys.argv[1:-1]
FATPROBE = sys.argv[-1] if len(sys.argv) > 1 else "fatprobe"
MISSING = [t for t in ("sfdisk", "mkfs.fat", "qemu-img", "ewfacquire") if shutil.which(t) is None]
MAX_CUTS = 24
VALGRIND_ERROR = 99  # --error-exitcode of the hardening run


def run(*args):
    subprocess.run(list(map(str, args)), check=True, capture_output=True, timeout=300)


def built_formats():
    return formats_in_help(subprocess.run([FATPROBE, "--help"], capture_output=True, text=True,
                                          timeout=60).stdout)


@unittest.skipIf(MISSING, f"missing tools: {', '.join(MISSING)} (scripts/setup.sh installs them)")
class TruncatedContainers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="fatprobe-truncated-")
        disk = os.path.join(cls.work, "disk.img")
        run("truncate", "-s", "4M", disk)
        subprocess.run(["sfdisk", "-q", disk], input="label: dos\nstart=64, type=6\n", text=True,
                       check=True, capture_output=True, timeout=60)
        run("mkfs.fat", "-F", "16", "-s", "1", "-n", "CUT", "--offset=64", disk, 4000)
        # Data in the volume, so that the containers hold more than zeros.
        with open(disk, "r+b") as f:
            f.seek(1024 * 1024)
            f.write(bytes(range(256)) * 4096)
        # (format, file, cluster size in bytes)
        cls.containers = []
        built = built_formats()
        for fmt, name, options, cluster in (
                ("QCOW", "disk.qcow2", ["-o", "cluster_size=65536"], 65536),
                ("QCOW", "compressed.qcow2", ["-c"], 65536),
                ("VMDK", "disk.vmdk", [], 65536),
                ("VHD", "disk.vhd", [], 2 * 1024 * 1024),
                ("VHDX", "disk.vhdx", [], 1024 * 1024)):
            if fmt not in built:
                continue
            target = os.path.join(cls.work, name)
            qemu = {"QCOW": "qcow2", "VMDK": "vmdk", "VHD": "vpc", "VHDX": "vhdx"}[fmt]
            run("qemu-img", "convert", "-f", "raw", "-O", qemu, *options, disk, target)
            cls.containers.append((name, target, cluster))
        if "EWF" in built:
            run("ewfacquire", "-u", "-q", "-t", os.path.join(cls.work, "evidence"), "-f",
                "encase6", "-c", "best", disk)
            # EWF chunks are 32 KiB of the disk, compressed.
            cls.containers.append(("evidence.E01", os.path.join(cls.work, "evidence.E01"), 4096))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def cuts(self, size, cluster):
        """Cluster boundaries inside the file, at most MAX_CUTS, spread evenly;
        a file of fewer clusters than that is cut at 512-byte steps too."""
        step = cluster if size // cluster >= MAX_CUTS else 512
        boundaries = list(range(step, size, step))
        if len(boundaries) > MAX_CUTS:
            boundaries = [boundaries[i * len(boundaries) // MAX_CUTS] for i in range(MAX_CUTS)]
        return boundaries

    def test_every_cut_ends_cleanly(self):
        if not self.containers:
            self.skipTest("this build reads no container format")
        for name, source, cluster in self.containers:
            size = os.path.getsize(source)
            for cut in self.cuts(size, cluster):
                with self.subTest(container=name, cut=cut):
                    image = os.path.join(self.work, "cut-" + name)
                    shutil.copy(source, image)
                    os.truncate(image, cut)
                    result = subprocess.run([*RUNNER, FATPROBE, "--scan", "--json", image],
                                            capture_output=True, text=True, timeout=600)
                    self.assertNotIn("Sanitizer", result.stderr)
                    self.assertNotEqual(result.returncode, VALGRIND_ERROR, result.stderr[-3000:])
                    self.assertIn(result.returncode, (0, 1, 2), result.stderr[-3000:])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
