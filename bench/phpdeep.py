#!/usr/bin/env python3
"""Deep-decoder measurements.

Usage: bench/phpdeep.py [--build build] [--samples DIR] [--benign DIR]... [--jobs N]

QX_NO_SSDEEP=1 in the environment (when the build has that switch) measures
the rules and the decoder without the fuzzy-hash list.

1. Decoded output of every PHP sample (qx_phpdeep, sandboxed children):
   share with a marker (eval/assert/preg_replace line or a request-data
   placeholder), share with a fatal error, timeouts.
2. Detection per 100 samples: qx scan against qx deepscan on the samples
   (black + suspicious rows).
3. Throughput on the benign trees together: qx scan against qx deepscan
   (files/s), the benign findings of each (black must stay 0), and the
   resident memory of one decoding child.
"""
import argparse
import glob
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def qx_env(extra=None):
    env = dict(os.environ, QX_LANG="en-US", QX_CLOUD_DOMAIN="http://127.0.0.1:1")
    env.update(extra or {})
    return env


def findings(bin_dir):
    db = sqlite3.connect(os.path.join(bin_dir, "data.db"))
    black = db.execute("SELECT count(*) FROM tbl_b").fetchone()[0]
    susp = db.execute("SELECT count(*) FROM tbl_s").fetchone()[0]
    db.close()
    return black, susp


def child_rss_kb(parent_pid):
    """Largest resident size among the children of parent_pid."""
    best = 0
    for task in glob.glob("/proc/%d/task/*/children" % parent_pid):
        try:
            pids = open(task).read().split()
        except OSError:
            continue
        for pid in pids:
            try:
                for line in open("/proc/%s/status" % pid):
                    if line.startswith("VmRSS:"):
                        best = max(best, int(line.split()[1]))
            except OSError:
                pass
    return best


def run_qx(qx, command, trees, jobs, sample_memory=False):
    """Runs qx in its own directory; seconds, findings, peak child RSS (kB)."""
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(qx, os.path.join(tmp, "qx"))
        args = [os.path.join(tmp, "qx"), command, "-j", str(jobs), *([trees] if isinstance(trees, str) else trees)]
        start = time.monotonic()
        proc = subprocess.Popen(args, cwd=tmp, env=qx_env({"QX_PHPDEEP_BATCH": str(jobs)}),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peak = [0]

        def sample():
            while proc.poll() is None:
                peak[0] = max(peak[0], child_rss_kb(proc.pid))
                time.sleep(0.2)

        sampler = threading.Thread(target=sample) if sample_memory else None
        if sampler:
            sampler.start()
        proc.wait()
        if sampler:
            sampler.join()
        seconds = time.monotonic() - start
        return seconds, findings(tmp), peak[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--samples", default="/work/shared/corpus/webshells/php")
    ap.add_argument("--benign", action="append", default=[])
    ap.add_argument("--jobs", type=int, default=2)
    a = ap.parse_args()
    qx = os.path.join(a.build, "qx")
    tool = os.path.join(a.build, "tools", "qx_phpdeep")

    samples = sorted(glob.glob(os.path.join(a.samples, "*")))
    out = subprocess.run([tool, "-j", str(a.jobs), *samples], capture_output=True, text=True).stdout
    print("decoded output:", out.strip().splitlines()[-1])

    n = len(samples)
    _, (sb, ss), _ = run_qx(qx, "scan", a.samples, a.jobs)
    _, (db, ds), _ = run_qx(qx, "deepscan", a.samples, a.jobs)
    print("detection per 100 samples: scan %.1f (black %d, suspicious %d)  deepscan %.1f (black %d, suspicious %d)"
          % (100.0 * (sb + ss) / n, sb, ss, 100.0 * (db + ds) / n, db, ds))

    benign = a.benign or ["/work/benign"]
    files = sum(len(f) for tree in benign for _, _, f in os.walk(tree))
    run_qx(qx, "scan", benign, a.jobs)  # warm the page cache
    t_scan, (bb, bs), _ = run_qx(qx, "scan", benign, a.jobs)
    t_deep, (db2, ds2), rss = run_qx(qx, "deepscan", benign, a.jobs, sample_memory=True)
    print("benign tree %d files, -j %d: scan %.0f files/s (%.1fs, findings %d+%d)  deepscan %.0f files/s (%.1fs, "
          "findings %d+%d)  ratio %.2f  child RSS %.1f MB"
          % (files, a.jobs, files / t_scan, t_scan, bb, bs, files / t_deep, t_deep, db2, ds2, t_deep / t_scan,
             rss / 1024.0))


if __name__ == "__main__":
    main()
