"""Fleets of images on Dask: one record per volume, every image accounted for.

    from dask.distributed import Client
    import fatprobe.dask
    client = Client("tcp://scheduler:8786")
    bag = fatprobe.dask.probe_many(paths, client=client, scan=True)
    records = bag.compute()

Each worker probes the images it is given by path (the workers must see the
same evidence store) and gives one record per volume: the volume's keys of
the JSON document, with ``image`` (the path) and ``disk`` (the document
without its volumes). An image without volumes gives one record with
``volume`` None; an image that cannot be analysed one with ``error`` (its
message) and ``errorClass`` set, never none at all.
"""

import os

import dask.bag

from . import Error, RequestError, _path, probe


def probe_records(path, **options):
    """The records of one image: one per volume, or one saying why there is none.

    ``path`` is a str, bytes or os.PathLike; ``image`` in the records is
    its str (os.fsdecode).
    """
    path = _path(path)
    try:
        disk = probe(path, **options).to_dict()
    except Error as e:
        return [{"image": path, "error": e.message, "errorClass": type(e).__name__,
                 "disk": None, "volume": None}]
    except Exception as e:  # a worker's own failure still names its image
        return [{"image": path, "error": "%s: %s" % (type(e).__name__, e),
                 "errorClass": type(e).__name__, "disk": None, "volume": None}]
    volumes = disk.pop("volumes")
    if not volumes:
        return [{"image": path, "error": None, "errorClass": None, "disk": disk, "volume": None}]
    return [{"image": path, "error": None, "errorClass": None, "disk": disk, "volume": v}
            for v in volumes]


# Tasks per worker thread for the default partitioning: two, so that a
# slow image leaves its worker's other half to the others, and no more, as
# each task costs the scheduler more than probing a small image does.
_TASKS_PER_WORKER = 2


def _worker_threads(client):
    if client is None:
        try:
            from distributed import default_client
            client = default_client()
        except (ImportError, ValueError):
            return os.cpu_count() or 1
    try:
        return max(1, sum(client.nthreads().values()))
    except Exception:  # a client without workers yet
        return os.cpu_count() or 1


def partition_count(images, workers):
    """How many tasks probe_many makes of ``images`` images for ``workers``
    worker threads by default: a few per worker, never more than images."""
    return max(1, min(images, workers * _TASKS_PER_WORKER))


def probe_many(paths, client=None, *, partition_size=None, **options):
    """A dask bag of one record per volume of each image in ``paths``.

    ``paths`` are str, bytes or os.PathLike. ``options`` are probe()'s
    (scan, sector_size, start, all, codepage, threads). With ``client`` (a
    dask.distributed Client) the bag's graph is persisted on its cluster;
    without one, the bag runs on the default scheduler (a Client made
    before becomes it). ``partition_size`` images go to each task; by
    default the images are split into a few tasks per worker thread.
    """
    paths = [_path(p) for p in paths]
    if not paths:
        return dask.bag.from_sequence([], npartitions=1)
    if partition_size is None:
        bag = dask.bag.from_sequence(
            paths, npartitions=partition_count(len(paths), _worker_threads(client)))
    else:
        if isinstance(partition_size, bool) or not isinstance(partition_size, int) or \
                partition_size < 1:
            raise RequestError("partition_size must be a whole number of at least 1, not %r"
                               % (partition_size,))
        bag = dask.bag.from_sequence(paths, partition_size=partition_size)
    records = bag.map(probe_records, **options).flatten()
    if client is not None:
        records = client.persist(records)
    return records
