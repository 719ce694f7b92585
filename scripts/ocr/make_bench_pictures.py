#!/usr/bin/python3
"""Makes the picture folder of the OCR folder benchmark.

Usage: make_bench_pictures.py OUT_DIR

Text comes from material installed on every Debian machine: the English messages of coreutils
and their Chinese translation (its zh_CN message catalogue, read with msgunfmt) and the GNU GPL
in /usr/share/common-licenses. Each picture is a page laid out in HTML, one source line per
rendered line, and taken as a screenshot by headless Chromium: NAME.png beside NAME.txt, the
lines it shows (the ground truth). Kinds: "crop" (1280 x 720, 16 px text), "page" (1600 wide,
18 px text) and "screen" (1366 x 768, 13 px text on panels, like a desktop dialog), each in
English ("en") and Chinese ("zh"); "small" (800 x 360, 14 px
text in a framed panel) is the kind of the OCR tests' own pictures. "doc" pictures are real
document pages: pages of Debian's PDF manuals rendered 1600 pixels wide with pdftoppm, their text
(pdftotext) the ground truth.
"""
import html
import os
import re
import subprocess
import sys
import tempfile

CATALOGUE = "/usr/share/locale/zh_CN/LC_MESSAGES/coreutils.mo"
LICENSE = "/usr/share/common-licenses/GPL-3"


def po_entries(mo_path):
    po = subprocess.run(["msgunfmt", mo_path], check=True, capture_output=True,
                        text=True).stdout
    entries, key, current = [], None, {}
    for line in po.splitlines():
        m = re.match(r'^(msgid|msgstr)\s+"(.*)"$', line)
        if m:
            key = m.group(1)
            current[key] = m.group(2)
            continue
        m = re.match(r'^"(.*)"$', line)
        if m and key:
            current[key] += m.group(1)
            continue
        if not line.strip():
            if current.get("msgid") and current.get("msgstr"):
                entries.append((current["msgid"], current["msgstr"]))
            current, key = {}, None
    return entries


def unescape(text):
    return text.replace("\\n", "\n").replace("\\t", " ").replace('\\"', '"').replace("\\\\", "\\")


def clean(line):
    return re.sub(r"\s+", " ", line).strip()


def catalogue_lines(entries, index, limit):
    lines, seen = [], set()
    for entry in entries:
        for line in unescape(entry[index]).split("\n"):
            line = clean(line)
            words = line.split(" ")
            if len(line) < 12 or len(line) > limit or len(words) < 2 or line in seen:
                continue
            if index == 0 and not re.search(r"[a-z]{3} [a-z]{2,}", line):
                continue  # option lists without prose
            if index == 1 and not re.search(r"[\u4e00-\u9fff]{4}", line):
                continue
            seen.add(line)
            lines.append(line)
    return lines


def license_lines(limit):
    words = open(LICENSE, encoding="utf-8").read().split()
    lines, line = [], ""
    for word in words:
        if len(line) + 1 + len(word) > limit:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}".strip()
    return lines


PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><style>
html, body {{ margin: 0; background: {background}; }}
.box {{ margin: {margin}px; padding: {padding}px; background: {panel};
        border: {border}; }}
.line {{ white-space: pre; overflow: hidden; font: {size}px "{font}"; line-height: {height}px;
         color: {color}; }}
</style></head><body><div class="box">{lines}</div></body></html>
"""

KINDS = {
    # kind: width, height, text size, line height, characters per line (en, zh), layout
    "crop": (1280, 720, 16, 26, (95, 58), dict(background="#ffffff", panel="#ffffff",
                                              border="none", margin=24, padding=0,
                                              color="#111111")),
    "page": (1600, 2000, 18, 30, (120, 70), dict(background="#ffffff", panel="#ffffff",
                                                border="none", margin=40, padding=0,
                                                color="#000000")),
    "screen": (1366, 768, 13, 22, (110, 70), dict(background="#dcdcdc", panel="#f6f5f4",
                                                 border="1px solid #9a9a9a", margin=30,
                                                 padding=16, color="#2e3436")),
    "small": (800, 360, 14, 24, (80, 46), dict(background="#e8e8e7", panel="#ffffff",
                                              border="1px solid #b0b0b0", margin=20,
                                              padding=10, color="#202020")),
}
FONTS = {"en": "DejaVu Sans", "zh": "WenQuanYi Micro Hei"}

# Real document pages: (manual, page), each of a package of scripts/deps/ocr-bench.apt.
DOCUMENTS = [("/usr/share/doc/valgrind/valgrind_manual.pdf.gz", 20),
             ("/usr/share/doc/gnucobol3/gnucobol.pdf.gz", 12),
             ("/usr/share/doc/bzip2/manual.pdf.gz", 6),
             ("/usr/share/doc/fontconfig/fontconfig-user.pdf.gz", 3)]


def document_pages(out):
    for number, (manual, page) in enumerate(DOCUMENTS, 1):
        name = os.path.join(out, f"doc-en-{number}")
        with tempfile.TemporaryDirectory() as tmp:
            pdf = os.path.join(tmp, "manual.pdf")
            with open(pdf, "wb") as f:
                subprocess.run(["zcat", manual], check=True, stdout=f)
            subprocess.run(["pdftoppm", "-f", str(page), "-l", str(page), "-scale-to-x", "1600",
                            "-scale-to-y", "-1", "-png", "-singlefile", pdf, name], check=True)
            subprocess.run(["pdftotext", "-f", str(page), "-l", str(page), pdf, name + ".txt"],
                           check=True)


def screenshot(html_path, png_path, width, height):
    with tempfile.TemporaryDirectory() as profile:
        subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                        "--hide-scrollbars", f"--user-data-dir={profile}",
                        f"--window-size={width},{height}", f"--screenshot={png_path}",
                        "file://" + html_path], check=True, capture_output=True, timeout=300)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    entries = po_entries(CATALOGUE)
    jobs = []
    offsets = {"en": 0, "zh": 0}
    for kind, (width, height, size, line_height, limits, layout) in KINDS.items():
        for language in ("en", "zh"):
            limit = limits[0] if language == "en" else limits[1]
            if language == "en":
                source = catalogue_lines(entries, 0, limit) + license_lines(limit)
            else:
                source = catalogue_lines(entries, 1, limit)
            count = (height - 2 * (layout["margin"] + layout["padding"])) // line_height - 1
            for number in (1, 2):
                start = offsets[language] % max(1, len(source) - count)
                lines = source[start:start + count]
                offsets[language] += count
                name = f"{kind}-{language}-{number}"
                body = "".join(f'<div class="line">{html.escape(line)}</div>' for line in lines)
                page = PAGE.format(lines=body, size=size, height=line_height,
                                   font=FONTS[language], **layout)
                html_path = os.path.abspath(os.path.join(out, name + ".html"))
                with open(html_path, "w", encoding="utf-8") as f:
                    f.write(page)
                with open(os.path.join(out, name + ".txt"), "w", encoding="utf-8") as f:
                    f.write("\n".join(lines) + "\n")
                jobs.append((html_path, os.path.join(out, name + ".png"), width, height))
    procs = []
    for html_path, png_path, width, height in jobs:
        procs.append(subprocess.Popen(
            [sys.executable, __file__, "--shot", html_path, png_path, str(width), str(height)]))
    document_pages(out)
    failed = [p for p in procs if p.wait() != 0]
    for html_path, _, _, _ in jobs:
        os.remove(html_path)
    if failed:
        raise SystemExit("make_bench_pictures: a screenshot failed")


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--shot":
        screenshot(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        main()
