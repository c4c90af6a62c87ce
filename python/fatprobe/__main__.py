"""python3 -m fatprobe IMAGE...: the lines ``fatprobe --json IMAGE...`` prints.

One JSON document per image on standard output; an image that cannot be
analysed gets its error line there and its message on standard error. The
exit status is fatprobe's: 0 a volume found, 2 nothing found, 1 a failure
(an image that cannot be analysed, or a sector the module gave no answer
for). ``--demo`` analyses the built-in demo disk instead of images.
"""

import argparse
import sys

from . import __version__, _run, escape_text, probe_json


class _Parser(argparse.ArgumentParser):
    # A usage error fails as fatprobe's does (1): 2 means nothing found.
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(1, "%s: %s\n" % (self.prog, message))


def main(argv=None):
    parser = _Parser(prog="python3 -m fatprobe", description="fatprobe --json from Python")
    parser.add_argument("images", nargs="*", metavar="IMAGE")
    parser.add_argument("--demo", action="store_true",
                        help="analyse the built-in demo disk (no image needed)")
    parser.add_argument("--scan", action="store_true")
    parser.add_argument("--start", type=int)
    parser.add_argument("--sector-size", type=int)
    parser.add_argument("--all", action="store_true")
    parser.add_argument("--codepage", type=int, default=437)
    parser.add_argument("--threads", type=int)
    parser.add_argument("--json", action="store_true", help="accepted: the output is JSON always")
    parser.add_argument("--version", action="version", version="fatprobe " + __version__)
    args = parser.parse_args(argv)
    if args.demo == bool(args.images):
        parser.error("give one or more images, or --demo")
    options = dict(scan=args.scan, start=args.start, sector_size=args.sector_size,
                   all=args.all, codepage=args.codepage, threads=args.threads)
    found = failed = False
    for image in args.images or [None]:
        try:
            if image is None:
                answer = _run(None, options["scan"], options["sector_size"], options["start"],
                              options["all"], options["codepage"], options["threads"], "--start")
            else:
                answer = probe_json(image, **options)
        except Exception as e:  # a bad option value: fatprobe's own usage error
            sys.stderr.write("fatprobe: %s\n" % escape_text(str(e)))
            return 1
        sys.stdout.write(answer["json"])
        sys.stdout.flush()
        if answer["error"] is not None:
            sys.stderr.write("fatprobe: %s\n" % escape_text(answer["error"]))
            failed = True
        elif answer["found"]:
            found = True
        elif answer["moduleFailed"]:
            failed = True
    return 0 if found else 1 if failed else 2


if __name__ == "__main__":
    sys.exit(main())
