#!/usr/bin/python3
"""Counts the word breaks one build's OCR reading has where another's has none, right and wrong.

Usage: compare_word_breaks.py PICTURES BEFORE_TEXTS AFTER_TEXTS

PICTURES is a folder made by make_bench_pictures.py (NAME.txt is the ground truth of NAME.png);
BEFORE_TEXTS and AFTER_TEXTS are folders that two ocr_folder_bench runs filled through
QV_OCR_BENCH_TEXTS (NAME.read.txt, a word a line). Where the two readings differ only in white
space, each word of the first that the second reads as several is split at one or more breaks.
A break is right when the ground truth has the two parts as words of their own next to each
other, and wrong when it has the whole as one word (a letter-spaced heading or a monospace line
read apart); a break that the truth shows neither way is counted as unknown. Prints, per picture
and in total over the English pictures, the words of the first reading, the breaks, and how many
of them are right, wrong or unknown, and the words that differ otherwise; and for each reading
the words run together: a word that is no word of the truth but two to six of its words in a row
written without their spaces.
"""
import os
import re
import sys

EDGE = re.compile(r"^\W+|\W+$")


def bare(word):
    return EDGE.sub("", word).lower()


def words_of(path):
    with open(path, encoding="utf-8") as f:
        return [w for line in f for w in line.split()]


def run_together(words, truth_words, joined):
    return sum(1 for w in words if bare(w) and bare(w) not in truth_words and bare(w) in joined)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    pictures, before_dir, after_dir = sys.argv[1:]
    totals = {"words": 0, "breaks": 0, "right": 0, "wrong": 0, "unknown": 0, "unmatched": 0,
              "run_together_before": 0, "run_together_after": 0}
    for name in sorted(os.listdir(pictures)):
        if not name.endswith(".txt") or "-en-" not in name:
            continue
        stem = name[:-4]
        before_path = os.path.join(before_dir, stem + ".read.txt")
        after_path = os.path.join(after_dir, stem + ".read.txt")
        if not os.path.exists(before_path) or not os.path.exists(after_path):
            continue
        with open(os.path.join(pictures, name), encoding="utf-8") as f:
            truth = [bare(w) for w in f.read().split()]
        truth_words = set(truth)
        truth_pairs = set(zip(truth, truth[1:]))
        joined = {"".join(truth[i:i + n]) for n in range(2, 7) for i in range(len(truth) - n + 1)}
        before = words_of(before_path)
        after = words_of(after_path)
        counts = {"words": len(before), "breaks": 0, "right": 0, "wrong": 0, "unknown": 0,
                  "unmatched": 0,
                  "run_together_before": run_together(before, truth_words, joined),
                  "run_together_after": run_together(after, truth_words, joined)}
        j = 0
        for word in before:
            parts = []
            joined = ""
            while j < len(after) and len(joined) < len(word):
                parts.append(after[j])
                joined += after[j]
                j += 1
            if joined != word:
                counts["unmatched"] += 1
                continue
            for k in range(len(parts) - 1):
                counts["breaks"] += 1
                left, right = bare("".join(parts[:k + 1])), bare("".join(parts[k + 1:]))
                first, second = bare(parts[k]), bare(parts[k + 1])
                if (first, second) in truth_pairs:
                    counts["right"] += 1
                elif bare(word) in truth_words or (left + right) in truth_words:
                    counts["wrong"] += 1
                    print(f"  {stem}: wrong break {' | '.join(parts)}")
                else:
                    counts["unknown"] += 1
        print(f"{stem}: " + ", ".join(f"{k} {v}" for k, v in counts.items()))
        for key, value in counts.items():
            totals[key] += value
    print("total: " + ", ".join(f"{k} {v}" for k, v in totals.items()))
    if totals["words"]:
        print(f"wrong breaks per 1,000 words: {1000 * totals['wrong'] / totals['words']:.2f}")


if __name__ == "__main__":
    main()
