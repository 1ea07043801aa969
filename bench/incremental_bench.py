#!/usr/bin/env python3
"""Changed-only rescans: `qx scan -incremental` of an unchanged tree against a
full `qx scan` of the same tree, in the same run, warm page cache.

Usage: bench/incremental_bench.py [TREE...] [--generate 50000] [--runs 3]
           [--qx build/qx] [--jobs 2]   (--jobs 0: qx's default)
           [--replicate 50000]

For each tree (a generated one of N small scripts unless --generate 0, plus
every TREE given, or build/benign (fetched by bench/detect.sh) when none is
given and it exists: the Debian applications tree) it prints the
best of --runs full scans, the first incremental scan (which builds the
state), the best of --runs rescans of the unchanged tree, the speed-up
full/rescan (wall clock and CPU time, which a loaded machine disturbs less)
and whether tbl_b and tbl_s of the rescan are byte-identical to
those of the full scan. It also prints the fixed cost of one scan (a tree of
one file: start-up, rules, database), which bounds what a rescan can gain.
The generated scripts are a few hundred bytes each, so their full scan is
cheap and the rescan's stat of every file bounds the gain; --replicate N also
measures a tree of at least N real files made of whole copies of the Debian
applications tree (build/benign).
A copy of qx in a temporary directory keeps data.db and the state away from
the build tree.
"""
import argparse
import os
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def generate_tree(root, count):
    """`count` small script files, 100 to a directory, most of them clean."""
    clean = ("<?php\n// page %d\n$title = 'Item %d';\nfunction render_%d($rows) {\n"
             "  foreach ($rows as $r) { echo htmlspecialchars($r['name']), \"\\n\"; }\n}\n"
             "render_%d(array(array('name' => $title)));\n")
    shell = "<?php @eval($_POST['c%d']); ?>\n"
    susp = "<?php chmod($_GET['f%d'], 0777); ?>\n"
    for i in range(count):
        d = os.path.join(root, "d%04d" % (i // 100))
        os.makedirs(d, exist_ok=True)
        body = shell % i if i % 997 == 0 else susp % i if i % 1009 == 0 else clean % (i, i, i, i)
        with open(os.path.join(d, "f%d.php" % i), "w") as f:
            f.write(body)
    # The state never remembers files changed within the last second.
    time.sleep(1.2)


def replicate_tree(root, source, count):
    """Whole copies of `source` under `root` until they hold at least `count` files."""
    per_copy = sum(len(f) for _, _, f in os.walk(source))
    copies = max(1, -(-count // max(per_copy, 1)))
    for k in range(copies):
        shutil.copytree(source, os.path.join(root, "copy%02d" % k), symlinks=True)
    time.sleep(1.2)


def rows(db):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        out = []
        for table in ("tbl_b", "tbl_s"):
            out.append(con.execute("SELECT * FROM %s ORDER BY id" % table).fetchall())
        return out
    finally:
        con.close()


def cpu_children():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def run(qx, args, env):
    """Wall-clock and CPU seconds (user + system, all threads) of one scan."""
    c0 = cpu_children()
    t0 = time.perf_counter()
    r = subprocess.run([qx, "scan", *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit("qx failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")[-2000:]))
    return dt, cpu_children() - c0


def bench_tree(name, tree, qx, jobs, runs, env):
    files = sum(len(f) for _, _, f in os.walk(tree))
    db = os.path.join(os.path.dirname(qx), "data.db")
    state = os.path.join(os.path.dirname(qx), "incremental.db")
    common = ["-quiet"] + (["-j", str(jobs)] if jobs > 0 else [])
    if os.path.exists(state):
        os.remove(state)
    full = [run(qx, common + [tree], env) for _ in range(runs)]
    full_rows = rows(db)
    first = run(qx, common + ["-incremental", tree], env)
    rescans = [run(qx, common + ["-incremental", tree], env) for _ in range(runs)]
    same = rows(db) == full_rows
    best_full, best_rescan = min(w for w, _ in full), min(w for w, _ in rescans)
    cpu_full, cpu_rescan = min(c for _, c in full), min(c for _, c in rescans)
    print("%-18s %6d files  wall: full %6.3fs  first -incremental %6.3fs  rescan %6.3fs  speed-up %5.1fx   "
          "cpu: full %6.3fs  rescan %6.3fs  speed-up %5.1fx   findings %d/%d  rows identical: %s"
          % (name, files, best_full, first[0], best_rescan, best_full / best_rescan, cpu_full, cpu_rescan,
             cpu_full / cpu_rescan, len(full_rows[0]), len(full_rows[1]), "yes" if same else "NO"))
    return same, best_full / best_rescan


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("trees", nargs="*")
    ap.add_argument("--generate", type=int, default=50000)
    ap.add_argument("--replicate", type=int, default=0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--qx", default=os.path.join(ROOT, "build", "qx"))
    a = ap.parse_args()
    env = dict(os.environ, QX_LANG="en-US", QX_CLOUD_DOMAIN="http://127.0.0.1:1")
    ok = True
    with tempfile.TemporaryDirectory(prefix="qx-incr-") as tmp:
        bindir = os.path.join(tmp, "bin")
        os.makedirs(bindir)
        qx = os.path.join(bindir, "qx")
        shutil.copy2(a.qx, qx)
        print("qx scan (full) against qx scan -incremental of the unchanged tree, -j %s, best of %d" %
              (a.jobs if a.jobs > 0 else "default", a.runs))
        one = os.path.join(tmp, "one")
        os.makedirs(one)
        with open(os.path.join(one, "a.php"), "w") as f:
            f.write("<?php echo 1;\n")
        fixed = [run(qx, ["-quiet"] + (["-j", str(a.jobs)] if a.jobs > 0 else []) + [one], env)
                 for _ in range(max(a.runs, 3))]
        print("%-18s %6d files  wall %6.3fs  cpu %6.3fs (fixed cost of one scan)"
              % ("one file", 1, min(w for w, _ in fixed), min(c for _, c in fixed)))
        if a.generate:
            tree = os.path.join(tmp, "generated")
            generate_tree(tree, a.generate)
            same, _ = bench_tree("generated %d" % a.generate, tree, qx, a.jobs, a.runs, env)
            ok = ok and same
        benign = os.path.join(ROOT, "build", "benign")
        if a.replicate:
            if not os.path.isdir(benign):
                sys.exit("--replicate needs %s (bench/detect.sh fetches it)" % benign)
            tree = os.path.join(tmp, "replicated")
            replicate_tree(tree, benign, a.replicate)
            same, _ = bench_tree("Debian tree copies", tree, qx, a.jobs, a.runs, env)
            ok = ok and same
            shutil.rmtree(tree)
        trees = a.trees
        if not trees:
            print("Debian applications tree: %s (%s)" % (benign, "present" if os.path.isdir(benign) else
                                                          "absent; bench/detect.sh fetches it"))
            trees = [benign] if os.path.isdir(benign) else []
        for t in trees:
            same, _ = bench_tree(os.path.basename(os.path.normpath(t)), os.path.abspath(t), qx, a.jobs, a.runs, env)
            ok = ok and same
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
