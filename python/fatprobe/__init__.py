"""fatprobe from Python: what ``fatprobe --json`` says of an image, as objects.

    import fatprobe
    disk = fatprobe.probe("disk.img", scan=True)
    for volume in disk.volumes:
        print(volume.start, volume.type, volume.label)
    disk.to_dict()            # the JSON document fatprobe --json prints

    with open("partition.img", "rb") as f:
        volume = fatprobe.analyse(f, 0)

The analyser module is loaded by its full path from this package's own
folder. The GIL is released while the engine and the module work, so many
threads may probe at once.
"""

import contextlib
import io
import json
import os
import threading
import weakref

from . import _fatprobe

__all__ = [
    "probe", "probe_json", "analyse", "escape_text", "Disk", "Partition", "Volume",
    "Error", "NotFoundError", "UnreadableError", "NotADiskImageError",
    "ContainerRefusedError", "RequestError", "JSON_SCHEMA", "__version__",
]

# The project's version, as the build that made the extension has it.
__version__ = _fatprobe.__version__
JSON_SCHEMA = _fatprobe.JSON_SCHEMA
MODULE_FOLDER = os.path.dirname(os.path.abspath(__file__))


class Error(Exception):
    """An image fatprobe could not analyse; str() is fatprobe's one-line message."""

    def __init__(self, message, image=None):
        super().__init__(message)
        self.message = message
        self.image = image


class NotFoundError(Error):
    """The image does not exist."""


class UnreadableError(Error):
    """The image exists but cannot be opened or read."""


class NotADiskImageError(Error):
    """The file holds no disk: smaller than one sector, or not a file at all."""


class ContainerRefusedError(Error):
    """A container (EWF, VMDK, ...) this build does not read, or refuses as unsafe."""


class RequestError(Error):
    """The request itself is wrong: an argument of the wrong type or out of
    range, or a sector size, start or code page that cannot apply."""


# The engine names the kind of each failure; the class follows the kind
# alone, never the words of the message (which name the image).
_ERROR_CLASSES = {
    "not-found": NotFoundError,
    "unreadable": UnreadableError,
    "not-a-disk": NotADiskImageError,
    "container": ContainerRefusedError,
    "request": RequestError,
}


def _error_for(answer, image):
    return _ERROR_CLASSES.get(answer["errorKind"], UnreadableError)(answer["error"], image)


class _Record:
    """One object of the JSON document: its keys as attributes."""

    _lists = {}

    def __init__(self, data):
        self._data = data
        for key, value in data.items():
            if key in self._lists and isinstance(value, list):
                value = [self._lists[key](item) for item in value]
            setattr(self, key, value)

    def to_dict(self):
        """The object as the JSON document has it (a fresh copy)."""
        return json.loads(json.dumps(self._data))

    def __eq__(self, other):
        return type(self) is type(other) and self._data == other._data

    def __repr__(self):
        keys = [k for k in ("image", "start", "type", "label", "number") if k in self._data]
        shown = ", ".join("%s=%r" % (k, self._data[k]) for k in keys)
        return "%s(%s)" % (type(self).__name__, shown)


class Partition(_Record):
    """A partition of the disk's MBR or GPT (number, start, sectors, ...)."""


class Volume(_Record):
    """A volume or the sector asked about (start, type, label, serial, ...)."""


class Disk(_Record):
    """The report of one image: sizeBytes, sectorSize, partitions, volumes, ..."""

    _lists = {"partitions": Partition, "volumes": Volume}

    @property
    def found(self):
        """True when the module found a volume (not a copy of one)."""
        return self._found

    def __init__(self, data, found=False):
        super().__init__(data)
        self._found = found
        if data.get("imageHex"):
            # A name that is not UTF-8: its own bytes, as os.fsdecode gives
            # them (the "image" text reads alike for two such names).
            self.image = os.fsdecode(bytes.fromhex(data["imageHex"]))


def _answer(answer, image):
    raised = answer["raised"]
    if raised is not None and not isinstance(raised, Exception):
        # KeyboardInterrupt, SystemExit: the read callback's, as it came.
        raise raised
    if answer["error"] is not None:
        raise _error_for(answer, image) from raised
    return json.loads(answer["json"])


_UINT32 = (1 << 32) - 1
_UINT64 = (1 << 64) - 1


def _count(value, name, largest=_UINT32, smallest=0):
    """A whole number for the engine (None: 0, the default), or RequestError
    saying what was wrong."""
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, int):
        raise RequestError("%s must be a whole number, not %s %r"
                           % (name, type(value).__name__, value))
    if not smallest <= value <= largest:
        raise RequestError("%s must be a whole number from %d to %d, not %d"
                           % (name, smallest, largest, value))
    return value


def _path(path, name="path"):
    """A path given as str, bytes or os.PathLike, as str (os.fsdecode)."""
    try:
        return os.fsdecode(path)
    except TypeError:
        raise RequestError("%s must be a str, bytes or os.PathLike, not %s"
                           % (name, type(path).__name__)) from None


def _run(path, scan, sector_size, start, all, codepage, threads, start_name="start"):
    # The path goes to the engine as the system's bytes, so that a name that
    # is not UTF-8 opens as fatprobe opens it. None: the built-in demo disk.
    return _fatprobe.probe(None if path is None else os.fsencode(path), bool(scan),
                           _count(sector_size, "sector_size"),
                           None if start is None else _count(start, "start", _UINT64), bool(all),
                           _count(codepage, "codepage"), _count(threads, "threads", 1024),
                           start_name, MODULE_FOLDER)


def probe(path, *, scan=False, sector_size=None, start=None, all=False, codepage=437,
          threads=None):
    """What ``fatprobe --json`` says of the image at ``path``, as a Disk.

    Raises an Error subclass with fatprobe's message when the image cannot
    be analysed.
    """
    path = _path(path)
    answer = _run(path, scan, sector_size, start, all, codepage, threads)
    return Disk(_answer(answer, path), answer["found"])


def probe_json(path, *, scan=False, sector_size=None, start=None, all=False, codepage=437,
               threads=None):
    """The exact line ``fatprobe --json`` prints for one image, and the answer's facts.

    A dict: ``json`` (the line), ``error`` (fatprobe's message, or None),
    ``errorKind``, ``found`` and ``moduleFailed`` (what fatprobe's exit
    status rests on). Failures name their options as fatprobe's do.
    """
    return _run(_path(path), scan, sector_size, start, all, codepage, threads, "--start")


# Sources read by seek and read keep a position: one lock per source (or
# one for all, for objects that take no weak reference) keeps each seek
# with its read.
_source_locks = weakref.WeakKeyDictionary()
_shared_lock = threading.Lock()
_locks_lock = threading.Lock()


def _lock_for(source):
    with _locks_lock:
        try:
            lock = _source_locks.get(source)
            if lock is None:
                lock = _source_locks[source] = threading.Lock()
            return lock
        except TypeError:
            return _shared_lock


def _size_of(source):
    for name in ("get_media_size", "get_size"):
        method = getattr(source, name, None)
        if callable(method):
            return int(method())
    size = getattr(source, "size", None)
    if callable(size):
        size = size()
    if isinstance(size, int) and not isinstance(size, bool):
        return size
    if hasattr(source, "seek"):
        with _lock_for(source):
            here = source.tell() if hasattr(source, "tell") else None
            end = source.seek(0, io.SEEK_END)
            if end is None:
                end = source.tell()
            if here is not None:
                source.seek(here)
            return int(end)
    raise TypeError("cannot tell the size of %r: give it get_size(), size or seek()" % (source,))


def _reader_of(source):
    read_at = getattr(source, "read_at", None)
    if callable(read_at):
        return read_at
    # pyewf and the other libyal bindings read at an offset (read_random
    # in their older releases).
    for name in ("read_buffer_at_offset", "read_random"):
        at_offset = getattr(source, name, None)
        if callable(at_offset):
            return lambda offset, size, at_offset=at_offset: at_offset(size, offset)
    raw = getattr(source, "raw", source)
    if isinstance(raw, io.FileIO) and not raw.closed:
        descriptor = raw.fileno()
        return lambda offset, size: os.pread(descriptor, size, offset)
    if callable(getattr(source, "seek", None)) and callable(getattr(source, "read", None)):
        lock = _lock_for(source)

        def read(offset, size):
            with lock:
                source.seek(offset)
                return source.read(size)
        read.moves_position = True
        return read
    raise TypeError("%r does not read: give it read_at(offset, size), or seek and read"
                    % (source,))


@contextlib.contextmanager
def _position_kept(source, reader):
    # A source read by seek and read is left where the caller had it.
    if getattr(reader, "moves_position", False) and callable(getattr(source, "tell", None)):
        here = source.tell()
        try:
            yield
        finally:
            with _lock_for(source):
                source.seek(here)
    else:
        yield


def analyse(source, sector, *, sector_size=512, check_dates=False, check_times=False):
    """The analyser module's answer at ``sector`` of ``source``, as a Volume.

    ``source`` is any object that reads: a file object (seek/read), a
    pyewf.handle, a dfvfs file-like object, or anything with
    read_at(offset, size) and get_size() or size. The Volume is the one
    ``fatprobe --json --start SECTOR`` reports for the same bytes.
    """
    sector = _count(sector, "sector", _UINT64)
    sector_size = _count(sector_size, "sector_size")
    check_dates, check_times = bool(check_dates), bool(check_times)
    reader = _reader_of(source)
    size = _size_of(source)
    name = getattr(source, "name", None)
    name = os.fsdecode(name) if isinstance(name, (str, bytes, os.PathLike)) \
        else type(source).__name__
    if not 0 <= size <= _UINT64:
        raise RequestError("the size of %s must be from 0 to %d bytes, not %d"
                           % (name, _UINT64, size))
    with _position_kept(source, reader):
        answer = _fatprobe.analyse(reader, size, os.fsencode(name), sector, sector_size,
                                   check_dates, check_times, MODULE_FOLDER)
    data = _answer(answer, name)
    volumes = data.get("volumes") or []
    if not volumes:
        raise UnreadableError("no answer at sector %d of %s" % (sector, name), name)
    return Volume(volumes[0])


def escape_text(text):
    """``text`` (str or bytes) with control characters escaped, as fatprobe
    writes to a terminal; bytes that are not UTF-8 are escaped as well."""
    return _fatprobe.escape_text(os.fsencode(text) if isinstance(text, str) else bytes(text))
