# Shell helpers shared by the scripts that make seed corpora (sourced).

# patch IMAGE OFFSET HEXBYTES: overwrites bytes of an image in place.
patch() {
  python3 - "$@" <<'PY'
import sys
path, offset, data = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
with open(path, 'r+b') as f:
    f.seek(offset)
    f.write(data)
PY
}
