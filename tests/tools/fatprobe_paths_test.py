#!/usr/bin/env python3
"""fatprobe run as a user runs it, natively or as fatprobe.exe under Wine:
images made here by mkfs.fat at paths with Cyrillic and CJK characters, a
copy of fatprobe in a folder without the module, the progress line of a
scan when the standard error is not a terminal, a boot sector under a
container's magic, and a picture never written over a segment of the split
image read.

    fatprobe_paths_test.py [--windows] [RUNNER...] FATPROBE

RUNNER is how FATPROBE is started (scripts/wine-run.sh for the Windows
build, valgrind in the hardening suite, nothing natively).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from fatprobe_end_to_end import parse_report

WINDOWS = False
RUNNER = []
FATPROBE = None
WORK = None  # made once for all tests
MODULE = "KvFATFileSystemAnalyser.dll"
FOLDER = "тест"
IMAGE = "映像.img"
LABEL = "PROBE"
SERIAL = "7E57-1D01"


def shown(path):
    """The path as fatprobe is given it: Wine shows the Unix root as Z:."""
    return "Z:" + path.replace("/", "\\") if WINDOWS else path


def run(program, *args, cwd=None, env=None, pipes=False):
    """(exit status, output, error output) of one run, as text with LF line
    ends. The output goes to files unless `pipes`: Wine's helper processes
    inherit it and would hold a pipe open for seconds after fatprobe ends."""
    # Wine turns the Unix command line into UTF-16 by the locale's
    # character set, so the locale must be one that holds every name.
    environment = dict(os.environ, LC_ALL="C.UTF-8", **(env or {}))
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        result = subprocess.run([*RUNNER, program, *args], cwd=cwd or WORK, env=environment,
                                stdout=subprocess.PIPE if pipes else out,
                                stderr=subprocess.PIPE if pipes else err, timeout=180)
        streams = [result.stdout, result.stderr]
        if not pipes:
            for i, file in enumerate((out, err)):
                file.seek(0)
                streams[i] = file.read()
    # A Windows program ends its lines with CR LF.
    text = [stream.decode("utf-8").replace("\r\n", "\n") for stream in streams]
    return result.returncode, text[0], text[1]


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="fatprobe-paths-")
    os.mkdir(os.path.join(WORK, FOLDER))
    subprocess.run(["mkfs.fat", "-C", "-n", LABEL, "-i", SERIAL.replace("-", ""),
                    os.path.join(WORK, FOLDER, IMAGE), "1440"], check=True, capture_output=True)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class NonAsciiPaths(unittest.TestCase):
    def test_image_at_a_cyrillic_and_cjk_path_is_analysed(self):
        image = os.path.join(WORK, FOLDER, IMAGE)
        cases = [
            ("absolute path", shown(image), WORK),
            ("relative to the working folder", IMAGE, os.path.join(WORK, FOLDER)),
            ("folder and file relative", FOLDER + ("\\" if WINDOWS else "/") + IMAGE, WORK),
        ]
        for name, given, cwd in cases:
            with self.subTest(name):
                code, out, err = run(FATPROBE, "--json", given, cwd=cwd)
                self.assertEqual(code, 0, err)
                report = parse_report(out)
                self.assertEqual(report["image"], given)
                volume = report["volumes"][0]
                self.assertEqual((volume["type"], volume["label"], volume["serial"]),
                                 ("FAT12", LABEL, SERIAL))

                code, out, err = run(FATPROBE, given, cwd=cwd)
                self.assertEqual(code, 0, err)
                self.assertTrue(out.startswith(given + ": 1.4 MiB"), out)
                self.assertRegex(out, r"FAT12 +%s +%s" % (LABEL, SERIAL))

    def test_missing_image_is_named_in_the_message(self):
        missing = shown(os.path.join(WORK, FOLDER, "нет-такого-映像.img"))
        code, _, err = run(FATPROBE, missing)
        self.assertEqual(code, 1)
        self.assertEqual(err, "fatprobe: cannot open '%s': no such file or directory\n" % missing)

    def test_path_with_a_bidirectional_override_and_a_c1_control_is_escaped(self):
        # Both are allowed in Windows file names; on a terminal one reverses
        # the text after it and the other opens a control sequence.
        name = "evil\u202egmi.\u009b2Jimg"
        escaped = "evil\\xE2\\x80\\xAEgmi.\\xC2\\x9B2Jimg"
        image = os.path.join(WORK, name)
        shutil.copyfile(os.path.join(WORK, FOLDER, IMAGE), image)
        given = shown(image)
        code, out, err = run(FATPROBE, given)
        self.assertEqual(code, 0, err)
        self.assertTrue(out.startswith(given.replace(name, escaped) + ": 1.4 MiB"), out)
        code, out, err = run(FATPROBE, "--json", given)
        self.assertEqual(code, 0, err)
        self.assertEqual(parse_report(out)["image"], given)
        missing = shown(os.path.join(WORK, "no-" + name))
        code, _, err = run(FATPROBE, missing)
        self.assertEqual(code, 1)
        self.assertEqual(err, "fatprobe: cannot open '%s': no such file or directory\n"
                         % missing.replace(name, escaped))


class ModuleLoading(unittest.TestCase):
    """A copy of fatprobe alone in a folder of its own: the module lies in
    the build's folder, which is made the working folder and put on PATH,
    and still is not loaded from there."""

    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(WORK, "без модуля")
        os.mkdir(cls.folder)
        cls.lonely = os.path.join(cls.folder, os.path.basename(FATPROBE))
        shutil.copy2(FATPROBE, cls.lonely)
        cls.build = os.path.dirname(os.path.abspath(FATPROBE))
        assert os.path.exists(os.path.join(cls.build, MODULE))

    def test_load_failure_names_the_file_and_gives_the_reason(self):
        # An image of a plain name, so only the module's folder is not.
        image = os.path.join(WORK, "plain.img")
        shutil.copyfile(os.path.join(WORK, FOLDER, IMAGE), image)
        image = shown(image)
        planted = {
            "working folder elsewhere": (WORK, {}),
            "module in the working folder": (self.build, {}),
            "module on PATH": (WORK, {"WINEPATH": shown(self.build),
                                      "PATH": self.build + os.pathsep + os.environ["PATH"]}),
        }
        for name, (cwd, env) in planted.items():
            with self.subTest(name):
                code, out, err = run(self.lonely, image, cwd=cwd, env=env)
                self.assertEqual(code, 1, out + err)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                if WINDOWS:
                    # The full path of the file fatprobe looked for, beside
                    # itself, then the system's words for why.
                    expected = shown(os.path.join(self.folder, MODULE))
                    prefix = "fatprobe: cannot load %s: " % expected
                    self.assertTrue(lines[0].lower().startswith(prefix.lower()), lines[0])
                else:
                    prefix = "fatprobe: cannot load %s: " % MODULE
                    self.assertTrue(lines[0].startswith(prefix), lines[0])
                reason = lines[0][len(prefix):]
                words = [w for w in re.findall(r"[A-Za-z]{3,}", reason) if w.lower() != "error"]
                self.assertTrue(words, "no words in the reason: " + reason)


class Progress(unittest.TestCase):
    def test_scan_writes_no_escape_sequences_where_stderr_is_no_console(self):
        code, out, err = run(FATPROBE, "--scan", os.path.join(FOLDER, IMAGE))
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"FAT12 +%s" % LABEL)
        self.assertEqual(err, "", "a progress line in a file")

        code, out, err = run(FATPROBE, "--scan", os.path.join(FOLDER, IMAGE), pipes=True)
        self.assertEqual(code, 0, err)
        self.assertNotIn("\x1b", err)
        if WINDOWS:
            # A pipe may be a terminal of MSYS or Cygwin: the line is drawn
            # with carriage returns, and cleared at the end.
            self.assertIn("\rscanning [", err)
            self.assertIn("100%", err)
            self.assertTrue(err.endswith("\r"), repr(err[-80:]))
        else:
            self.assertEqual(err, "")

    def test_progress_asked_for_is_one_line_per_update_in_a_log(self):
        code, out, err = run(FATPROBE, "--scan", "--progress", os.path.join(FOLDER, IMAGE))
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"FAT12 +%s" % LABEL)
        self.assertNotIn("\r", err)
        self.assertNotIn("\x1b", err)
        lines = err.splitlines()
        self.assertTrue(lines and all(l.startswith("scanning [") for l in lines), err)
        self.assertIn(" 100%", lines[-1])

    def test_thread_count_from_the_environment(self):
        image = os.path.join(FOLDER, IMAGE)
        code, out, err = run(FATPROBE, "--scan", image, env={"FATPROBE_THREADS": "2"})
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r"FAT12 +%s" % LABEL)
        # The count the scan read with, in its record: --threads over the
        # environment, the environment over the default. 16 MiB of data is
        # four chunks, so that every count asked for here is used.
        data = os.path.join(WORK, "threads.img")
        with open(data, "wb") as f:
            f.write(bytes(range(256)) * (16 << 12))
        for value, args, used in (("8", ["--threads", "1"], 1), ("2", [], 2),
                                  ("", ["--threads", "3"], 3)):
            with self.subTest(environment=value, args=args):
                code, out, err = run(FATPROBE, "--json", "--scan", *args, shown(data),
                                     env={"FATPROBE_THREADS": value})
                self.assertEqual(code, 2, err)
                self.assertEqual(parse_report(out)["scan"]["threads"], used)
        # Checked as --threads is, even where --threads overrides it.
        for value, args in (("0", []), ("two", []), ("2000", ["--threads", "2"])):
            with self.subTest(value=value):
                code, out, err = run(FATPROBE, "--scan", *args, image,
                                     env={"FATPROBE_THREADS": value})
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("fatprobe: FATPROBE_THREADS "), err)


class ContainerMagic(unittest.TestCase):
    def test_qcow_magic_over_a_boot_sector_is_read_as_raw(self):
        image = os.path.join(WORK, FOLDER, "magic.img")
        shutil.copy(os.path.join(WORK, FOLDER, IMAGE), image)
        with open(image, "r+b") as f:
            f.write(b"QFI\xfb")
        code, out, err = run(FATPROBE, image)
        os.remove(image)
        self.assertIn(code, (0, 2), err)
        self.assertIn("it begins as a QCOW image does, but ", err)
        self.assertIn("and it holds a boot sector; reading it as a raw image", err)


class PictureTarget(unittest.TestCase):
    def test_never_a_segment_of_the_split_image_read(self):
        folder = os.path.join(WORK, FOLDER, "分割")
        os.mkdir(folder)
        with open(os.path.join(WORK, FOLDER, IMAGE), "rb") as f:
            data = f.read()
        third = len(data) // 3
        for i in range(3):
            with open(os.path.join(folder, "seg.%02d" % i), "wb") as f:
                f.write(data[i * third:(i + 1) * third if i < 2 else len(data)])
        first = os.path.join(folder, "seg.00")
        for name, target in (("a later segment", os.path.join(folder, "seg.01")),
                             ("by another spelling", os.path.join(folder, ".", "seg.02")),
                             ("one to come", os.path.join(folder, "seg.07"))):
            with self.subTest(name):
                code, out, err = run(FATPROBE, "--svg", target, first)
                self.assertEqual(code, 1, err)
                self.assertIn("; it is never written", err)
                self.assertRegex(out, r"FAT12 +%s" % LABEL)
        self.assertEqual(sorted(os.listdir(folder)), ["seg.00", "seg.01", "seg.02"])
        joined = b""
        for i in range(3):
            with open(os.path.join(folder, "seg.%02d" % i), "rb") as f:
                joined += f.read()
        self.assertEqual(joined, data)
        code, out, err = run(FATPROBE, "--svg", os.path.join(folder, "seg.svg"), first)
        self.assertEqual(code, 0, err)
        shutil.rmtree(folder)


@unittest.skipUnless("--windows" in sys.argv, "raw devices by Windows names")
class RawDevices(unittest.TestCase):
    def test_raw_disk_the_system_cannot_read_ends_with_a_message(self):
        # Wine opens \\.\PhysicalDrive0 and answers its geometry but fails
        # every read; a real disk needs a real Windows (see README).
        code, out, err = run(FATPROBE, "\\\\.\\PhysicalDrive0")
        self.assertIn(code, (0, 1), err)
        if code == 1:
            self.assertRegex(err, r"^fatprobe: cannot (open|read) '\\\\\.\\PhysicalDrive0': \S")


if __name__ == "__main__":
    args = sys.argv[1:]
    if args and args[0] == "--windows":
        WINDOWS = True
        args = args[1:]
    if not args:
        sys.exit(__doc__)
    RUNNER, FATPROBE = args[:-1], os.path.abspath(args[-1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
