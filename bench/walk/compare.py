#!/usr/bin/env python3
"""Compares velmora-walk-bench with du, gdu and ncdu: median wall time and peak memory (as ratios
to ours) over a few warm runs, and totals checked against each tool's counting rules.

usage: compare.py [--bench PATH] [--runs N] [--generate DIR [--entries N]] ROOT...
  --generate DIR  first make a tree of about N entries (default 1,000,000) in DIR and measure it too.

A volume for the 3M tree: an 8 GiB sparse image, mkfs.ext4 -N 3400000, attached with losetup.
"""
import argparse, os, re, statistics, subprocess, sys, time

def run(cmd):
    """Runs cmd; answers (wall seconds, peak RSS in KiB, stdout). GNU time reads the peak: a child
    forked from this interpreter would count the interpreter's own pages."""
    import tempfile
    with tempfile.NamedTemporaryFile("r") as rss:
        start = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name] + cmd, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        if p.returncode != 0:
            sys.exit(f"{cmd[0]} failed with status {p.returncode}")
        peak = int(rss.read().split()[-1])
    return wall, peak, p.stdout.decode(errors="replace")

def generate(root, entries):
    """Folders of 20 items, 5 levels deep in places; every 8th file holds 3 KB."""
    if os.path.isdir(root) and os.listdir(root):
        return
    os.makedirs(root, exist_ok=True)
    made, n = 0, 0
    payload = b"x" * 3000
    while made < entries:
        d = os.path.join(root, f"top{n // 2500:03d}", f"mid{(n // 50) % 50:02d}", f"leaf{n % 50:02d}")
        os.makedirs(d, exist_ok=True)
        made += 1
        for i in range(19):
            with open(os.path.join(d, f"f{i}"), "wb") as f:
                if i % 8 == 0:
                    f.write(payload)
            made += 1
        n += 1

def rule_totals(root):
    """From one find pass: what du -s (and gdu) and our walk should each report for root: bytes, and
    our files and folders."""
    dev = os.lstat(root).st_dev
    du_bytes = ours_bytes = ours_files = ours_folders = 0
    seen = set()
    out = subprocess.run(["find", root, "-xdev", "-printf", r"%y %i %n %b %d\n"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        kind, ino, links, blocks, depth = line.split()
        size, depth = int(blocks) * 512, int(depth)
        if int(links) > 1 and kind != "d":
            if ino not in seen:
                du_bytes += size
            seen.add(ino)
        else:
            du_bytes += size
        if kind not in ("d", "l") and depth >= 2:
            ours_bytes += size  # every name counted; root's own files are not walked
            ours_files += 1
        if kind == "d" and depth >= 1:
            ours_folders += 1
    return du_bytes, ours_bytes, ours_files, ours_folders

def measure(root, bench, runs):
    tools = [
        ("velmora", [bench, root]),
        ("gdu -n -p", ["gdu", "-n", "-p", "-s", "--no-prefix", "-x", root]),
        ("du -s", ["du", "-s", "-x", "-B1", root]),
        ("ncdu -o /dev/null", ["ncdu", "-x", "-o", "/dev/null", root]),
    ]
    run(tools[0][1])  # warm the cache
    load_before = os.getloadavg()[0]
    results = {}
    for name, cmd in tools:
        samples = [run(cmd) for _ in range(runs)]
        results[name] = (statistics.median(s[0] for s in samples), max(s[1] for s in samples), samples[0][2])
    ours_total, files, folders = map(int, results["velmora"][2].split())
    du_total = int(results["du -s"][2].split()[0])
    gdu_total = int(results["gdu -n -p"][2].split()[0])
    expect_du, expect_ours, expect_files, expect_folders = rule_totals(root)
    print(f"\n{root}: {files:,} files, {folders:,} folders walked (by our rules {expect_files:,}, {expect_folders:,})")
    print(f"  load average (1 min) {load_before:.1f} before the runs, {os.getloadavg()[0]:.1f} after")
    print(f"  totals: ours {ours_total:,} (by our rules {expect_ours:,}); du {du_total:,}, gdu {gdu_total:,} "
          f"(by du's rules {expect_du:,})")
    base_t, base_m = results["velmora"][0], results["velmora"][1]
    print(f"  {'tool':<20}{'median s':>10}{'peak MiB':>10}{'time ÷ ours':>13}{'mem ÷ ours':>12}")
    for name, (t, m, _) in results.items():
        print(f"  {name:<20}{t:>10.3f}{m / 1024:>10.1f}{t / base_t:>13.2f}{m / base_m:>12.2f}")
    return (ours_total == expect_ours and (files, folders) == (expect_files, expect_folders) and
            du_total == expect_du and gdu_total == expect_du)

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("roots", nargs="*")
    ap.add_argument("--bench", default=os.path.join(os.path.dirname(__file__), "../../build/main/bench/walk/velmora-walk-bench"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--generate")
    ap.add_argument("--entries", type=int, default=1_000_000)
    a = ap.parse_args()
    roots = list(a.roots)
    if a.generate:
        generate(a.generate, a.entries)
        roots.insert(0, a.generate)
    ok = all([measure(r, os.path.abspath(a.bench), a.runs) for r in roots])
    print("\ntotals agree with each tool's rules" if ok else "\ntotals DISAGREE")
    return 0 if ok else 1

if __name__ == "__main__":
    sys.exit(main())
