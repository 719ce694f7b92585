#!/usr/bin/env python3
"""Builds the evaluation set of language identification from Debian's translation catalogues.

Short real interface texts in the fourteen supported languages: the English messages and their
translations in the ".mo" catalogues of the Debian packages listed below (command-line tools,
package management, system services; their "-l10n" and "-i18n" packages hold the catalogues
of some). The glib and GTK catalogues are never read: they are kept for an independent
measurement, and so are the other libraries of that desktop stack.

Each message becomes one text (its lines joined): printf directives, placeholders, markup,
options, paths and accelerator marks are removed. A text is kept when it has at least 3
letters, at most 300 characters, at least 80 % of its message's letters, and is written mostly
in its language's script. Texts are de-duplicated within a language (only letters and digits
compared, case ignored), a translation equal to its English message is dropped, and a text
found in two languages is dropped from both, since it has no single right answer. Per
language, PER_CLASS texts under 20 letters and PER_CLASS texts of 20 letters or more are picked
in turn from every source package, in an order fixed by a digest of the text, and alternately
assigned to the calibration half and the test half. Portuguese includes Brazilian Portuguese,
and Chinese includes the traditional script.

Usage: make_evaluation_set.py [--debs DIR] [--output FILE]
Downloads the packages with "apt-get download" into DIR (kept between runs) and writes the set
as tab-separated lines: half, language code, Debian source package, text.
"""
import argparse
import collections
import hashlib
import io
import os
import re
import struct
import subprocess
import sys
import tarfile
import unicodedata

PACKAGES = [
    "adduser", "apt", "aptitude-common", "bash", "binutils-common", "coreutils",
    "debconf-i18n", "diffutils", "dpkg", "e2fsprogs-l10n", "findutils", "gettext",
    "gettext-base", "git", "gnupg-l10n", "grep", "kbd", "libapt-pkg6.0", "libavahi-common-data",
    "libc-l10n", "libdpkg-perl", "libgnutls30", "libidn2-0", "libpam-runtime", "libparted-i18n",
    "login", "make", "man-db", "net-tools", "openbox", "packagekit", "procps", "psmisc",
    "python-apt-common", "sed", "shared-mime-info", "software-properties-common", "systemd",
    "tar", "tasksel-data", "util-linux-locales", "wget", "xdg-user-dirs", "xz-utils",
]

# Catalogues that are never read, whichever package brings them.
EXCLUDED_DOMAIN = re.compile(r"glib|gtk|gdk|gnome|adwaita|soup|secret|webkit|at-spi", re.I)

LANGUAGES = ["ru", "en", "de", "fr", "es", "uk", "pl", "it", "pt", "tr", "zh", "ja", "ko", "ar"]

# The scripts a language's letters must mostly belong to (by Unicode character name).
SCRIPTS = {
    "ru": ("CYRILLIC",), "uk": ("CYRILLIC",),
    "zh": ("CJK",), "ja": ("CJK", "HIRAGANA", "KATAKANA"), "ko": ("HANGUL",),
    "ar": ("ARABIC",),
}

PER_CLASS = 300
# Share of a message's letters that its cleaned text must keep: where more went with the
# placeholders and options, what remains is a fragment nobody would select.
KEPT_LETTERS = 0.8
SHORT_LETTERS = 20

PRINTF = re.compile(
    r"%(?:\d+\$)?[-+ 0#']*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|L|q|j|z|t|I)?"
    r"[diouxXeEfFgGaAcspnm%]|%\([^)]*\)[a-z]|%<[A-Za-z0-9]+>")
PLACEHOLDER = re.compile(r"\$\{[^}]*\}|\$\w+|\{[^}]*\}|<[^>]*>|`[^`']*'|`[^`]*`")
ACCELERATOR = re.compile(r"(?<!\w)[_&](?=\w)")
TECHNICAL = re.compile(r"[/\\=_<>\[\]{}|@#$*~^+]|\w*\d\w*[A-Za-z]|[A-Za-z]\w*\d")


def letters(text):
    return sum(1 for c in text if unicodedata.category(c).startswith("L"))


def in_script(text, code):
    wanted = SCRIPTS.get(code, ("LATIN",))
    found = [c for c in text if unicodedata.category(c).startswith("L")]
    inside = sum(1 for c in found if unicodedata.name(c, "").startswith(wanted))
    share = 1.0 if code == "en" else 0.5 if code in SCRIPTS else 0.9
    return found and inside >= share * len(found)


def clean(line):
    line = PRINTF.sub(" ", line)
    line = PLACEHOLDER.sub(" ", line)
    line = ACCELERATOR.sub("", line)
    tokens = [t for t in line.split() if not t.startswith("-") and not TECHNICAL.search(t) and
              any(c.isalnum() for c in t)]
    text = " ".join(tokens)
    text = re.sub(r"\(\s*\)|\[\s*\]|\"\s*\"|'\s*'", " ", text)
    text = re.sub(r"\s+([,.;:!?])", r"\1", text)
    text = re.sub(r"\s+", " ", text).strip(" ,;:-")
    return text


def usable(text, message):
    return (letters(text) >= 3 and len(text) <= 300 and
            letters(text) >= KEPT_LETTERS * letters(message))


def key(text):
    return "".join(c for c in text.casefold() if c.isalnum())


def digest(*parts):
    return hashlib.sha256("\x1f".join(parts).encode()).hexdigest()


def language_of(locale):
    if "@" in locale:
        return None
    code = locale.split("_")[0]
    return code if code in LANGUAGES and code != "en" else None


def download(debs, packages=PACKAGES):
    """Returns the .deb files of the packages in DIR, downloading those it lacks."""
    os.makedirs(debs, exist_ok=True)
    have = {f.split("_")[0] for f in os.listdir(debs) if f.endswith(".deb")}
    missing = [p for p in packages if p not in have]
    if missing:
        subprocess.run(["apt-get", "download", *missing], cwd=debs, check=True)
    return sorted(os.path.join(debs, f) for f in os.listdir(debs)
                  if f.endswith(".deb") and f.split("_")[0] in packages)


def source_package(deb):
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Source"], check=True,
                            capture_output=True, text=True).stdout
    values = dict(line.split(": ", 1) for line in fields.splitlines() if ": " in line)
    return values.get("Source", values["Package"]).split(" ")[0]


def read_mo(data):
    """Returns {msgid: msgstr} of a compiled catalogue; plural forms give their first form."""
    order = "<" if struct.unpack("<I", data[:4])[0] == 0x950412DE else ">"
    count, originals, translations = struct.unpack(order + "III", data[8:20])
    raw = []
    for i in range(count):
        pair = []
        for table in (originals, translations):
            length, offset = struct.unpack(order + "II", data[table + 8 * i:table + 8 * i + 8])
            pair.append(data[offset:offset + length])
        raw.append(pair)
    charset = "utf-8"
    for msgid, msgstr in raw:
        if msgid == b"":
            found = re.search(rb"charset=([-\w]+)", msgstr)
            if found and found.group(1).lower() != b"charset":
                charset = found.group(1).decode()
    catalog = {}
    for msgid, msgstr in raw:
        msgid = msgid.split(b"\x04")[-1].split(b"\x00")[0].decode(charset, "replace")
        catalog[msgid] = msgstr.split(b"\x00")[0].decode(charset, "replace")
    return catalog


def catalogues(deb):
    """Yields (locale, domain, catalogue) for every .mo file of a package."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True,
                          capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        for member in tar.getmembers():
            match = re.search(r"/locale/([^/]+)/LC_MESSAGES/([^/]+)\.mo$", member.name)
            if not match or not member.isfile() or EXCLUDED_DOMAIN.search(match.group(2)):
                continue
            yield match.group(1), match.group(2), read_mo(tar.extractfile(member).read())


def collect(debs):
    """Returns {code: {key: (text, source)}} before de-duplication across languages."""
    pools = collections.defaultdict(dict)
    for deb in debs:
        source = source_package(deb)
        for locale, _domain, catalog in catalogues(deb):
            code = language_of(locale)
            for msgid, msgstr in catalog.items():
                if not msgid or not msgstr:
                    continue
                english = clean(msgid)
                texts = [("en", english)]
                if code:
                    translated = clean(msgstr)
                    if key(translated) != key(english):
                        texts.append((code, translated))
                originals = {"en": msgid, code: msgstr}
                for lang, text in texts:
                    if usable(text, originals[lang]) and in_script(text, lang):
                        pools[lang].setdefault(key(text), (text, source))
    return pools


def pick(candidates):
    """Takes up to PER_CLASS candidates in turn from every source package."""
    by_source = collections.defaultdict(list)
    for text, source in candidates:
        by_source[source].append(text)
    queues = [sorted(texts, key=lambda t: digest(t)) for _, texts in sorted(by_source.items())]
    sources = sorted(by_source)
    picked = []
    while len(picked) < PER_CLASS and any(queues):
        for source, queue in zip(sources, queues):
            if queue and len(picked) < PER_CLASS:
                picked.append((queue.pop(0), source))
    return picked


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    cache = os.environ.get("QV_CACHE", os.path.expanduser("~/.cache/quorvanta"))
    parser.add_argument("--debs", default=os.path.join(cache, "language", "debs"))
    parser.add_argument("--output", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "language", "testdata",
        "evaluation.tsv"))
    args = parser.parse_args()

    pools = collect(download(args.debs))
    owners = collections.Counter(k for pool in pools.values() for k in pool)
    lines = []
    for code in LANGUAGES:
        unique = [v for k, v in pools[code].items() if owners[k] == 1]
        for short in (True, False):
            candidates = [(t, s) for t, s in unique if (letters(t) < SHORT_LETTERS) == short]
            picked = pick(candidates)
            picked.sort(key=lambda p: digest(code, p[0]))
            print(f"{code} {'short' if short else 'long'}: {len(picked)} of {len(candidates)}",
                  file=sys.stderr)
            for i, (text, source) in enumerate(picked):
                half = "calibration" if i % 2 == 0 else "test"
                lines.append(f"{half}\t{code}\t{source}\t{text}\n")

    with open(args.output, "w", encoding="utf-8") as out:
        out.write("# Evaluation set of language identification, written by "
                  "scripts/language/make_evaluation_set.py.\n"
                  "# half<TAB>language<TAB>Debian source package<TAB>text\n")
        out.writelines(lines)


if __name__ == "__main__":
    main()
