"""fatprobe from Python against the same work without it, on the same images:

- one fatprobe.analyse call (over the bytes in memory, and over the open
  file) against kv_engine_analyse, the same engine call from C++;
- one fatprobe.probe call against one run of fatprobe --json as a process
  (what a script did before the package: a subprocess and its JSON).

    python_bench.py BUILD_DIR IMAGE:SECTOR...

Prints one table; the figures are microseconds (or milliseconds) per call.
"""

import io
import json
import subprocess
import sys
import time


def per_call(calls, work):
    begin = time.perf_counter()
    for _ in range(calls):
        work()
    return (time.perf_counter() - begin) / calls


def main():
    import fatprobe
    build = sys.argv[1]
    calls = 2000
    process_calls = 50
    rows = []
    for spec in sys.argv[2:]:
        image, sector = spec.rsplit(":", 1)
        sector = int(sector)
        data = open(image, "rb").read()
        memory = io.BytesIO(data)
        with open(image, "rb") as f:
            expected = fatprobe.probe(image, start=sector, sector_size=512).volumes[0]
            assert fatprobe.analyse(memory, sector) == expected
            assert fatprobe.analyse(f, sector) == expected
            py_memory = per_call(calls, lambda: fatprobe.analyse(memory, sector))
            py_file = per_call(calls, lambda: fatprobe.analyse(f, sector))
        cpp = json.loads(subprocess.run(
            [build + "/bin/kv_engine_analyse", image, str(sector), str(calls)],
            check=True, capture_output=True, text=True).stdout)
        probe = per_call(process_calls, lambda: fatprobe.probe(image))
        command = [build + "/bin/fatprobe", "--json", image]
        process = per_call(process_calls, lambda: json.loads(subprocess.run(
            command, capture_output=True, check=False).stdout))
        rows.append((image.rsplit("/", 1)[-1], py_memory * 1e6, cpp["memory_us"],
                     py_file * 1e6, cpp["file_us"], probe * 1e3, process * 1e3))
    print("%-12s %12s %12s %12s %12s %10s %12s" % (
        "image", "py mem us", "c++ mem us", "py file us", "c++ file us", "probe ms",
        "process ms"))
    for row in rows:
        print("%-12s %12.1f %12.1f %12.1f %12.1f %10.3f %12.3f" % row)


if __name__ == "__main__":
    main()
