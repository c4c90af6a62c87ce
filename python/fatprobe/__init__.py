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

import io
import json
import os
import threading
import weakref

from . import _fatprobe

__all__ = [
    "probe", "analyse", "Disk", "Partition", "Volume",
    "Error", "NotFoundError", "UnreadableError", "NotADiskImageError",
    "ContainerRefusedError", "RequestError", "JSON_SCHEMA",
]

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
    """The request itself is wrong: a sector size or start that cannot apply."""


def _error_for(message, image):
    # The engine's messages name their cause in fixed words; the class is
    # chosen from them, and the message is kept whole.
    text = message.lower()
    if "no such file or directory" in text:
        kind = NotFoundError
    elif text.startswith(("a sector size", "--start", "--scan", "the built-in demo")) or \
            "code page" in text:
        kind = RequestError
    elif "it is an image in" in text or "not a readable" in text or \
            text.startswith("cannot open") and ": it is " in text:
        kind = ContainerRefusedError
    elif "smaller than one" in text or "is a directory" in text or \
            "not a regular file" in text:
        kind = NotADiskImageError
    else:
        kind = UnreadableError
    return kind(message, image)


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


def _answer(answer, image):
    if answer["error"] is not None:
        raise _error_for(answer["error"], image)
    return json.loads(answer["json"])


def _count(value, name):
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise RequestError("%s must be a whole number of at least 0, not %r" % (name, value))
    return value


def _run(path, scan, sector_size, start, all, codepage, threads):
    # The path goes to the engine as the system's bytes, so that a name that
    # is not UTF-8 opens as fatprobe opens it.
    return _fatprobe.probe(os.fsencode(path), bool(scan), _count(sector_size, "sector_size"),
                           None if start is None else _count(start, "start"), bool(all),
                           _count(codepage, "codepage"), _count(threads, "threads"),
                           MODULE_FOLDER)


def probe(path, *, scan=False, sector_size=None, start=None, all=False, codepage=437,
          threads=None):
    """What ``fatprobe --json`` says of the image at ``path``, as a Disk.

    Raises an Error subclass with fatprobe's message when the image cannot
    be analysed.
    """
    path = os.fsdecode(path)
    answer = _run(path, scan, sector_size, start, all, codepage, threads)
    return Disk(_answer(answer, path), answer["found"])


def probe_json(path, **options):
    """The exact line ``fatprobe --json`` prints for one image, and the answer's facts."""
    return _run(os.fsdecode(path), options.get("scan", False), options.get("sector_size"),
                options.get("start"), options.get("all", False), options.get("codepage", 437),
                options.get("threads"))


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
        return read
    raise TypeError("%r does not read: give it read_at(offset, size), or seek and read"
                    % (source,))


def analyse(source, sector, *, sector_size=512, check_dates=False, check_times=False):
    """The analyser module's answer at ``sector`` of ``source``, as a Volume.

    ``source`` is any object that reads: a file object (seek/read), a
    pyewf.handle, a dfvfs file-like object, or anything with
    read_at(offset, size) and get_size() or size. The Volume is the one
    ``fatprobe --json --start SECTOR`` reports for the same bytes.
    """
    sector = _count(sector, "sector")
    sector_size = _count(sector_size, "sector_size")
    reader = _reader_of(source)
    size = _size_of(source)
    name = getattr(source, "name", None)
    name = name if isinstance(name, str) else type(source).__name__
    answer = _fatprobe.analyse(reader, size, name, sector, sector_size, bool(check_dates),
                               bool(check_times), MODULE_FOLDER)
    data = _answer(answer, name)
    volumes = data.get("volumes") or []
    if not volumes:
        raise UnreadableError("no answer at sector %d of %s" % (sector, name), name)
    return Volume(volumes[0])


def escape_text(text):
    """``text`` with control characters escaped, as fatprobe writes to a terminal."""
    return _fatprobe.escape_text(text)
