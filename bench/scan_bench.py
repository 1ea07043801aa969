#!/usr/bin/env python3
"""Scan-speed benchmark: qx scan against the yara command-line tool on the
same compiled rules, in the same run, warm page cache.

Usage: bench/scan_bench.py TREE [TREE...] [--runs N] [--qx build/qx]
           [--jobs 1,2] [--scale K] [--generate 10000,100000] [--deep DIR]

Prints files/s and MB/s of each tool, peak memory, the ratios qx/yara,
the speed-up of qx's workers over one, and the time the data-flow analysis
takes by itself (build/tools/qx_flow) as a share of qx's time at -j 1.
--scale K also scans a tree made of K copies of the first TREE (hard copies
under a temporary directory) to show how peak memory grows.
--generate N,... scans generated trees of N small script files each (a
mix of clean pages and a few shells) and prints qx's peak memory, which
must not grow with N.
--deep DIR times `qx deepscan` on DIR with one decoding child against two.
"""
import argparse
import glob
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Least CPU time (user + system) of each command line: on a machine shared
# with other work it drifts less than the elapsed time.
CPU_BEST = {}


def tree_stats(tree):
    files = size = 0
    for dirpath, _, names in os.walk(tree):
        for n in names:
            p = os.path.join(dirpath, n)
            if os.path.isfile(p) and not os.path.islink(p):
                files += 1
                size += os.path.getsize(p)
    return files, size


def rule_version():
    with open(os.path.join(ROOT, "cmake", "settings.cmake")) as f:
        for line in f:
            if line.startswith("set(QX_RULE_VERSION"):
                return line.split('"')[1]
    return "1"


def compile_rules(out):
    sources = sorted(glob.glob(os.path.join(ROOT, "rules", "yara", "*.yar")))
    subprocess.run(["yarac", "-d", "rule_version=" + rule_version(), *sources, out], check=True)


def generate_tree(root, count):
    """`count` small script files, 100 to a directory, most of them clean."""
    clean = ("<?php\n// page %d\n$title = 'Item %d';\nfunction render_%d($rows) {\n"
             "  foreach ($rows as $r) { echo htmlspecialchars($r['name']), \"\\n\"; }\n}\n"
             "render_%d(array(array('name' => $title)));\n")
    shell = "<?php @eval($_POST['c%d']); ?>\n"
    for i in range(count):
        d = os.path.join(root, "d%04d" % (i // 100))
        if i % 100 == 0:
            os.makedirs(d, exist_ok=True)
        body = shell % i if i % 997 == 0 else clean % (i, i, i, i)
        with open(os.path.join(d, "f%d.php" % i), "w") as f:
            f.write(body)


def flow_share(qx, tree):
    """Seconds the data-flow analysis takes on `tree` by itself (gate and
    parse, timed inside qx_flow built beside qx) and its share line, or None
    when the tool is not built."""
    tool = os.path.join(os.path.dirname(os.path.abspath(qx)), "tools", "qx_flow")
    if not os.path.exists(tool):
        return None
    best = None
    for _ in range(3):
        out = subprocess.run([tool, tree], capture_output=True, text=True, check=True).stdout
        seconds = parsed = None
        for line in out.splitlines():
            if line.startswith("# scripts"):
                seconds = float(line.split(", ")[-1].split()[0])
                parsed = line[2:].split(", black")[0]
            elif line.startswith("# script bytes"):
                parsed += ", " + line.split(", ")[1]
        if seconds is not None and (best is None or seconds < best[0]):
            best = (seconds, parsed)
    return best


def measure_rounds(commands, runs):
    """Runs each (cmd, cwd, env) once a round, `runs` rounds, so that a
    machine whose speed drifts (a shared virtual machine) slows all alike;
    (best time, peak MiB, times of every round) of each."""
    results = [(None, 0.0, [])] * len(commands)
    for _ in range(runs):
        for i, (cmd, cwd, env) in enumerate(commands):
            t, peak = measure(cmd, 1, cwd=cwd, env=env)
            best, top, times = results[i]
            results[i] = (t if best is None else min(best, t), max(top, peak), times + [t])
    return results


def round_ratios(a_times, b_times):
    """Median, lowest and highest of b/a over the rounds: configurations of
    one round ran back to back, so this ratio drifts less than the bests."""
    r = sorted(b / a for a, b in zip(a_times, b_times))
    return r[len(r) // 2], r[0], r[-1]


def measure(cmd, runs, cwd=None, env=None):
    best = None
    peak = 0
    for _ in range(runs):
        pid = os.fork()
        if pid == 0:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            if cwd:
                os.chdir(cwd)
            os.execvpe(cmd[0], cmd, env or os.environ)
        t0 = time.perf_counter()
        _, status, ru = os.wait4(pid, 0)
        dt = time.perf_counter() - t0
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("command failed: " + " ".join(cmd))
        cpu = ru.ru_utime + ru.ru_stime
        key = tuple(cmd)
        CPU_BEST[key] = min(CPU_BEST.get(key, cpu), cpu)
        best = dt if best is None else min(best, dt)
        peak = max(peak, ru.ru_maxrss / 1024.0)
    return best, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tree", nargs="+")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--qx", default=os.path.join(ROOT, "build", "qx"))
    ap.add_argument("--jobs", default="1")
    ap.add_argument("--scale", type=int, default=0)
    ap.add_argument("--generate", default="")
    ap.add_argument("--deep", default="")
    args = ap.parse_args()

    tree = os.path.abspath(args.tree[0])
    work = tempfile.mkdtemp(prefix="qx-bench-")
    cleanup = [work]
    newest_rule = max(os.path.getmtime(p) for p in glob.glob(os.path.join(ROOT, "rules", "yara", "*.yar")))
    if os.path.getmtime(args.qx) < newest_rule:
        print("warning: %s is older than rules/yara; rebuild it so both tools use the same rules" % args.qx)
    try:
        rules = os.path.join(work, "rules.yc")
        compile_rules(rules)
        # qx writes data.db and result.csv beside itself: run a private copy.
        qx = os.path.join(work, "qx")
        shutil.copy2(args.qx, qx)
        # Same files for both tools: no extension is skipped.
        with open(os.path.join(work, "qx.yml"), "w") as f:
            f.write("exclude: []\ninclude: []\n")
        env = dict(os.environ, QX_LANG="en-US", QX_CLOUD_DOMAIN="http://127.0.0.1:1")
        trees = [("tree", os.path.abspath(t)) for t in args.tree]
        if args.scale > 1:
            # Outside the program's directory: qx drops roots inside it.
            big = tempfile.mkdtemp(prefix="qx-bench-tree-")
            cleanup.append(big)
            for i in range(args.scale):
                shutil.copytree(tree, os.path.join(big, "c%d" % i), symlinks=True)
            trees.append(("tree x%d" % args.scale, big))

        for label, t in trees:
            files, size = tree_stats(t)
            mb = size / 1e6
            print("== %s: %s  (%d files, %.1f MB, best of %d runs, warm cache)" %
                  (label, t, files, mb, args.runs))
            measure(["yara", "-C", "-r", "-p", "1", rules, t], 1)  # warm the page cache
            qx_times = {}
            yara_times = {}
            jobs = [int(x) for x in args.jobs.split(",")]
            commands = []
            for j in jobs:
                commands.append(([qx, "scan", "-j", str(j), t], work, env))
                commands.append((["yara", "-C", "-r", "-f", "-p", str(j), rules, t], None, None))
            timings = measure_rounds(commands, args.runs)
            for k, j in enumerate(jobs):
                (q, qpeak, qall), (y, ypeak, yall) = timings[2 * k], timings[2 * k + 1]
                qx_times[j] = q
                yara_times[j] = y
                print("  qx   -j %d : %7.3f s  %9.0f files/s  %7.1f MB/s  peak %6.1f MiB" %
                      (j, q, files / q, mb / q, qpeak))
                print("  yara -p %d : %7.3f s  %9.0f files/s  %7.1f MB/s  peak %6.1f MiB" %
                      (j, y, files / y, mb / y, ypeak))
                print("  ratio qx/yara (throughput) at %d thread(s): %.2f  (per round: median %.2f, %.2f..%.2f)" %
                      ((j, y / q) + round_ratios(qall, yall)))
                qcpu = CPU_BEST[tuple(commands[2 * k][0])]
                ycpu = CPU_BEST[tuple(commands[2 * k + 1][0])]
                print("  CPU time: qx %.3f s, yara %.3f s, ratio qx/yara (throughput) %.2f" % (qcpu, ycpu, ycpu / qcpu))
            if 1 in qx_times:
                flow = flow_share(args.qx, t)
                if flow:
                    seconds, line = flow
                    print("  data-flow analysis (qx_flow alone, same files): %.3f s = %.0f%% of qx -j 1; %s" %
                          (seconds, 100.0 * seconds / qx_times[1], line))
                for j, q in sorted(qx_times.items()):
                    if j > 1:
                        # What the machine gives a second thread: yara's own speed-up.
                        print("  speed-up qx -j %d / qx -j 1: %.2f  (yara -p %d / yara -p 1: %.2f)" %
                              (j, qx_times[1] / q, j, yara_times[1] / yara_times[j]))

        for n in [int(x) for x in args.generate.split(",") if x]:
            gen = tempfile.mkdtemp(prefix="qx-bench-gen-")
            cleanup.append(gen)
            generate_tree(gen, n)
            q, qpeak = measure([qx, "scan", gen], 1, cwd=work, env=env)
            print("== generated tree of %d files: qx scan %.2f s (%.0f files/s), peak %.1f MiB" %
                  (n, q, n / q, qpeak))
            shutil.rmtree(gen, ignore_errors=True)

        if args.deep:
            deep = os.path.abspath(args.deep)
            files, _ = tree_stats(deep)
            print("== deepscan: %s  (%d files, best of %d runs)" % (deep, files, args.runs))
            configs = [(1, 1), (2, 1), (2, 2)]
            timings = measure_rounds([([qx, "deepscan", "-j", str(j), deep], work,
                                       dict(env, QX_PHPDEEP_BATCH=str(children))) for j, children in configs],
                                     args.runs)
            times = {}
            for (j, children), (d, dpeak, _) in zip(configs, timings):
                times[(j, children)] = d
                print("  qx deepscan -j %d, %d child(ren): %7.3f s  %7.0f files/s  peak %6.1f MiB" %
                      (j, children, d, files / d, dpeak))
            print("  two children / one child: %.2f (same two workers: %.2f)" %
                  (times[(1, 1)] / times[(2, 2)], times[(2, 1)] / times[(2, 2)]))
    finally:
        for d in cleanup:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
