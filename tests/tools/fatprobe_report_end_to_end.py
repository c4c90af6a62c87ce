#!/usr/bin/env python3
"""What fatprobe reports, end to end, on media made here by mkfs.fat, mlabel,
mkudffs and sfdisk: volumes whose sectors are larger than the device's, the
copies a scan finds inside a volume, sizes, exit statuses, the export
format, code pages, the manual page against --help, and run.sh.

Environment: FATPROBE, the fatprobe executable; FATPROBE_NULL_ANSWER_MODULE,
a module library that answers 0 without an analyser; KV_SOURCE_DIR and
KV_BUILD_DIR, the project's folders.
"""
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
from fatprobe_end_to_end import parse_report

FATPROBE = os.environ.get("FATPROBE", "fatprobe")
NULL_ANSWER_MODULE = os.environ.get("FATPROBE_NULL_ANSWER_MODULE")
SOURCE_DIR = os.environ.get("KV_SOURCE_DIR")
BUILD_DIR = os.environ.get("KV_BUILD_DIR")
SECTOR = 512
WORK = None

FAT32_SERIAL = 67  # u32 in a FAT32 boot sector
UDF_ANCHOR = 256   # sector of the first anchor
UDF_ANCHOR_MAIN_SEQUENCE = 20  # u32, the main descriptor sequence's sector


def fatprobe(*args, cwd=None, program=None):
    return subprocess.run([program or FATPROBE, *map(str, args)], capture_output=True, text=True,
                          timeout=120, cwd=cwd)


def fatprobe_json(*args):
    result = fatprobe("--json", *args)
    if result.returncode not in (0, 2):
        raise AssertionError(f"fatprobe {args} exited {result.returncode}: {result.stderr}")
    return parse_report(result.stdout)


def tool(*args, stdin=None, env=None):
    return subprocess.run(list(map(str, args)), check=True, capture_output=True, input=stdin,
                          text=True, env=env).stdout


def path(name):
    return os.path.join(WORK, name)


def volume_at(doc, start):
    return next(v for v in doc["volumes"] if v["start"] == start)


def table_row(table, start):
    return next(line for line in table.splitlines() if line.split()[:1] == [str(start)])


def patch(image, offset, data):
    with open(image, "r+b") as f:
        f.seek(offset)
        f.write(data)


def copy_image(source, name):
    image = path(name)
    shutil.copy(source, image)
    return image


def fsstat(image, offset):
    """fsstat's layout of the FAT volume at device sector `offset`."""
    out = tool("fsstat", "-o", offset, image)
    first, last = map(int, re.search(r"Total Range: (\d+) - (\d+)", out).groups())
    return {
        "sectorSize": int(re.search(r"Sector Size: (\d+)", out).group(1)),
        "clusterArea": int(re.search(r"\*\* Cluster Area: (\d+) -", out).group(1)),
        "sectors": last - first + 1,
        "label": re.search(r"Volume Label \(Root Directory\): (.*)", out).group(1).rstrip(),
        "bootLabel": re.search(r"Volume Label \(Boot Sector\): (.*)", out).group(1).rstrip(),
    }


def make_fat32_with_mlabel():
    """A FAT32 superfloppy relabelled by mlabel, which leaves a copy of the
    boot sector at +12 besides the backup at +6."""
    image = path("fat32.img")
    tool("truncate", "-s", "64M", image)
    tool("mkfs.fat", "-F", 32, "-s", 1, "-n", "FIRST", "-i", "32C0FFEE", image)
    tool("mlabel", "-i", image, "::RELABELLED")


def make_udf_hd():
    tool("mkudffs", "-b", SECTOR, "--media-type=hd", "--vid=UDFCOPY", "--lvid=UDFCOPY",
         path("udf.img"), 20000)


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="fatprobe-report-")
    # 4096-byte FAT sectors on a 512-byte image; --offset counts 4096-byte
    # sectors, so the volume starts at device sector 2048.
    image = path("log4096.img")
    tool("truncate", "-s", "96M", image)
    tool("mkfs.fat", "-S", 4096, "--offset", 256, "-F", 16, "-n", "LOG4096", "-i", "40964096",
         image)
    make_fat32_with_mlabel()
    make_udf_hd()
    tool("mkfs.fat", "-C", "-n", "FLOPPY", "-i", "0F10FF00", path("floppy.img"), 1440)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class LargerSectorsThanTheDevice(unittest.TestCase):
    START = 2048

    def test_first_data_sector_and_size_in_the_volumes_own_sectors(self):
        image = path("log4096.img")
        truth = fsstat(image, self.START)
        self.assertEqual(truth["sectorSize"], 4096)
        for args in (["--start", self.START], ["--scan"]):
            with self.subTest(args=args):
                doc = fatprobe_json(*args, image)
                v = volume_at(doc, self.START)
                self.assertEqual((v["type"], v["serial"]), ("FAT16", "4096-4096"))
                self.assertEqual(v["bytesPerSector"], truth["sectorSize"])
                self.assertEqual(v["firstDataSector"], truth["clusterArea"])
                self.assertEqual(v["firstDataOffset"], truth["clusterArea"] * 4096)
                self.assertEqual(v["totalSectors"], truth["sectors"])
                self.assertEqual(v["sizeBytes"], truth["sectors"] * 4096)
                row = table_row(fatprobe(*args, image).stdout, self.START)
                self.assertIn(f"{truth['clusterArea']} (4096-byte sectors)", row)

    def test_label_is_the_modules_once_it_reads_the_volumes_own_sectors(self):
        image = path("log4096.img")
        truth = fsstat(image, self.START)
        self.assertEqual((truth["label"], truth["bootLabel"]), ("LOG4096", "LOG4096"))
        doc = fatprobe_json("--start", self.START, image)
        v = volume_at(doc, self.START)
        row = table_row(fatprobe("--start", self.START, image).stdout, self.START)
        # The module measures the volume in its own sectors: it agrees with
        # the boot sector, and the label is the module's, from the root
        # directory, with no warning.
        self.assertEqual(v["moduleFirstDataSector"], v["firstDataSector"])
        self.assertEqual((v["label"], v["labelSource"]), (truth["label"], "root directory"))
        self.assertEqual(doc["warnings"], [])
        self.assertIn(" LOG4096 ", row)

    def test_read_in_its_own_sector_size_the_module_agrees(self):
        image = path("log4096.img")
        truth = fsstat(image, self.START)
        doc = fatprobe_json("--sector-size", 4096, "--start", self.START // 8, image)
        v = volume_at(doc, self.START // 8)
        self.assertEqual((v["firstDataSector"], v["moduleFirstDataSector"], v["label"],
                          v["labelSource"]),
                         (truth["clusterArea"], truth["clusterArea"], truth["label"],
                          "root directory"))
        self.assertEqual(doc["warnings"], [])

    def test_device_sized_sectors_carry_no_unit(self):
        row = table_row(fatprobe(path("floppy.img")).stdout, 0)
        self.assertNotIn("-byte sectors", row)
        v = fatprobe_json(path("floppy.img"))["volumes"][0]
        self.assertEqual(v["firstDataSector"], fsstat(path("floppy.img"), 0)["clusterArea"])


class RootDirectoryEndingMidSector(unittest.TestCase):
    """A FAT12 floppy whose 20 root entries fill one sector and a half."""

    def test_module_truncates_the_root_term_fatprobe_rounds_it_up(self):
        image = path("root20.img")
        tool("mkfs.fat", "-C", "-F", 12, "-r", 20, image, 1440)
        root = SECTOR * 19  # one reserved sector, two FATs of nine
        with open(image, "r+b") as f:
            for i in range(16):  # sector 19 full of files
                f.seek(root + 32 * i)
                f.write(b"FILE%04dTXT\x20" % i + bytes(20))
            f.seek(root + 32 * 16)  # entry 16: the first of the partial sector
            f.write(b"PARTIAL    \x08" + bytes(20))
        v = fatprobe_json(image)["volumes"][0]
        # The module's root term is the entries' bytes divided by the sector
        # size, truncated: one root sector, data from 20, and its label search
        # reads that one sector only, so the label in sector 20 is not seen.
        self.assertEqual((v["moduleFirstDataSector"], v["label"]), (20, ""))
        # fatprobe's own layout rounds the root term up, as fsck.fat and
        # fsstat do: the root takes sectors 19 and 20, data starts at 21.
        self.assertEqual(v["firstDataSector"], 21)
        cluster_area = re.search(r"\*\* Cluster Area: (\d+) -", tool("fsstat", image)).group(1)
        self.assertEqual(int(cluster_area), 21)


class CopiesOfAVolume(unittest.TestCase):
    def scan(self, image, *extra):
        doc = fatprobe_json("--scan", *extra, image)
        return doc, [(v["start"], v["source"], v["copyOf"], v["backupOf"]) for v in doc["volumes"]]

    def test_boot_sector_copies_after_mlabel(self):
        image = path("fat32.img")
        doc, rows = self.scan(image)
        self.assertEqual(rows, [(0, "disk", None, None), (6, "backup", 0, 0), (12, "copy", 0, None)])
        self.assertEqual(volume_at(doc, 0)["label"], "RELABELLED")
        result = fatprobe("--scan", image)
        self.assertEqual(result.returncode, 0)
        starts = [line.split()[0] for line in result.stdout.splitlines()[2:]]
        self.assertEqual(starts, ["0", "2"])  # the one volume, then "2 copies ... not shown"
        self.assertIn("2 copies of the volumes above not shown (--all shows them)", result.stdout)
        full = fatprobe("--scan", "--all", image).stdout
        self.assertIn("backup of 0", table_row(full, 6))
        self.assertIn("copy of 0", table_row(full, 12))
        self.assertEqual(fatprobe("--scan", "--export", image).stdout.count("START="), 1)
        self.assertEqual(fatprobe("--scan", "--export", "--all", image).stdout.count("START="), 3)

    def test_a_backup_with_another_serial_is_not_a_copy(self):
        image = copy_image(path("fat32.img"), "fat32-other-backup.img")
        patch(image, 6 * SECTOR + FAT32_SERIAL, struct.pack("<I", 0x0BADF00D))
        _, rows = self.scan(image)
        self.assertEqual(rows, [(0, "disk", None, None), (6, "scan", None, None),
                                (12, "copy", 0, None)])

    def test_another_volume_inside_a_volume_is_not_a_copy(self):
        image = copy_image(path("fat32.img"), "fat32-nested.img")
        # A FAT32 volume of its own in the data area of the first one.
        tool("mkfs.fat", "-F", 32, "-s", 1, "-n", "NESTED", "-i", "32C0FFEE", "--offset", 40000,
             image, 40000)
        doc, rows = self.scan(image)
        self.assertIn((40000, "scan", None, None), rows)
        self.assertEqual(volume_at(doc, 40000)["label"], "NESTED")

    def test_nested_fat16_differing_in_one_term_of_its_geometry(self):
        # Same serial, cluster size, sector size and reserved sectors as the
        # volume around it (-a keeps mkfs.fat from moving the reserved area).
        inner = SECTOR * 10000
        cases = [
            ("every term alike", [], None, "copy", 0),
            ("another total", [], struct.pack("<H", 29992), "scan", None),
            ("another first data sector", ["-r", 1024], None, "scan", None),
        ]
        for name, extra, total, source, copy_of in cases:
            with self.subTest(case=name):
                image = path("fat16-nested.img")
                tool("truncate", "-s", 40000 * SECTOR, image)
                common = ["mkfs.fat", "-a", "-F", 16, "-s", 1, "-i", "16161616"]
                tool(*common, image, 15000)
                tool(*common, *extra, "--offset", 10000, image, 15000)
                if total:
                    patch(image, inner + 19, total)  # u16, the total of sectors
                _, rows = self.scan(image)
                self.assertEqual(rows, [(0, "disk", None, None), (10000, source, copy_of, None)])
                os.remove(image)

    def test_fat32_of_larger_sectors_its_backup_and_a_copy_far_inside(self):
        # 4096-byte sectors on a 512-byte disk, from device sector 2048:
        # 75000 volume sectors, 600000 device sectors.
        image = path("fat32-4096.img")
        tool("truncate", "-s", "320M", image)
        tool("mkfs.fat", "-S", 4096, "-s", 1, "-F", 32, "--offset", 256, "-n", "BIG4K",
             "-i", "4096F032", image, 300000)
        boot = path("boot.bin")
        with open(image, "rb") as f:
            f.seek(2048 * SECTOR)
            with open(boot, "wb") as out:
                out.write(f.read(4096))
        filler = path("filler.bin")
        tool("truncate", "-s", "48M", filler)
        # The copy lands past the volume's first 75000 device sectors.
        tool("mcopy", "-i", f"{image}@@1M", filler, "::FILLER.BIN")
        tool("mcopy", "-i", f"{image}@@1M", boot, "::BOOT.BIN")
        _, rows = self.scan(image)
        self.assertEqual(rows[1:3], [(2048, "scan", None, None), (2096, "backup", 2048, 2048)])
        self.assertEqual(len(rows), 4, rows)
        start, source, copy_of, backup_of = rows[3]
        self.assertGreater(start, 2048 + 75000)
        self.assertEqual((source, copy_of, backup_of), ("copy", 2048, None))
        for name in (image, boot, filler):
            os.remove(name)

    def test_udf_descriptor_copies(self):
        image = path("udf.img")
        doc, rows = self.scan(image)
        self.assertEqual(rows[0], (0, "disk", None, None))
        self.assertGreater(len(rows), 1, "mkudffs's descriptors named UDF... give scan hits")
        for start, source, copy_of, _ in rows[1:]:
            self.assertEqual((source, copy_of), ("copy", 0), start)
        table = fatprobe("--scan", image).stdout
        # The rows only: the heading may say why the sector size is UDF's.
        udf_rows = [line for line in table.splitlines()[1:] if " UDF " in line]
        self.assertEqual(len(udf_rows), 1, table)

    def test_udf_copies_belong_to_their_partitions_volume(self):
        image = path("udf-parts.img")
        tool("truncate", "-s", "24M", image)
        tool("sfdisk", "-q", image, stdin="label: dos\n"
             "start=2048, size=20480, type=83\nstart=24576, size=20480, type=83\n")
        with open(path("udf.img"), "rb") as f:
            udf = f.read(20000 * SECTOR)
        for start in (2048, 24576):
            patch(image, start * SECTOR, udf)
        _, rows = self.scan(image)
        self.assertEqual([r for r in rows if r[1] == "partition"],
                         [(2048, "partition", None, None), (24576, "partition", None, None)])
        for start, source, copy_of, _ in rows:
            if source == "copy":
                self.assertEqual(copy_of, 2048 if start < 24576 else 24576, start)

    def test_a_udf_volume_starting_where_a_partition_ends_is_its_own(self):
        image = path("udf-after-partition.img")
        tool("truncate", "-s", 44000 * SECTOR, image)
        tool("sfdisk", "-q", image, stdin="label: dos\nstart=2048, size=20000, type=83\n")
        with open(path("udf.img"), "rb") as f:
            udf = f.read()
        self.assertEqual(len(udf), 20000 * SECTOR)
        for start in (2048, 22048):  # the second starts where the partition ends
            patch(image, start * SECTOR, udf)
        _, rows = self.scan(image)
        self.assertIn((22048, "scan", None, None), rows)
        for start, source, copy_of, _ in rows:
            if source == "copy":
                self.assertEqual(copy_of, 2048 if start < 22048 else 22048, start)
        self.assertTrue(any(r[1:3] == ("copy", 22048) for r in rows), rows)


    def test_udf_volumes_back_to_back_without_a_table_are_two(self):
        # The first volume's own size ends it: the second, starting right
        # after, is a volume of its own, and the hits inside each are its.
        image = path("udf-back-to-back.img")
        with open(path("udf.img"), "rb") as f:
            udf = f.read()
        tool("truncate", "-s", (2048 + 2 * 20000 + 2048) * SECTOR, image)
        for start in (2048, 22048):
            patch(image, start * SECTOR, udf)
        doc, rows = self.scan(image)
        volumes = [v for v in doc["volumes"] if v["type"] == "UDF" and v["copyOf"] is None]
        self.assertEqual([(v["start"], v["totalSectors"]) for v in volumes],
                         [(2048, 20000), (22048, 20000)], rows)
        for start, source, copy_of, _ in rows:
            if source == "copy":
                self.assertEqual(copy_of, 2048 if start < 22048 else 22048, start)
        os.remove(image)

class Sizes(unittest.TestCase):
    def test_binary_units_move_up_before_1024(self):
        image = path("gib.img")
        sectors = 2097144
        tool("truncate", "-s", sectors * SECTOR, image)
        tool("mkfs.fat", "-F", 32, "-n", "ALMOSTGIB", image)
        v = fatprobe_json(image)["volumes"][0]
        self.assertEqual(v["sizeBytes"], sectors * SECTOR)
        row = table_row(fatprobe(image).stdout, 0)
        self.assertIn("1.0 GiB", row)
        self.assertIn("1.0 GiB", fatprobe(image).stdout.splitlines()[0])


class ExitStatus(unittest.TestCase):
    def test_statuses(self):
        blank = path("blank.img")
        tool("truncate", "-s", "1M", blank)
        cases = [
            ("a volume found", [path("floppy.img")], 0),
            ("read, nothing found", [blank], 2),
            ("nothing found by a scan", ["--scan", blank], 2),
            ("cannot open", [path("missing.img")], 1),
            ("usage error", ["--frobnicate"], 1),
            ("unknown code page", ["--codepage", 65000, path("floppy.img")], 1),
        ]
        for name, args, status in cases:
            with self.subTest(case=name):
                self.assertEqual(fatprobe(*args).returncode, status)
        result = fatprobe(blank)
        self.assertIn("no volumes found", result.stdout)
        self.assertEqual(fatprobe_json(blank)["volumes"][0]["type"], "unknown")

    def test_help_states_them(self):
        help_text = fatprobe("--help").stdout
        self.assertIn("\n  0  at least one volume was found\n", help_text)
        self.assertIn("\n  1  an error: ", help_text)
        self.assertIn("\n  2  the image was read but no volume was found\n", help_text)


@unittest.skipUnless(NULL_ANSWER_MODULE, "FATPROBE_NULL_ANSWER_MODULE not given")
class ModuleAnswersZeroWithoutAnAnalyser(unittest.TestCase):
    def test_error_row_not_a_crash(self):
        folder = tempfile.mkdtemp(prefix="fatprobe-null-answer-")
        try:
            program = os.path.join(folder, "fatprobe")
            shutil.copy(FATPROBE, program)
            shutil.copy(NULL_ANSWER_MODULE, os.path.join(folder, "KvFATFileSystemAnalyser.dll"))
            result = fatprobe(path("floppy.img"), program=program)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(table_row(result.stdout, 0).split()[2], "error")
            self.assertIn("no answer for sector 0: the module answered 0 but gave no analyser",
                          result.stderr)
            doc = parse_report(fatprobe("--json", path("floppy.img"), program=program).stdout)
            (v,) = doc["volumes"]
            self.assertEqual((v["type"], v["error"]),
                             ("error", "the module answered 0 but gave no analyser"))
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class Export(unittest.TestCase):
    def test_blocks_evaluate_in_the_shell_to_what_blkid_exports(self):
        image = path("export.img")
        tool("truncate", "-s", "40M", image)
        tool("sfdisk", "-q", image, stdin="label: dos\n"
             "start=2048, size=16384, type=1\nstart=18432, size=32768, type=e\n")
        labels = {2048: "IT'S $A `X", 18432: "A&B (C)~!"}
        tool("mkfs.fat", "-F", 12, "-n", labels[2048], "-i", "12AB34CD", "--offset", 2048, image,
             8192)
        tool("mkfs.fat", "-F", 16, "-s", 1, "-n", labels[18432], "-i", "16AB34CD", "--offset",
             18432, image, 16384)
        out = fatprobe("--export", image)
        self.assertEqual(out.returncode, 0, out.stderr)
        blocks = out.stdout.split("\n\n")
        self.assertEqual(len(blocks), 2)
        for block, (start, label) in zip(blocks, labels.items()):
            with self.subTest(start=start):
                for line in block.strip("\n").split("\n"):
                    self.assertRegex(line, r"^[A-Z_]+=")
                # Each value reaches the shell intact and runs nothing.
                shell = subprocess.run(
                    ["sh", "-c", block + '\nprintf "%s\\n" "$TYPE" "$VERSION" "$LABEL" "$UUID" '
                     '"$START" "$PART_ENTRY_NUMBER"'], capture_output=True, text=True, check=True)
                got = shell.stdout.split("\n")[:6]
                probe = dict(line.split("=", 1) for line in subprocess.run(
                    ["blkid", "-p", "-o", "udev", "-O", str(start * SECTOR), image],
                    capture_output=True, text=True).stdout.splitlines())
                self.assertEqual(got[:4], [probe["ID_FS_TYPE"], probe["ID_FS_VERSION"], label,
                                           probe["ID_FS_UUID"]])
                self.assertEqual(got[4:], [str(start), "1" if start == 2048 else "2"])
                self.assertEqual(shell.stderr, "")

    def test_offset_in_bytes_and_block_size_of_larger_sectors(self):
        # The volume of 4096-byte sectors at device sector 2048.
        out = fatprobe("--export", "--start", 2048, path("log4096.img"))
        self.assertEqual(out.returncode, 0, out.stderr)
        keys = dict(line.split("=", 1) for line in out.stdout.splitlines() if line)
        self.assertEqual((keys["START"], keys["OFFSET"], keys["BLOCK_SIZE"]),
                         ("2048", "1048576", "4096"))

    def test_a_newline_in_the_image_path_stays_on_its_line(self):
        image = path("nl\nx.img")
        tool("mkfs.fat", "-C", "-F", 12, image, 1440)
        out = fatprobe("--export", image)
        self.assertEqual(out.returncode, 0, out.stderr)
        first = out.stdout.splitlines()[0]
        self.assertEqual(first, "DEVNAME='" + path("nl\\x0Ax.img") + "'")
        self.assertTrue(all(re.match(r"^[A-Z_]+=", line) for line in out.stdout.splitlines()
                            if line), out.stdout)

    def test_nothing_found_exports_nothing(self):
        blank = path("blank-export.img")
        tool("truncate", "-s", "1M", blank)
        result = fatprobe("--export", blank)
        self.assertEqual((result.returncode, result.stdout), (2, ""))


class CodePages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # mtools writes the label in code page 850: "Ø" is byte 9D there,
        # which is "¥" in code page 437.
        cls.image = path("cp850.img")
        tool("mkfs.fat", "-C", "-i", "85085085", cls.image, 1440)
        tool("mlabel", "-i", cls.image, "::ØRE", env={**os.environ, "LC_ALL": "C.UTF-8"})

    def test_437_by_default_others_on_request_raw_bytes_kept(self):
        shown = tool("mlabel", "-s", "-i", self.image, "::",
                     env={**os.environ, "LC_ALL": "C.UTF-8"})
        self.assertIn("ØRE", shown)
        cases = [("default", [], 437, "¥RE"), ("437", ["--codepage", 437], 437, "¥RE"),
                 ("850", ["--codepage", 850], 850, "ØRE")]
        for name, flags, page, label in cases:
            with self.subTest(codepage=name):
                doc = fatprobe_json(*flags, self.image)
                (v,) = doc["volumes"]
                self.assertEqual((doc["codepage"], v["label"], v["labelHex"]),
                                 (page, label, "9D5245"))
                result = subprocess.run([FATPROBE, *map(str, flags), self.image],
                                        capture_output=True, timeout=60)
                self.assertIn(label.encode(), table_row(result.stdout.decode(), 0).encode())

    def test_unconvertible_code_page_is_one_error_line(self):
        for images in ([self.image], [self.image, self.image]):
            with self.subTest(images=len(images)):
                result = fatprobe("--codepage", 65000, *images)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.splitlines(),
                                 ["fatprobe: code page 65000 cannot be converted on this system"])


class JsonDocument(unittest.TestCase):
    def test_schema_version_leads_the_document(self):
        result = fatprobe("--json", path("floppy.img"))
        self.assertTrue(result.stdout.startswith('{"schema": 2,'), result.stdout[:40])
        # One line, so that the documents of many images read as JSON Lines.
        self.assertEqual(result.stdout.count("\n"), 1)
        self.assertTrue(result.stdout.endswith("}\n"))


class UdfHint(unittest.TestCase):
    def test_anchor_naming_a_terminating_descriptor_is_found_by_the_scan(self):
        # A UDF volume at sector 1000 whose anchor names the terminating
        # descriptor (tag 8) of its own sequence, with no "UDF" bytes there.
        tool("mkudffs", "-b", SECTOR, "--media-type=hd", "--vid=TAGEIGHT", "--lvid=TAGEIGHT",
             path("tag8-part.img"), 4096)
        with open(path("tag8-part.img"), "rb") as f:
            udf = bytearray(f.read())
        main = struct.unpack_from("<I", udf, UDF_ANCHOR * SECTOR + UDF_ANCHOR_MAIN_SEQUENCE)[0]
        terminating = next(s for s in range(main, main + 16)
                           if struct.unpack_from("<H", udf, s * SECTOR)[0] == 8)
        struct.pack_into("<I", udf, UDF_ANCHOR * SECTOR + UDF_ANCHOR_MAIN_SEQUENCE, terminating)
        self.assertNotEqual(bytes(udf[terminating * SECTOR + 25:][:3]), b"UDF")
        image = path("tag8.img")
        tool("truncate", "-s", (1000 + 4096 + 1000) * SECTOR, image)
        patch(image, 1000 * SECTOR, bytes(udf))
        self.assertEqual(fatprobe_json("--start", 1000, image)["volumes"][0]["type"], "UDF")
        found = [(v["start"], v["type"], v["source"])
                 for v in fatprobe_json("--scan", image)["volumes"]]
        self.assertIn((1000, "UDF", "scan"), found)


def help_entries(text, heading, column):
    """(name, description, examples) of each entry under `heading` in --help:
    names start at column 2, descriptions at `column`, examples two further."""
    lines = text[text.index(heading + "\n") + len(heading) + 1:].split("\n")
    entries = []
    for line in lines:
        if not line.strip():
            break
        if line[2] != " ":
            entries.append([line[:column].strip(), [line[column:].strip()], []])
        elif line[column:column + 2] == "  " and line.strip().startswith("fatprobe "):
            entries[-1][2].append(line.strip())
        else:
            entries[-1][1].append(line.strip())
    return [(name, " ".join(words), examples) for name, words, examples in entries]


def man_text(line):
    line = re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-").replace("\\e", "\\")
    return re.sub(r"^\.(B|I|BI|IR|BR) ", "", line)


def man_entries(page, section):
    """(name, description, examples) of each .TP entry of a manual section."""
    body = page.split(f".SH {section}\n", 1)[1].split("\n.SH ", 1)[0].split("\n")
    entries, examples = [], False
    for i, line in enumerate(body):
        if line == ".TP":
            entries.append([man_text(body[i + 1]), [], []])
        elif not entries or i > 0 and body[i - 1] == ".TP":
            continue
        elif line in (".EX", ".EE"):
            examples = line == ".EX"
        elif examples:
            entries[-1][2].append(man_text(line))
        elif not line.startswith("."):
            entries[-1][1].append(man_text(line))
    return [(name, " ".join(words), ex) for name, words, ex in entries]


def help_option_groups(text):
    """(group, names) of each option group of --help: a heading that ends in
    ':' and one line per option below it, its names and value from column 2
    to the description at column 22."""
    groups = []
    for block in text.split("\n\n"):
        heading, *lines = block.strip("\n").split("\n")
        if heading.endswith(":") and lines and all(line.startswith("  -") for line in lines):
            groups.append((heading[:-1], [line[:22].strip() for line in lines]))
    return groups


def man_option_groups(page):
    """(group, names) of each .SS group of the manual's OPTIONS."""
    body = page.split(".SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0].split("\n")
    groups = []
    for i, line in enumerate(body):
        if line.startswith(".SS "):
            groups.append((line[4:], []))
        elif line == ".TP":
            groups[-1][1].append(man_text(body[i + 1]))
    return groups


@unittest.skipUnless(SOURCE_DIR, "KV_SOURCE_DIR not given")
class ManualPage(unittest.TestCase):
    def test_options_and_exit_statuses_are_those_of_help(self):
        help_text = fatprobe("--help").stdout
        with open(os.path.join(SOURCE_DIR, "tools", "fatprobe.1"), encoding="utf-8") as f:
            page = f.read()
        groups = help_option_groups(help_text)
        self.assertEqual([name for name, _ in groups],
                         ["What to read", "What to look for", "What to print", "The plan"])
        self.assertEqual(man_option_groups(page), groups)
        self.assertEqual(man_entries(page, "EXIT STATUS"),
                         help_entries(help_text, "Exit status:", 5))

    def test_help_is_a_screen_of_one_line_per_option(self):
        lines = fatprobe("--help").stdout.splitlines()
        self.assertLessEqual(len(lines), 80)
        self.assertLessEqual(max(len(line) for line in lines), 80)

    def test_page_renders_without_warnings(self):
        if shutil.which("man") is None:
            self.skipTest("no man")
        result = subprocess.run(["man", "--warnings", "-l", os.path.join(SOURCE_DIR, "tools",
                                                                          "fatprobe.1")],
                                capture_output=True, text=True, timeout=60,
                                env={**os.environ, "MANPAGER": "cat", "MANWIDTH": "80"})
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, "")
        self.assertIn("--codepage N", result.stdout)


@unittest.skipUnless(SOURCE_DIR and BUILD_DIR, "KV_SOURCE_DIR and KV_BUILD_DIR not given")
class RunScript(unittest.TestCase):
    def test_output_is_fatprobes_alone_and_paths_are_the_callers(self):
        caller = tempfile.mkdtemp(prefix="fatprobe-caller-")
        try:
            shutil.copy(path("floppy.img"), os.path.join(caller, "mine.img"))
            env = {**os.environ, "KV_RUN_BUILD_DIR": BUILD_DIR}
            result = subprocess.run([os.path.join(SOURCE_DIR, "run.sh"), "--json", "mine.img"],
                                    cwd=caller, capture_output=True, text=True, timeout=600,
                                    env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            doc = parse_report(result.stdout)
            self.assertEqual((doc["image"], doc["volumes"][0]["label"]), ("mine.img", "FLOPPY"))
            # The build is up to date by now: nothing but fatprobe's output.
            self.assertEqual(result.stderr, "")
        finally:
            shutil.rmtree(caller, ignore_errors=True)

    def test_without_arguments_the_demo_disk(self):
        env = {**os.environ, "KV_RUN_BUILD_DIR": BUILD_DIR}
        result = subprocess.run([os.path.join(SOURCE_DIR, "run.sh")], capture_output=True,
                                text=True, timeout=600, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("built-in demo disk: "), result.stdout[:80])


if __name__ == "__main__":
    unittest.main(verbosity=2)
