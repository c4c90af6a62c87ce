#!/usr/bin/env python3
"""fatprobe end to end: disk images made here by sfdisk, sgdisk, mkfs.fat and
mkudffs, analysed by the built fatprobe (which loads the real module by its
file name), and checked against what blkid says about the same partitions.

Environment: FATPROBE, the fatprobe executable.
"""
import json
import os
import re
import shlex
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest

import restore_plan_check

FATPROBE = os.environ.get("FATPROBE", "fatprobe")
SECTOR = 512
WORK = None  # the folder of the images, made once for all tests


SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tools",
                      "fatprobe.schema.json")
_validators = {}


SOURCE_FORMATS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                              "tools", "media", "formats")


def source_formats():
    """The container formats the source reads where their libraries are
    found: those of kContainers in DiskImage.cpp, by the names that
    ImageFormatName gives them (as --help lists them)."""
    with open(os.path.join(SOURCE_FORMATS, "DiskImage.cpp"), encoding="utf-8") as f:
        table = f.read().split("kContainers[] = {", 1)[1].split("};", 1)[0]
    with open(os.path.join(SOURCE_FORMATS, "ImageFormat.cpp"), encoding="utf-8") as f:
        names = dict(re.findall(r'case ImageFormat::(k\w+): return "([^"]+)";', f.read()))
    formats = {names[kind] for kind in re.findall(r"\{ImageFormat::(k\w+),", table)}
    assert formats, "no container formats found in DiskImage.cpp"
    return formats


def formats_in_help(help_text):
    """The container formats a build reads, as its --help lists them. Where
    the build must read every one (FATPROBE_REQUIRE_ALL=1, set by the
    KV_REQUIRE_ALL build of the project's own test run), one of the
    source's formats missing from it fails the test here: no form of it is
    left out quietly."""
    text = " ".join(help_text.split())
    listed = text.split("This build reads: ", 1)[1].split(".", 1)[0]
    built = set(listed.split(", ")) - {"raw images and devices", "split raw images"}
    if os.environ.get("FATPROBE_REQUIRE_ALL") == "1":
        missing = source_formats() - built
        if missing:
            raise AssertionError(f"this build reads no {', '.join(sorted(missing))} images, "
                                 "which the source reads and the test run requires")
    return built


def compressed_clusters(qcow2):
    """(file offset, sectors) of each compressed cluster a QCOW2 maps."""
    data = open(qcow2, "rb").read()
    bits, = struct.unpack_from(">I", data, 20)
    l1_entries, l1_offset = struct.unpack_from(">IQ", data, 36)
    offset_bits = 62 - (bits - 8)
    for i in range(l1_entries):
        table = struct.unpack_from(">Q", data, l1_offset + 8 * i)[0] & 0x00fffffffffffe00
        for j in range(table and (1 << bits) // 8):
            entry, = struct.unpack_from(">Q", data, table + 8 * j)
            if entry >> 62 & 1:
                yield (entry & ((1 << offset_bits) - 1),
                       ((entry & ~(1 << 62)) >> offset_bits) + 1)


def parse_report(text):
    """One line of fatprobe --json, parsed and checked against the installed
    schema: an undocumented key, or a value of the wrong kind, fails the test
    with the path to the key that is wrong."""
    import jsonschema
    doc = json.loads(text)
    kind = "failure" if isinstance(doc, dict) and "error" in doc and "volumes" not in doc \
        else "report"
    if kind not in _validators:
        with open(SCHEMA, encoding="utf-8") as f:
            schema = json.load(f)
        root = {"$schema": schema["$schema"], "$ref": f"#/$defs/{kind}", "$defs": schema["$defs"]}
        _validators[kind] = jsonschema.Draft202012Validator(root)
    error = jsonschema.exceptions.best_match(_validators[kind].iter_errors(doc))
    if error is not None:
        where = "/".join(map(str, error.absolute_path)) or "(the document)"
        raise AssertionError(f"fatprobe's JSON does not fit {kind} in the schema at {where}: "
                             f"{error.message}")
    return doc


def fatprobe(*args, cwd=None, prefix=()):
    return subprocess.run([*prefix, FATPROBE, *map(str, args)], capture_output=True, text=True,
                          timeout=120, cwd=cwd)


def fatprobe_json(*args):
    result = fatprobe("--json", *args)
    if result.returncode != 0:
        raise AssertionError(f"fatprobe {args} exited {result.returncode}: {result.stderr}")
    return parse_report(result.stdout)


def tool(*args, stdin=None):
    subprocess.run(list(map(str, args)), check=True, capture_output=True, input=stdin, text=True)


def path(name):
    return os.path.join(WORK, name)


def blkid(image, start, sectors=None):
    """blkid's low-level probe of the bytes of one partition."""
    args = ["blkid", "-p", "-o", "export", "-O", str(start * SECTOR)]
    if sectors:
        args += ["-S", str(sectors * SECTOR)]
    out = subprocess.run(args + [image], capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def partitions(image):
    """(number, start, sectors) of each partition, as sfdisk reads the table."""
    table = json.loads(subprocess.run(["sfdisk", "-J", image], capture_output=True, text=True,
                                      check=True).stdout)["partitiontable"]
    result = []
    for p in table["partitions"]:
        number = int(p["node"][len(image):])
        if p.get("type") in ("5", "f", "85"):
            continue  # the extended partition holds no volume of its own
        result.append((number, p["start"], p["size"], p.get("name")))
    return result


def mkfat(image, start, sectors, bits, label, serial, *extra):
    if bits == 16 and not extra:
        extra = ("-s", "1")  # small FAT16 volumes need small clusters to stay FAT16
    tool("mkfs.fat", "-F", bits, "-n", label, "-i", serial, f"--offset={start}", *extra, image,
         sectors // 2)


def make_mbr_disk():
    image = path("mbr.img")
    tool("truncate", "-s", "96M", image)
    tool("sfdisk", "-q", image, stdin="label: dos\n"
         "start=2048, size=16384, type=1\n"
         "start=18432, size=32768, type=e\n"
         "start=51200, type=5\n"
         "start=53248, size=81920, type=c\n"
         "start=137216, size=16384, type=6\n")
    mkfat(image, 2048, 16384, 12, "PART12", "1234ABCD")
    mkfat(image, 18432, 32768, 16, "PRIMARY16", "16160001")
    mkfat(image, 53248, 81920, 32, "LOGICAL32", "32320005", "-s", "1")
    mkfat(image, 137216, 16384, 16, "LOGICAL16", "16160006")


def make_gpt_disk():
    image = path("gpt.img")
    tool("truncate", "-s", "80M", image)
    tool("sgdisk", "-o", "-n", "1:2048:+8M", "-t", "1:ef00", "-c", "1:EFI System",
         "-n", "2:0:+40M", "-t", "2:0700", "-c", "2:Big FAT32",
         "-n", "3:0:+8M", "-t", "3:0700", "-c", "3:Small FAT12", image)
    for (number, start, sectors, _), (bits, label, serial, *extra) in zip(
            partitions(image), [(16, "ESP", "EF00EF00"), (32, "BIG32", "B1632000", "-s", "1"),
                                (12, "SMALL12", "5A11A12A")]):
        mkfat(image, start, sectors, bits, label, serial, *extra)


def make_scan_disk():
    """One partition, and volumes written at odd sectors outside it."""
    image = path("scan.img")
    tool("truncate", "-s", "80M", image)
    tool("sfdisk", "-q", image, stdin="label: dos\nstart=2048, size=32768, type=e\n")
    mkfat(image, 2048, 32768, 16, "INSIDE", "0000BEEF")
    mkfat(image, 40001, 81920, 32, "LOST32", "DEAD0032", "-s", "1")
    mkfat(image, 130001, 8192, 12, "LOST12", "DEAD0012")


def make_loop_disk():
    """Three logical partitions whose last EBR links back to the second."""
    image = path("loop.img")
    tool("truncate", "-s", "32M", image)
    tool("sfdisk", "-q", image, stdin="label: dos\n"
         "start=2048, type=5\n"
         "start=4096, size=8192, type=6\n"
         "start=14336, size=8192, type=6\n"
         "start=24576, size=8192, type=6\n")
    for start, label in ((4096, "LOOP5"), (14336, "LOOP6"), (24576, "LOOP7")):
        mkfat(image, start, 8192, 16, label, "00000000")
    with open(image, "r+b") as f:
        ebrs = [2048]
        while True:  # follow the chain as sfdisk wrote it
            f.seek(ebrs[-1] * SECTOR + 446 + 16)
            link = f.read(16)
            if link[4] == 0:
                break
            ebrs.append(2048 + struct.unpack_from("<I", link, 8)[0])
        assert len(ebrs) == 3, ebrs
        f.seek(ebrs[2] * SECTOR + 446 + 16)
        f.write(bytes([0, 0, 0, 0, 5, 0, 0, 0]) + struct.pack("<II", ebrs[1] - 2048, 1))


def corrupt(source, name, offset):
    image = path(name)
    shutil.copy(source, image)
    with open(image, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0xFF]))
    return image


def make_dated_floppy():
    """A superfloppy whose root directory holds, before the label, an entry
    with month 13 in its write date and hour 25 in its write time."""
    image = path("dated.img")
    tool("mkfs.fat", "-C", "-n", "DATED", "-i", "DA7ED000", image, 1440)
    with open(image, "r+b") as f:
        boot = f.read(SECTOR)
        reserved, fats = struct.unpack_from("<HB", boot, 14)
        fat_sectors = struct.unpack_from("<H", boot, 22)[0]
        root = (reserved + fats * fat_sectors) * SECTOR
        f.seek(root)
        label = f.read(32)
        entry = bytearray(b"BADDATE TXT" + bytes(21))
        entry[11] = 0x20
        struct.pack_into("<HH", entry, 22, 25 << 11, (44 << 9) | (13 << 5) | 1)
        f.seek(root)
        f.write(bytes(entry) + label)


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="fatprobe-")
    os.chmod(WORK, 0o755)  # reachable by the unprivileged run of the permission test
    make_mbr_disk()
    make_gpt_disk()
    make_scan_disk()
    make_loop_disk()
    make_dated_floppy()
    tool("mkfs.fat", "-C", "-n", "FLOPPY", "-i", "0F10FF00", path("floppy.img"), 1440)
    tool("mkudffs", "-b", "2048", "--media-type=hd", "--lvid=UDFTEST", "--vid=UDFTEST",
         path("udf.img"), 8192)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class PartitionedDisks(unittest.TestCase):
    def check_against_blkid(self, image, expected_table):
        doc = fatprobe_json(image)
        self.assertEqual(doc["partitionTable"], expected_table)
        table = fatprobe(image).stdout.splitlines()
        volumes = {v["start"]: v for v in doc["volumes"]}
        for number, start, sectors, name in partitions(image):
            with self.subTest(partition=number):
                probe = blkid(image, start, sectors)
                v = volumes[start]
                self.assertEqual(v["partition"], number)
                self.assertEqual(v["type"], probe["VERSION"])
                self.assertEqual(v["label"], probe["LABEL"])
                self.assertEqual(v["serial"], probe["UUID"])
                self.assertEqual(v["uuid"], probe["UUID"])
                self.assertEqual(v["sizeBytes"], sectors * SECTOR)
                if name is not None:
                    self.assertEqual(v["partitionName"], name)
                row = next(line.split() for line in table if line.split()[0] == str(start))
                for field in (probe["VERSION"], probe["LABEL"], probe["UUID"]):
                    self.assertIn(field, row)
        return doc

    def check_export_against_blkid(self, image):
        """The keys fatprobe --export and blkid both write agree: the volume's
        with blkid's probe of the partition, the table's with its probe of
        the disk, the partition entry's with the table as sfdisk reads it
        (blkid gives those only for a partition's own device)."""
        result = fatprobe("--export", image)
        self.assertEqual(result.returncode, 0, result.stderr)
        blocks = [dict(word.split("=", 1) for word in shlex.split(block))
                  for block in result.stdout.split("\n\n")]
        disk = blkid(image, 0)
        table = json.loads(subprocess.run(["sfdisk", "-J", image], capture_output=True,
                                          text=True, check=True).stdout)["partitiontable"]
        entries = {int(p["node"][len(image):]): p for p in table["partitions"]}
        for block in blocks:
            number = int(block["PART_ENTRY_NUMBER"])
            with self.subTest(partition=number):
                probe = blkid(image, int(block["START"]), int(block["SIZE"]) // SECTOR)
                both = set(block) & set(probe) - {"DEVNAME"}
                self.assertTrue({"TYPE", "VERSION", "LABEL", "LABEL_FATBOOT", "UUID",
                                 "BLOCK_SIZE"} <= both, both)
                self.assertEqual({k: block[k] for k in both}, {k: probe[k] for k in both})
                self.assertEqual((block["PTTYPE"], block["PTUUID"]),
                                 (disk["PTTYPE"], disk["PTUUID"]))
                self.assertEqual(block["PART_ENTRY_SCHEME"], disk["PTTYPE"])
                entry = entries[number]
                if disk["PTTYPE"] == "gpt":
                    self.assertEqual(block["PART_ENTRY_TYPE"], entry["type"].lower())
                    self.assertEqual(block["PART_ENTRY_UUID"], entry["uuid"].lower())
                    self.assertEqual(block["PART_ENTRY_NAME"], entry["name"])
                else:
                    self.assertEqual(block["PART_ENTRY_TYPE"], "0x" + entry["type"])
                    self.assertEqual(block["PART_ENTRY_UUID"], f"{disk['PTUUID']}-{number:02x}")
        return blocks

    def test_mbr_with_logical_partitions(self):
        doc = self.check_against_blkid(path("mbr.img"), "mbr")
        self.assertEqual([v["partition"] for v in doc["volumes"]], [1, 2, 5, 6])
        self.assertEqual(doc["warnings"], [])
        blocks = self.check_export_against_blkid(path("mbr.img"))
        self.assertEqual([b["PART_ENTRY_NUMBER"] for b in blocks], ["1", "2", "5", "6"])

    def test_gpt_disk(self):
        doc = self.check_against_blkid(path("gpt.img"), "gpt")
        self.assertFalse(doc["gptBackupUsed"])
        self.assertEqual(doc["partitions"][0]["typeGuid"], "C12A7328-F81F-11D2-BA4B-00A0C93EC93B")
        self.assertEqual(len(self.check_export_against_blkid(path("gpt.img"))), 3)

    def test_damaged_primary_gpt_uses_backup(self):
        good = fatprobe_json(path("gpt.img"))
        for name, offset in (("header", SECTOR + 40), ("entries", 2 * SECTOR + 60)):
            with self.subTest(damaged=name):
                image = corrupt(path("gpt.img"), f"gpt-{name}.img", offset)
                result = fatprobe("--json", image)
                self.assertEqual(result.returncode, 0)
                doc = parse_report(result.stdout)
                self.assertTrue(doc["gptBackupUsed"])
                self.assertEqual(doc["volumes"], good["volumes"])
                self.assertIn("backup header", result.stderr)

    def test_looping_extended_chain_is_cut_off(self):
        result = fatprobe("--json", path("loop.img"))
        self.assertEqual(result.returncode, 0)
        doc = parse_report(result.stdout)
        self.assertEqual([(v["partition"], v["label"]) for v in doc["volumes"]],
                         [(5, "LOOP5"), (6, "LOOP6"), (7, "LOOP7")])
        self.assertIn("loops back", doc["warnings"][0])


class WholeDisks(unittest.TestCase):
    def test_superfloppy_is_one_volume_at_sector_0(self):
        doc = fatprobe_json(path("floppy.img"))
        probe = blkid(path("floppy.img"), 0)
        self.assertEqual(doc["partitionTable"], "none")
        (v,) = doc["volumes"]
        self.assertEqual((v["start"], v["source"], v["type"], v["label"], v["serial"]),
                         (0, "disk", probe["VERSION"], probe["LABEL"], probe["UUID"]))

    def test_restore_plan_leaves_the_superfloppy_whole(self):
        script, copy = restore_plan_check.propose_and_check(path("floppy.img"))
        self.assertIn("0 partition(s) added", script)
        self.assertNotIn("start=", script)
        # No table is written into its boot sector.
        with open(path("floppy.img"), "rb") as old, open(copy, "rb") as new:
            self.assertEqual(new.read(SECTOR), old.read(SECTOR))
        probe = blkid(copy, 0)
        self.assertEqual((probe["TYPE"], probe["LABEL"], probe["UUID"]),
                         ("vfat", "FLOPPY", "0F10-FF00"))

    def test_udf_with_its_own_sector_size(self):
        self.assertEqual(blkid(path("udf.img"), 0)["TYPE"], "udf")
        doc = fatprobe_json("--sector-size", 2048, path("udf.img"))
        self.assertEqual(doc["sectorSize"], {"bytes": 2048, "source": "option"})
        self.assertEqual([(v["start"], v["type"]) for v in doc["volumes"]], [(0, "UDF")])

    def test_date_and_time_checks_reach_the_module(self):
        cases = [("no checks", [], "DATED"), ("dates", ["--check-dates"], ""),
                 ("times", ["--check-times"], ""), ("both", ["--check-dates", "--check-times"], "")]
        for name, flags, label in cases:
            with self.subTest(checks=name):
                (v,) = fatprobe_json(*flags, path("dated.img"))["volumes"]
                self.assertEqual((v["type"], v["label"]), ("FAT12", label))

    def test_start_analyses_one_sector(self):
        doc = fatprobe_json("--start", 53248, path("mbr.img"))
        self.assertEqual([(v["start"], v["source"], v["label"]) for v in doc["volumes"]],
                         [(53248, "start", "LOGICAL32")])


class Scan(unittest.TestCase):
    def test_finds_lost_volumes_and_reports_backups(self):
        image = path("scan.img")
        doc = fatprobe_json("--scan", image)
        found = [(v["start"], v["type"], v["label"], v["source"], v["backupOf"])
                 for v in doc["volumes"]]
        self.assertEqual(found, [(2048, "FAT16", "INSIDE", "partition", None),
                                 (40001, "FAT32", "LOST32", "scan", None),
                                 # read from the copy, the root directory is not found
                                 (40007, "FAT32", "", "backup", 40001),
                                 (130001, "FAT12", "LOST12", "scan", None)])
        for start in (40001, 130001):
            v = next(v for v in doc["volumes"] if v["start"] == start)
            probe = blkid(image, start)
            self.assertEqual((v["type"], v["label"], v["serial"]),
                             (probe["VERSION"], probe["LABEL"], probe["UUID"]))
        self.assertEqual(doc["scan"]["sectors"], 163840)
        table = fatprobe("--scan", image).stdout
        self.assertNotIn("40007", table)
        self.assertIn("1 copy of the volumes above not shown", table)
        self.assertIn("backup of 40001", fatprobe("--scan", "--all", image).stdout)

    def test_range_limits_the_scan(self):
        # (range, its first and last sector, sectors scanned, starts found)
        for given, first, last, sectors, found in (("40000-40010", 40000, 40010, 11, [40001, 40007]),
                                                   ("40001-40001", 40001, 40001, 1, [40001])):
            with self.subTest(range=given):
                doc = fatprobe_json(f"--scan={given}", path("scan.img"))
                self.assertEqual((doc["scan"]["first"], doc["scan"]["last"],
                                  doc["scan"]["sectors"]), (first, last, sectors))
                self.assertEqual(
                    [v["start"] for v in doc["volumes"] if v["source"] != "partition"], found)

    def test_scan_of_the_demo_disk_finds_its_partitions(self):
        doc = fatprobe_json("--demo", "--scan")
        starts = {v["start"]: v for v in doc["volumes"]}
        for p in doc["partitions"]:
            self.assertEqual(starts[p["start"]]["source"], "partition")
        self.assertEqual(starts[75782]["backupOf"], 75776)


class Demo(unittest.TestCase):
    def test_demo_disk_is_analysed_when_asked(self):
        result = fatprobe("--demo", "--json")
        self.assertEqual(result.returncode, 0)
        self.assertIn("demo", result.stderr)
        doc = parse_report(result.stdout)
        self.assertTrue(doc["demo"])
        self.assertIsNone(doc["image"])
        self.assertEqual([(v["type"], v["label"]) for v in doc["volumes"]],
                         [("FAT12", "DEMO FAT12"), ("FAT16", "DEMO FAT16"),
                          ("FAT32", "DEMO FAT32"), ("BitLocker", ""), ("UDF", "")])
        self.assertIn("built-in demo disk", fatprobe("--demo").stdout)

    def test_values_nothing_gave_are_null(self):
        """BitLocker and UDF give no size, serial or first data sector; a FAT
        volume's uuid is its serial as blkid writes it, and a label's source
        is named only where there is a label."""
        unknown = ("totalSectors", "sizeBytes", "uuid", "serial", "serialNumber", "labelSource",
                   "firstDataSector", "firstDataOffset", "moduleFirstDataSector")
        volumes = {v["type"]: v for v in fatprobe_json("--demo")["volumes"]}
        for kind in ("BitLocker", "UDF"):
            with self.subTest(kind=kind):
                self.assertEqual({k: volumes[kind][k] for k in unknown}, dict.fromkeys(unknown))
        for kind, uuid in (("FAT12", "1212-ABCD"), ("FAT16", "1616-ABCD"), ("FAT32", "3232-ABCD")):
            with self.subTest(kind=kind):
                v = volumes[kind]
                self.assertEqual((v["uuid"], v["serial"], v["labelSource"]),
                                 (uuid, uuid, "root directory"))
        image = path("nolabel.img")
        tool("mkfs.fat", "-C", "-i", "00C0FFEE", image, 1440)
        (v,) = fatprobe_json(image)["volumes"]
        self.assertEqual((v["label"], v["labelSource"], v["uuid"]), ("", None, "00C0-FFEE"))
        self.assertEqual(blkid(image, 0)["UUID"], "00C0-FFEE")

    def test_without_an_image_only_the_usage_and_a_failure(self):
        # As from `find ... | xargs fatprobe --json` when find found nothing:
        # no demo document may pass for the batch's result.
        for args in ([], ["--json"], ["--scan"], ["--export", "--check-dates"]):
            with self.subTest(args=args):
                result = fatprobe(*args)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertTrue(result.stderr.startswith("Usage: fatprobe [OPTIONS] IMAGE...\n"),
                                result.stderr)
                self.assertIn("--demo", result.stderr)
                self.assertIn("fatprobe --help", result.stderr)

    def test_demo_takes_no_image(self):
        result = fatprobe("--demo", path("floppy.img"))
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertIn("--demo takes no image", result.stderr)

    def test_help_names_every_option(self):
        result = fatprobe("--help")
        self.assertEqual(result.returncode, 0)
        for option in ("--start", "--scan", "--sector-size", "--threads", "--check-dates",
                       "--check-times", "--json", "--help"):
            self.assertIn(option, result.stdout)
        self.assertIn("fatprobe --scan 0-2097151 disk.img", result.stdout)


class Batch(unittest.TestCase):
    def test_names_that_are_not_utf8_are_told_apart(self):
        # A stray byte 0xFF and the character U+00FF read alike in "image";
        # imageHex gives the bytes of the first, and null for the second.
        stray = os.fsdecode(os.path.join(os.fsencode(WORK), b"ev\xff.img"))
        latin = path("ev\u00ff.img")
        for name in (stray, latin):
            shutil.copy(path("floppy.img"), name)
        gone = os.fsdecode(os.path.join(os.fsencode(WORK), b"gone\xfe.img"))
        result = fatprobe("--json", stray, latin, gone, path("gone.img"))
        docs = [parse_report(line) for line in result.stdout.splitlines()]
        self.assertEqual(docs[0]["image"], docs[1]["image"])
        self.assertEqual([d.get("imageHex") for d in docs],
                         [os.fsencode(stray).hex().upper(), None,
                          os.fsencode(gone).hex().upper(), None])
        self.assertEqual(set(docs[3]), {"schema", "image", "error"})

    def test_json_lines_name_every_image_in_order(self):
        missing = path("batch-missing.img")
        tiny = path("batch-tiny.img")
        with open(tiny, "wb") as f:
            f.write(bytes(100))
        quoted = path('batch "quoted"\\.img')  # a name the JSON form must escape
        images = [path("floppy.img"), missing, WORK, path("mbr.img"), tiny, quoted]
        result = fatprobe("--json", *images)
        self.assertEqual(result.returncode, 0, result.stderr)
        docs = [parse_report(line) for line in result.stdout.splitlines()]
        self.assertEqual([d["image"] for d in docs], images)
        failed = [d for d in docs if "error" in d]
        self.assertEqual([d["image"] for d in failed], [missing, WORK, tiny, quoted])
        for d in failed:
            self.assertEqual(set(d), {"schema", "image", "error"})
            self.assertNotIn("\n", d["error"])
        # Each error line on stderr too, word for word.
        self.assertEqual([line for line in result.stderr.splitlines() if "warning" not in line],
                         ["fatprobe: " + d["error"] for d in failed])
        self.assertEqual([v["label"] for v in docs[0]["volumes"]], ["FLOPPY"])

    def test_other_forms_print_nothing_for_a_failed_image(self):
        missing = path("batch-missing.img")
        for args in ([missing], ["--export", missing], ["--scan", "--sfdisk", missing]):
            with self.subTest(args=args[:-1]):
                result = fatprobe(*args)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_all_failed_fails(self):
        result = fatprobe("--json", path("batch-missing.img"), WORK)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(result.stdout.splitlines()), 2)


class Errors(unittest.TestCase):
    def test_each_error_gives_its_status_and_one_line(self):
        empty = path("empty.img")
        open(empty, "w").close()
        tiny = path("tiny.img")
        with open(tiny, "wb") as f:
            f.write(bytes(100))
        cases = [
            ("missing", [path("missing.img")], 1, "no such file or directory"),
            ("directory", [WORK], 1, "is a directory"),
            ("empty", [empty], 1, "empty"),
            ("smaller than a sector", [tiny], 1, "smaller than one 512-byte sector"),
            ("unknown option", ["--frobnicate", empty], 1, "unknown option"),
            ("missing value", ["--start"], 1, "needs a value"),
            ("bad number", ["--start", "12x"], 1, "needs a number"),
            ("bad sector size", ["--sector-size", "1000"], 1, "power of two"),
            ("reversed range", ["--scan=9-3"], 1, "ends before it starts"),
            ("start with scan", ["--start", "0", "--scan"], 1, "cannot be used together"),
            # The parser's edges: a flag takes no value, an empty value is a
            # value, '-' and a digit is an option, and "--" ends the options.
            ("flag given a value", ["--json=1", empty], 1, "option --json takes no value"),
            ("flag given an empty value", ["--json=", empty], 1, "option --json takes no value"),
            ("flag given a value it could mean", ["--json=true", empty], 1,
             "option --json takes no value"),
            ("empty value", ["--svg=", empty], 1, "--svg needs a file name"),
            ("empty number", ["--start=", empty], 1, "needs a number, not ''"),
            ("empty range", ["--scan=", empty], 1, "needs a range FIRST-LAST, not ''"),
            ("negative number", ["-5", empty], 1, "unknown option '-5'"),
            ("short options run together", ["-hx"], 1, "unknown option '-hx'"),
            ("option after --", ["--", "--demo"], 1, "cannot open '--demo'"),
        ]
        for name, args, status, reason in cases:
            with self.subTest(case=name):
                result = fatprobe(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(reason, lines[0])
                if name in ("missing", "directory", "empty", "smaller than a sector"):
                    self.assertIn(args[0], lines[0])  # an error opening names the image

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    def test_output_that_cannot_be_written_fails(self):
        # Every form, --help and a batch: a truncated document or script
        # must not pass for a whole one.
        cases = [
            ("table", [path("floppy.img")]),
            ("json", ["--json", path("floppy.img")]),
            ("export", ["--export", path("floppy.img")]),
            ("sfdisk", ["--scan", "--sfdisk", path("floppy.img")]),
            ("batch", [path("floppy.img"), path("mbr.img"), path("gpt.img")]),
            ("help", ["--help"]),
        ]
        for name, args in cases:
            with self.subTest(case=name), open("/dev/full", "w") as full:
                result = subprocess.run([FATPROBE, *args], stdout=full, stderr=subprocess.PIPE,
                                        text=True, timeout=120)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.splitlines(),
                                 ["fatprobe: cannot write to standard output: "
                                  "No space left on device"])

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    def test_warnings_that_cannot_be_written_fail(self):
        # A warning lost on stderr fails the run in every form; a run with
        # nothing to say there still succeeds.
        past_end = ["--scan=0-99999999", path("floppy.img")]
        cases = [
            ("table", past_end, 1),
            ("json", ["--json", *past_end], 1),
            ("sfdisk", ["--sfdisk", *past_end], 1),
            ("nothing said", [path("floppy.img")], 0),
        ]
        for name, args, status in cases:
            with self.subTest(case=name), open("/dev/full", "w") as full:
                result = subprocess.run([FATPROBE, *args], stdout=subprocess.PIPE, stderr=full,
                                        text=True, timeout=120)
                self.assertEqual(result.returncode, status)
                self.assertTrue(result.stdout)

    def test_permission_denied(self):
        image = path("secret.img")
        shutil.copy(path("floppy.img"), image)
        os.chmod(image, 0)
        prefix = ()
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("running as root without setpriv")
            prefix = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        result = fatprobe(image, prefix=prefix)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.splitlines(),
                         [f"fatprobe: cannot open '{image}': permission denied"])

    def test_module_is_not_taken_from_the_current_directory(self):
        # fatprobe copied alone to another folder, started from the folder of
        # the real module: it must not find the module there.
        lonely = tempfile.mkdtemp(prefix="fatprobe-alone-")
        try:
            copy = os.path.join(lonely, "fatprobe")
            shutil.copy(FATPROBE, copy)
            os.chmod(copy, stat.S_IRWXU)
            result = subprocess.run([copy, path("floppy.img")], capture_output=True, text=True,
                                    cwd=os.path.dirname(FATPROBE), timeout=60)
            self.assertEqual(result.returncode, 1)
            self.assertIn("cannot load KvFATFileSystemAnalyser.dll", result.stderr)
        finally:
            shutil.rmtree(lonely, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
