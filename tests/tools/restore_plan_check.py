"""One check for every plan of fatprobe --scan --sfdisk a test produces: the
plan applied by sfdisk to a copy of the image must be taken whole, give
back every volume it places as a partition fatprobe finds, and leave each
partition of the disk's table as sfdisk read it (number, start, size, type,
uuid, name, attrs, bootable) and the disk's label-id.
"""
import json
import os
import re
import shutil
import subprocess

from fatprobe_end_to_end import parse_report

FATPROBE = os.environ.get("FATPROBE", "fatprobe")
UNSAFE_NAME = re.compile('[\x00-\x1f\x7f-\x9f"\\\\\u200b-\u200f\u202a-\u202e\u2066-\u2069\ufffd]')
KEPT_FIELDS = ("start", "size", "type", "uuid", "name", "attrs", "bootable")
LINE = re.compile(r"^\S*?(\d+) : start=(\d+), size=(\d+), type=(\w[\w-]*)")


def sfdisk_table(image):
    """sfdisk -J's table, or None when sfdisk reads none."""
    result = subprocess.run(["sfdisk", "-J", image], capture_output=True, encoding="utf-8", errors="replace", timeout=60)
    if result.returncode != 0 or not result.stdout.strip():
        return None
    return json.loads(result.stdout)["partitiontable"]


def by_number(table):
    return {int(re.search(r"(\d+)$", p["node"]).group(1)):
            {k: p.get(k) for k in KEPT_FIELDS} for p in table.get("partitions", [])}


def planned(script):
    """(number, start, size, found by the scan) of each partition line."""
    lines, found = [], False
    for line in script.splitlines():
        if line.startswith("# ") and line.endswith(", found by the scan"):
            found = True
        m = LINE.match(line)
        if m:
            lines.append((int(m[1]), int(m[2]), int(m[3]), found))
            found = False
        elif not line.startswith("#"):
            found = False
    return lines


def apply_and_check(image, script, keeps_table=True, volumes_back=True):
    """Applies `script` to a copy of `image`, checks it, returns the copy."""
    image = os.fsdecode(image)
    copy = image + ".restored"
    shutil.copy(image, copy)
    result = subprocess.run(["sfdisk", "-q", copy], input=script, text=True,
                            capture_output=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"sfdisk refused the plan: {result.stderr}\n{script}")
    after = sfdisk_table(copy)
    if after is None:
        raise AssertionError("sfdisk wrote no table")
    # A plan keeps a table it read, and says so with its label-id; sector 0
    # of a disk without one (a volume there) may still look like one to sfdisk.
    keeps_table = keeps_table and "\nlabel-id: " in script
    before = sfdisk_table(image) if keeps_table else None
    if before is not None and before["label"] == after["label"]:
        if before.get("id") != after.get("id"):
            raise AssertionError(f"label-id {before.get('id')} became {after.get('id')}")
        old, new = by_number(before), by_number(after)
        written = {number for number, *_ in planned(script)}
        for number, fields in old.items():
            # One that sfdisk would refuse is a comment in the plan, with why.
            if number not in written:
                continue
            # A name with characters that would break the script (controls,
            # quotes) is written with '?' in their place, on purpose.
            if fields["name"] and UNSAFE_NAME.search(fields["name"]):
                fields = dict(fields, name=new.get(number, {}).get("name"))
            if new.get(number) != fields:
                raise AssertionError(f"kept partition {number} {fields} became "
                                     f"{new.get(number)}\n{script}")
    if not volumes_back:
        return copy
    doc = parse_report(subprocess.run([FATPROBE, "--json", copy], capture_output=True, encoding="utf-8", errors="replace",
                                    timeout=120).stdout)
    partitions = {v["start"] for v in doc["volumes"] if v["source"] == "partition"}
    for number, start, _, found in planned(script):
        if found and start not in partitions:
            raise AssertionError(f"the volume planned at {start} (#{number}) is not found as a "
                                 f"partition of the copy\n{script}")
    return copy


def propose_and_check(image, *options, keeps_table=True, volumes_back=True):
    """fatprobe --scan --sfdisk OPTIONS IMAGE, applied and checked: (script, copy)."""
    result = subprocess.run([FATPROBE, "--scan", "--sfdisk", *map(str, options), image],
                            capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise AssertionError(f"fatprobe --scan --sfdisk exited {result.returncode}: "
                             f"{result.stderr}")
    return result.stdout, apply_and_check(image, result.stdout, keeps_table, volumes_back)
