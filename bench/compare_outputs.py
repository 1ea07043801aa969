#!/usr/bin/env python3
"""Output of two qx binaries on the same trees, compared byte for byte.

Usage: bench/compare_outputs.py OLD_QX NEW_QX [TREE...] [--cmd scan|deepscan] [--jobs 1,2]

Each binary is copied into a temporary directory of its own (data.db and
result.csv land beside it) and runs `qx <cmd> -j N TREE...` per job count.
Dumped: every row of tbl_b and tbl_s, tbl_summary without its start and end
times, result.csv, and the console output with times and durations blanked
(of the progress line only its last count, which is all that does not depend
on timing).
Prints "identical" or the first differing lines; exits 1 on a difference.
Default trees: the corpus web shells and legitimate ASP pages.
"""
import argparse
import difflib
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

DEFAULT_TREES = ["/work/shared/corpus/webshells", "/work/shared/corpus/benign-asp"]
TIME_RE = re.compile(r"\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d(\.\d+)?|\d+(\.\d+)?(ms|µs|s|m|h)\b")


def run(binary, trees, cmd, jobs):
    work = tempfile.mkdtemp(prefix="qxcmp-")
    try:
        exe = os.path.join(work, "qx")
        shutil.copy2(binary, exe)
        env = dict(os.environ, QX_LANG="en-US", QX_CLOUD_DOMAIN="http://127.0.0.1:1")
        p = subprocess.run([exe, cmd, "-j", str(jobs), *trees], cwd=work, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=3600)
        out = [f"status {p.returncode}"]
        for line in p.stdout.decode("utf-8", "replace").splitlines():
            # Progress redraws depend on timing: only their final count stays.
            parts = [x for x in line.split("\r") if x.strip()]
            progress = [x for x in parts if "iters/sec" in x]
            rest = [x for x in parts if "iters/sec" not in x]
            if progress:
                # How many redraws come before the last depends on timing.
                if out and out[-1].startswith("progress "):
                    out.pop()
                out.append("progress " + progress[-1].split("[")[0].strip())
            for x in rest:
                # The prescan spinner's last frame depends on timing too.
                if x.strip() in ("|", "/", "-", "\\", ""):
                    x = "<spinner>"
                out.append("console " + TIME_RE.sub("<t>", x))
        db = sqlite3.connect(os.path.join(work, "data.db"))
        for table in ("tbl_b", "tbl_s"):
            for row in db.execute(f"SELECT * FROM {table} ORDER BY id"):
                out.append(f"{table} " + repr(row))
        cols = [r[1] for r in db.execute("PRAGMA table_info(tbl_summary)")
                if r[1] not in ("starttime", "endtime")]
        for row in db.execute(f"SELECT {', '.join(cols)} FROM tbl_summary ORDER BY id"):
            out.append("tbl_summary " + repr(row))
        db.close()
        csv = os.path.join(work, "result.csv")
        if os.path.exists(csv):
            with open(csv, "rb") as f:
                out += ["csv " + repr(l) for l in f.read().split(b"\n")]
        else:
            out.append("csv <none>")
        return out
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("trees", nargs="*")
    ap.add_argument("--cmd", default="scan")
    ap.add_argument("--jobs", default="1,2")
    a = ap.parse_args()
    trees = [os.path.abspath(t) for t in (a.trees or DEFAULT_TREES)]
    differ = False
    for jobs in [int(j) for j in a.jobs.split(",")]:
        old = run(a.old, trees, a.cmd, jobs)
        new = run(a.new, trees, a.cmd, jobs)
        rows = sum(1 for l in old if l.startswith(("tbl_b", "tbl_s")))
        if old == new:
            print(f"-j {jobs}: identical ({len(old)} lines, {rows} rows)")
        else:
            differ = True
            print(f"-j {jobs}: DIFFERENT")
            for d in list(difflib.unified_diff(old, new, "old", "new", lineterm="", n=1))[:40]:
                print(d)
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
