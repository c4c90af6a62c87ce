#!/usr/bin/env python3
"""What one run costs from start to exit: `fatprobe IMAGE` against
`blkid -p IMAGE` on the same small images (a 16 MiB FAT16 volume made by
mkfs.fat, and a 64 MiB disk with an MBR and a FAT32 partition made by sfdisk
and mkfs.fat), as a shell loop over images runs them.

For each image and each command:
  - the instructions of the whole process (valgrind --tool=callgrind, from
    the dynamic loader's first instruction to exit), which do not move with
    the load of the machine;
  - the processor time (user + system, from wait4) and the wall time of
    KV_START_RUNS runs (default 300), the two commands alternated run by run
    so that a busy spell hits both alike; the medians, and their ratio.

Targets, for the FAT16 image: fatprobe's instructions at most twice
blkid's, and fatprobe's median processor time no more than blkid's.
KV_OTHER_FATPROBE names another fatprobe (the build before a change) to set
beside them; it has no target.

    bench/start_bench.py [BUILD_DIR]      (default: build-bench beside bench/)

Exits 0 when both targets are met, 2 when one is missed, 1 when something
could not be run.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-bench"))
FATPROBE = os.path.join(BUILD, "bin", "fatprobe")
RUNS = int(os.environ.get("KV_START_RUNS", "300"))
INSTRUCTION_TARGET = 2.0


def tool(*args, stdin=None):
    subprocess.run(list(args), check=True, capture_output=True, input=stdin, text=True, timeout=120)


def make_images(work):
    fat16 = os.path.join(work, "s.img")
    tool("truncate", "-s", "16M", fat16)
    tool("mkfs.fat", "-F", "16", "-n", "SMALL", fat16)
    disk = os.path.join(work, "mbr.img")
    tool("truncate", "-s", "64M", disk)
    tool("sfdisk", "-q", disk, stdin="label: dos\nstart=2048, type=c\n")
    tool("mkfs.fat", "-F", "32", "-n", "PART", "--offset=2048", disk, str((64 * 1024 - 1024)))
    return [("16 MiB FAT16, no table", fat16), ("64 MiB MBR disk, FAT32 partition", disk)]


def instructions(command):
    """Instructions of the whole process, by callgrind."""
    with tempfile.NamedTemporaryFile() as out:
        result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name,
                                 *command], capture_output=True, text=True, timeout=300)
        for line in result.stderr.splitlines():
            if "Collected :" in line:
                return int(line.split(":")[-1].strip().replace(",", ""))
    raise RuntimeError(f"callgrind gave no count for {command}: {result.stderr[-500:]}")


def run_once(command):
    """(processor seconds, wall seconds) of one run, its output discarded."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) not in (0, 2):
        raise RuntimeError(f"{command} exited {os.waitstatus_to_exitcode(status)}")
    return usage.ru_utime + usage.ru_stime, wall


def alternated(commands):
    """Per command, the processor and wall times of RUNS runs, alternated."""
    times = {name: ([], []) for name, _ in commands}
    for name, command in commands:  # warm the page cache and the loader's
        run_once(command)
    for i in range(RUNS):
        # Which goes first alternates too, so neither always follows the other.
        order = commands if i % 2 == 0 else list(reversed(commands))
        for name, command in order:
            cpu, wall = run_once(command)
            times[name][0].append(cpu)
            times[name][1].append(wall)
    return times


def main():
    for needed in ("valgrind", "blkid", "mkfs.fat", "sfdisk"):
        if shutil.which(needed) is None:
            print(f"start_bench: {needed} is missing (scripts/setup.sh test)", file=sys.stderr)
            return 1
    if not os.access(FATPROBE, os.X_OK):
        print(f"start_bench: no {FATPROBE} (build it first)", file=sys.stderr)
        return 1
    blkid = shutil.which("blkid")
    other = os.environ.get("KV_OTHER_FATPROBE")
    status = 0
    with tempfile.TemporaryDirectory(prefix="kv-start-") as work:
        images = make_images(work)
        print(f"whole-process start-up, {RUNS} alternated runs each; medians")
        print(f"fatprobe: {FATPROBE}" + (f"; other: {other}" if other else ""))
        for index, (what, image) in enumerate(images):
            commands = [("blkid -p", [blkid, "-p", image]), ("fatprobe", [FATPROBE, image])]
            if other:
                commands.append(("other fatprobe", [other, image]))
            counts = {name: instructions(command) for name, command in commands}
            times = alternated(commands)
            base_cpu = statistics.median(times["blkid -p"][0])
            base_count = counts["blkid -p"]
            print(f"\n{what}")
            print(f"  {'':<16}{'instructions':>14}{'ratio':>8}{'cpu ms':>10}{'ratio':>8}{'wall ms':>10}")
            for name, _ in commands:
                cpu = statistics.median(times[name][0])
                wall = statistics.median(times[name][1])
                print(f"  {name:<16}{counts[name]:>14,}{counts[name] / base_count:>7.2f}x"
                      f"{cpu * 1e3:>10.3f}{cpu / base_cpu if base_cpu else 0:>7.2f}x{wall * 1e3:>10.3f}")
            if index == 0:
                count_ratio = counts["fatprobe"] / base_count
                cpu_ratio = statistics.median(times["fatprobe"][0]) / base_cpu if base_cpu else 0
                met = count_ratio <= INSTRUCTION_TARGET and cpu_ratio <= 1.0
                print(f"  targets (instructions <= {INSTRUCTION_TARGET:g}x blkid's, median cpu no more "
                      f"than blkid's): {'met' if met else 'MISSED'}")
                if not met:
                    status = 2
    return status


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, subprocess.SubprocessError, OSError) as error:
        print(f"start_bench: {error}", file=sys.stderr)
        sys.exit(1)
