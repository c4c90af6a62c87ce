"""probe_many on a LocalCluster of two worker processes: one record per
volume, each what fatprobe --json says, and a failed image as an error record."""

import pytest

from conftest import fat_image, fatprobe_json

distributed = pytest.importorskip("dask.distributed")
import fatprobe.dask  # noqa: E402


def test_probe_many_on_a_local_cluster(tmp_path):
    images = [fat_image(tmp_path / ("disk%02d.img" % i), 2, 12, "DISK%02d" % i)
              for i in range(20)]
    missing = tmp_path / "gone.img"
    paths = [str(p) for p in images] + [str(missing)]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=50) as cluster, \
            distributed.Client(cluster, timeout=60) as client:
        bag = fatprobe.dask.probe_many(paths, client=client)
        records = client.compute(bag).result(timeout=180)
    assert len(records) == 21
    by_image = {r["image"]: r for r in records}
    expected = fatprobe_json(*images, missing)
    for path, document in zip(paths, expected):
        record = by_image[path]
        if "error" in document:
            assert record["error"] == document["error"]
            assert record["errorClass"] == "NotFoundError" and record["volume"] is None
            continue
        volumes = document.pop("volumes")
        assert record["disk"] == document
        assert [record["volume"]] == volumes
        assert record["error"] is None
