#!/usr/bin/env python3
"""The container libraries and the digest library are loaded only when an
image or an option needs one: a raw image maps none of them; --hash maps
the digest library and a QCOW2, VMDK, VHDX or EWF image its own library
(images made by qemu-img and ewfacquire). With a library hidden (a file
of no bytes mounted over it in a mount namespace of this test's own), the
image or option that needs it fails with one line naming the library, and
a raw image is read as before.

Environment: FATPROBE, the fatprobe executable; FATPROBE_LOADED_LIBRARIES,
the sonames it loads at run time, space-separated.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

FATPROBE = os.path.abspath(os.environ["FATPROBE"]) if "FATPROBE" in os.environ else "fatprobe"
LOADED = os.environ.get("FATPROBE_LOADED_LIBRARIES", "").split()
WORK = None


def path(name):
    return os.path.join(WORK, name)


def tool(*args):
    subprocess.run(list(map(str, args)), check=True, capture_output=True, timeout=300)


def run(*args, hidden=None):
    """fatprobe's exit status, its standard error, and the libraries of
    LOADED it mapped. `hidden` names a file to hide behind /dev/null."""
    command = [FATPROBE, *map(str, args)]
    if hidden is not None:
        command = ["unshare", "-rm", "sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"',
                   hidden, *command]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, LD_DEBUG="files", LC_ALL="C.UTF-8"))
    mapped = set(re.findall(r"file=(\S+) \[\d+\];\s+generating link map", result.stderr))
    own = "\n".join(line for line in result.stderr.splitlines()
                    if not re.match(r"\s*\d+:", line))
    return result.returncode, own, {name for name in LOADED if name in mapped}


def library_file(soname):
    """The file the dynamic loader opens for `soname`, from its cache."""
    listing = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        name, _, where = line.strip().partition(" => ")
        if name.split(" ")[0] == soname and os.path.exists(where):
            return os.path.realpath(where)
    return None


def soname(prefix):
    return next((name for name in LOADED if name.startswith(prefix + ".so")), None)


# (image, how it is made from raw.img, the library that reads it)
CONTAINERS = [
    ("d.qcow2", ["qemu-img", "convert", "-f", "raw", "-O", "qcow2"], "libqcow"),
    ("d.vmdk", ["qemu-img", "convert", "-f", "raw", "-O", "vmdk"], "libvmdk"),
    ("d.vhdx", ["qemu-img", "convert", "-f", "raw", "-O", "vhdx"], "libvhdi"),
    ("d.E01", None, "libewf"),
]


def make_container(image, how):
    if how is not None:
        tool(*how, path("raw.img"), path(image))
    else:
        tool("ewfacquire", "-u", "-q", "-t", path("d"), path("raw.img"))


def can_hide():
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", "mount --bind /dev/null /etc/hostname"],
                           capture_output=True, timeout=60)
    return shutil.which("unshare") is not None and probe.returncode == 0


class LoadedOnlyWhenNeeded(unittest.TestCase):
    def test_raw_image_and_help_map_none(self):
        for args in (["raw.img"], ["--json", "raw.img"], ["--help"], ["--scan", "raw.img"]):
            code, err, mapped = run(*args)
            self.assertEqual(code, 0, err)
            self.assertEqual(mapped, set(), args)

    def test_hash_maps_the_digest_library(self):
        crypto = soname("libcrypto")
        if crypto is None:
            self.skipTest("this build has no digest library")
        code, err, mapped = run("--hash", "sha256", "raw.img")
        self.assertEqual(code, 0, err)
        self.assertEqual(mapped, {crypto})

    def test_each_container_maps_its_library(self):
        for image, how, prefix in CONTAINERS:
            with self.subTest(image=image):
                library = soname(prefix)
                if library is None or shutil.which(how[0] if how else "ewfacquire") is None:
                    continue
                make_container(image, how)
                code, err, mapped = run(image)
                self.assertEqual(code, 0, err)
                self.assertIn("LOADED", subprocess.run([FATPROBE, path(image)], capture_output=True,
                                                       text=True, timeout=60).stdout)
                self.assertEqual(mapped, {library})


@unittest.skipUnless(can_hide(), "no mount namespace for this user (unshare -rm)")
class HiddenLibrary(unittest.TestCase):
    def assert_one_line_naming(self, code, err, library):
        self.assertEqual(code, 1, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertTrue(err.startswith("fatprobe: "), err)
        self.assertIn(library + " cannot be loaded", err)

    def test_hash_without_the_digest_library(self):
        crypto = soname("libcrypto")
        if crypto is None:
            self.skipTest("this build has no digest library")
        hidden = library_file(crypto)
        code, err, _ = run("--hash", "md5", "raw.img", hidden=hidden)
        self.assert_one_line_naming(code, err, crypto)
        # Without --hash nothing asks for it.
        code, err, _ = run("raw.img", hidden=hidden)
        self.assertEqual((code, err), (0, ""))

    def test_container_without_its_library(self):
        for image, how, prefix in CONTAINERS:
            with self.subTest(image=image):
                library = soname(prefix)
                if library is None or shutil.which(how[0] if how else "ewfacquire") is None:
                    continue
                if not os.path.exists(path(image)):
                    make_container(image, how)
                hidden = library_file(library)
                code, err, _ = run(image, hidden=hidden)
                self.assert_one_line_naming(code, err, library)
                self.assertIn(image, err)
                code, err, _ = run("raw.img", hidden=hidden)
                self.assertEqual((code, err), (0, ""))


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="fatprobe-loaded-")
    os.chdir(WORK)
    tool("truncate", "-s", "16M", path("raw.img"))
    tool("mkfs.fat", "-F", "16", "-n", "LOADED", path("raw.img"))


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    if not LOADED:
        print("fatprobe loads no library at run time in this build")
    unittest.main()
