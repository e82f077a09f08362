#!/bin/sh
# Builds the language file the client carries as a resource: the UTF-8
# source in this folder, written as UTF-16LE with its byte-order mark and
# CR LF line ends.
set -e
tmp="$2.tmp"
{ printf '\377\376'; sed 's/$/\r/' "$1" | iconv -f UTF-8 -t UTF-16LE; } > "$tmp"
mv "$tmp" "$2"
