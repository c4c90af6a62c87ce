#!/usr/bin/env python3
"""Hostile text through every form of fatprobe, on media made here by the
real tools: GPT partition names set by sgdisk, an ext4 label set by
mkfs.ext4 that libblkid reads, a FAT label patched into a mkfs.fat image
(mlabel refuses control characters), an image whose file name holds them,
and a VMDK whose extent name the library puts in its message. Escape
sequences that retitle the window and clear the screen, newlines that
forge a row, C1 controls as bytes and as code points, bidirectional
overrides and isolates: none reaches stdout or stderr as a control
character, none starts a line of its own, and the JSON form keeps each
text whole.

Environment: FATPROBE, the fatprobe executable.
"""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from fatprobe_end_to_end import parse_report

import restore_plan_check

FATPROBE = os.environ.get("FATPROBE", "fatprobe")
WORK = None

# (what it does, the text): each a GPT name of at most 36 UTF-16 units.
HOSTILE_NAMES = [
    ("retitles and clears", "\x1b]0;pwned\x07\x1b[2J\nFORGED row"),
    ("moves back over a line", "ok\r\x1b[1AFORGED\x1b[K"),
    ("C1 control sequence", "a\u009b2Jb\u0085FORGED"),
    ("right-to-left override", "abc\u202etxt.exe"),
    ("isolates", "\u2066iso\u2069 \u200fmark"),
]
# The bytes of an image's file name, not all of them UTF-8.
HOSTILE_FILE = os.fsencode("disk\x1b]0;t\x07\nFORGED\u202e\u009b") + b"\x9b.img"

# C0 controls but the newline, DEL, C1 controls, and the bidirectional and
# invisible format characters.
HIDDEN = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u061c\u180e\u200b\u200e\u200f"
                    "\u2028-\u202e\u2060-\u2064\u2066-\u206f\ufeff\ufff9-\ufffb"
                    "\U000e0000-\U000e007f]")


def fatprobe(*args):
    result = subprocess.run([FATPROBE, *args], capture_output=True, timeout=120)
    return result.returncode, result.stdout, result.stderr


def tool(*args, stdin=None):
    subprocess.run(list(args), check=True, capture_output=True, input=stdin)


def terminal_safe(test, stream, what):
    """The stream as text, after checking that it is UTF-8 and holds no
    character a terminal acts on, no reordering or hidden one, and no line
    that a text from the media began."""
    try:
        text = stream.decode("utf-8")
    except UnicodeDecodeError as e:
        test.fail(f"{what}: not UTF-8 at byte {e.start}: {stream[e.start - 20:e.start + 20]!r}")
    hidden = HIDDEN.search(text)
    test.assertIsNone(hidden, f"{what}: {text[max(0, hidden.start() - 30):hidden.end() + 10]!r}"
                      if hidden else "")
    for line in text.splitlines():
        test.assertFalse(line.startswith("FORGED"), f"{what}: a forged line: {line!r}")
    return text


def gpt_disk():
    """A GPT disk at a hostile path: a FAT12 volume in each hostilely named
    partition, and an ext4 volume with a hostile label."""
    image = os.path.join(os.fsencode(WORK), HOSTILE_FILE)
    tool("truncate", "-s", "24M", image)
    args = ["sgdisk", "-o"]
    for i, (_, name) in enumerate(HOSTILE_NAMES):
        number, start = i + 1, 2048 * (i + 1)
        args += ["-n", f"{number}:{start}:+1M", "-t", f"{number}:0700", "-c", f"{number}:{name}"]
    ext4 = len(HOSTILE_NAMES) + 1
    args += ["-n", f"{ext4}:16384:+4M", "-c", f"{ext4}:{HOSTILE_NAMES[0][1]}"]
    tool(*args, image)
    for i in range(len(HOSTILE_NAMES)):
        tool("mkfs.fat", "-F", "12", "-n", f"VOL{i + 1}", f"--offset={2048 * (i + 1)}",
             image, "1024")
    volume = os.path.join(WORK, "ext4.img")
    tool("truncate", "-s", "4M", volume)
    tool("mkfs.ext4", "-q", "-F", "-L", b"\x1b[2J\x9b\nFORGED", volume)
    with open(volume, "rb") as source, open(image, "r+b") as disk:
        disk.seek(16384 * 512)
        disk.write(source.read())
    return image


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="fatprobe-hostile-")


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class HostileText(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = gpt_disk()
        cls.names = [name for _, name in HOSTILE_NAMES]

    def run_safely(self, what, *args, status=0):
        code, out, err = fatprobe(*args)
        self.assertEqual(code, status, err)
        return terminal_safe(self, out, what + " stdout"), terminal_safe(self, err, what + " stderr")

    def test_table(self):
        # A scan range past the end makes a warning that names the image.
        out, err = self.run_safely("table", "--scan", "0-999999999", self.image)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("%s/disk\\x1B]0;t\\x07\\x0AFORGED" % WORK), lines[0])
        self.assertIn("\\xE2\\x80\\xAE\\xC2\\x9B\\x9B.img: 24.0 MiB", lines[0])
        rows = [line for line in lines if re.match(r"\d+ ", line)]
        self.assertEqual(len(rows), len(HOSTILE_NAMES) + 1, out)
        self.assertIn('GPT 1 "\\x1B]0;pwned\\x07\\x1B[2J\\x0AFORGED row"', rows[0])
        self.assertIn('GPT 3 "a\\xC2\\x9B2Jb\\xC2\\x85FORGED"', rows[2])
        self.assertIn('GPT 4 "abc\\xE2\\x80\\xAEtxt.exe"', rows[3])
        if names_neighbours():
            self.assertIn("\\x1B[2J\\x9B\\x0AFORGED", rows[-1])
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn("\\x0AFORGED\\xE2\\x80\\xAE\\xC2\\x9B\\x9B.img: warning: the scan range", err)

    def test_json_keeps_every_text_whole(self):
        out, err = self.run_safely("json", "--scan", "0-999999999", "--json", self.image)
        self.assertEqual(out.count("\n"), 1)
        report = parse_report(out)
        # A byte of the path that is not UTF-8 is taken as Latin-1, as
        # everywhere in the document.
        self.assertEqual(report["image"], os.fsdecode(self.image).replace("\udc9b", "\x9b"))
        self.assertEqual([p["name"] for p in report["partitions"]][:len(self.names)], self.names)
        self.assertIn("warning: the scan range", err)

    def test_export_values_are_shell_words(self):
        out, _ = self.run_safely("export", "--export", self.image)
        word = r"([A-Za-z0-9_\-.,:/@%+]+|'([^']|'\\'')*')"
        values = {}
        for line in out.splitlines():
            if line:
                self.assertRegex(line, r"^[A-Z_][A-Z0-9_]*=%s$" % word)
                values.setdefault(line.split("=", 1)[0], []).append(line.split("=", 1)[1])
        self.assertIn("'\\x1B]0;pwned\\x07\\x1B[2J\\x0AFORGED row'", values["PART_ENTRY_NAME"])
        # What a shell makes of the lines is what the table shows.
        shell = subprocess.run(["sh", "-c", 'eval "$(cat)"; printf %s "$DEVNAME"'],
                               input=out.encode(), capture_output=True, check=True).stdout
        self.assertTrue(shell.decode().endswith("FORGED\\xE2\\x80\\xAE\\xC2\\x9B\\x9B.img"), shell)

    def test_sfdisk_script_holds_no_line_of_the_disk(self):
        # With its primary header lost, the GPT is read from its backup and
        # the plan writes it again, names and all.
        damaged = self.image + b".primary-lost"
        shutil.copy(self.image, damaged)
        with open(damaged, "r+b") as f:
            f.seek(512)
            f.write(bytes(512))
        out, _ = self.run_safely("sfdisk", "--scan", "--sfdisk", damaged)
        for line in out.splitlines():
            self.assertTrue(line == "" or line.startswith("# ") or
                            re.match(r"^[A-Za-z0-9._-]+\d : start=", line) or
                            re.match(r"^[a-z-]+: \S+$", line), line)
        self.assertIn('name="?]0;pwned??[2J?FORGED row"', out)
        self.assertIn('name="a?2Jb?FORGED"', out)
        self.assertIn('name="abc?txt.exe"', out)
        # sfdisk takes the script whole.
        copy = restore_plan_check.apply_and_check(damaged, out)
        table = restore_plan_check.sfdisk_table(copy)
        self.assertEqual(len(table["partitions"]), len(HOSTILE_NAMES) + 1)

    def test_fat_label_with_control_bytes(self):
        image = os.path.join(WORK, "label.img")
        tool("mkfs.fat", "-C", "-n", "QQQQQQQQQQQ", image, "1440")
        with open(image, "r+b") as f:
            data = f.read()
            # The boot sector's copy and the root directory's entry. In code
            # page 500 (EBCDIC) 0x24 and 0x04 are C1 controls and 0x27 is ESC.
            for at in [m.start() for m in re.finditer(b"QQQQQQQQQQQ", data)]:
                f.seek(at)
                f.write(b"\x1b[2J\n\x9b\x24\x04\x27\x07Z")
        for codepage, shown in (("437", "\\x1B[2J\\x0A¢$\\x04'\\x07Z"),
                                ("500", "\\xC2\\x8F$\\x16[\\xC2\\x8Eº\\xC2\\x84\\xC2\\x9C"
                                        "\\x1B\\x7F]")):
            with self.subTest(codepage=codepage):
                out, _ = self.run_safely("label", "--codepage", codepage, image)
                self.assertIn(" %s " % shown, out)
                out, _ = self.run_safely("label export", "--codepage", codepage, "--export", image)
                self.assertIn("LABEL='%s'" % shown.replace("'", "'\\''"), out)
                report = parse_report(self.run_safely("label json", "--codepage", codepage,
                                                    "--json", image)[0])
                self.assertEqual(report["volumes"][0]["labelHex"], "1B5B324A0A9B240427075A")

    def test_messages_name_hostile_paths_escaped(self):
        missing = os.path.join(os.fsencode(WORK), b"no-" + HOSTILE_FILE)
        for args in ([missing], ["--json", missing], ["--export", missing]):
            with self.subTest(args=args[:-1]):
                out, err = self.run_safely("missing", *args, status=1)
                if "--json" in args:
                    # The failed image's line: the path, its stray bytes taken as Latin-1.
                    line = parse_report(out)
                    self.assertEqual(line["image"], os.path.join(
                        WORK, "no-disk\x1b]0;t\x07\nFORGED\u202e\u009b\u009b.img"))
                    self.assertTrue(line["error"].startswith("cannot open "), line)
                else:
                    self.assertEqual(out, "")
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn("no-disk\\x1B]0;t\\x07\\x0AFORGED", err)

    def test_library_message_with_a_hostile_extent_name(self):
        readable = re.search(r"This build\s+reads: ([^.]*)\.", fatprobe("--help")[1].decode())
        if not readable or "VMDK" not in readable.group(1):
            self.skipTest("this build reads no VMDK images")
        descriptor = os.path.join(WORK, "extent.vmdk")
        with open(descriptor, "w", encoding="utf-8") as f:
            f.write('# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n'
                    'createType="monolithicFlat"\n\n'
                    '# Extent description\n'
                    'RW 2048 FLAT "evil\x1b]0;t\x07\x1b[2J\u202e.vmdk" 0\n\n'
                    '# The Disk Data Base\n#DDB\nddb.virtualHWVersion = "4"\n'
                    'ddb.geometry.cylinders = "2"\nddb.geometry.heads = "16"\n'
                    'ddb.geometry.sectors = "63"\nddb.adapterType = "ide"\n')
        for args in ([descriptor], ["--json", descriptor]):
            with self.subTest(args=args[:-1]):
                _, err = self.run_safely("vmdk", *args, status=1)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn("evil\\x1B]0;t\\x07\\x1B[2J\\xE2\\x80\\xAE.vmdk", err)


def names_neighbours():
    return "names what the module does not know" in fatprobe("--help")[1].decode()


if __name__ == "__main__":
    unittest.main(verbosity=2)
