#!/usr/bin/env python3
"""Builds the word statistics of language identification from Debian's translation catalogues.

For each of the fourteen supported languages: in how many interface texts each word occurs,
counted over the ".mo" catalogues of the Debian packages listed below. None of them shares a
source package with the evaluation set (src/language/testdata/evaluation.tsv), which the
script checks, and a text equal to one of the evaluation set's texts is left out. The glib and
GTK catalogues are never read, nor those of the rest of that desktop stack.

Texts are the messages of the catalogues (English from the original messages), cleaned as the
evaluation set cleans them and de-duplicated per language. Words are split and lower-cased as
the identifier does it (src/language/ngrams.h, TextWords); words of the East Asian scripts are
left out, since the identifier tells those languages apart by their characters.

Usage: make_word_model.py [--debs DIR] [--output DIR]
Downloads the packages with "apt-get download" into DIR (kept between runs) and writes
"words.qvwm" (format below) and "NOTICE" (the packages, their versions and licences) into the
output folder, src/language/data by default.

The format, all integers little-endian: "QVWM", version (u32), the number of languages (u8)
and their codes (2 bytes each), then the number of words (u32) and the words in byte order,
each as the length of the prefix it shares with the word before (u8), the length of the rest
(u8), the rest's UTF-8 bytes, the number of languages it occurs in (u8) and for each of them
the language's index (u8) and the word's count (u16, at most 65535).
"""
import argparse
import collections
import io
import os
import re
import struct
import subprocess
import sys
import tarfile
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_evaluation_set as evaluation  # noqa: E402

PACKAGES = [
    "acl", "alsa-utils", "apt-listbugs", "apt-listchanges", "ark", "aspell", "attr",
    "audacity-data", "bison", "blueman", "claws-mail-i18n", "cpio", "cryptsetup-bin",
    "darktable", "dialog", "dolphin", "filezilla-common", "firewalld", "flatpak", "fwupd",
    "galculator", "gawk", "gcc-12-locales", "gdebi-core", "geany-common", "gnucash-common",
    "grub-common", "gwenview", "hexchat-common", "iso-codes", "kcalc", "konsole", "libfm-data",
    "libgpg-error-l10n", "libkf5configwidgets-data", "libkf5i18n-data",
    "libkf5textwidgets-data", "libkf5xmlgui-data", "libnewt0.52", "libsane-common",
    "libvirt-l10n", "libxfce4ui-common", "libxfce4util-common", "light-locker", "lightdm",
    "lxappearance", "lxpanel-data", "lxsession-data", "lxterminal", "lynx-common", "m4",
    "mc-data", "mousepad", "mutt", "nano", "neomutt", "okular", "p11-kit", "parole",
    "pavucontrol", "pcmanfm", "pidgin-data", "pulseaudio", "quota", "ristretto", "sharutils",
    "sudo", "sylpheed-i18n", "synaptic", "sysstat", "system-config-printer-common", "texinfo",
    "thunar-data", "udisks2", "unattended-upgrades", "vlc-l10n", "wdiff", "weechat-core",
    "xarchiver", "xdg-desktop-portal", "xfce4-panel", "xfce4-power-manager-data",
    "xfce4-session", "xfce4-settings", "xfce4-terminal", "xfdesktop4-data", "xfsprogs",
    "xfwm4", "xkb-data", "xsane-common",
]

# Names of places within countries (iso-codes): local names, the same in every language.
SKIPPED_DOMAINS = {"iso_3166-2"}

VERSION = 1
MAX_WORD_BYTES = 255


def family(char):
    """The script family of a letter, as the identifier groups them into words."""
    name = unicodedata.name(char, "")
    if name.startswith(("CJK", "HIRAGANA", "KATAKANA", "HANGUL")) or char in "\u30fc\uff70":
        return "east-asian"
    if name.startswith("LATIN") or char in "\u00aa\u00ba":
        return "latin"
    if name.startswith("CYRILLIC"):
        return "cyrillic"
    if name.startswith("ARABIC"):
        return "arabic"
    return "other"


def is_letter(char):
    return unicodedata.category(char).startswith("L")


def split_words(text):
    """Runs of letters of one family; an apostrophe right before a letter stays in the word."""
    words, current, current_family, apostrophe = [], "", None, ""
    for char in text:
        if is_letter(char):
            if family(char) != current_family:
                if current:
                    words.append(current)
                current, current_family = "", family(char)
            current += apostrophe + char
            apostrophe = ""
        elif char in "'`\u2019" and not apostrophe:
            apostrophe = char
        else:
            apostrophe = ""
            if current:
                words.append(current)
            current = ""
    if current:
        words.append(current)
    return words


def is_name(word):
    """All capitals ("DNS") or a capital right after a small letter ("OpenOffice")."""
    letters, all_upper, previous_lower = 0, True, False
    for char in word:
        if not is_letter(char):
            previous_lower = False
            continue
        letters += 1
        if char.isupper() and previous_lower:
            return True
        all_upper = all_upper and char.isupper()
        previous_lower = char.islower()
    return letters >= 2 and all_upper


def lower(char):
    # The simple lower case of one character ("İ" becomes "i", not "i" and a combining dot).
    return char.lower()[0]


def text_words(text):
    words = split_words(text)
    if any(not is_name(w) for w in words):
        words = [w for w in words if not is_name(w)]
    return ["".join(lower(c) for c in w) for w in words]


def evaluation_set():
    """Returns (source packages, text keys) of the evaluation set."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                        "language", "testdata", "evaluation.tsv")
    sources, keys = set(), set()
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("#"):
                continue
            _half, _code, source, text = line.rstrip("\n").split("\t", 3)
            sources.add(source)
            keys.add(evaluation.key(text))
    return sources, keys


def licences(deb):
    """The licence names of a package's Debian copyright file."""
    package = os.path.basename(deb).split("_")[0]
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True,
                          capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        for member in tar.getmembers():
            if member.name.endswith(f"/usr/share/doc/{package}/copyright") and member.isfile():
                text = tar.extractfile(member).read().decode("utf-8", "replace")
                names = re.findall(r"^License: *(\S.*)$", text, re.M)
                return sorted(set(n.strip() for n in names)) or ["see its copyright file"]
            if member.name.endswith(f"/usr/share/doc/{package}/copyright") and member.issym():
                return ["see its copyright file"]
    return ["see its copyright file"]


def package_version(deb):
    return subprocess.run(["dpkg-deb", "-f", deb, "Version"], check=True,
                          capture_output=True, text=True).stdout.strip()


def collect(debs, excluded_sources, excluded_keys):
    """Returns ({code: {key: text}}, [(package, version, source, licences)])."""
    pools = collections.defaultdict(dict)
    used = []
    for deb in debs:
        source = evaluation.source_package(deb)
        if source in excluded_sources:
            sys.exit(f"{os.path.basename(deb)}: source package {source} is in the evaluation set")
        found = False
        for locale, domain, catalog in evaluation.catalogues(deb):
            if domain in SKIPPED_DOMAINS:
                continue
            code = evaluation.language_of(locale)
            for msgid, msgstr in catalog.items():
                if not msgid or not msgstr:
                    continue
                texts = [("en", evaluation.clean(msgid))]
                if code:
                    texts.append((code, evaluation.clean(msgstr)))
                for lang, text in texts:
                    key = evaluation.key(text)
                    if key and key not in excluded_keys and evaluation.in_script(text, lang):
                        pools[lang].setdefault(key, text)
                        found = True
        if found:
            package = os.path.basename(deb).split("_")[0]
            used.append((package, package_version(deb), source, licences(deb)))
    return pools, used


def write_model(path, pools):
    counts = {code: collections.Counter() for code in evaluation.LANGUAGES}
    for code in evaluation.LANGUAGES:
        for text in pools[code].values():
            for word in set(text_words(text)):
                if family(word[0]) != "east-asian" and len(word.encode()) <= MAX_WORD_BYTES:
                    counts[code][word] += 1
    words = sorted({w for c in counts.values() for w in c}, key=lambda w: w.encode())
    out = bytearray(b"QVWM")
    out += struct.pack("<IB", VERSION, len(evaluation.LANGUAGES))
    for code in evaluation.LANGUAGES:
        out += code.encode()
    out += struct.pack("<I", len(words))
    previous = b""
    for word in words:
        data = word.encode()
        shared = 0
        while shared < min(len(data), len(previous), 255) and data[shared] == previous[shared]:
            shared += 1
        rest = data[shared:]
        out += struct.pack("<BB", shared, len(rest)) + rest
        present = [(i, counts[c][word]) for i, c in enumerate(evaluation.LANGUAGES)
                   if counts[c][word]]
        out += struct.pack("<B", len(present))
        for index, count in present:
            out += struct.pack("<BH", index, min(count, 0xFFFF))
        previous = data
    with open(path, "wb") as f:
        f.write(out)
    return len(words)


def write_notice(path, used, pools):
    lines = [
        "Word statistics of language identification (words.qvwm)",
        "",
        "Quorvanta's language identification counts, for each supported language, in how many",
        "interface texts each word occurs. The counts come from the translation catalogues",
        "(.mo files) of the Debian packages below (Debian 12), which are under the licences of",
        "their packages as their copyright files (/usr/share/doc/PACKAGE/copyright) state; the",
        "licence names of those files are given. Texts per language: " +
        ", ".join(f"{c} {len(pools[c])}" for c in evaluation.LANGUAGES) + ".",
        "",
        "package\tversion\tsource package\tlicences",
    ]
    for package, version, source, names in used:
        lines.append(f"{package}\t{version}\t{source}\t{'; '.join(names)}")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    cache = os.environ.get("QV_CACHE", os.path.expanduser("~/.cache/quorvanta"))
    parser.add_argument("--debs", default=os.path.join(cache, "language", "training-debs"))
    parser.add_argument("--output", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "language", "data"))
    args = parser.parse_args()

    sources, keys = evaluation_set()
    pools, used = collect(evaluation.download(args.debs, PACKAGES), sources, keys)
    os.makedirs(args.output, exist_ok=True)
    words = write_model(os.path.join(args.output, "words.qvwm"), pools)
    write_notice(os.path.join(args.output, "NOTICE"), used, pools)
    print(f"{words} words from {len(used)} packages; texts: " +
          ", ".join(f"{c} {len(pools[c])}" for c in evaluation.LANGUAGES), file=sys.stderr)


if __name__ == "__main__":
    main()
