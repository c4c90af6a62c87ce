"""One check for every plan of fatprobe --scan --sfdisk a test produces: its
steps must copy the image and name only the copy; the plan applied to a
copy (its dd lines, then sfdisk) must be taken whole, give back every volume
it places as a partition fatprobe finds, and leave each partition of the
disk's table as sfdisk read it (number, start, size, type, uuid, name,
attrs, bootable) unless its first lines say otherwise, and the disk's
label-id; a plan that writes no table must leave the disk as its repairs
left it. A volume the module does not know
(named by libblkid) must also be what blkid -p finds, by TYPE and UUID, in
the partition planned for it.
"""
import json
import os
import re
import shlex
import shutil
import subprocess


FATPROBE = os.environ.get("FATPROBE", "fatprobe")
UNSAFE_NAME = re.compile('[\x00-\x1f\x7f-\x9f"\\\\\u200b-\u200f\u202a-\u202e\u2066-\u2069\ufffd]')
KEPT_FIELDS = ("start", "size", "type", "uuid", "name", "attrs", "bootable")
LINE = re.compile(r"^\S*?(\d+) : start=(\d+), size=(\d+), type=(\w[\w-]*)")
# "# ext4 volume at sector 90000: label DATA, UUID ..., 8.0 MiB, found by the scan"
FOUND = re.compile(r"^# (\S+) volume at sector \d+(?:: .*)?, found by the scan$")
MODULE_TYPES = ("FAT12", "FAT16", "FAT32", "BitLocker", "UDF")


def sfdisk_table(image):
    """sfdisk -J's table, or None when sfdisk reads none."""
    result = subprocess.run(["sfdisk", "-J", image], capture_output=True, encoding="utf-8", errors="replace", timeout=60)
    if result.returncode != 0 or not result.stdout.strip():
        return None
    return json.loads(result.stdout)["partitiontable"]


def reads_a_table(image):
    """fatprobe reads a partition table on `image`."""
    result = subprocess.run([FATPROBE, "--json", image], capture_output=True, encoding="utf-8",
                            errors="replace", timeout=120)
    return json.loads(result.stdout or "{}").get("partitionTable", "none") != "none"


def by_number(table):
    return {int(re.search(r"(\d+)$", p["node"]).group(1)):
            {k: p.get(k) for k in KEPT_FIELDS} for p in table.get("partitions", [])}


def planned(script):
    """(number, start, size, found by the scan) of each partition line."""
    return [(number, start, size, found is not None)
            for number, start, size, found in planned_volumes(script)]


def planned_volumes(script):
    """(number, start, size, comment of the volume found by the scan or None)."""
    lines, found = [], None
    for line in script.splitlines():
        if line.startswith("# ") and line.endswith(", found by the scan"):
            found = line
        m = LINE.match(line)
        if m:
            lines.append((int(m[1]), int(m[2]), int(m[3]), found))
            found = None
        elif not line.startswith("#"):
            found = None
    return lines


def blkid_probe(image, start, sectors, sector_size=512):
    out = subprocess.run(["blkid", "-p", "-o", "export", "-O", str(start * sector_size),
                          "-S", str(sectors * sector_size), image],
                         capture_output=True, text=True, timeout=60).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def check_neighbour(copy, number, start, size, comment, sector_size):
    """A volume libblkid named: blkid -p finds its TYPE and UUID in its partition."""
    m = FOUND.match(comment)
    if m is None or m[1] in MODULE_TYPES:
        return
    # Its label, written before it, may hold anything: the UUID is the last.
    uuids = re.findall(r", UUID ([0-9A-Za-z-]+)(?=,|$)", comment[:-len(", found by the scan")])
    probe = blkid_probe(copy, start, size, sector_size)
    want = (m[1], uuids[-1] if uuids else probe.get("UUID"))
    if (probe.get("TYPE"), probe.get("UUID")) != want:
        raise AssertionError(f"partition {number} at {start} holds {probe.get('TYPE')} "
                             f"{probe.get('UUID')}, not the {want[0]} {want[1]} planned there")


def steps(script):
    """The commands of a plan's steps, in order, each split as a shell would."""
    return [shlex.split(line[len("#   "):]) for line in script.splitlines()
            if line.startswith("#   ") and not line.startswith("#    ")]


def copy_name(script):
    """The name of the copy a plan's steps write to (None when it has no steps):
    the last word of its first step, which makes the copy."""
    commands = steps(script)
    if not commands:
        return None
    first = commands[0]
    if first[0] == "ewfexport":
        return first[first.index("-t") + 1] + ".raw"
    return first[-1]


def repair(image, copy, script):
    """Runs on `copy`, without a shell, each dd command of the plan's steps
    (a boot sector put back from its backup), in order; every one must name
    the plan's copy and never the image."""
    name = copy_name(script)
    for args in steps(script):
        if args[0] != "dd":
            continue
        if os.path.basename(image) in (a.split("=", 1)[-1] for a in args) or name is None:
            raise AssertionError(f"a dd command that names the disk, not its copy: {args}")
        if sum(a in ("if=" + name, "of=" + name) for a in args) != 2:
            raise AssertionError(f"a dd command not for the copy {name}: {args}")
        args = [a.split("=", 1)[0] + "=" + copy if a in ("if=" + name, "of=" + name) else a
                for a in args]
        subprocess.run(args + ["status=none"], check=True, capture_output=True, timeout=60)


def check_steps(image, script):
    """The steps make a copy of `image`, name it in every later step, and end
    with sfdisk on the copy when the plan writes a table."""
    commands = steps(script)
    if not commands:
        return
    name = copy_name(script)
    if name in (image, os.path.basename(image)) or name in commands[0][:-1]:
        raise AssertionError(f"the first step does not copy the disk to a new file: {commands[0]}")
    for args in commands[1:]:
        if args[0] == "sfdisk" and args[1] != name:
            raise AssertionError(f"sfdisk is not run on the copy {name}: {args}")
    if re.search(r"^label: ", script, re.M) and commands[-1][:2] != ["sfdisk", name]:
        raise AssertionError(f"the last step is not sfdisk on the copy: {commands[-1]}")


def apply_and_check(image, script, keeps_table=True, volumes_back=True, repairs=True):
    """Applies `script` to a copy of `image` (its dd commands first where
    `repairs`, then the table, as its steps say), checks it, returns the copy."""
    image = os.fsdecode(image)
    copy = image + ".restored"
    shutil.copy(image, copy)
    check_steps(image, script)
    if repairs:
        repair(image, copy, script)
    if not re.search(r"^label: ", script, re.M):
        # A plan with no table to write: sfdisk, given it anyway, finds no
        # label to write (and says so), and every byte the repairs did not
        # write stays as it was.
        if planned(script):
            raise AssertionError(f"partitions planned with no label\n{script}")
        before = copy + ".before"
        shutil.copy(copy, before)
        subprocess.run(["sfdisk", "-q", copy], input=script, text=True, capture_output=True,
                       timeout=60)
        with open(before, "rb") as a, open(copy, "rb") as b:
            while True:
                old, new = a.read(1 << 20), b.read(1 << 20)
                if old != new:
                    raise AssertionError(f"a plan that writes no table changed the disk\n{script}")
                if not old:
                    break
        os.remove(before)
        return copy
    result = subprocess.run(["sfdisk", "-q", copy], input=script, text=True,
                            capture_output=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"sfdisk refused the plan: {result.stderr}\n{script}")
    after = sfdisk_table(copy)
    if after is None:
        raise AssertionError("sfdisk wrote no table")
    # A plan keeps the table sfdisk reads on a disk where fatprobe reads one
    # too, whenever it writes the same label, unless its first lines say it
    # changes a partition (sector 0 of a disk without one, a volume there,
    # may still look like one to sfdisk); a caller that asked for the table
    # to be ignored passes keeps_table=False.
    before = sfdisk_table(image) if keeps_table and reads_a_table(image) else None
    changed = set(int(n) for n in re.findall(r"^# Kept partition changed: partition (\d+) ",
                                             script, re.M))
    if before is not None and before["label"] == after["label"]:
        if before.get("id") != after.get("id"):
            raise AssertionError(f"label-id {before.get('id')} became {after.get('id')}")
        old, new = by_number(before), by_number(after)
        for number, fields in old.items():
            if number in changed:
                continue
            # A name with characters that would break the script (controls,
            # quotes) is written with '?' in their place, on purpose.
            if fields["name"] and UNSAFE_NAME.search(fields["name"]):
                fields = dict(fields, name=new.get(number, {}).get("name"))
            if new.get(number) != fields:
                raise AssertionError(f"kept partition {number} {fields} became "
                                     f"{new.get(number)}, and the plan does not say so\n{script}")
    if not volumes_back:
        return copy
    from fatprobe_end_to_end import parse_report  # here: that module imports this one
    doc = parse_report(subprocess.run([FATPROBE, "--json", copy], capture_output=True, encoding="utf-8", errors="replace",
                                    timeout=120).stdout)
    partitions = {v["start"]: v for v in doc["volumes"] if v["source"] == "partition"}
    sector_size = int(re.search(r"^sector-size: (\d+)$", script, re.M)[1])
    for number, start, size, found in planned_volumes(script):
        if found is None:
            continue
        if start not in partitions:
            raise AssertionError(f"the volume planned at {start} (#{number}) is not found as a "
                                 f"partition of the copy\n{script}")
        kind = FOUND.match(found)[1]
        if partitions[start]["type"] != kind:
            raise AssertionError(f"the {kind} volume planned at {start} (#{number}) is found as "
                                 f"{partitions[start]['type']}\n{script}")
        check_neighbour(copy, number, start, size, found, sector_size)
    return copy


def propose_and_check(image, *options, keeps_table=True, volumes_back=True, repairs=True):
    """fatprobe --scan --sfdisk OPTIONS IMAGE, applied and checked: (script, copy)."""
    result = subprocess.run([FATPROBE, "--scan", "--sfdisk", *map(str, options), image],
                            capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise AssertionError(f"fatprobe --scan --sfdisk exited {result.returncode}: "
                             f"{result.stderr}")
    return result.stdout, apply_and_check(image, result.stdout, keeps_table, volumes_back,
                                          repairs)
