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

import dask.bag

from . import Error, probe


def probe_records(path, **options):
    """The records of one image: one per volume, or one saying why there is none."""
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


def probe_many(paths, client=None, *, partition_size=1, **options):
    """A dask bag of one record per volume of each image in ``paths``.

    ``options`` are probe()'s (scan, sector_size, start, all, codepage,
    threads). With ``client`` (a dask.distributed Client) the bag's graph
    is persisted on its cluster; without one, the bag runs on the default
    scheduler (a Client made before becomes it). ``partition_size``
    images go to each task.
    """
    paths = [str(p) for p in paths]
    if not paths:
        return dask.bag.from_sequence([], npartitions=1)
    bag = dask.bag.from_sequence(paths, partition_size=partition_size)
    records = bag.map(probe_records, **options).flatten()
    if client is not None:
        records = client.persist(records)
    return records
