#!/usr/bin/env python3
"""Builds and checks rules/ssdeep.rule, the fuzzy-hash list of known shells.

  ssdeep_list.py build     hash the sources named in bench/ssdeep_sources.tsv (md5 and a note,
                           one per line, looked up in the corpus's malicious.tsv), drop every
                           record that any benign file matches at the threshold, write the list
  ssdeep_list.py check     report records that benign files match (exit 1 if any)
  ssdeep_list.py clusters  group the corpus's shells of 4096 bytes or more by fuzzy-hash score,
                           to choose one source per family or variant
  ssdeep_list.py propose   print a sources list: a greedy cover of every family with two or more
                           variants in the corpus, plus the shells that --verdicts (a file
                           written by detect.py --verdicts) does not show black

Hashes and scores come from tools/qx_ssdeep (the scanner's own algorithm), built in BUILD.
"""
import argparse
import csv
import os
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("action", choices=["build", "check", "clusters", "propose"])
    p.add_argument("--verdicts", help="detect.py --verdicts output, for propose")
    p.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    p.add_argument("--corpus", default=os.path.normpath(os.path.join(REPO, "..", "shared", "corpus")))
    p.add_argument("--benign", action="append", default=[])
    p.add_argument("--sources", default=os.path.join(REPO, "bench", "ssdeep_sources.tsv"))
    p.add_argument("--list", default=os.path.join(REPO, "rules", "ssdeep.rule"))
    p.add_argument("--threshold", type=int, default=90)
    return p.parse_args()


def tool(args):
    exe = os.path.join(args.build_dir, "tools", "qx_ssdeep")
    if not os.access(exe, os.X_OK):
        sys.exit("ssdeep_list: build the qx_ssdeep target first (%s)" % exe)
    return exe


def run(exe, argv, paths):
    proc = subprocess.run([exe] + argv, input="\n".join(paths) + "\n", stdout=subprocess.PIPE,
                          universal_newlines=True, check=True)
    return [line.split("\t") for line in proc.stdout.splitlines() if line]


def labels(corpus):
    with open(os.path.join(corpus, "malicious.tsv"), newline="", encoding="utf-8") as f:
        return {row["md5"]: row for row in csv.DictReader(f, delimiter="\t")}


def shell_path(corpus, row):
    name = row["md5"] + ("." + row["ext"] if row["ext"] else "")
    return os.path.join(corpus, "webshells", row["lang"], name)


def benign_files(args):
    roots = args.benign or [os.path.join(args.corpus, "benign-asp")]
    out = []
    for root in roots:
        for d, _, files in os.walk(root):
            for f in files:
                p = os.path.join(d, f)
                if not os.path.islink(p) and os.path.getsize(p) >= 4096:
                    out.append(p)
    return out


def list_language(row):
    # The list names the script language; JSP archives and hidden files keep their language.
    return {"other": row["ext"] or "pl"}.get(row["lang"], row["lang"])


def write_list(path, records):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f, lineterminator="\n")
        for i, (h, lang) in enumerate(records, 1):
            w.writerow([i, h, lang, lang + " webshell"])


def benign_hits(exe, list_path, benign, threshold):
    hits = {}
    for score, rid, path in run(exe, ["match", list_path, str(threshold)], benign):
        hits.setdefault(int(rid), []).append((int(score), path))
    return hits


def build(args):
    exe = tool(args)
    rows = labels(args.corpus)
    chosen = []
    with open(args.sources, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            md5 = line.split("\t")[0]
            if md5 not in rows:
                sys.exit("ssdeep_list: %s is not in malicious.tsv" % md5)
            chosen.append(rows[md5])
    hashes = dict((p, h) for h, p in run(exe, ["hash"], [shell_path(args.corpus, r) for r in chosen]))
    records = []
    for r in chosen:
        h = hashes.get(shell_path(args.corpus, r), "-")
        if h == "-":
            print("skip %s: no fuzzy hash (shorter than 4096 bytes)" % r["md5"])
            continue
        if any(h == x for x, _ in records):
            continue
        records.append((h, list_language(r)))
    benign = benign_files(args)
    with tempfile.NamedTemporaryFile("w", suffix=".rule", delete=False) as tmp:
        tmp_path = tmp.name
    try:
        write_list(tmp_path, records)
        hits = benign_hits(exe, tmp_path, benign, args.threshold)
    finally:
        os.unlink(tmp_path)
    kept = []
    for i, rec in enumerate(records, 1):
        if i in hits:
            print("drop record %d (%s): benign %s scores %d" % (i, rec[0], hits[i][0][1], hits[i][0][0]))
            continue
        kept.append(rec)
    write_list(args.list, kept)
    print("wrote %d records to %s (%d benign files of 4096 bytes or more checked)"
          % (len(kept), args.list, len(benign)))
    return 0


def check(args):
    exe = tool(args)
    benign = benign_files(args)
    hits = benign_hits(exe, args.list, benign, args.threshold)
    for rid, found in sorted(hits.items()):
        for score, path in found:
            print("record %d matches benign %s with %d" % (rid, path, score))
    print("%d benign files checked, %d records hit" % (len(benign), len(hits)))
    return 1 if hits else 0


def cover_sets(args):
    """{source path: set of corpus paths it matches}, {path: malicious.tsv row}."""
    exe = tool(args)
    rows = labels(args.corpus)
    paths = {shell_path(args.corpus, r): r for r in rows.values()}
    hashed = [(h, p) for h, p in run(exe, ["hash"], sorted(paths)) if h != "-"]
    with tempfile.NamedTemporaryFile("w", suffix=".rule", delete=False) as tmp:
        tmp_path = tmp.name
    try:
        write_list(tmp_path, [(h, "x") for h, _ in hashed])
        pairs = run(exe, ["match", tmp_path, str(args.threshold)], [p for _, p in hashed])
    finally:
        os.unlink(tmp_path)
    # Record i (1-based) is hashed[i-1]; a file covered by a record is its variant.
    covers = {}
    for _, rid, path in pairs:
        covers.setdefault(hashed[int(rid) - 1][1], set()).add(path)
    return covers, paths


def clusters(args):
    covers, paths = cover_sets(args)
    for src, group in sorted(covers.items(), key=lambda kv: -len(kv[1])):
        r = paths[src]
        print("%d\t%s\t%s\t%s" % (len(group), r["md5"], r["lang"], r["path"]))
    return 0


def propose(args):
    covers, paths = cover_sets(args)
    black = set()
    if args.verdicts:
        with open(args.verdicts, encoding="utf-8") as f:
            black = {line.split("\t")[0] for line in f if line.split("\t")[1:2] == ["black"]}
    families = {p for group in covers.values() if len(group) > 1 for p in group}
    wanted = families | {p for p in covers if p not in black}
    chosen = []
    while wanted:
        src = max(sorted(covers), key=lambda s: len(covers[s] & wanted))
        gain = covers[src] & wanted
        if not gain:
            break
        note = "family of %d" % len(covers[src]) if len(covers[src]) > 1 else "variant"
        chosen.append((paths[src], note))
        wanted -= gain
    for row, note in chosen:
        print("%s\t%s %s: %s" % (row["md5"], row["lang"], note, row["path"]))
    return 0


def main():
    args = parse_args()
    return {"build": build, "check": check, "clusters": clusters, "propose": propose}[args.action](args)


if __name__ == "__main__":
    sys.exit(main())
