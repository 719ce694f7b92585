#!/usr/bin/python3
"""How close the Batch Images cleanup comes to the true background. Run from the repository:

  bench/imagebatch/groundtruth/run.py [--build DIR] [--set DIR] [--work DIR]
                                      [--measure JOB_OUTPUT_DIR] [--compare RESULTS_JSON]

  --build DIR    the build folder whose program is measured (default: build); its
                 bench/imagebatch/imagebatch_quality must be built (QV_BENCH=ON bash scripts/setup)
  --set DIR      a set made earlier by generate.py (or by an earlier run, WORK/set) to use again;
                 without it the set is generated into WORK/set
  --work DIR     the work folder (default: /tmp/qv-imagebatch-groundtruth)
  --measure DIR  the output folder of an earlier run's job (printed at its end; it stays under
                 WORK/program until the next job in that work folder) to measure again without
                 running a job
  --compare FILE the results.json of an earlier run: prints the program's figures of both runs
                 side by side, per picture and in total

For example, to measure another worktree's build on the set of an earlier run:
  nice -n 10 taskset -c 8-15 bench/imagebatch/groundtruth/run.py --build ../wt-x/build \\
      --set /tmp/qv-imagebatch-groundtruth/set --work /tmp/gt-x \\
      --compare /tmp/qv-imagebatch-groundtruth/results.json

What it does:
1. Installs what the benchmark alone needs when it is missing (python3-numpy, python3-pil,
   python3-opencv and the packages whose files the pictures are made from, see generate.py).
   OpenCV is used here only, for the anchors: the program does not use it.
2. Generates the ground-truth set (generate.py: the lettered pictures, their truths, the masks of
   the lettering and the recorded graphics), deterministic.
3. Runs the program's own Batch Images job over the lettered pictures: the quality benchmark
   (bench/imagebatch/quality.cpp) runs one debug job with its stand-in provider, and prints its
   own figures into WORK/quality.txt. The picture after cleanup, before drawing, is the job's
   debug ".cleaned.png", found through the file's record in job.json (a picture the job failed
   on or found no text in counts as not cleaned at all).
4. Measures, against the truth, the program and as anchors OpenCV's Telea and Navier-Stokes
   inpainting (cv2.inpaint, radius 3) and a flat fill (each label's grown mask filled with the
   median colour of the 3 px ring around it), each anchor given the ideal mask: the drawn
   lettering grown by 2 px. "input" is the lettered picture as it is, for reference. Pictures
   are decoded with libjpeg and libpng through PIL, as the program decodes PNG and JPEG, so that
   the cleaned picture equals the input wherever the cleanup left it alone.

Figures, per picture and method (colour difference CIE76: the distance in CIE Lab, D65, between
the method's picture and the truth):
- dE: the mean colour difference in the zone: the ink boxes of the drawn labels, each grown by
  3 px.
- off%: the share of zone pixels whose difference is above 10 (still visibly off).
- harm%: the share of pixels within 24 px outside the zone whose difference is above 10 (harmed).
- far (in results.json and the list of the worst pictures): the share of the pixels farther out
  than that changed visibly, where nothing was drawn.
- erased: the recorded graphics (icons, check boxes and their marks, radio buttons) of which more
  than 5 % of the pixels differ by more than 10, of those recorded.
Totals are means over the pictures (each picture weighs the same), erased graphics are summed;
then per kind of background (flat-light, flat-dark, gradient, texture), script (en, zh) and
format (png, jpeg). The worst pictures are those with the highest dE of the program.

Written to the work folder: results.json and results.tsv (per picture and method, to compare
runs), the anchors' pictures under anchors/METHOD/, and quality.txt.
"""
import argparse
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))

PACKAGES = ["python3-numpy", "python3-pil", "python3-opencv", "fonts-dejavu-core",
            "fonts-dejavu-extra", "fonts-wqy-microhei", "adwaita-icon-theme", "gimp-data",
            "desktop-base", "python3-skimage"]
FILES = ["/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
         "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
         "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
         "/usr/share/icons/Adwaita/16x16/places/folder.png",
         "/usr/share/gimp/2.0/patterns/Wood/wood1.pat",
         "/usr/share/desktop-base/softwaves-theme/grub/grub-16x9.png",
         "/usr/lib/python3/dist-packages/skimage/data/coffee.png"]
METHODS = ["program", "ns", "telea", "flat", "input"]
GRAPHICS = {"icon", "check box", "checked box", "radio button"}
OFF = 10.0


def ensure_dependencies():
    # Debian's packages install for Debian's Python: another python3 first on the PATH hands over.
    system = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system):
        os.execv(system, [system, os.path.abspath(__file__)] + sys.argv[1:])
    missing = [m for m in ("numpy", "PIL", "cv2") if importlib.util.find_spec(m) is None]
    missing += [f for f in FILES if not os.path.exists(f)]
    if not missing:
        return
    print(f"groundtruth: installing the benchmark's dependencies ({', '.join(missing)} missing)",
          file=sys.stderr)
    install = ["apt-get", "install", "-y", "--no-install-recommends"] + PACKAGES
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if subprocess.call(install, env=env) != 0:
        subprocess.check_call(["apt-get", "update"], env=env)
        subprocess.check_call(install, env=env)


def parse():
    p = argparse.ArgumentParser(description="Batch Images cleanup against the true background.")
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--set", dest="set_dir")
    p.add_argument("--work", default="/tmp/qv-imagebatch-groundtruth")
    p.add_argument("--measure")
    p.add_argument("--compare")
    return p.parse_args()


def run_job(args, pictures):
    """Runs the quality benchmark's job over the pictures; returns the job's output folder."""
    program = os.path.join(os.path.abspath(args.build), "bench/imagebatch/imagebatch_quality")
    if not os.access(program, os.X_OK):
        sys.exit(f"groundtruth: {program} is missing: build it with QV_BENCH=ON bash scripts/setup")
    report = os.path.join(args.work, "quality.txt")
    print(f"groundtruth: running {program} over {pictures} (its figures: {report})",
          file=sys.stderr)
    with open(report, "w") as out:
        subprocess.check_call([program, pictures, "--work", os.path.join(args.work, "program")],
                              stdout=out, cwd=ROOT)
    with open(report) as f:
        found = re.findall(r"^job output: (.*) \([0-9.]+ s\)$", f.read(), re.M)
    if not found:
        sys.exit(f"groundtruth: no job output folder in {report}")
    return found[-1]


def main():
    args = parse()
    ensure_dependencies()
    global np, cv2, Image
    import numpy as np
    import cv2
    from PIL import Image

    os.makedirs(args.work, exist_ok=True)
    set_dir = args.set_dir
    if set_dir is None:
        set_dir = os.path.join(args.work, "set")
        shutil.rmtree(set_dir, ignore_errors=True)
        subprocess.check_call([sys.executable, os.path.join(HERE, "generate.py"), set_dir])
    set_dir = os.path.abspath(set_dir)
    with open(os.path.join(set_dir, "set.json"), encoding="utf-8") as f:
        pictures = json.load(f)["pictures"]

    job_root = args.measure or run_job(args, os.path.join(set_dir, "input"))
    cleaned = cleaned_pictures(job_root)

    results = []
    for p in pictures:
        results.append(measure(set_dir, args.work, p, cleaned.get(p["file"])))
    summary = report(results)
    with open(os.path.join(args.work, "results.json"), "w", encoding="utf-8") as f:
        json.dump({"set": set_dir, "job": job_root, "build": os.path.abspath(args.build),
                   "pictures": results, "totals": summary}, f, ensure_ascii=False, indent=1)
    write_tsv(os.path.join(args.work, "results.tsv"), results)
    if args.compare:
        compare(args.compare, results)
    print(f"\njob output: {job_root}\nresults: {os.path.join(args.work, 'results.json')}")


# ---- The job's pictures ----

def cleaned_pictures(job_root):
    """Source file name -> (the cleaned picture's path or None, the file's status, the cleanup
    decisions of its blocks)."""
    with open(os.path.join(job_root, "job.json"), encoding="utf-8") as f:
        job = json.load(f)
    out = {}
    for file in job.get("files", []):
        name = os.path.basename(file.get("sourceFile", ""))
        status = file.get("status", "")
        path, fates = None, {}
        if file.get("debugPath"):
            debug = os.path.dirname(os.path.join(job_root, file["debugPath"]))
            stem = os.path.splitext(file.get("outputName", ""))[0]
            candidate = os.path.join(debug, stem + ".cleaned.png")
            path = candidate if os.path.exists(candidate) else None
            fates = cleanup_decisions(os.path.join(debug, stem + ".render.json"))
        out[name] = (path, status, fates)
    return out


def cleanup_decisions(path):
    """How many blocks of a render document had each cleanup decision."""
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return {}
    counts = {}
    for fate in doc.get("blockFates") or []:
        decision = "none"
        for event in fate.get("events") or []:
            if event.get("stage") == "cleanup":
                decision = event.get("decision", "")
        counts[decision] = counts.get(decision, 0) + 1
    return counts


# ---- Pixels ----

def decode(path):
    """An RGB array of a picture."""
    return np.asarray(Image.open(path).convert("RGB")).copy()


def lab(rgb):
    """sRGB (uint8) to CIE Lab (D65)."""
    c = rgb.astype(np.float64) / 255.0
    c = np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
    m = np.array([[0.4124564, 0.3575761, 0.1804375],
                  [0.2126729, 0.7151522, 0.0721750],
                  [0.0193339, 0.1191920, 0.9503041]])
    xyz = c @ m.T / np.array([0.95047, 1.0, 1.08883])
    f = np.where(xyz > (6 / 29) ** 3, np.cbrt(xyz), xyz / (3 * (6 / 29) ** 2) + 4 / 29)
    return np.stack([116 * f[..., 1] - 16, 500 * (f[..., 0] - f[..., 1]),
                     200 * (f[..., 1] - f[..., 2])], axis=-1)


def boxes_mask(shape, boxes, grow):
    out = np.zeros(shape, dtype=bool)
    for x0, y0, x1, y1 in boxes:
        out[max(0, y0 - grow):max(0, y1 + grow), max(0, x0 - grow):max(0, x1 + grow)] = True
    return out


def flat_fill(lettered, ideal, labels):
    """Each label's grown mask filled with the median colour of the 3 px ring around it."""
    out = lettered.copy()
    kernel = np.ones((7, 7), np.uint8)
    for label in labels:
        near = boxes_mask(ideal.shape, [label["box"]], 2) & ideal
        if not near.any():
            continue
        ring = cv2.dilate(near.astype(np.uint8), kernel).astype(bool) & ~ideal
        if not ring.any():
            continue
        out[near] = np.median(lettered[ring], axis=0).astype(np.uint8)
    return out


def figures(picture, truth_lab, zone, ring, graphics, far):
    diff = np.linalg.norm(lab(picture) - truth_lab, axis=-1)
    erased = []
    for g in graphics:
        x0, y0, x1, y1 = g["box"]
        part = diff[y0:y1, x0:x1]
        if part.size and (part > OFF).mean() > 0.05:
            erased.append(f"{g['kind']} {g['box']}")
    return {"dE": float(diff[zone].mean()), "off": float((diff[zone] > OFF).mean()),
            "harm": float((diff[ring] > OFF).mean()) if ring.any() else 0.0,
            "erased": erased, "graphics": len(graphics),
            "far": float((diff[far] > OFF).mean()) if far.any() else 0.0}


def measure(set_dir, work, p, program):
    with open(os.path.join(set_dir, "meta", p["name"] + ".json"), encoding="utf-8") as f:
        meta = json.load(f)
    lettered = decode(os.path.join(set_dir, "input", p["file"]))
    truth = decode(os.path.join(set_dir, "truth", p["file"]))
    mask = np.asarray(Image.open(os.path.join(set_dir, "mask", p["name"] + ".png"))) > 0
    boxes = [label["box"] for label in meta["labels"]]
    zone = boxes_mask(mask.shape, boxes, meta.get("zoneGrow", 3))
    near = boxes_mask(mask.shape, boxes, meta.get("zoneGrow", 3) + 24)
    ring = near & ~zone
    ideal = cv2.dilate(mask.astype(np.uint8), np.ones((5, 5), np.uint8)).astype(bool)
    graphics = [g for g in meta["graphics"] if g["kind"] in GRAPHICS]

    path, status, fates = program if program else (None, "not in the job", {})
    outputs = {"input": lettered}
    outputs["program"] = decode(path) if path else lettered
    if outputs["program"].shape != lettered.shape:
        sys.exit(f"groundtruth: {path} is {outputs['program'].shape}, not {lettered.shape}")
    bgr = cv2.cvtColor(lettered, cv2.COLOR_RGB2BGR)
    ideal8 = ideal.astype(np.uint8) * 255
    for method, flag in (("ns", cv2.INPAINT_NS), ("telea", cv2.INPAINT_TELEA)):
        outputs[method] = cv2.cvtColor(cv2.inpaint(bgr, ideal8, 3, flag), cv2.COLOR_BGR2RGB)
    outputs["flat"] = flat_fill(lettered, ideal, meta["labels"])
    for method in ("ns", "telea", "flat"):
        folder = os.path.join(work, "anchors", method)
        os.makedirs(folder, exist_ok=True)
        Image.fromarray(outputs[method]).save(os.path.join(folder, p["name"] + ".png"))

    truth_lab = lab(truth)
    result = {k: p[k] for k in ("name", "file", "background", "script", "format")}
    result["program"] = {"cleaned": path, "status": status, "cleanup": fates}
    result["methods"] = {m: figures(outputs[m], truth_lab, zone, ring, graphics, ~near)
                         for m in METHODS}
    return result


# ---- Tables ----

def total(rows, method):
    if not rows:
        return None
    f = [r["methods"][method] for r in rows]
    return {"pictures": len(f), "dE": sum(x["dE"] for x in f) / len(f),
            "off": sum(x["off"] for x in f) / len(f), "harm": sum(x["harm"] for x in f) / len(f),
            "erased": sum(len(x["erased"]) for x in f), "graphics": sum(x["graphics"] for x in f)}


def cells(f):
    return f"{f['dE']:6.2f} {100 * f['off']:5.1f} {100 * f['harm']:5.2f}"


def cell_erased(f):
    n = f["erased"] if isinstance(f["erased"], int) else len(f["erased"])
    return f"{n:3d}/{f['graphics']:<3d}"


def report(results):
    head = "".join(f" | {m:^25s}" for m in METHODS)
    sub = "".join(" | " + f"{'dE':>6s} {'off%':>5s} {'harm%':>5s} {'erased':>7s}" for _ in METHODS)
    print(f"{'picture':40s}{head}\n{'':40s}{sub}")
    for r in results:
        row = "".join(f" | {cells(r['methods'][m])} {cell_erased(r['methods'][m]):>7s}"
                      for m in METHODS)
        print(f"{r['name']:40s}{row}")
    groups = [("TOTAL", results)]
    for key, values in (("background", ["flat-light", "flat-dark", "gradient", "texture"]),
                        ("script", ["en", "zh"]), ("format", ["png", "jpeg"])):
        groups += [(v, [r for r in results if r[key] == v]) for v in values]
    print(f"\n{'totals (mean per picture)':40s}{head}\n{'':40s}{sub}")
    summary = {}
    for name, rows in groups:
        if not rows:
            continue
        t = {m: total(rows, m) for m in METHODS}
        summary[name] = t
        row = "".join(f" | {cells(t[m])} {cell_erased(t[m]):>7s}" for m in METHODS)
        print(f"{name + f' ({len(rows)})':40s}{row}")

    print("\nWorst pictures of the program (highest dE):")
    for r in sorted(results, key=lambda r: -r["methods"]["program"]["dE"])[:5]:
        f = r["methods"]["program"]
        decisions = ", ".join(f"{k} {v}" for k, v in sorted(r["program"]["cleanup"].items()))
        print(f"  {r['name']}: dE {f['dE']:.2f}, off {100 * f['off']:.1f} %, harm "
              f"{100 * f['harm']:.2f} %, changed farther out {100 * f['far']:.2f} %, status "
              f"{r['program']['status']}"
              f"{', cleanup: ' + decisions if decisions else ''}")
        for e in f["erased"]:
            print(f"    erased: {e}")
        print(f"    cleaned: {r['program']['cleaned']}")
    erased = [(r["name"], e) for r in results for e in r["methods"]["program"]["erased"]]
    print(f"\nGraphics erased by the program: {len(erased)}")
    for name, e in erased:
        print(f"  {name}: {e}")
    return summary


def write_tsv(path, results):
    with open(path, "w", encoding="utf-8") as f:
        f.write("picture\tbackground\tscript\tformat\tmethod\tdE\toff\tharm\terased\tgraphics\n")
        for r in results:
            for m in METHODS:
                x = r["methods"][m]
                f.write(f"{r['name']}\t{r['background']}\t{r['script']}\t{r['format']}\t{m}\t"
                        f"{x['dE']:.3f}\t{x['off']:.4f}\t{x['harm']:.5f}\t{len(x['erased'])}\t"
                        f"{x['graphics']}\n")


def compare(path, results):
    with open(path, encoding="utf-8") as f:
        old = {r["name"]: r for r in json.load(f)["pictures"]}
    print(f"\nThe program against {path} (earlier -> now):")
    print(f"{'picture':40s} {'dE':>15s} {'off%':>13s} {'harm%':>13s} {'erased':>7s}")
    both = [r for r in results if r["name"] in old]
    for r in both + [None]:
        if r is None:
            a = total([old[x["name"]] for x in both], "program")
            b = total(both, "program")
            name = "TOTAL"
        else:
            a, b = old[r["name"]]["methods"]["program"], r["methods"]["program"]
            name = r["name"]
        ea = a["erased"] if isinstance(a["erased"], int) else len(a["erased"])
        eb = b["erased"] if isinstance(b["erased"], int) else len(b["erased"])
        print(f"{name:40s} {a['dE']:6.2f} -> {b['dE']:5.2f} {100 * a['off']:5.1f} -> "
              f"{100 * b['off']:4.1f} {100 * a['harm']:5.2f} -> {100 * b['harm']:4.2f} "
              f"{ea:3d} -> {eb}")


if __name__ == "__main__":
    main()
