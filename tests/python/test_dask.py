"""probe_many on a LocalCluster of two worker processes: one record per
volume, each what fatprobe --json says, and a failed image as an error record."""

import pytest

from conftest import fat_image, fatprobe_json, run

distributed = pytest.importorskip("dask.distributed")
import fatprobe.dask  # noqa: E402


def test_probe_many_on_a_local_cluster(tmp_path):
    images = [fat_image(tmp_path / ("disk%02d.img" % i), 2, 12, "DISK%02d" % i)
              for i in range(20)]
    # A disk with an empty GPT: no volume, still one record.
    empty = tmp_path / "empty-gpt.img"
    with open(empty, "wb") as f:
        f.truncate(4 << 20)
    run("sgdisk", "-o", str(empty))
    images.append(empty)
    missing = tmp_path / "gone.img"
    paths = [str(p) for p in images] + [str(missing)]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=50) as cluster, \
            distributed.Client(cluster, timeout=60) as client:
        bag = fatprobe.dask.probe_many(paths, client=client)
        # By default a few tasks for each of the two workers, not one per image.
        assert 2 <= bag.npartitions <= 8
        records = client.compute(bag).result(timeout=180)
    assert len(records) == 22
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
        assert [record["volume"]] == (volumes or [None])
        assert record["error"] is None
    assert by_image[str(empty)]["disk"]["partitionTable"] == "gpt"
