#!/usr/bin/env python3
"""Duplicate finders compared: velmora-dupes-bench against rmlint, jdupes, rdfind and fdupes.

Builds a reproducible tree on an ext4 loop image (so the volume has a UUID and the content-hash
cache works), checks that every tool finds the same duplicate sets (files of 4096 bytes and more,
hard links of one file counted once), and prints the median wall time, CPU time and peak memory
of each tool over warm runs, as ratios to ours. Ours runs twice: a first scan (no cache file) and a
rescan (with the cache the first scan left). Needs root (loop mount).

usage: run-bench.py [--bench PATH] [--work DIR] [--files N] [--runs N] [--seed S] [--keep] [--peers NAMES]
                    [--sizes default|small] [--prepare]
  --peers rmlint,jdupes  measures only these peers beside ours (default: all of them)
  --sizes small          files about a sixth of the default sizes (500k files fit in ~14 GB)
  --prepare              builds the tree, leaves the image mounted and measures nothing
"""
import argparse, os, random, shutil, statistics, subprocess, sys, tempfile, time

FLOOR = 4096


def sh(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


# (share, smallest, largest) per size class, for each size mix.
SIZE_MIXES = {
    "default": [(0.80, 1024, 32 << 10), (0.98, 32 << 10, 512 << 10), (0.999, 512 << 10, 8 << 20), (1.0, 8 << 20, 32 << 20)],
    "small": [(0.80, 1024, 16 << 10), (0.98, 16 << 10, 64 << 10), (0.999, 64 << 10, 1 << 20), (1.0, 1 << 20, 4 << 20)],
}
SIZES = SIZE_MIXES["default"]


def size_for(rng):
    r = rng.random()
    for share, low, high in SIZES:
        if r < share:
            return rng.randint(low, high)
    return rng.randint(SIZES[-1][1], SIZES[-1][2])


def build_tree(root, files, seed):
    """About two thirds originals, a quarter exact copies, near copies that differ late in the
    file (beyond the sampled ends), and hard links; folders of about 40 files, three levels deep."""
    rng = random.Random(seed)
    originals = []
    for n in range(files):
        d = os.path.join(root, f"d{n // 4000:02d}", f"e{(n // 200) % 20:02d}", f"f{(n // 40) % 5}")
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, f"file{n:06d}.bin")
        kind = rng.random()
        if originals and kind < 0.26:                      # exact copy
            shutil.copyfile(rng.choice(originals), path)
        elif originals and kind < 0.30:                    # near copy: one byte late in the file
            src = rng.choice(originals)
            data = bytearray(open(src, "rb").read())
            if len(data) > 3 * 4096:
                data[len(data) - 4096 - 1 - rng.randrange(len(data) // 4)] ^= 0xFF
            open(path, "wb").write(data)
        elif originals and kind < 0.33:                    # hard link
            os.link(rng.choice(originals), path)
        else:
            open(path, "wb").write(rng.randbytes(size_for(rng)))
            originals.append(path)


def timed(cmd, cwd=None, env=None):
    """(wall s, cpu s, peak KiB, stdout); GNU time reads the child's own figures. The tool writes
    into a file, not a pipe: reading megabytes from a pipe, this interpreter would hold the tool up
    (about 0.08 s for 10 MB)."""
    with tempfile.NamedTemporaryFile("r") as figures, tempfile.TemporaryFile() as out:
        p = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", figures.name] + cmd, cwd=cwd, env=env,
                           stdout=out, stderr=subprocess.DEVNULL)
        if p.returncode != 0:
            sys.exit(f"{cmd[0]} failed with status {p.returncode}")
        wall, user, system, peak = figures.read().split()[-4:]
        out.seek(0)
        text = out.read().decode(errors="surrogateescape")
    return float(wall), float(user) + float(system), int(peak), text


def groups_blank_separated(text, base):
    groups, current = [], []
    for line in text.splitlines():
        if line.strip():
            current.append(os.path.join(base, line))
        elif current:
            groups.append(current)
            current = []
    if current:
        groups.append(current)
    return groups


def groups_rdfind(results):
    by_id = {}
    for line in open(results, errors="surrogateescape"):
        if line.startswith("#"):
            continue
        fields = line.rstrip("\n").split(" ", 7)
        by_id.setdefault(abs(int(fields[1])), []).append(fields[7])
    return list(by_id.values())


def normalise(groups):
    """Sets of distinct files (device, inode) of 4096 bytes or more; sets of one file dropped."""
    out = set()
    for g in groups:
        ids = set()
        for p in g:
            st = os.lstat(p)
            if st.st_size >= FLOOR:
                ids.add((st.st_dev, st.st_ino))
        if len(ids) >= 2:
            out.add(frozenset(ids))
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(here, "../../build/main/bench/duplicates/velmora-dupes-bench"))
    ap.add_argument("--work", default="/tmp/velmora-dupes-bench")
    ap.add_argument("--files", type=int, default=30000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--keep", action="store_true", help="leave the image mounted")
    ap.add_argument("--peers", default="", help="comma-separated peers to measure (rmlint, jdupes, rdfind, fdupes)")
    ap.add_argument("--sizes", default="default", choices=sorted(SIZE_MIXES), help="size mix of the files")
    ap.add_argument("--prepare", action="store_true", help="build the tree, leave it mounted, measure nothing")
    args = ap.parse_args()
    global SIZES
    SIZES = SIZE_MIXES[args.sizes]
    bench = os.path.abspath(args.bench)

    os.makedirs(args.work, exist_ok=True)
    image, mnt = os.path.join(args.work, "tree.img"), os.path.join(args.work, "mnt")
    root = os.path.join(mnt, "tree")
    os.makedirs(mnt, exist_ok=True)
    if not os.path.ismount(mnt):
        fresh = not os.path.exists(image)
        if fresh:
            # Sparse: only what the files take is written.
            sh("truncate", "-s", f"{max(12, args.files * 64 // (1 << 20))}G", image)
            sh("mkfs.ext4", "-q", "-F", image)
        # Attached with direct I/O: the tree's blocks are cached once, by its own file system, and not
        # again as the image file's pages (twice the tree would not fit in memory beside the runs).
        # Unmounting detaches the device.
        device = subprocess.run(["losetup", "--find", "--show", "--direct-io=on", image], check=True,
                                stdout=subprocess.PIPE, text=True).stdout.strip()
        try:
            sh("mount", device, mnt)
        except BaseException:
            sh("losetup", "-d", device)
            raise
        sh("losetup", "--detach", device)  # while mounted: it goes once unmounted
        if fresh or not os.path.isdir(root):
            print(f"building {args.files} files in {root} …", flush=True)
            build_tree(root, args.files, args.seed)
            sh("sync")
    if args.prepare:
        return
    try:
        run(bench, root, args)
    finally:
        if not args.keep:
            sh("umount", mnt)


def run(bench, root, args):
    total = sum(os.lstat(os.path.join(d, f)).st_size for d, _, fs in os.walk(root) for f in fs)
    print(f"tree: {args.files} files, {total / 1e9:.2f} GB", flush=True)
    cache_home = tempfile.mkdtemp(prefix="velmora-bench-cache-")
    env = dict(os.environ, XDG_CACHE_HOME=cache_home)
    cache_dir = os.path.join(cache_home, "Velmora")
    scratch = tempfile.mkdtemp(prefix="velmora-bench-rdfind-")
    results = os.path.join(scratch, "results.txt")

    # Each tool's runs follow one another with nothing in between: its output is parsed once, after
    # the last. (On this VM memory a process gave back is returned to the host within a second or
    # two, and a process started after a pause faults all of its memory in afresh, far more slowly.)
    def ours_first():
        shutil.rmtree(cache_dir, ignore_errors=True)
        return timed([bench, root], env=env)

    def ours_rescan():
        return timed([bench, root], env=env)

    def ours_sets(out):
        return [l.split("\t") for l in out.splitlines() if l]

    def tool(cmd, parse, cwd=None):
        return (lambda: timed(cmd, cwd=cwd)), parse

    tools = [
        ("velmora (first scan)", (ours_first, ours_sets)),
        ("velmora (rescan, cache)", (ours_rescan, ours_sets)),
        ("rmlint", tool(["rmlint", "-T", "df", "--size", str(FLOOR), "-o", "fdupes:stdout", root],
                        lambda t: groups_blank_separated(t, "/"))),
        ("jdupes -r", tool(["jdupes", "-r", "-q", "-X", f"size+=:{FLOOR}", root], lambda t: groups_blank_separated(t, "/"))),
        ("rdfind -dryrun true", tool(["rdfind", "-dryrun", "true", "-minsize", str(FLOOR), "-outputname", results, root],
                                     lambda t: groups_rdfind(results), cwd=scratch)),
        ("fdupes -r", tool(["fdupes", "-r", "-q", "-G", str(FLOOR), root], lambda t: groups_blank_separated(t, "/"))),
    ]
    if args.peers:
        wanted = set(args.peers.split(","))
        tools = [t for t in tools if t[0].startswith("velmora") or t[0].split()[0] in wanted]
    figures, reference = {}, None
    for name, (go, parse) in tools:
        go()  # warm the page cache and, for ours, leave the cache file for the rescan
        samples = [go() for _ in range(args.runs)]
        sets = normalise(parse(samples[-1][3]))
        if reference is None:
            reference = sets
            print(f"{len(reference)} duplicate sets", flush=True)
        elif sets != reference:
            print(f"  {name}: {len(sets)} sets, {len(sets - reference)} not ours, {len(reference - sets)} missed",
                  flush=True)
        figures[name] = tuple(statistics.median(s[k] for s in samples) for k in range(3))
        print(f"  {name}: done", flush=True)

    # The read ceiling: plain parallel reads of the same files against the engine's own read rate.
    ceiling = os.path.join(os.path.dirname(bench), "velmora-read-ceiling")
    if os.path.exists(ceiling):
        def ceiling_rate():
            out = subprocess.run([ceiling, root], check=True, stdout=subprocess.PIPE, text=True).stdout
            return float(out.split("rate ")[1].split()[0])

        def engine_rate():
            shutil.rmtree(cache_dir, ignore_errors=True)
            err = subprocess.run([bench, root], env=env, check=True, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True).stderr
            return float(err.split("engine read rate ")[1].split()[0])

        ceiling_rate()
        top = statistics.median(ceiling_rate() for _ in range(args.runs))
        ours = statistics.median(engine_rate() for _ in range(args.runs))
        print(f"\nread ceiling {top:.2f} GB/s, the engine reads {ours:.2f} GB/s while sampling and comparing: "
              f"{top / ours:.2f}× from the ceiling")

    base = figures["velmora (first scan)"]
    print(f"\n{'tool':26} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9} {'wall×':>7} {'cpu×':>7} {'mem×':>7}")
    for name, (w, c, m) in figures.items():
        print(f"{name:26} {w:8.2f} {c:8.2f} {m / 1024:9.1f} {w / base[0]:7.2f} {c / max(base[1], 0.01):7.2f} "
              f"{m / base[2]:7.2f}")
    print(f"({args.runs} warm runs each, medians; ratios are to velmora's first scan)")
    shutil.rmtree(cache_home, ignore_errors=True)
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
