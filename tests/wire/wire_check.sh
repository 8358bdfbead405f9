#!/usr/bin/env bash
# Checks one zovo binary's transcripts of the fixed command script
# (wire_transcript.py) against the digests in transcripts.sha256: every byte a
# client receives and every console line, clear, on the TLS port and after
# STARTTLS, at trace levels 0, 1, 3 and 10. A change that is meant to alter
# replies or traces updates the digests (run with --update); to see what
# differs, compare two builds with wire_compare.sh.
# Usage: tests/wire/wire_check.sh BINARY [--update]
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 "$here/wire_transcript.py" "$1" "$out" || exit 2
if [ "${2:-}" = --update ]; then
    (cd "$out" && sha256sum -- *) > "$here/transcripts.sha256"
    exit 0
fi
(cd "$out" && sha256sum --quiet -c "$here/transcripts.sha256")
