# Types of fatprobe.dask, for type checkers.
from typing import Any, Dict, Iterable, List, Optional

import dask.bag

from . import _Path

def probe_records(path: _Path, **options: Any) -> List[Dict[str, Any]]: ...
def partition_count(images: int, workers: int) -> int: ...
def probe_many(paths: Iterable[_Path], client: Optional[Any] = ..., *,
               partition_size: Optional[int] = ..., **options: Any) -> dask.bag.Bag: ...
