#!/usr/bin/env python3
"""fatprobe on what the module does not know, and on many images in one call.

A GPT disk made here by sfdisk holds a FAT16 volume (mkfs.fat) beside ext4
(mkfs.ext4), exFAT (mkfs.exfat) and NTFS (mkntfs) partitions and an empty
one; fatprobe names the three through libblkid, marked as such, and they
are checked against blkid's own probe of the same bytes. A build without
libblkid leaves them unknown. The same disk converted to QCOW2, VHDX, EWF
and split raw gives the same names. Then several images in one call: one block
per image in the table, one JSON document per line, and the exit status
over all of them.

Environment: FATPROBE, the fatprobe executable.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from fatprobe_end_to_end import formats_in_help, parse_report

FATPROBE = os.environ.get("FATPROBE", "fatprobe")
SECTOR = 512
MiB = 1 << 20
WORK = None

# (partition name, what makes it, label); the sizes are the partitions'.
NEIGHBOURS = [
    ("ext4", ["mkfs.ext4", "-q", "-F", "-L", "EXTVOL"], "EXTVOL"),
    ("exfat", ["mkfs.exfat", "-L", "EXFATVOL"], "EXFATVOL"),
    ("ntfs", ["mkntfs", "-q", "-F", "-Q", "-L", "NTFSVOL"], "NTFSVOL"),
]


def fatprobe(*args):
    return subprocess.run([FATPROBE, *map(str, args)], capture_output=True, text=True,
                          timeout=120)


def tool(*args, stdin=None):
    return subprocess.run(list(map(str, args)), check=True, capture_output=True, input=stdin,
                          text=True).stdout


def path(name):
    return os.path.join(WORK, name)


def blkid(image, start, sectors):
    """blkid's low-level probe of the bytes of one partition."""
    out = subprocess.run(["blkid", "-p", "-o", "export", "-O", str(start * SECTOR),
                          "-S", str(sectors * SECTOR), image],
                         capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def names_neighbours():
    return "names what the module does not know through libblkid" in fatprobe("--help").stdout


def place(image, offset, source):
    with open(source, "rb") as src, open(image, "r+b") as dst:
        dst.seek(offset)
        shutil.copyfileobj(src, dst)


def make_neighbours_disk():
    """Partitions 1 FAT16, 2 ext4, 3 exFAT, 4 NTFS, 5 empty, each 16 or 32 MiB."""
    image = path("neighbours.img")
    tool("truncate", "-s", "160M", image)
    tool("sfdisk", "-q", image, stdin="label: gpt\n"
         "start=2048, size=32768, name=fat\n"
         "start=34816, size=65536, name=ext4\n"
         "start=100352, size=65536, name=exfat\n"
         "start=165888, size=65536, name=ntfs\n"
         "start=231424, size=32768, name=empty\n")
    tool("mkfs.fat", "-F", 16, "-n", "FATVOL", "-i", "0BADF00D", "--offset=2048", image, 16384)
    # Each file system is made in a file of the partition's size and laid
    # into the partition, as the tools cannot all write at an offset.
    for (name, command, _), start in zip(NEIGHBOURS, (34816, 100352, 165888)):
        part = path(name + ".part")
        tool("truncate", "-s", 65536 * SECTOR, part)
        tool(*command, part)
        place(image, start * SECTOR, part)
        os.remove(part)
    return image


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="fatprobe-neighbours-")
    make_neighbours_disk()
    tool("truncate", "-s", "32M", path("ext4-disk.img"))
    tool("mkfs.ext4", "-q", "-F", "-L", "WHOLE", path("ext4-disk.img"))
    tool("mkfs.fat", "-C", "-n", "FLOPPY", "-i", "0F10FF00", path("fat.img"), 1440)
    tool("truncate", "-s", "1M", path("empty.img"))


def built_formats():
    """The container formats this build reads, as --help lists them."""
    return formats_in_help(fatprobe("--help").stdout)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


@unittest.skipIf(any(shutil.which(t) is None for t in ("qemu-img", "ewfacquire", "split")),
                 "qemu-img, ewfacquire or split missing (scripts/setup.sh installs them)")
class NeighboursInContainers(unittest.TestCase):
    """The neighbours disk converted by the real tools: libblkid names in
    each container what it names in the raw file."""

    def named_rows(self, image):
        result = fatprobe("--json", image)
        self.assertEqual(result.returncode, 0, result.stderr)
        keys = ("start", "type", "label", "uuid", "sizeBytes", "identifiedBy")
        return [{k: v.get(k) for k in keys} for v in parse_report(result.stdout)["volumes"]]

    def test_each_container_names_what_the_raw_file_does(self):
        if not names_neighbours():
            self.skipTest("this build has no libblkid")
        raw = self.named_rows(path("neighbours.img"))
        self.assertEqual(sum(r["identifiedBy"] == "libblkid" for r in raw), len(NEIGHBOURS))
        os.mkdir(path("containers"))
        forms = []
        for fmt, name, qemu in (("QCOW", "disk.qcow2", "qcow2"), ("VHDX", "disk.vhdx", "vhdx")):
            if fmt in built_formats():
                target = os.path.join(path("containers"), name)
                tool("qemu-img", "convert", "-f", "raw", "-O", qemu, path("neighbours.img"), target)
                forms.append((fmt, target))
        if "EWF" in built_formats():
            target = os.path.join(path("containers"), "disk")
            tool("ewfacquire", "-u", "-q", "-t", target, "-f", "encase6", "-c", "fast",
                 path("neighbours.img"))
            forms.append(("EWF", target + ".E01"))
        tool("split", "-d", "-b", "50M", path("neighbours.img"),
             os.path.join(path("containers"), "disk_"))
        forms.append(("split raw", os.path.join(path("containers"), "disk_00")))
        for fmt, image in forms:
            with self.subTest(format=fmt):
                self.assertEqual(self.named_rows(image), raw)


class Neighbours(unittest.TestCase):
    def setUp(self):
        self.image = path("neighbours.img")
        self.named = names_neighbours()

    def partitions(self):
        table = json.loads(tool("sfdisk", "-J", self.image))["partitiontable"]["partitions"]
        return {p["name"]: (p["start"], p["size"]) for p in table}

    def test_json_names_each_as_blkid_does(self):
        result = fatprobe("--json", self.image)
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = {v["start"]: v for v in parse_report(result.stdout)["volumes"]}
        parts = self.partitions()
        fat = rows[parts["fat"][0]]
        self.assertEqual((fat["type"], fat["label"], fat["identifiedBy"]),
                         ("FAT16", "FATVOL", "module"))
        empty = rows[parts["empty"][0]]
        self.assertEqual((empty["type"], empty["identifiedBy"]), ("unknown", "module"))
        for name, _, label in NEIGHBOURS:
            with self.subTest(partition=name):
                start, sectors = parts[name]
                row = rows[start]
                if not self.named:
                    self.assertEqual((row["type"], row["identifiedBy"]), ("unknown", "module"))
                    continue
                expected = blkid(self.image, start, sectors)
                self.assertEqual(expected["TYPE"], name)
                self.assertEqual(expected["LABEL"], label)
                self.assertEqual((row["type"], row["label"], row["uuid"], row["identifiedBy"]),
                                 (expected["TYPE"], expected["LABEL"], expected["UUID"],
                                  "libblkid"))
                size = int(expected.get("FSSIZE", sectors * SECTOR))
                self.assertEqual(row["sizeBytes"], size)
                self.assertEqual(row["typeCode"], empty["typeCode"])  # the module's own answer

    def test_table_marks_what_libblkid_named(self):
        result = fatprobe(self.image)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        rows = {line.split()[0]: line.split() for line in lines[2:] if line[:1].isdigit()}
        parts = self.partitions()
        self.assertEqual(rows[str(parts["fat"][0])][3:5], ["FAT16", "FATVOL"])
        self.assertEqual(rows[str(parts["empty"][0])][1:3], ["-", "unknown"])
        for name, _, label in NEIGHBOURS:
            with self.subTest(partition=name):
                cells = rows[str(parts[name][0])]
                if self.named:
                    self.assertEqual(cells[1:5], ["32.0", "MiB", name + "*", label])
                else:
                    self.assertEqual(cells[1:3], ["-", "unknown"])
        self.assertEqual("* identified by libblkid" in lines, self.named)

    def test_export_gives_blkids_keys(self):
        result = fatprobe("--export", self.image)
        self.assertEqual(result.returncode, 0, result.stderr)
        blocks = [dict(line.split("=", 1) for line in block.splitlines())
                  for block in result.stdout.split("\n\n")]
        by_start = {int(b["START"]): b for b in blocks}
        parts = self.partitions()
        self.assertNotIn("IDENTIFIED_BY", by_start[parts["fat"][0]])
        self.assertNotIn(parts["empty"][0], by_start)
        for name, _, _ in NEIGHBOURS:
            with self.subTest(partition=name):
                start, sectors = parts[name]
                if not self.named:
                    self.assertNotIn(start, by_start)
                    continue
                block = by_start[start]
                expected = blkid(self.image, start, sectors)
                self.assertEqual(block["IDENTIFIED_BY"], "libblkid")
                for key in ("TYPE", "LABEL", "UUID"):
                    self.assertEqual(block[key], expected[key], key)
                self.assertEqual(block["PART_ENTRY_NUMBER"],
                                 str(list(parts).index(name) + 1))

    def test_whole_disk_named_is_no_volume_found(self):
        image = path("ext4-disk.img")
        result = fatprobe(image)
        self.assertEqual(result.returncode, 2, result.stderr)
        doc = parse_report(fatprobe("--json", image).stdout)
        (row,) = doc["volumes"]
        if self.named:
            self.assertEqual((row["type"], row["label"], row["source"], row["identifiedBy"]),
                             ("ext4", "WHOLE", "disk", "libblkid"))
            self.assertIn("no volumes found by the module", result.stdout)
        else:
            self.assertEqual(row["type"], "unknown")


class ManyImages(unittest.TestCase):
    def setUp(self):
        self.fat, self.empty, self.missing = path("fat.img"), path("empty.img"), path("missing.img")

    def test_table_one_block_per_image_and_errors_do_not_stop_the_rest(self):
        result = fatprobe(self.fat, self.missing, self.empty)
        self.assertEqual(result.returncode, 0, result.stderr)
        blocks = result.stdout.split("\n\n")
        self.assertEqual(len(blocks), 2, result.stdout)
        self.assertTrue(blocks[0].startswith(self.fat + ": "))
        self.assertIn("FLOPPY", blocks[0])
        self.assertTrue(blocks[1].startswith(self.empty + ": "))
        self.assertIn("no volumes found", blocks[1])
        self.assertEqual(result.stderr.splitlines(),
                         [f"fatprobe: cannot open '{self.missing}': no such file or directory",
                          f"fatprobe: '{self.empty}' holds no data (all 1.0 MiB are zeros): there "
                          "is no partition table or volume on it, nor anything for --scan to find"])

    def test_json_lines_one_line_per_image_given(self):
        result = fatprobe("--json", self.fat, self.empty, self.missing)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 3, result.stdout)
        docs = [parse_report(line) for line in lines]
        self.assertEqual([d["image"] for d in docs], [self.fat, self.empty, self.missing])
        self.assertEqual([[v["type"] for v in d["volumes"]] for d in docs[:2]],
                         [["FAT12"], ["unknown"]])
        self.assertNotIn("volumes", docs[2])
        self.assertIn(self.missing, docs[2]["error"])
        self.assertIn(self.missing, result.stderr)

    def test_export_blocks_of_all_images(self):
        result = fatprobe("--export", self.empty, self.fat, self.empty, self.fat)
        self.assertEqual(result.returncode, 0, result.stderr)
        blocks = result.stdout.split("\n\n")
        self.assertEqual([b.splitlines()[0] for b in blocks], [f"DEVNAME={self.fat}"] * 2)

    def test_exit_status_over_all_images(self):
        cases = [
            ("found, nothing, missing", [self.fat, self.empty, self.missing], 0),
            ("missing before found", [self.missing, self.fat], 0),
            ("nothing and missing", [self.empty, self.missing], 1),
            ("nothing anywhere", [self.empty, self.empty], 2),
            ("all missing", [self.missing, self.missing], 1),
        ]
        for name, images, status in cases:
            for form in ([], ["--json"]):
                with self.subTest(case=name, form=form):
                    self.assertEqual(fatprobe(*form, *images).returncode, status)

    def test_batch_through_xargs(self):
        listing = "\0".join([self.fat, self.empty, self.fat]) + "\0"
        result = subprocess.run(["xargs", "-0", "-n", "2", "-P", "2", FATPROBE, "--json"],
                                input=listing, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        docs = [parse_report(line) for line in result.stdout.splitlines()]
        self.assertEqual(sorted(d["image"] for d in docs), sorted([self.fat, self.fat, self.empty]))

    def test_batch_of_no_images_yields_no_document(self):
        # find found nothing: README's recipe (xargs -r) runs nothing; without
        # -r fatprobe runs with no image and fails, printing no demo document.
        for flags, failed in ((["-r"], False), ([], True)):
            with self.subTest(flags=flags):
                result = subprocess.run(["xargs", "-0", *flags, "-n", "64", FATPROBE, "--json"],
                                        input="", capture_output=True, text=True, timeout=120)
                self.assertEqual((result.returncode != 0, result.stdout), (failed, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
