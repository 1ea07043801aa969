#!/usr/bin/env python3
"""Detection benchmark: how many labelled shells qx finds and which benign files it flags.

Scans the corpus's webshells/ tree and the benign trees with the built qx (each scan from a
private copy of the executable, so data.db lands in a temporary directory), reads tbl_b and
tbl_s, and prints per language the share of shells found black, found suspicious and missed,
then every benign file flagged. Exits 1 when a threshold given on the command line is not met.

The shells are scanned three ways, side by side: as shipped; without the fuzzy-hash list
(QX_NO_SSDEEP=1), which shows what holds on shells that are in no list; and by the data flow
alone (QX_FLOW_ONLY=1; "n/a" when the binary does not honour it, found out by a probe file
that only a rule flags). The thresholds apply to the run without the fuzzy-hash list, and that
run is also broken down by the collection each shell came from (the repo column of
malicious.tsv), so a rule cut to one collection shows. The benign trees are scanned as shipped
(the fuzzy-hash list can only add verdicts) and, when supported, by the data flow alone.

--engine yara runs Debian's yara CLI on the rule sources instead (fast mode, first matching
rule decides, "decode" rules ignored for .php files); it has no fuzzy-hash list and serves
rule writing only.
"""
import argparse
import csv
import glob
import hashlib
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import zipfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LANGS = ["php", "asp", "aspx", "jsp", "other"]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--qx", default=os.path.join(REPO, "build", "qx"), help="built qx executable")
    p.add_argument("--engine", choices=["qx", "yara"], default="qx")
    p.add_argument("--rules", default=os.path.join(REPO, "rules", "yara", "*.yar"),
                   help="rule sources for --engine yara (glob)")
    p.add_argument("--ssdeep-tool", metavar="QX_SSDEEP",
                   help="with --engine yara: also apply rules/ssdeep.rule through this qx_ssdeep build")
    p.add_argument("--corpus", default=os.path.normpath(os.path.join(REPO, "..", "shared", "corpus")))
    p.add_argument("--benign", action="append", default=[],
                   help="benign tree (repeatable; default: CORPUS/benign-asp)")
    p.add_argument("--min-found", action="append", default=[], metavar="LANG=PCT",
                   help="least share of LANG's shells found black or suspicious")
    p.add_argument("--min-black", type=float, metavar="PCT", help="least share of all shells found black")
    p.add_argument("--max-benign-black", type=int, metavar="N")
    p.add_argument("--max-benign-suspicious", type=int, metavar="N")
    p.add_argument("--list-missed", action="store_true", help="print every missed shell")
    p.add_argument("--list-suspicious", action="store_true", help="print every shell found only suspicious")
    p.add_argument("--verdicts", metavar="TSV", help="write path, verdict and reason of every flagged file")
    p.add_argument("--known-bad", metavar="TSV",
                   help="md5<TAB>reason of files in the benign trees checked by hand to be malicious; "
                        "they are listed apart and not counted against the benign limits")
    return p.parse_args()


def load_labels(corpus):
    labels = {}
    with open(os.path.join(corpus, "malicious.tsv"), newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            labels[row["md5"]] = row
    return labels


def shell_path(corpus, row):
    name = row["md5"] + ("." + row["ext"] if row["ext"] else "")
    return os.path.join(corpus, "webshells", row["lang"], name)


# --- qx engine ---------------------------------------------------------------------------

def qx_scan(qx, roots, extra_env=None):
    """Runs `qx scan ROOTS` from a private copy; returns ({path: (verdict, description)}, seconds)."""
    with tempfile.TemporaryDirectory(prefix="qx-detect-") as tmp:
        exe = os.path.join(tmp, "qx")
        shutil.copy2(qx, exe)
        env = dict(os.environ)
        env.setdefault("QX_LANG", "en")
        # No cloud verdicts: the rules and the fuzzy-hash list alone are measured.
        env["QX_CLOUD_DOMAIN"] = "http://127.0.0.1:9"
        for key in ("QX_NO_SSDEEP", "QX_FLOW_ONLY"):
            env.pop(key, None)
        env.update(extra_env or {})
        start = time.monotonic()
        proc = subprocess.run([exe, "scan"] + [os.path.abspath(r) for r in roots], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seconds = time.monotonic() - start
        db = os.path.join(tmp, "data.db")
        if proc.returncode != 0 or not os.path.exists(db):
            sys.stderr.write(proc.stdout.decode(errors="replace") + proc.stderr.decode(errors="replace"))
            sys.exit("detect: qx scan failed with status %d" % proc.returncode)
        found = {}
        con = sqlite3.connect(db)
        try:
            for table, verdict in (("tbl_s", "suspicious"), ("tbl_b", "black")):
                for path, desc, jtype, data in con.execute(
                        "SELECT filepath, description, jtype, malicious_data FROM " + table):
                    found[os.path.abspath(path)] = (verdict, "%s [jtype %s] %s" % (desc, jtype, short(data)))
        finally:
            con.close()
        return found, seconds


def short(text, limit=100):
    text = (text or "").replace("\n", " ")
    return text if len(text) <= limit else text[:limit] + "..."


# A file that only a rule flags: no request data, nothing runs. Flagged under QX_FLOW_ONLY=1
# means the binary ignores the switch.
FLOW_PROBE = b"<?php\n// install_code\n$marker = 'WP_CD_CODE';\necho strlen($marker);\n"


def flow_supported(qx):
    with tempfile.TemporaryDirectory(prefix="qx-detect-probe-") as tmp:
        root = os.path.join(tmp, "www")
        os.mkdir(root)
        with open(os.path.join(root, "probe.php"), "wb") as f:
            f.write(FLOW_PROBE)
        plain, _ = qx_scan(qx, [root])
        if not plain:
            return False  # the rule no longer fires: the probe tells nothing
        flow, _ = qx_scan(qx, [root], {"QX_FLOW_ONLY": "1"})
        return not flow


# --- yara engine -------------------------------------------------------------------------

META_HANDLE = re.compile(r"\bhandle\s*=\s*(-?\d+)")
META_DECODE = re.compile(r"\bdecode\s*=\s*(-?\d+)")
META_DESC = re.compile(r'\bdescription="((?:[^"\\]|\\.)*)"')


def unescape(text):
    """yara prints non-ASCII metadata bytes as octal escapes."""
    raw = re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), text.encode())
    return raw.decode("utf-8", errors="replace")


# Script-encoded ASP ("#@~^...^#~@"), decoded the way qx's ASP path does (code page 936, no
# pre-filters, line terminators dropped) so that --engine yara sees what the rules will see.
_ENC = bytes.fromhex(
    "643769507e2c225a654a4572613a5b5e79665d59755b274c42764560637623622a654d435f51337e53424f5220"
    "5220637a264a21545a467138202b79266632632a572a586c767f2b477b462530522c314f296c3d6949703f3f3f"
    "27787b3f3f3f675f513f3f3f62297a41247e5a2f3b663947323341736f774d215643755f7128263942787c466e"
    "534a64485c7431486772367d6e4b68707d35495d223f6a554b503a6a69602e236a7f097128706f3565497d745c"
    "242c5d2d7727544459373f257b6d7c3d7c236c436d3438286d5e314e5b392b6e7f3057366f4c547434346b7262"
    "4c254e33563056735e3a687378550957474b7732613b3524442e4d2f646b594f44453b215c2d37684153366158"
    "587a4879222e096050756b2d384e29553d3f51672f")
_PICK = [int(c) for c in "1201202002021020102011200210200211020201011201021020112001120102"]
_B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
_ESC = {0x23: 0x0D, 0x26: 0x0A, 0x21: 0x3C, 0x2A: 0x3E, 0x24: 0x40}


def _tables():
    tables = [list(range(32)) + [0] * 96 for _ in range(3)]
    plain = [0x09] + list(range(0x20, 0x80))
    for i, c in enumerate(plain):
        for j in range(3):
            tables[j][_ENC[i * 3 + j]] = c
    return tables


_DEC = _tables()


def _field(chars):
    d = [_B64.find(chr(c)) if c < 128 and chr(c) in _B64 else 0 for c in chars]
    return ((d[0] << 2) + (d[1] >> 4) + ((d[1] & 0xF) << 12) + ((d[2] >> 2) << 8) + ((d[2] & 3) << 22)
            + (d[3] << 16) + (d[4] << 26) + ((d[5] >> 4) << 24)) & 0xFFFFFFFF


def asp_decode(data):
    src = b"".join(line.rstrip(b"\r") for line in data.split(b"\n"))
    out = bytearray()
    i, n = 0, len(src)
    while i < n:
        j = src.find(b"#@~^", i)
        if j < 0:
            out += src[i:]
            break
        out += src[i:j]
        i = j + 4
        remaining = _field(src[i:i + 6])
        i += 8
        pos = 0
        while remaining and i < n:
            b = src[i]
            i += 1
            if b == 0x40 and i < n:
                out.append(_ESC.get(src[i], 0x3F) if src[i] < 0x80 else src[i])
                i += 1
                remaining -= 1
                pos += 1
            elif b >= 0x80:
                out.append(b)
                if 0xA1 <= b <= 0xFE and i < n:
                    out.append(src[i])
                    i += 1
            else:
                out.append(_DEC[_PICK[pos % 64]][b])
                pos += 1
            remaining = (remaining - 1) & 0xFFFFFFFF
        i += 12
    return bytes(out)


def yara_scan(rules, roots):
    sources = sorted(glob.glob(rules))
    if not sources:
        sys.exit("detect: no rule sources match " + rules)
    start = time.monotonic()
    cmd = ["yara", "-f", "-N", "-r", "-m", "-p", "2", "-d", "rule_version=0"] + sources
    first = {}
    for root in roots:
        proc = subprocess.run(cmd + [root], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if proc.returncode != 0:
            sys.stderr.write(proc.stderr.decode(errors="replace"))
            sys.exit("detect: yara failed")
        # Lines of one file come together and in rule order; the first one decides.
        for line in proc.stdout.decode("utf-8", errors="replace").splitlines():
            m = re.match(r"^(\S+) \[(.*)\] (/.*)$", line)
            if not m:
                continue
            rule, meta, path = m.groups()
            path = os.path.abspath(path)
            if path not in first:
                first[path] = (rule, meta)
    # .asp files below 256 KiB go through the decoder; a decoded verdict replaces the plain one.
    # Members of .jar/.war/.ear archives are scanned as plain files; a black member decides.
    with tempfile.TemporaryDirectory(prefix="qx-detect-asp-") as tmp:
        names = {}
        members = {}
        for root in roots:
            for d, _, files in os.walk(root):
                for f in files:
                    path = os.path.join(d, f)
                    if os.path.islink(path):
                        continue
                    if f.lower().endswith((".jar", ".war", ".ear")):
                        first.pop(os.path.abspath(path), None)
                        try:
                            with zipfile.ZipFile(path) as z:
                                for i, info in enumerate(z.infolist()):
                                    if info.is_dir():
                                        continue
                                    name = os.path.join(tmp, "%d.%d.member" % (len(members), i))
                                    with open(name, "wb") as fh:
                                        fh.write(z.read(info))
                                    members[name] = (os.path.abspath(path), len(members), i)
                        except (zipfile.BadZipFile, OSError, RuntimeError):
                            pass
                        continue
                    if not f.lower().endswith(".asp"):
                        continue
                    size = os.path.getsize(path)
                    if not 10 < size < 262144:
                        continue
                    with open(path, "rb") as fh:
                        data = fh.read()
                    decoded = asp_decode(data)
                    if len(decoded) >= 11:
                        name = os.path.join(tmp, "%d.dec" % len(names))
                        with open(name, "wb") as fh:
                            fh.write(decoded)
                        names[name] = os.path.abspath(path)
        if names or members:
            proc = subprocess.run(cmd + [tmp], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            seen = set()
            verdicts = {}
            for line in proc.stdout.decode("utf-8", errors="replace").splitlines():
                m = re.match(r"^(\S+) \[(.*)\] (/.*)$", line)
                if not m or m.group(3) in seen:
                    continue
                seen.add(m.group(3))
                verdicts[m.group(3)] = (m.group(1), m.group(2))
            for name, (rule, meta) in verdicts.items():
                handle = int((META_HANDLE.search(meta) or [0, "0"])[1])
                if name in names and handle >= 0:
                    first[names[name]] = (rule + "(decoded)", meta)
            # Archive members in archive order: suspicious ones are kept, the first black one wins.
            for name in sorted(members, key=lambda n: members[n][1:]):
                if name not in verdicts:
                    continue
                rule, meta = verdicts[name]
                handle = int((META_HANDLE.search(meta) or [0, "0"])[1])
                archive = members[name][0]
                prev = first.get(archive)
                if prev and int((META_HANDLE.search(prev[1]) or [0, "0"])[1]) > 0:
                    continue
                if handle >= 0:
                    first[archive] = (rule + "(member)", meta)
    seconds = time.monotonic() - start
    found = {}
    for path, (rule, meta) in first.items():
        handle = int((META_HANDLE.search(meta) or [0, "0"])[1])
        decode = int((META_DECODE.search(meta) or [0, "0"])[1])
        if decode == 1 and path.lower().endswith(".php"):
            continue  # a decode-only rule does not count on a plain .php scan
        if handle < 0:
            continue
        desc = unescape((META_DESC.search(meta) or [0, ""])[1])
        found[path] = ("black" if handle > 0 else "suspicious", "%s %s" % (rule, desc))
    return found, seconds


def apply_ssdeep(tool, rule_list, roots, found):
    """A fuzzy-hash match at 90 or more turns a plain-scanned file black, as in qx."""
    paths = [os.path.abspath(os.path.join(d, f)) for r in roots for d, _, fs in os.walk(r) for f in fs
             if not os.path.islink(os.path.join(d, f))]
    proc = subprocess.run([tool, "match", rule_list, "90"], input="\n".join(paths) + "\n",
                          stdout=subprocess.PIPE, universal_newlines=True, check=True)
    for line in proc.stdout.splitlines():
        score, rid, path = line.split("\t")
        found[path] = ("black", "rule_ssdeep_%s (%s)" % (rid, score))


# --- report ------------------------------------------------------------------------------

def file_md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 16), b""):
            h.update(chunk)
    return h.hexdigest()


def pct(n, total):
    return 100.0 * n / total if total else 0.0


def main():
    args = parse_args()
    corpus = os.path.abspath(args.corpus)
    benign = args.benign or [os.path.join(corpus, "benign-asp")]
    for d in [os.path.join(corpus, "webshells")] + benign:
        if not os.path.isdir(d):
            sys.exit("detect: missing directory " + d)
    if args.engine == "qx" and not os.access(args.qx, os.X_OK):
        sys.exit("detect: no qx executable at " + args.qx)
    labels = load_labels(corpus)

    def scan(roots, extra_env=None):
        if args.engine == "qx":
            return qx_scan(args.qx, roots, extra_env)
        found, secs = yara_scan(args.rules, roots)
        if args.ssdeep_tool and not extra_env:
            apply_ssdeep(args.ssdeep_tool, os.path.join(REPO, "rules", "ssdeep.rule"), roots, found)
        return found, secs

    shell_root = [os.path.join(corpus, "webshells")]
    runs = [("shipped", {}), ("no-fuzzy", {"QX_NO_SSDEEP": "1"}), ("flow", {"QX_FLOW_ONLY": "1"})]
    has_flow = args.engine == "qx" and flow_supported(args.qx)
    results, times = {}, {}
    for name, env in runs:
        if name == "flow" and not has_flow:
            continue
        if name == "shipped" and args.engine == "yara" and not args.ssdeep_tool:
            continue  # the yara engine has no fuzzy-hash list of its own
        results[name], times[name] = scan(shell_root, env)
    if "shipped" not in results:
        results["shipped"] = results["no-fuzzy"]
    shells = results["no-fuzzy"]
    flagged, benign_secs = scan(benign)
    flow_flagged = scan(benign, {"QX_FLOW_ONLY": "1"})[0] if has_flow else None
    if args.verdicts:
        with open(args.verdicts, "w", encoding="utf-8") as f:
            for path, (verdict, why) in sorted(list(shells.items()) + list(flagged.items())):
                f.write("%s\t%s\t%s\n" % (path, verdict, why.replace("\t", " ")))

    failures = []
    thresholds = {}
    for item in args.min_found:
        lang, _, value = item.partition("=")
        thresholds[lang] = float(value)

    print("engine %s; shells scanned in %s; benign trees in %.1f s" % (
        args.engine, ", ".join("%s %.1f s" % (n, t) for n, t in times.items()), benign_secs))
    print("thresholds apply to no-fuzzy (QX_NO_SSDEEP=1)")

    def tally(found, rows):
        black = susp = 0
        for r in rows:
            v = found.get(os.path.abspath(shell_path(corpus, r)), (None, ""))[0]
            black += v == "black"
            susp += v == "suspicious"
        return black, susp

    head = "%-6s %6s" % ("lang", "shells")
    for name, _ in runs:
        head += " | %-8s %6s %6s" % (name, "black%", "found%")
    print(head)
    total = 0
    total_black = dict.fromkeys(results, 0)
    for lang in LANGS:
        rows = [r for r in labels.values() if r["lang"] == lang]
        if not rows:
            continue
        n = len(rows)
        total += n
        line = "%-6s %6d" % (lang, n)
        for name, _ in runs:
            if name not in results:
                line += " | %-8s %6s %6s" % ("", "n/a", "n/a")
                continue
            black, susp = tally(results[name], rows)
            total_black[name] += black
            line += " | %-8s %6.1f %6.1f" % ("", pct(black, n), pct(black + susp, n))
            if name == "no-fuzzy" and lang in thresholds and pct(black + susp, n) < thresholds[lang]:
                failures.append("%s found %.1f%% < %.1f%% (no-fuzzy)" % (lang, pct(black + susp, n),
                                                                        thresholds[lang]))
        print(line)
    line = "%-6s %6d" % ("all", total)
    for name, _ in runs:
        line += " | %-8s %6s %6s" % ("", ("%.1f" % pct(total_black[name], total)) if name in results else "n/a", "")
    print(line + "   (black share of all shells)")
    if args.min_black is not None and pct(total_black["no-fuzzy"], total) < args.min_black:
        failures.append("black share %.1f%% < %.1f%% (no-fuzzy)" % (pct(total_black["no-fuzzy"], total),
                                                                  args.min_black))

    # Per collection of origin, without the fuzzy-hash list.
    print("no-fuzzy by collection of origin:")
    print("  %-36s %6s %8s %8s" % ("repo", "shells", "black%", "found%"))
    by_repo = {}
    for r in labels.values():
        by_repo.setdefault(r["repo"], []).append(r)
    for repo in sorted(by_repo, key=lambda k: (-len(by_repo[k]), k)):
        rows = by_repo[repo]
        black, susp = tally(shells, rows)
        print("  %-36s %6d %8.1f %8.1f" % (repo, len(rows), pct(black, len(rows)), pct(black + susp, len(rows))))

    missed, susp_only = [], []
    for lang in LANGS:
        for r in labels.values():
            if r["lang"] != lang:
                continue
            path = os.path.abspath(shell_path(corpus, r))
            verdict = shells.get(path, (None, ""))
            if verdict[0] == "suspicious":
                susp_only.append((lang, path, verdict[1]))
            elif verdict[0] is None:
                missed.append((lang, path, r["category"]))

    if args.list_suspicious:
        for lang, path, why in susp_only:
            print("suspicious %s %s  %s" % (lang, path, why))
    if args.list_missed:
        for lang, path, category in missed:
            print("missed %s %s (%s)" % (lang, path, category))

    known = {}
    if args.known_bad:
        with open(args.known_bad, encoding="utf-8") as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    md5, _, reason = line.rstrip("\n").partition("\t")
                    known[md5] = reason
    known_found = []
    for p in sorted(flagged):
        digest = file_md5(p)
        if digest in known:
            known_found.append((p, flagged.pop(p), known[digest]))
    b_black = sorted(p for p, v in flagged.items() if v[0] == "black")
    b_susp = sorted(p for p, v in flagged.items() if v[0] == "suspicious")
    benign_files = 0
    print("benign trees (as shipped%s):" % ("; flow = data flow alone" if has_flow else ""))
    for d in benign:
        root = os.path.abspath(d)
        n = sum(len(files) for _, _, files in os.walk(d))
        benign_files += n
        inside = lambda p: p.startswith(root + os.sep)
        line = "  %-50s %7d files  black %d  suspicious %d" % (
            d, n, sum(map(inside, b_black)), sum(map(inside, b_susp)))
        if flow_flagged is not None:
            line += "  | flow black %d suspicious %d" % (
                sum(1 for p, v in flow_flagged.items() if inside(p) and v[0] == "black"),
                sum(1 for p, v in flow_flagged.items() if inside(p) and v[0] == "suspicious"))
        print(line)
    print("benign: %d files" % benign_files)
    for p, v, reason in known_found:
        print("  known malicious in the benign set, found %s: %s (%s)" % (v[0], p, reason))
    print("benign black: %d" % len(b_black))
    for p in b_black:
        print("  black %s  %s" % (p, flagged[p][1]))
    print("benign suspicious: %d (%.2f per 10,000 files)" % (len(b_susp), 1e4 * len(b_susp) / max(benign_files, 1)))
    for p in b_susp:
        print("  suspicious %s  %s" % (p, flagged[p][1]))
    if args.max_benign_black is not None and len(b_black) > args.max_benign_black:
        failures.append("benign black %d > %d" % (len(b_black), args.max_benign_black))
    if args.max_benign_suspicious is not None and len(b_susp) > args.max_benign_suspicious:
        failures.append("benign suspicious %d > %d" % (len(b_susp), args.max_benign_suspicious))

    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
