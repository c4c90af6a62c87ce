# Types of the fatprobe package, for type checkers.
import os
from typing import Any, BinaryIO, Dict, List, Optional, Protocol, Union

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

__version__: str
JSON_SCHEMA: str
MODULE_FOLDER: str

class Error(Exception):
    message: str
    image: Optional[str]
    def __init__(self, message: str, image: Optional[str] = ...) -> None: ...

class NotFoundError(Error): ...
class UnreadableError(Error): ...
class NotADiskImageError(Error): ...
class ContainerRefusedError(Error): ...
class RequestError(Error): ...

class _Record:
    def to_dict(self) -> Dict[str, Any]: ...
    def __getattr__(self, name: str) -> Any: ...

class Partition(_Record):
    number: int
    start: int
    sectors: int

class Volume(_Record):
    start: int
    type: str
    label: str

class Disk(_Record):
    image: Optional[str]
    sizeBytes: int
    sectorSize: Dict[str, Any]
    partitionTable: Optional[str]
    partitions: List[Partition]
    volumes: List[Volume]
    @property
    def found(self) -> bool: ...
    def __init__(self, data: Dict[str, Any], found: bool = ...) -> None: ...

class _ReadsAt(Protocol):
    def read_at(self, offset: int, size: int) -> bytes: ...

def probe(path: _Path, *, scan: bool = ..., sector_size: Optional[int] = ...,
          start: Optional[int] = ..., all: bool = ..., codepage: int = ...,
          threads: Optional[int] = ...) -> Disk: ...
def probe_json(path: _Path, *, scan: bool = ..., sector_size: Optional[int] = ...,
               start: Optional[int] = ..., all: bool = ..., codepage: int = ...,
               threads: Optional[int] = ...) -> Dict[str, Any]: ...
def analyse(source: Union[BinaryIO, _ReadsAt, Any], sector: int, *, sector_size: int = ...,
            check_dates: bool = ..., check_times: bool = ...) -> Volume: ...
def escape_text(text: Union[str, bytes]) -> str: ...
