#!/usr/bin/env python3
"""fatprobe --svg end to end: a disk made by sfdisk and mkfs.fat, with a
volume lost beyond its table and a label patched to hold markup, quotes and
an escape; the picture parses as XML, names every volume's label and start,
keeps the hostile label as text, and renders in headless Chromium to more
than a blank page. The file is written whole, never over the image or a
device.

Environment: FATPROBE, the fatprobe executable.
   fatprobe_picture_end_to_end.py --docs FILE   writes the picture of the
   test disk to FILE (docs/disk-picture.svg) and exits.
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

FATPROBE = os.environ.get("FATPROBE", "fatprobe")
WORK = None
SVG_NS = "{http://www.w3.org/2000/svg}"
HOSTILE = b"<script>\"'\x1b"  # 11 bytes: a whole FAT label


def fatprobe(*args, cwd=None):
    return subprocess.run([FATPROBE, *map(str, args)], capture_output=True, timeout=120, cwd=cwd)


def tool(*args, stdin=None):
    subprocess.run(list(map(str, args)), check=True, capture_output=True, input=stdin)


def make_disk(folder):
    """Two partitions, the second's label hostile, and a FAT16 volume past
    the table at an odd sector."""
    image = os.path.join(folder, "disk.img")
    tool("truncate", "-s", "96M", image)
    tool("sfdisk", "-q", image, stdin=b"label: dos\nstart=2048, size=16384, type=6\n"
         b"start=18432, size=8192, type=1\n")
    for start, sectors, bits, cluster, label, serial in (
            (2048, 16384, 16, 1, "PART16", "16160001"),
            (18432, 8192, 12, 4, "QQQQQQQQQQQ", "12120002"),
            (100001, 32768, 16, 1, "LOST16", "DEAD0016")):
        tool("mkfs.fat", "-F", bits, "-n", label, "-i", serial, "-s", cluster,
             f"--offset={start}", image, sectors // 2)
    with open(image, "r+b") as f:
        data = f.read()
        # The boot sector's copy of the label and the root directory's entry.
        at = data.find(b"QQQQQQQQQQQ")
        while at >= 0:
            f.seek(at)
            f.write(HOSTILE)
            at = data.find(b"QQQQQQQQQQQ", at + 1)
    return image


def png_colours(path):
    """The distinct colours of an 8-bit RGB or RGBA PNG, decoded here."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    assert depth == 8 and colour in (2, 6), (depth, colour)
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    previous = bytearray(stride)
    colours = set()
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        colours.update(bytes(row[i:i + 3]) for i in range(0, stride, bpp))
        previous = row
    return colours


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="fatprobe-picture-")
    make_disk(WORK)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class Picture(unittest.TestCase):
    def picture(self, name, *extra):
        out = os.path.join(WORK, name)
        result = fatprobe("--scan", "--svg", out, *extra, "disk.img", cwd=WORK)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, "rb") as f:
            return out, f.read(), result

    def test_names_every_volume_and_keeps_the_hostile_label_as_text(self):
        out, svg, result = self.picture("scan.svg")
        self.assertIn(b"LOST16", result.stdout)  # the table is still printed
        root = ET.fromstring(svg)
        self.assertEqual(root.tag, SVG_NS + "svg")
        text = " ".join("".join(e.itertext()) for e in root.iter(SVG_NS + "text"))
        for label, start in (("PART16", 2048), ("<script>\"'\\x1B", 18432), ("LOST16", 100001)):
            self.assertIn(f'"{label}", start {start}, ', text)
        self.assertIn("found by the scan", text)
        self.assertIn("MBR, start 0", text)
        self.assertIn("The scale is not linear", text)
        # The label is text: no element of it, no control byte anywhere.
        self.assertNotIn(b"<script", svg)
        self.assertIn(b"&lt;script&gt;&quot;&#39;\\x1B", svg)
        self.assertEqual([e.tag for e in root.iter() if "script" in e.tag], [])
        self.assertFalse(any(b < 0x20 and b != 0x0A for b in svg))
        self.assertEqual(sorted(os.listdir(WORK)), ["disk.img", "scan.svg"])
        os.remove(out)

    def test_renders_in_headless_chromium(self):
        chromium = shutil.which("chromium")
        if chromium is None:
            self.skipTest("no chromium")
        out, _, _ = self.picture("render.svg")
        shot = os.path.join(WORK, "shot.png")
        subprocess.run([chromium, "--headless", "--disable-gpu", "--no-sandbox",
                        f"--user-data-dir={os.path.join(WORK, 'chromium')}",
                        f"--screenshot={shot}", "--window-size=1400,600", "file://" + out],
                       capture_output=True, timeout=180)
        colours = png_colours(shot)
        # White, the text, the FAT12 and FAT16 colours, the table structures.
        for rgb in (b"\xff\xff\xff", b"\xfd\xc0\x86", b"\x80\xb1\xd3", b"\x44\x44\x44"):
            self.assertIn(rgb, colours)
        self.assertGreater(len(colours), 20)
        shutil.rmtree(os.path.join(WORK, "chromium"), ignore_errors=True)
        os.remove(shot)
        os.remove(out)

    def test_standard_output_takes_the_picture_alone(self):
        result = fatprobe("--scan", "--svg", "-", "disk.img", cwd=WORK)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(ET.fromstring(result.stdout).tag, SVG_NS + "svg")
        result = fatprobe("--json", "--svg", "-", "disk.img", cwd=WORK)
        self.assertEqual((result.returncode, result.stdout), (1, b""))

    def test_an_old_picture_is_replaced_whole(self):
        out = os.path.join(WORK, "old.svg")
        with open(out, "w") as f:
            f.write("old")
        _, svg, _ = self.picture("old.svg")
        self.assertTrue(svg.startswith(b"<?xml"))
        self.assertEqual(sorted(os.listdir(WORK)), ["disk.img", "old.svg"])
        os.remove(out)

    def test_never_the_image_a_device_or_several_images(self):
        image = os.path.join(WORK, "disk.img")
        with open(image, "rb") as f:
            before = hashlib.sha256(f.read()).hexdigest()
        link = os.path.join(WORK, "link.svg")
        os.symlink("disk.img", link)
        for name, args, message in (
                ("the image", ["--svg", "disk.img", "disk.img"], b"is the image being read"),
                ("the image by a link", ["--svg", link, "disk.img"], b"is the image being read"),
                ("a device", ["--svg", "/dev/null", "disk.img"], b"is not a regular file"),
                ("a folder", ["--svg", WORK, "disk.img"], b"is not a regular file"),
                ("two images", ["--svg", "x.svg", "disk.img", "disk.img"],
                 b"--svg takes one image")):
            with self.subTest(name):
                result = fatprobe(*args, cwd=WORK)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
        os.remove(link)
        with open(image, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), before)
        self.assertTrue(os.path.exists("/dev/null") and not os.path.isfile("/dev/null"))
        self.assertEqual(os.listdir(WORK), ["disk.img"])

    def test_never_a_file_the_image_reads_or_a_name_of_its_set(self):
        """Standard input, a later segment of a split or EWF set, a VMDK's
        flat extent, and a name that would join a set: each refused, every
        file left as it was and none created."""
        folder = os.path.join(WORK, "sets")
        os.mkdir(folder)
        small = os.path.join(folder, "small.img")
        tool("truncate", "-s", "4M", small)
        tool("sfdisk", "-q", small, stdin=b"label: dos\nstart=2048, size=6144, type=1\n")
        tool("mkfs.fat", "-F", "12", "-n", "SETS", "--offset=2048", small, "3072")
        tool("split", "-d", "-b", "1M", small, os.path.join(folder, "sp."))
        shutil.copy(small, os.path.join(folder, "one.001"))  # a first segment read alone
        text = " ".join(fatprobe("--help").stdout.decode().split())
        formats = set(text.split("This build reads: ", 1)[-1].split(".", 1)[0].split(", "))
        used, joins = b"one of its files", b"a segment of the image being read"
        cases = [("standard input", ["small.img", "-"], small, used),
                 ("a later split segment", ["sp.01", "sp.00"], None, used),
                 ("a split segment to come", ["sp.07", "sp.00"], None, joins),
                 ("a first segment's next", ["one.002", "one.001"], None, joins)]
        if "VMDK" in formats and shutil.which("qemu-img"):
            tool("qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o",
                 "subformat=monolithicFlat", small, os.path.join(folder, "d.vmdk"))
            cases.append(("a flat extent", ["d-flat.vmdk", "d.vmdk"], None, used))
        if "EWF" in formats and shutil.which("ewfacquire"):
            tool("ewfacquire", "-u", "-q", "-t", os.path.join(folder, "ev"), "-f", "encase6",
                 "-c", "none", "-S", str(1024 * 1024), small)
            segments = len([n for n in os.listdir(folder) if n.startswith("ev.E")])
            self.assertGreater(segments, 2)
            cases += [("a later EWF segment", ["ev.E02", "ev.E01"], None, used),
                      ("the next EWF segment", [f"ev.E{segments + 1:02}", "ev.E01"], None,
                       joins),
                      ("a lettered EWF segment", ["ev.EAB", "ev.E01"], None, joins)]

        def contents():
            found = {}
            for name in os.listdir(folder):
                with open(os.path.join(folder, name), "rb") as f:
                    found[name] = hashlib.sha256(f.read()).hexdigest()
            return found

        before = contents()
        for name, (svg, image), stdin, message in cases:
            with self.subTest(name):
                with open(stdin or os.devnull, "rb") as source:
                    result = subprocess.run([FATPROBE, "--svg", svg, image], stdin=source,
                                            capture_output=True, timeout=120, cwd=folder)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertIn(b"; it is never written", result.stderr)
                self.assertIn(b"SETS", result.stdout)  # the image itself was read
                self.assertEqual(contents(), before)
        # A name of no set beside them is written.
        self.assertEqual(fatprobe("--svg", "sp.svg", "sp.00", cwd=folder).returncode, 0)
        self.assertEqual(fatprobe("--svg", "sp.0007", "sp.00", cwd=folder).returncode, 0)
        shutil.rmtree(folder)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--docs":
        folder = tempfile.mkdtemp(prefix="fatprobe-picture-")
        make_disk(folder)
        result = fatprobe("--scan", "--svg", os.path.abspath(sys.argv[2]), "disk.img", cwd=folder)
        shutil.rmtree(folder)
        sys.exit(result.returncode)
    unittest.main()
