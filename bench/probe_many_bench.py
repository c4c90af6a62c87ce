"""fatprobe.dask.probe_many against a serial loop of probe_records, in
images per second, on many small images (where the scheduler's cost per
task matters most) and a few larger ones:

    probe_many_bench.py IMAGE COUNT WORKERS...

COUNT copies of IMAGE are probed by a loop in this process, then by
probe_many on a LocalCluster of each number of WORKERS (one thread each,
processes) with the default partitions and with one image per task. Each
figure is the best of five runs (three for one image per task); the
cluster's start is not counted.
"""

import gc
import os
import shutil
import sys
import tempfile
import time

import fatprobe.dask
from dask import distributed


def settle(client):
    # A run's results are freed before the next, which would otherwise find
    # them held by the scheduler under the same keys and compute nothing.
    gc.collect()
    for _ in range(1000):
        if client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) == 0:
            return
        time.sleep(0.01)
    raise RuntimeError("the scheduler keeps the last run's tasks")


def best(runs, work, client=None):
    times = []
    for _ in range(runs):
        if client is not None:
            settle(client)
        begin = time.perf_counter()
        work()
        times.append(time.perf_counter() - begin)
    return min(times)


def main():
    image, count, workers = sys.argv[1], int(sys.argv[2]), [int(w) for w in sys.argv[3:]]
    folder = tempfile.mkdtemp(prefix="kv-probe-many-")
    try:
        paths = []
        for i in range(count):
            path = os.path.join(folder, "disk%04d.img" % i)
            shutil.copyfile(image, path)
            paths.append(path)
        serial = best(5, lambda: [r for p in paths for r in fatprobe.dask.probe_records(p)])
        print("%s x %d" % (os.path.basename(image), count))
        print("| workers | serial loop | probe_many (default) | tasks | probe_many (1 per task) |")
        print("|---|---|---|---|---|")
        for n in workers:
            with distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                          dashboard_address=":0", silence_logs=50) as cluster, \
                    distributed.Client(cluster) as client:
                def run(**options):
                    bag = fatprobe.dask.probe_many(paths, client=client, **options)
                    records = client.compute(bag).result()
                    assert len(records) >= count
                    return bag.npartitions
                run()  # workers import the package once before the figures
                settle(client)
                tasks = run()
                default = best(5, run, client)
                single = best(3, lambda: run(partition_size=1), client)
            print("| %d | %.0f/s | %.0f/s | %d | %.0f/s |"
                  % (n, count / serial, count / default, tasks, count / single))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
