#!/usr/bin/env python3
"""velmora-photos-bench against findimagedupes on one generated photo tree.

Writes a fixture (velmora-photos-bench --make-fixture: shots with re-saves, a resized, cropped,
brightened and PNG copy, near frames, and as many unrelated photos), runs both tools on a first
scan (no cache), and prints wall time and, against the fixture's truth, the precision and recall
of the pairs each tool puts in one group. Then the strict tier against the same-picture truth:
velmora-photos-bench --same, and findimagedupes at stricter thresholds from its fingerprints.
With --only-velmora findimagedupes is not run (its figures do not change with our descriptor, and
it takes minutes on a large tree). With --grey every scene is black and white.

usage: compare-findimagedupes.py [--bench PATH] [--shots N] [--threshold 90%]
                                 [--strict 95%,97%,99%] [--keep DIR] [--only-velmora] [--grey]
"""
import argparse, itertools, os, shutil, subprocess, sys, tempfile, time


def pairs(groups):
    out = set()
    for g in groups:
        out.update(itertools.combinations(sorted(g), 2))
    return out


def score(found, truth):
    tp = len(found & truth)
    precision = tp / len(found) if found else 1.0
    recall = tp / len(truth) if truth else 1.0
    return precision, recall


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(here, "../../build/main/bench/photos/velmora-photos-bench"))
    ap.add_argument("--shots", type=int, default=100)
    ap.add_argument("--threshold", default="90%")
    ap.add_argument("--strict", default="95%,97%,99%")
    ap.add_argument("--keep")
    ap.add_argument("--only-velmora", action="store_true")
    ap.add_argument("--grey", action="store_true")
    a = ap.parse_args()
    work = a.keep or tempfile.mkdtemp(prefix="photos-bench-")
    tree = os.path.join(work, "tree")
    try:
        subprocess.run([a.bench, "--make-fixture", tree, str(a.shots)] + (["--grey"] if a.grey else []), check=True)
        def truth_pairs(name):
            return pairs([l.rstrip("\n").split("\t") for l in open(os.path.join(tree, name)) if l.strip()])
        truth, same_truth = truth_pairs("truth.tsv"), truth_pairs("truth-same.tsv")
        db = os.path.join(work, "fingerprints.db")
        photos = [os.path.join(tree, n) for n in os.listdir(tree) if not n.endswith(".tsv")]
        print(f"{len(photos)} photos, {len(truth)} related pairs")

        t = time.monotonic()
        ours = subprocess.run([a.bench, tree], check=True, capture_output=True, text=True).stdout
        ours_s = time.monotonic() - t
        ours_groups = [l.split("\t") for l in ours.splitlines() if l]

        results = [("velmora", ours_s, ours_groups)]
        if not a.only_velmora:
            t = time.monotonic()
            theirs = subprocess.run(["findimagedupes", "-q", "-f", db, "-t", a.threshold] + photos, check=True,
                                    capture_output=True, text=True).stdout
            theirs_s = time.monotonic() - t
            results.append(("findimagedupes", theirs_s, [l.split(" ") for l in theirs.splitlines() if l]))

        for name, secs, groups in results:
            p, r = score(pairs(groups), truth)
            print(f"{name:15} {secs:8.2f} s  groups {len(groups):4}  precision {p:.3f}  recall {r:.3f}")
        if not a.only_velmora:
            print(f"speed-up {results[1][1] / ours_s:.1f}x")

        print(f"same picture: {len(same_truth)} pairs")
        same = subprocess.run([a.bench, "--same", tree], check=True, capture_output=True, text=True).stdout
        p, r = score(pairs([l.split("\t") for l in same.splitlines() if l]), same_truth)
        print(f"{'velmora':15} precision {p:.3f}  recall {r:.3f}")
        for t in ([] if a.only_velmora else a.strict.split(",")):
            out = subprocess.run(["findimagedupes", "-q", "-f", db, "-t", t] + photos, check=True,
                                 capture_output=True, text=True).stdout
            p, r = score(pairs([l.split(" ") for l in out.splitlines() if l]), same_truth)
            print(f"{'findimagedupes ' + t:15} precision {p:.3f}  recall {r:.3f}")
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
