#!/usr/bin/env python3
"""Runs the attack detectors over the inputs of every request of a corpus
and prints, per label and family, the share of requests each detector
flags: detection for attacks, false positives for benign requests. Print
only, not a test.

    bench/detect_corpus.py [--inputs all|params] [--show-misses FAMILY]
                           [--show-flagged LABEL] [BUILD_DIR] [CORPUS]
        defaults: all, build/ci, ../shared/corpus/crs-regression.jsonl

Inputs of a request, each %-decoded once (and '+' as a blank in query and
form data) as a server would, every request read the same way:
  params   query and form-body parameters, names and values
  all      params, and: the path and its segments, cookie values, the values of the headers
           an application reads as data (all but those of the HTTP stack's
           own grammar: Accept*, Cache-Control, Connection, Content-Type,
           If-*, Range, Sec-*, ...), the strings of a JSON body, the parts of
           a multipart body (file names also by the upload rule, as are
           X-Filename headers), a text/plain body's lines as parameters, any
           other body whole; for the protocol detector also the raw path,
           query and form body, every header as received, each multipart
           part's Content-Disposition and Content-Type, parameter and
           cookie names and cookie values for line breaks, the decoded path
           for breaks and backup copies, and the request's shape (method,
           target, version and headers together); query and urlencoded-form
           values also with their names (the remote file inclusion reading
           by name); for the scanner signatures every header's name, the
           User-Agent and the path; for the session check the path and query
           with the Host (the replay's host for the corpus's placeholder) and
           Referer.
A request counts as flagged by a detector when any of its inputs is.
"""
import argparse
import collections
import json
import os
import re
import subprocess
import urllib.parse

DETECTORS = ["sqli", "xss", "cmdi", "trav", "rfi", "code", "proto", "ldap", "scan", "sess"]
# The Host the replay (../shared/corpus/replay.py) sends for the corpus's
# placeholder.
REPLAY_HOST = "www.example.com"
# Headers of the HTTP stack's own grammar (filter/detect/input.cpp,
# IsProtocolHeader): read only for protocol anomalies; every other header's
# value is a decoded input.
PROTOCOL_HEADERS = {"te", "dnt", "host", "range", "accept", "cookie", "pragma", "expect", "upgrade",
                    "trailer", "if-match", "if-range", "priority", "connection", "keep-alive",
                    "content-type", "max-forwards", "cache-control", "if-none-match", "authorization",
                    "content-length", "accept-charset", "accept-encoding", "accept-language",
                    "content-encoding", "proxy-connection", "if-modified-since", "transfer-encoding",
                    "if-unmodified-since", "proxy-authorization", "upgrade-insecure-requests"}


PLAIN_SEGMENT = re.compile(rb"[A-Za-z0-9._~-]*")


def value_header(low):
    return low not in PROTOCOL_HEADERS and not low.startswith("sec-")


def file_name_header(name):
    folded = re.sub(r"[^a-z0-9]", "", name.lower())
    return len(name) <= 32 and folded.endswith("filename")

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
ap = argparse.ArgumentParser()
ap.add_argument("--inputs", choices=["all", "params"], default="all")
ap.add_argument("--show-misses", metavar="FAMILY", help="print attack ids of FAMILY no detector flags")
ap.add_argument("--show-flagged", metavar="LABEL",
                help="print each flagged input of the requests labelled LABEL (benign: the false positives)")
ap.add_argument("build", nargs="?", default=os.path.join(root, "build", "ci"))
ap.add_argument("corpus", nargs="?",
                default=os.path.join(root, "..", "shared", "corpus", "crs-regression.jsonl"))
args = ap.parse_args()
tool = os.path.join(args.build, "bench", "detect_values")


def unquote(text, plus):
    if plus:
        text = text.replace("+", " ")
    return urllib.parse.unquote_to_bytes(text)


def params(query):
    out = []
    for part in query.split("&"):
        if not part:
            continue
        name, _, value = part.partition("=")
        if name:
            out.append(("n", unquote(name, True)))
        if value:
            out.append(("v", unquote(value, True)))
    return out


def named_params(query):
    """(name, value) of each pair, both decoded once: the reading by name."""
    out = []
    for part in query.split("&"):
        name, eq, value = part.partition("=")
        if name and eq and value:
            out.append(("k", unquote(name, True), unquote(value, True)))
    return out


def json_strings(node, out):
    # An explicit stack: bodies nest as deep as they like.
    stack = [node]
    while stack:
        n = stack.pop()
        if isinstance(n, dict):
            for k, v in n.items():
                out.append(k.encode("utf-8", "surrogatepass"))
                stack.append(v)
        elif isinstance(n, list):
            stack.extend(n)
        elif isinstance(n, str):
            out.append(n.encode("utf-8", "surrogatepass"))


def body_values(body, ctype):
    low = ctype.lower()
    if "x-www-form-urlencoded" in low:
        return params(body)
    if "json" in low:
        out = []
        try:
            json_strings(json.loads(body), out)
            return out
        except ValueError:
            return [body.encode("utf-8", "surrogatepass")]
    if re.search(r"[/+]xml\b", low) and "multipart" not in low:
        return [("x", body.encode("utf-8", "surrogatepass"))]
    m = re.search(r'boundary="?([^";]+)', ctype, re.I)
    if "multipart" in low and m:
        out = []
        for part in body.split("--" + m.group(1)):
            head, _, content = part.partition("\r\n\r\n")
            if not content:
                head, _, content = part.partition("\n\n")
            for hl in head.splitlines():
                hname, colon, hvalue = hl.partition(":")
                if colon and hname.lower() in ("content-disposition", "content-type"):
                    out.append(("m", hname.encode("utf-8", "surrogatepass"), hvalue.encode("utf-8", "surrogatepass")))
            for fn in re.findall(r'\bname="([^"]*)"', head):
                out.append(fn.encode("utf-8", "surrogatepass"))
            for fn in re.findall(r'filename="([^"]*)"', head):
                out.append(("f", fn.encode("utf-8", "surrogatepass")))
            if content.strip():
                out.append(content.rstrip("\r\n-").encode("utf-8", "surrogatepass"))
        return out
    if low.split(";")[0].strip() == "text/plain":
        return [v for ln in body.splitlines() for v in params(ln)]
    return [body.encode("utf-8", "surrogatepass")] if body else []


def inputs(r):
    """Lines for detect_values: ('v', bytes) decoded values, ('r', bytes) raw
    text, ('h', name, value) headers."""
    url = urllib.parse.urlsplit(r["uri"])
    headers = r["headers"]
    ctype = next((v for k, v in headers.items() if k.lower() == "content-type"), "")
    body = r.get("body") or ""
    if args.inputs == "params":
        vals = params(url.query)
        if body and "x-www-form-urlencoded" in ctype.lower():
            vals += params(body)
        return [("v", v) for _, v in vals]
    out = params(url.query) + named_params(url.query)
    if body and "x-www-form-urlencoded" in ctype.lower():
        out += named_params(body)
    if url.path not in ("", "/"):
        path = unquote(url.path, False)
        out.append(("p", path))
        # Each segment too, as the filter reads it, where it holds more than
        # letters, digits and "-._~" (filter/check_attack.cpp, PlainSegment).
        out += [("v", seg) for seg in path.split(b"/")[1:] if not PLAIN_SEGMENT.fullmatch(seg)]
        out.append(("a", path))
    host = next((v for k, v in headers.items() if k.lower() == "host"), "")
    host = REPLAY_HOST if host.lower() == "localhost" else host
    referer = next((v for k, v in headers.items() if k.lower() == "referer"), "")
    raw_path, _, raw_query = r["uri"].split("#", 1)[0].partition("?")
    out.append(("s", raw_path.encode(), raw_query.encode(), host.encode(), referer.encode()))
    out += [v if isinstance(v, tuple) else ("v", v) for v in body_values(body, ctype)]
    for name, value in headers.items():
        low = name.lower()
        if low == "cookie":
            for c in value.split(";"):
                cname, _, cvalue = c.strip().partition("=")
                for kind, text in (("n", cname), ("c", cvalue)):
                    if text:
                        out.append((kind, unquote(text, False)))
        elif value_header(low) or low == "content-type":
            if low in ("referer", "origin"):
                out.append(("v", unquote(value, False)))
            else:
                out.append(("v", value.encode("utf-8", "surrogatepass")))
            if file_name_header(name):
                out.append(("f", value.encode("utf-8", "surrogatepass")))
        out.append(("h", name.encode("utf-8", "surrogatepass"), value.encode("utf-8", "surrogatepass")))
    raw_target = r["uri"].split("#", 1)[0]
    out.append(("r", raw_target.encode("utf-8", "surrogatepass")))
    block = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    out.append(("q", r["method"].encode(), raw_target.encode("utf-8", "surrogatepass"),
                r.get("version", "HTTP/1.1").encode(), block.encode("utf-8", "surrogatepass")))
    if body and "x-www-form-urlencoded" in ctype.lower():
        out.append(("r", body.encode("utf-8", "surrogatepass")))
    return out


def line(item):
    return item[0] + " " + " ".join(part.hex() or "-" for part in item[1:])


requests = []
lines = []
with open(args.corpus, encoding="utf-8") as f:
    for text in f:
        r = json.loads(text)
        mine = inputs(r)
        requests.append((r, len(lines), len(mine)))
        lines += [line(i) for i in mine]

out = subprocess.run([tool], input="".join(l + "\n" for l in lines).encode(),
                     capture_output=True, check=True).stdout.decode().splitlines()

# (label, family) -> [requests, flagged per detector..., any]
table = collections.defaultdict(lambda: [0] * (len(DETECTORS) + 2))
rules = collections.defaultdict(collections.Counter)  # (label, detector) -> rule counts
misses = []
for r, first, count in requests:
    hits = [o.split() for o in out[first:first + count]]
    if r["label"] == args.show_flagged:
        for h, item in zip(hits, lines[first:first + count]):
            fired = [f"{DETECTORS[d]}:{rule}" for d, rule in enumerate(h) if rule != "-"]
            if fired:
                kind, _, hexed = item.partition(" ")
                fields = [bytes.fromhex(x).decode("utf-8", "replace") if x != "-" else "" for x in hexed.split(" ")]
                shown = " ".join(fields) if kind in ("h", "s") else fields[-1]
                print(f"{r['id']} {','.join(fired)} {kind} {shown[:160]!r}")
    flagged = [any(h[d] != "-" for h in hits) for d in range(len(DETECTORS))]
    for h in hits:
        for d, rule in enumerate(h):
            if rule != "-":
                rules[(r["label"], DETECTORS[d])][rule] += 1
    if r["label"] == "attack" and r["family"] == args.show_misses and not any(flagged):
        misses.append(r["id"])
    for key in ((r["label"], r["family"]), (r["label"], "all")):
        row = table[key]
        row[0] += 1
        for d, f in enumerate(flagged):
            row[1 + d] += f
        row[-1] += any(flagged)

print(f"{len(requests)} requests, {len(lines)} inputs ({args.inputs}); share of requests flagged, %")
print(f"{'label':7} {'family':16} {'n':>5} " + " ".join(f"{d:>6}" for d in DETECTORS) + f" {'any':>6}")
for (label, family), row in sorted(table.items(),
                                   key=lambda kv: (kv[0][0], kv[0][1] != "all", kv[0][1])):
    n = row[0]
    print(f"{label:7} {family:16} {n:5} " + " ".join(f"{100.0 * v / n:6.1f}" for v in row[1:]))
print()
for (label, det), counts in sorted(rules.items()):
    print(f"{label:7} {det:6} " + ", ".join(f"{k} {v}" for k, v in counts.most_common()))
if args.show_misses:
    print()
    print(f"attack {args.show_misses} flagged by none: " + " ".join(misses))
