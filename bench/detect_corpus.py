#!/usr/bin/env python3
"""Runs the attack detectors over the request parameters of a corpus and
prints how many attack and benign requests each would flag. Print only,
not a test.

    bench/detect_corpus.py [BUILD_DIR] [CORPUS]   (defaults: build/ci,
                                                  ../shared/corpus/crs-regression.jsonl)

Parameters are the query string's and, for form bodies, the body's names
and values, %-decoded once as the server would; every request is read the
same way. A request counts as flagged when any parameter is.
"""
import collections
import json
import os
import subprocess
import sys
import urllib.parse

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "ci")
corpus = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "..", "shared", "corpus",
                                                          "crs-regression.jsonl")
tool = os.path.join(build, "bench", "detect_values")


def params(query):
    out = []
    for part in query.split("&"):
        if not part:
            continue
        name, _, value = part.partition("=")
        for text in (name, value):
            if text:
                out.append(urllib.parse.unquote_to_bytes(text.replace("+", " ")))
    return out


requests = []
values = []
with open(corpus, encoding="utf-8") as f:
    for line in f:
        r = json.loads(line)
        mine = params(urllib.parse.urlsplit(r["uri"]).query)
        ctype = next((v for k, v in r["headers"].items() if k.lower() == "content-type"), "")
        if r.get("body") and "x-www-form-urlencoded" in ctype.lower():
            mine += params(r["body"])
        requests.append((r, len(values), len(mine)))
        values += mine

out = subprocess.run([tool], input="".join(v.hex() + "\n" for v in values).encode(),
                     capture_output=True, check=True).stdout.decode().splitlines()

# (label, family) -> [requests, sqli flagged, xss flagged, either flagged]
table = collections.defaultdict(lambda: [0, 0, 0, 0])
for r, first, count in requests:
    hits = [o.split() for o in out[first:first + count]]
    s = any(h[0] != "-" for h in hits)
    x = any(h[1] != "-" for h in hits)
    for key in ((r["label"], r["family"]), (r["label"], "all")):
        row = table[key]
        row[0] += 1
        row[1] += s
        row[2] += x
        row[3] += s or x

print(f"{len(requests)} requests, {len(values)} parameters")
print(f"{'label':7} {'family':17} {'requests':>8} {'sqli':>6} {'xss':>6} {'either':>7}")
for (label, family), (n, s, x, e) in sorted(table.items(), key=lambda kv: (kv[0][0], kv[0][1] != "all", kv[0][1])):
    print(f"{label:7} {family:17} {n:8} {s:6} {x:6} {e:7}  ({100.0 * e / n:.1f} %)")
