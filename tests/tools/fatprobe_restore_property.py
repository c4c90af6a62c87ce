#!/usr/bin/env python3
"""A property of fatprobe --scan --sfdisk over generated disks: a restore
plan never makes a disk worse.

Each disk is built from a seed: real volumes made once per run by their
mkfs tools (FAT12, FAT16, FAT32, exFAT, NTFS, ext4, UDF) placed at random
aligned starts, a random table (none; an MBR of primaries, an extended
partition and logical ones; a GPT with names and attributes), some of the
volumes left out of it, and random damage (none, a wiped MBR, a wiped GPT
primary, backup or both, a wiped boot sector or boot region, a wiped FSInfo
sector, a zeroed first FAT). The plan and its dd lines are applied to a
sparse copy, and:

- a disk without damage gets no damage claimed and no step;
- every sector that changed lies outside every volume placed, except the
  targets the dd lines name, and no dd reads a sector an earlier one wrote;
- every volume placed that the table holds afterwards is found by blkid at
  its start with its type, label and UUID, and a FAT volume whose damage
  the plan mends passes fsck.fat -n;
- each partition of the table read keeps its number, start, size, type,
  UUID, name and attributes, unless the plan's first lines say otherwise;
- the same disk as an E01 and a QCOW2 image gives the same volumes and the
  same plan, apart from the file names.

The suite runs the seeds of SEEDS. FATPROBE_PROPERTY_DISKS=N runs N disks
from FATPROBE_PROPERTY_FIRST (default 100000) instead, on
FATPROBE_PROPERTY_JOBS processes (default: the cores), and prints each
failing seed with what failed as it comes; each becomes a row of SEEDS.
FATPROBE_PROPERTY_CONTAINERS_EVERY=N makes only one disk in N into an E01
and a QCOW2 image.

Environment: FATPROBE, the fatprobe executable.
"""
import json
import multiprocessing
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

FATPROBE = os.environ.get("FATPROBE", "fatprobe")
SECTOR = 512
GRAIN = 2048

# Seeds the suite runs: a spread of tables and damage, then the seeds whose
# disks hold no room for a GPT and lost volumes back to back, where an EBR
# sfdisk writes would land on a volume unless the plan leaves one out; and
# each seed the long mode found failing, with what it found.
SEEDS = list(range(1, 31)) + [47, 52, 59, 210]

# kind: (sectors, mkfs command, with {path})
POOL = {
    "fat12": (8192, ["mkfs.fat", "-C", "-F", "12", "-n", "PFAT12", "-i", "12121212", "{path}", "4096"]),
    "fat16": (32768, ["mkfs.fat", "-C", "-F", "16", "-s", "1", "-n", "PFAT16", "-i", "16161616",
                      "{path}", "16384"]),
    "fat32": (81920, ["mkfs.fat", "-C", "-F", "32", "-s", "1", "-n", "PFAT32", "-i", "32323232",
                      "{path}", "40960"]),
    "exfat": (16384, ["mkfs.exfat", "-L", "PEXFAT", "{path}"]),
    "ntfs": (16384, ["mkntfs", "-q", "-F", "-Q", "-L", "PNTFS", "{path}"]),
    "ext4": (16384, ["mkfs.ext4", "-q", "-F", "-L", "PEXT4", "-U",
                     "0fc63daf-8483-4772-8e79-3d69d8477de4", "{path}"]),
    "udf": (16384, ["mkudffs", "--media-type=hd", "-b", "512", "--lvid=PUDF", "--vid=PUDF",
                    "{path}"]),
}
FAT = ("fat12", "fat16", "fat32")
# The damage a kind can take, beside the table's.
DAMAGE = {
    "fat12": ["fat1"], "fat16": ["fat1"],
    "fat32": ["boot", "region", "fsinfo", "fat1"],
    "exfat": ["boot"], "ntfs": ["boot"], "ext4": [], "udf": [],
}


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=300, **kw)


def blkid_probe(image, start, sectors=None):
    args = ["blkid", "-p", "-o", "export", "-O", str(start * SECTOR)]
    if sectors:
        args += ["-S", str(sectors * SECTOR)]
    out = run(args + [image], text=True).stdout
    return {k: v for k, v in (line.split("=", 1) for line in out.splitlines() if "=" in line)}


def make_pool(folder):
    """Each kind of volume made once by its tool, with what blkid says of it."""
    pool = {}
    for kind, (sectors, command) in POOL.items():
        if shutil.which(command[0]) is None:
            continue
        image = os.path.join(folder, kind + ".vol")
        if not command[0].startswith("mkfs.fat"):
            subprocess.run(["truncate", "-s", str(sectors * SECTOR), image], check=True)
        result = run([c.replace("{path}", image) for c in command])
        if result.returncode != 0:
            continue
        probe = blkid_probe(image, 0)
        with open(image, "rb") as f:
            boot = f.read(SECTOR)
        reserved = int.from_bytes(boot[14:16], "little")
        fat = int.from_bytes(boot[22:24], "little") or int.from_bytes(boot[36:40], "little")
        pool[kind] = {"path": image, "sectors": sectors, "type": probe.get("TYPE"),
                      "label": probe.get("LABEL"), "uuid": probe.get("UUID"),
                      "fat": (reserved, fat)}
    return pool


class Disk:
    """One generated disk: where each volume lies, the table, the damage."""

    def __init__(self, seed, pool):
        r = random.Random(seed)
        self.seed = seed
        self.sectors = r.choice([131072, 262144, 262144])
        self.table = r.choice(["none", "mbr", "mbr", "gpt", "gpt"])
        kinds = r.sample(sorted(pool), r.randint(0 if self.table == "none" else 1, len(pool)))
        # Volumes at aligned starts in order (a mebibyte, or 4 KiB), some
        # back to back.
        self.volumes = []  # [kind, start, sectors, in table, damage]
        at = GRAIN
        last = self.sectors - (40 if self.table == "gpt" else 0)
        for kind in kinds:
            sectors = pool[kind]["sectors"]
            gap = r.choice([0, 0, 0, 8, 64, GRAIN, 2 * GRAIN, 8 * GRAIN])
            start = at + gap
            if start + sectors > last:
                continue
            self.volumes.append([kind, start, sectors, self.table != "none" and r.random() < 0.7, None])
            at = start + sectors
        # Some disks end where their last volume ends, leaving a GPT no room.
        if self.volumes and self.table != "gpt" and r.random() < 0.3:
            self.sectors = at
        self.damage = "none"
        if r.random() < 0.75:
            choices = [("mbr",)] if self.table == "mbr" else []
            if self.table == "gpt":
                choices += [("gpt-primary",), ("gpt-backup",), ("gpt-both",)]
            for i, v in enumerate(self.volumes):
                choices += [("volume", i, d) for d in DAMAGE[v[0]]]
            if choices:
                pick = r.choice(choices)
                self.damage = "-".join(map(str, pick))
                if pick[0] == "volume":
                    self.volumes[pick[1]][4] = pick[2]
        if self.damage == "none":
            # A disk without damage holds every volume in its table.
            for v in self.volumes:
                v[3] = self.table != "none"
        self.rng = r

    def healthy(self):
        """No damage, and every volume in the table (once built)."""
        return self.damage == "none" and (self.table != "none" or not self.volumes) and \
            all(v[3] for v in self.volumes)

    def build(self, image, pool):
        subprocess.run(["truncate", "-s", str(self.sectors * SECTOR), image], check=True)
        r = self.rng
        held = [v for v in self.volumes if v[3]]
        if self.table == "mbr":
            lines = ["label: dos"]
            primaries = held if len(held) <= 4 else held[:3]
            logicals = [] if len(held) <= 4 else held[3:]
            for kind, start, sectors, _, _ in primaries:
                lines.append(f"start={start}, size={sectors}, type={mbr_type(kind)}")
            # The extended partition and each EBR a grain before its logical
            # partition, in the gap the volumes leave there; a volume with no
            # such gap is left out of the table.
            for v in logicals:
                v[3] = self.free_before(v[1])
            logicals = [v for v in logicals if v[3]]
            if logicals:
                ext = logicals[0][1] - GRAIN
                end = logicals[-1][1] + logicals[-1][2]
                lines.append(f"start={ext}, size={end - ext}, type=5")
                for kind, start, sectors, _, _ in logicals:
                    lines.append(f"start={start}, size={sectors}, type={mbr_type(kind)}")
            subprocess.run(["sfdisk", "-q", image], input="\n".join(lines) + "\n", text=True,
                           check=True, capture_output=True)
        elif self.table == "gpt":
            args = ["sgdisk", "-o", "-a", "1"]
            for i, (kind, start, sectors, _, _) in enumerate(held, 1):
                args += ["-n", f"{i}:{start}:{start + sectors - 1}", "-t", f"{i}:{gpt_type(kind)}",
                         "-c", f"{i}:{kind} part {r.randint(0, 99)}"]
                if r.random() < 0.3:
                    args += ["-A", f"{i}:set:{r.choice([0, 2, 60, 63])}"]
            subprocess.run(args + [image], check=True, capture_output=True)
        for kind, start, sectors, _, _ in self.volumes:
            subprocess.run(["dd", f"if={pool[kind]['path']}", f"of={image}", f"bs={SECTOR}",
                            f"seek={start}", "conv=notrunc,sparse", "status=none"], check=True)
        self.apply_damage(image, pool)

    def free_before(self, start):
        """No volume in the grain before `start`."""
        return all(not (s < start and start - GRAIN < s + n) for _, s, n, _, _ in self.volumes)

    def apply_damage(self, image, pool):
        def zero(first, count):
            subprocess.run(["dd", "if=/dev/zero", f"of={image}", f"bs={SECTOR}", f"seek={first}",
                            f"count={count}", "conv=notrunc", "status=none"], check=True)
        if self.damage == "mbr":
            zero(0, 1)
        if self.damage in ("gpt-primary", "gpt-both"):
            zero(1, 33)
        if self.damage in ("gpt-backup", "gpt-both"):
            zero(self.sectors - 33, 33)
        for kind, start, _, _, damage in self.volumes:
            if damage == "boot":
                zero(start, 1)
            elif damage == "region":
                zero(start, 3)
            elif damage == "fsinfo":
                zero(start + 1, 1)
            elif damage == "fat1":
                reserved, fat = pool[kind]["fat"]
                zero(start + reserved, fat)


def mbr_type(kind):
    return {"fat12": "1", "fat16": "6", "fat32": "c", "exfat": "7", "ntfs": "7", "ext4": "83",
            "udf": "7"}[kind]


def gpt_type(kind):
    return "8300" if kind == "ext4" else "0700"


def steps(script):
    return [shlex.split(line[len("#   "):]) for line in script.splitlines()
            if line.startswith("#   ") and not line.startswith("#    ")]


def copy_name(commands):
    first = commands[0]
    if first[0] == "ewfexport":
        return first[first.index("-t") + 1] + ".raw"
    return first[-1]


def sfdisk_json(image):
    result = run(["sfdisk", "-J", image], text=True)
    if result.returncode != 0 or not result.stdout.strip():
        return None
    return json.loads(result.stdout)["partitiontable"]


def changed_sectors(a, b):
    out = []
    with open(a, "rb") as fa, open(b, "rb") as fb:
        offset = 0
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if not x and not y:
                break
            if x != y:
                for i in range(0, max(len(x), len(y)), SECTOR):
                    if x[i:i + SECTOR] != y[i:i + SECTOR]:
                        out.append((offset + i) // SECTOR)
            offset += 1 << 20
    return out


def normalized(script, names):
    """The plan with the image's and the copy's names taken out, and the
    step that makes the copy (which differs by kind) dropped."""
    lines = []
    for line in script.splitlines():
        if line.startswith("#   ") and re.match(r"#   (cp|ewfexport|qemu-img|cat) ", line):
            continue
        for name in names:
            line = line.replace(name, "NAME")
        # A partition's word is the image's name and its number.
        line = re.sub(r"^(# )?\S+?p?(\d+) : start=", r"\1PART\2 : start=", line)
        lines.append(line)
    return "\n".join(lines)


def check_disk(seed, pool, folder):
    """The problems of the disk made from `seed`, one line each."""
    disk = Disk(seed, pool)
    work = os.path.join(folder, f"disk{seed}")
    os.makedirs(work, exist_ok=True)
    image = os.path.join(work, "disk.img")
    problems = []
    try:
        disk.build(image, pool)
        result = run([FATPROBE, "--scan", "--sfdisk", image], text=True)
        if result.returncode not in (0, 2):
            return [f"fatprobe: it exited {result.returncode}: {result.stderr.strip()}"]
        script = result.stdout
        commands = steps(script)
        if disk.healthy() and commands:
            problems.append("healthy: a disk without damage gets steps: " +
                            "; ".join(" ".join(c) for c in commands))
        copy = os.path.join(work, "copy.img")
        subprocess.run(["cp", "--sparse=always", image, copy], check=True)
        targets, written = [], []
        if commands:
            name = copy_name(commands)
            for args in commands[1:]:
                if args[0] == "dd":
                    fields = dict(a.split("=", 1) for a in args[1:] if "=" in a)
                    if fields.get("if") != name or fields.get("of") != name:
                        problems.append(f"dd: a line not for the copy: {' '.join(args)}")
                        continue
                    skip, seek, count = (int(fields[k]) for k in ("skip", "seek", "count"))
                    if any(s < skip + count and skip < e for s, e in written):
                        problems.append(f"dd: it reads what an earlier one wrote: {' '.join(args)}")
                    written.append((seek, seek + count))
                    targets.append((seek, seek + count))
                    subprocess.run(["dd", f"if={copy}", f"of={copy}", f"bs={fields['bs']}",
                                    f"skip={skip}", f"seek={seek}", f"count={count}",
                                    "conv=notrunc", "status=none"], check=True)
                elif args[0] == "sfdisk":
                    if args[1] != name:
                        problems.append(f"sfdisk: not on the copy: {' '.join(args)}")
                    applied = run(["sfdisk", "-q", copy], input=script, text=True)
                    if applied.returncode != 0:
                        problems.append(f"sfdisk: it refused the plan: {applied.stderr.strip()}")
        # Sectors changed inside a volume placed (one whose boot sector a
        # FAT12/16 wipe lost is not found, so not protected).
        spans = [(s, s + n, k) for k, s, n, _, d in disk.volumes]
        for sector in changed_sectors(image, copy):
            if any(a <= sector < b for a, b in targets):
                continue
            hit = [k for a, b, k in spans if a <= sector < b]
            if hit:
                problems.append(f"sectors: sector {sector} of the {hit[0]} volume changed")
                break
        after = sfdisk_json(copy) or {}
        starts = {p["start"] for p in after.get("partitions", [])}
        for kind, start, sectors, _, damage in disk.volumes:
            if start not in starts or damage == "fat1":
                continue
            want = pool[kind]
            probe = blkid_probe(copy, start, sectors)
            got = (probe.get("TYPE"), probe.get("LABEL"), probe.get("UUID"))
            if got != (want["type"], want["label"], want["uuid"]):
                problems.append(f"volumes: the {kind} volume at {start} reads {got} after the plan")
            if kind in FAT and damage in (None, "boot", "region"):
                part = os.path.join(work, "part")
                subprocess.run(["dd", f"if={copy}", f"of={part}", f"bs={SECTOR}", f"skip={start}",
                                f"count={sectors}", "conv=sparse", "status=none"], check=True)
                fsck = run(["fsck.fat", "-n", part], text=True)
                if fsck.returncode != 0:
                    problems.append(f"fsck: fsck.fat -n fails on the {kind} volume at {start}: " +
                                    " / ".join(fsck.stdout.splitlines()[1:3]))
        before = sfdisk_json(image)
        said = {int(n) for n in re.findall(r"(?m)^# Kept partition changed: partition (\d+) ", script)}
        if before and re.search(r"(?m)^label: ", script) and before["label"] == after.get("label"):
            fields = ("start", "size", "type", "uuid", "name", "attrs")
            old = {int(re.search(r"(\d+)$", p["node"])[1]): {k: p.get(k) for k in fields}
                   for p in before.get("partitions", [])}
            new = {int(re.search(r"(\d+)$", p["node"])[1]): {k: p.get(k) for k in fields}
                   for p in after.get("partitions", [])}
            for number, was in old.items():
                if number not in said and new.get(number) != was:
                    problems.append(f"kept: partition {number} {was} became {new.get(number)}")
        if disk.healthy():
            claimed = [v for v in volumes_of(image) if v[3] == "backup"]
            if claimed:
                problems.append(f"healthy: a disk without damage has volumes read from backups: {claimed}")
        if seed % CONTAINERS_EVERY == 0:
            problems += compare_containers(disk, image, script, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return problems


def volumes_of(image):
    doc = json.loads(run([FATPROBE, "--scan", "--json", image], text=True).stdout or "{}")
    return [(v.get("start"), v.get("type"), v.get("label"), v.get("bootSector"))
            for v in doc.get("volumes", [])]


def compare_containers(disk, image, script, work):
    problems = []
    want = volumes_of(image)
    plain = normalized(script, [image, "disk.img.copy", "disk.img"])
    forms = []
    if shutil.which("ewfacquire"):
        target = os.path.join(work, "disk")
        if run(["ewfacquire", "-q", "-u", "-t", target, "-c", "none", "-S", "1T", image]).returncode == 0:
            forms.append(("E01", target + ".E01", ["disk.E01.raw", "disk.E01"]))
    if shutil.which("qemu-img"):
        qcow = os.path.join(work, "disk.qcow2")
        if run(["qemu-img", "convert", "-f", "raw", "-O", "qcow2", image, qcow]).returncode == 0:
            forms.append(("QCOW2", qcow, ["disk.qcow2.raw", "disk.qcow2"]))
    for form, path, names in forms:
        got = volumes_of(path)
        if got != want:
            problems.append(f"containers: the {form} image gives the volumes {got}, the raw one {want}")
            continue
        other = run([FATPROBE, "--scan", "--sfdisk", path], text=True).stdout
        if normalized(other, [path] + names) != plain:
            problems.append(f"containers: the {form} image gives another plan")
    return problems


# The disks also made into containers: every one, or one in N where
# FATPROBE_PROPERTY_CONTAINERS_EVERY=N says so (a long run's time).
CONTAINERS_EVERY = max(1, int(os.environ.get("FATPROBE_PROPERTY_CONTAINERS_EVERY", "1")))


def worker(args):
    seed, pool, folder = args
    try:
        return seed, check_disk(seed, pool, folder)
    except Exception as e:  # a disk the generator could not build is a problem too
        return seed, [f"build: {type(e).__name__}: {e}"]


def run_seeds(seeds, jobs, each=None):
    """The problems of each seed's disk, by seed; `each` is called with
    every seed and its problems as they come."""
    folder = tempfile.mkdtemp(prefix="fatprobe-property-")
    results = {}
    try:
        pool = make_pool(folder)
        with multiprocessing.Pool(jobs) as workers:
            for seed, problems in workers.imap_unordered(
                    worker, [(s, pool, folder) for s in seeds], chunksize=1):
                results[seed] = problems
                if each:
                    each(seed, problems)
        return results
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class RestoreProperty(unittest.TestCase):
    def test_plans_never_make_a_disk_worse(self):
        results = run_seeds(SEEDS, int(os.environ.get("FATPROBE_PROPERTY_JOBS", "2")))
        failed = {seed: p for seed, p in results.items() if p}
        self.assertEqual(failed, {}, "\n".join(f"seed {s}: {'; '.join(p)}"
                                                for s, p in sorted(failed.items())))


def long_mode(count):
    first = int(os.environ.get("FATPROBE_PROPERTY_FIRST", "100000"))
    jobs = int(os.environ.get("FATPROBE_PROPERTY_JOBS", str(os.cpu_count() or 2)))
    tags, done = {}, [0]

    def each(seed, problems):
        done[0] += 1
        if problems:
            print(f"seed {seed}: {'; '.join(problems)}", flush=True)
        for tag in {p.split(":", 1)[0] for p in problems}:
            tags[tag] = tags.get(tag, 0) + 1
        if done[0] % 100 == 0:
            print(f"{done[0]} disks so far; disks by invariant failed: {tags}", flush=True)

    results = run_seeds(range(first, first + count), jobs, each)
    failed = [seed for seed, p in results.items() if p]
    print(f"{len(results)} disks, {len(failed)} failing; disks by invariant failed: {tags}",
          flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    if os.environ.get("FATPROBE_PROPERTY_DISKS"):
        sys.exit(long_mode(int(os.environ["FATPROBE_PROPERTY_DISKS"])))
    unittest.main()
