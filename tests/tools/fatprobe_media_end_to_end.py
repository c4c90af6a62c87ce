#!/usr/bin/env python3
"""How fatprobe opens what it is given, on media made by the real tools
(sfdisk, mkfs.fat, qemu-img, ewfacquire, split): the files of a container
that are not regular files are refused before the library opens them (a
FIFO would stop fatprobe for good); a split raw image of more segments
than the process may hold open files is read whole; and a few bytes do not
steer the detection of the format or the sector size.

Environment: FATPROBE, the fatprobe executable.
"""
import json
import os
import resource
import shutil
import subprocess
import tempfile
import unittest
from fatprobe_end_to_end import formats_in_help, parse_report

FATPROBE = os.environ.get("FATPROBE", "fatprobe")
WORK = None
MISSING = [t for t in ("sfdisk", "mkfs.fat", "qemu-img", "ewfacquire", "split")
           if shutil.which(t) is None]
# A FIFO without a writer blocks whoever opens it: a run that has not ended
# by then is taken as stopped.
TIMEOUT = 60


def built_formats():
    return formats_in_help(subprocess.run([FATPROBE, "--help"], capture_output=True, text=True,
                                          timeout=60).stdout)


def path(*names):
    return os.path.join(WORK, *names)


def tool(*args, stdin=None):
    subprocess.run(list(map(str, args)), check=True, capture_output=True, input=stdin, text=True,
                   timeout=300)


def fatprobe(*args, open_files=None):
    """fatprobe's result; with `open_files`, under that limit of open files."""
    limit = None
    if open_files is not None:
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
    return subprocess.run([FATPROBE, *map(str, args)], capture_output=True, text=True,
                          timeout=TIMEOUT, preexec_fn=limit)


def document(*args, **kwargs):
    result = fatprobe("--json", *args, **kwargs)
    if result.returncode not in (0, 2):
        raise AssertionError(f"fatprobe {args} exited {result.returncode}: {result.stderr}")
    return parse_report(result.stdout), result.stderr


def volumes(doc):
    return [(v["start"], v["type"], v["label"]) for v in doc["volumes"]]


def make_disk(name, size="8M"):
    """A raw disk with an MBR and one FAT16 volume labelled MEDIA at 2048."""
    image = path(name)
    tool("truncate", "-s", size, image)
    tool("sfdisk", "-q", image, stdin="label: dos\nstart=2048, type=6\n")
    sectors = os.path.getsize(image) // 512 - 2048
    tool("mkfs.fat", "-F", "16", "-s", "1", "-n", "MEDIA", "-i", "0123ABCD", "--offset=2048", image,
         sectors // 2)
    return image


def setUpModule():
    global WORK
    if MISSING:
        return
    WORK = tempfile.mkdtemp(prefix="fatprobe-media-")
    make_disk("disk.img")


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


def replace_with_fifo(file):
    os.remove(file)
    os.mkfifo(file)


@unittest.skipIf(MISSING, f"missing tools: {', '.join(MISSING)} (scripts/setup.sh installs them)")
class FilesThatAreNotRegular(unittest.TestCase):
    def refused(self, image, fmt, why):
        result = fatprobe("--json", image)
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        # The image's JSON line says what its stderr line says.
        self.assertEqual(parse_report(result.stdout),
                         {"schema": 2, "image": image, "error": lines[0][len("fatprobe: "):]})
        self.assertIn(f"'{image}'", lines[0])
        if fmt:
            self.assertIn(f"readable {fmt} image", lines[0])
        self.assertIn(why, lines[0])

    def test_the_image_itself_a_fifo(self):
        fifo = path("fifo.img")
        os.mkfifo(fifo)
        self.refused(fifo, None, "is a FIFO or pipe")

    def vmdk(self, folder, subformat):
        os.mkdir(path(folder))
        descriptor = path(folder, "disk.vmdk")
        tool("qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o", f"subformat={subformat}",
             path("disk.img"), descriptor)
        return descriptor

    def test_container_files_that_are_fifos(self):
        built = built_formats()
        cases = []
        if "VMDK" in built:
            for subformat in ("monolithicFlat", "twoGbMaxExtentSparse"):
                descriptor = self.vmdk(subformat, subformat)
                extents = sorted(n for n in os.listdir(path(subformat)) if n != "disk.vmdk")
                self.assertTrue(extents)
                # Readable before the extent is replaced.
                self.assertEqual(volumes(document(descriptor)[0]),
                                 [(2048, "FAT16", "MEDIA")])
                replace_with_fifo(path(subformat, extents[-1]))
                cases.append((f"VMDK {subformat}", descriptor, "VMDK", extents[-1]))
        if "EWF" in built:
            os.mkdir(path("set"))
            tool("ewfacquire", "-u", "-q", "-t", path("set", "evidence"), "-f", "encase6",
                 "-c", "none", "-S", str(1024 * 1024), path("disk.img"))
            self.assertTrue(os.path.exists(path("set", "evidence.E03")))
            replace_with_fifo(path("set", "evidence.E02"))
            cases.append(("EWF set", path("set", "evidence.E01"), "EWF", "evidence.E02"))
        if not cases:
            self.skipTest("this build reads no VMDK or EWF images")
        for name, image, fmt, fifo in cases:
            with self.subTest(case=name):
                self.refused(image, fmt, f"its file '{fifo}' is a FIFO or pipe")

    @unittest.skipUnless(MISSING or "VMDK" in built_formats(), "this build reads no VMDK images")
    def test_a_vmdk_extent_named_by_an_absolute_path(self):
        descriptor = self.vmdk("absolute", "monolithicFlat")
        with open(descriptor, encoding="utf-8") as f:
            text = f.read()
        extent = path("absolute", "disk-flat.vmdk")
        self.assertIn('"disk-flat.vmdk"', text)
        with open(descriptor, "w", encoding="utf-8") as f:
            f.write(text.replace('"disk-flat.vmdk"', f'"{extent}"'))
        self.refused(descriptor, "VMDK", "is named by an absolute path")


@unittest.skipIf(MISSING, f"missing tools: {', '.join(MISSING)} (scripts/setup.sh installs them)")
class SplitRawOfManySegments(unittest.TestCase):
    def test_more_segments_than_open_files(self):
        os.mkdir(path("many"))
        # 8 MiB in 7 KiB segments: 1,171 of them, under a limit of 1,024.
        tool("split", "-a", "4", "-d", "-b", "7k", path("disk.img"), path("many", "disk."))
        count = len(os.listdir(path("many")))
        self.assertGreater(count, 1100)
        raw, _ = document("--scan", path("disk.img"))
        doc, err = document("--scan", path("many", "disk.0000"), open_files=1024)
        self.assertIn(f"reading {count} segments as one image", err)
        self.assertEqual(doc["sizeBytes"], raw["sizeBytes"])
        self.assertEqual(volumes(doc), volumes(raw))
        self.assertEqual(volumes(doc), [(2048, "FAT16", "MEDIA")])


@unittest.skipIf(MISSING, f"missing tools: {', '.join(MISSING)} (scripts/setup.sh installs them)")
class DetectionNotSteeredByAFewBytes(unittest.TestCase):
    def patched(self, name, offset, data, size="8M"):
        image = make_disk(name, size)
        with open(image, "r+b") as f:
            f.seek(offset)
            f.write(data)
        return image

    def test_gpt_signature_at_4096_of_a_plain_mbr_disk(self):
        image = self.patched("efi-part.img", 4096, b"EFI PART")
        doc, _ = document(image)
        self.assertEqual(doc["sectorSize"]["bytes"], 512)
        self.assertEqual(doc["partitionTable"], "mbr")
        self.assertEqual(volumes(doc), [(2048, "FAT16", "MEDIA")])

    def vhd_footer(self):
        vhd = path("one-mib.vhd")
        tool("qemu-img", "create", "-f", "vpc", "-o", "subformat=fixed,force_size=on", vhd, "1M")
        self.assertEqual(os.path.getsize(vhd), 1024 * 1024 + 512)
        with open(vhd, "rb") as f:
            f.seek(-512, os.SEEK_END)
            footer = f.read()
        self.assertEqual(footer[:8], b"conectix")
        return vhd, footer

    def test_raw_disk_whose_last_sector_is_a_fixed_vhd_footer(self):
        _, footer = self.vhd_footer()
        image = self.patched("footer.img", 8 * 1024 * 1024 - 512, footer)
        doc, err = document(image)
        self.assertEqual(doc["sizeBytes"], 8 * 1024 * 1024)
        self.assertEqual(volumes(doc), [(2048, "FAT16", "MEDIA")])
        self.assertIn("footer of a fixed VHD of 1048576 bytes", err)
        self.assertIn("reading it as a raw image", err)
        self.assertEqual(len(err.splitlines()), 1, err)

    def test_container_magic_over_the_boot_code_of_a_raw_disk(self):
        """The first bytes of each container read: a raw disk (an MBR, a
        GPT, a lone boot sector) is read as one, with a warning; a file that
        holds none of these is still no readable container."""
        gpt = path("gpt.img")
        tool("truncate", "-s", "8M", gpt)
        tool("sfdisk", "-q", gpt,
             stdin="label: gpt\nstart=2048, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n")
        tool("mkfs.fat", "-F", "16", "-s", "1", "-n", "MEDIA", "-i", "0123ABCD", "--offset=2048",
             gpt, "4096")
        floppy = path("floppy.img")
        tool("mkfs.fat", "-C", "-F", "12", "-n", "FLOPPY", floppy, "1440")
        magics = {"VHDX": b"vhdxfile", "QCOW": b"QFI\xfb", "VMDK": b"KDMV",
                  "EWF": b"EVF\x09\x0d\x0a\xff\x00", "descriptor": b"# Disk DescriptorFile\n"}
        for (kind, disk, holds), (fmt, magic) in (
                (k, m) for k in (("MBR", "disk.img", "an MBR"), ("GPT", gpt, "a GPT"),
                                 ("boot sector", floppy, "a boot sector"))
                for m in magics.items()):
            if kind == "boot sector" and fmt == "descriptor":
                continue  # the descriptor's line covers the parameter block
            with self.subTest(disk=kind, magic=fmt):
                image = path("magic.img")
                shutil.copy(path(disk) if kind == "MBR" else disk, image)
                with open(image, "r+b") as f:
                    f.write(magic)
                result = fatprobe("--json", image)
                self.assertIn(result.returncode, (0, 2), result.stderr)
                self.assertIn(f"and it holds {holds}; reading it as a raw image (--format raw",
                              result.stderr)
                doc = parse_report(result.stdout)
                self.assertEqual(doc["sizeBytes"], os.path.getsize(image))
                if kind != "boot sector":  # there the magic took the jump
                    self.assertEqual(volumes(doc), [(2048, "FAT16", "MEDIA")])
        blank = path("blank.img")
        tool("truncate", "-s", "1M", blank)
        with open(blank, "r+b") as f:
            f.write(b"vhdxfile")
        result = fatprobe(blank)
        self.assertEqual(result.returncode, 1)
        self.assertIn("VHDX", result.stderr)

    def test_boot_sector_of_sectors_larger_than_the_image(self):
        # A floppy's boot sector claiming 32,768-byte sectors, cut to 20,000
        # bytes: read in 512-byte sectors, with and without a scan.
        image = path("claims-32k.img")
        tool("mkfs.fat", "-C", "-F", "12", image, "1440")
        with open(image, "r+b") as f:
            f.seek(11)
            f.write((32768).to_bytes(2, "little"))
        os.truncate(image, 20000)
        for args in ((), ("--scan",)):
            with self.subTest(args=args):
                doc, _ = document(*args, image)
                self.assertEqual(doc["sectorSize"], {"bytes": 512, "source": "default"})

    def test_format_raw_reads_a_container_as_it_is(self):
        vhd, _ = self.vhd_footer()
        doc, err = document("--format", "raw", vhd)
        self.assertEqual(doc["sizeBytes"], os.path.getsize(vhd))
        # Read as raw, the image begins with the disk's blank first sector.
        self.assertEqual(doc["notices"], [f"sector 0 of '{vhd}' is blank (all zeros): no "
                                          "partition table or volume starts there; --scan looks "
                                          "for volumes at every sector"])
        self.assertEqual(err, "fatprobe: " + doc["notices"][0] + "\n")
        if "VHD" in built_formats():
            self.assertEqual(document(vhd)[0]["sizeBytes"], 1024 * 1024)
        # Nor is a first segment read with those after it.
        os.mkdir(path("split"))
        tool("split", "-d", "-b", "1M", path("disk.img"), path("split", "disk."))
        doc, err = document("--format=raw", path("split", "disk.00"))
        self.assertEqual(doc["sizeBytes"], 1024 * 1024)
        self.assertNotIn("segments as one image", err)
        result = fatprobe("--format", "vhd", vhd)
        self.assertEqual(result.returncode, 1)
        self.assertIn("--format must be raw or auto", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
