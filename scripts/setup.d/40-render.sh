#!/usr/bin/env bash
# The typesetting font of the batch renderer (Debian's DejaVu Sans as bin/fonts/regular.ttf),
# the shipped inpainting model (a pull-push fill as bin/inpaint/inpainting_lama.onnx, with its
# README), the broken fonts of the rendering tests and the stand-in LaMa models of the
# inpainting tests.
# Generated files are cached under $QV_CACHE by a digest of the script that makes them.
set -euo pipefail
: "${QV_ROOT:?}" "${QV_BUILD:?}" "${QV_CACHE:?}"
python=/usr/bin/python3
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf

copy_if_changed() {
  if ! cmp -s "$1" "$2"; then
    mkdir -p "$(dirname "$2")"
    cp -f "$1" "$2.tmp.$$"
    mv -f "$2.tmp.$$" "$2"
  fi
}

# generate script out_dir args...: runs the script once per version of it into the cache and
# copies what it made into out_dir.
generate() {
  local script="$1" out="$2"
  shift 2
  local key
  key="$(sha256sum "$script" | cut -c1-16)"
  local cached="$QV_CACHE/render/$(basename "$script" .py)-$key"
  if [ ! -f "$cached/.complete" ]; then
    rm -rf "$cached" "$cached.tmp"
    mkdir -p "$cached.tmp"
    "$python" "$script" "$@" "$cached.tmp"
    touch "$cached.tmp/.complete"
    mv "$cached.tmp" "$cached"
  fi
  for file in "$cached"/*; do
    copy_if_changed "$file" "$out/$(basename "$file")"
  done
}

copy_if_changed "$font" "$QV_BUILD/app/bin/fonts/regular.ttf"
generate "$QV_ROOT/scripts/inpaint/make_fill_model.py" "$QV_BUILD/app/bin/inpaint"
copy_if_changed "$QV_ROOT/scripts/inpaint/README.md" "$QV_BUILD/app/bin/inpaint/README.md"
generate "$QV_ROOT/scripts/render/make_test_fonts.py" "$QV_BUILD/testdata/render" "$font"
generate "$QV_ROOT/scripts/inpaint/make_test_models.py" "$QV_BUILD/testdata/inpaint"
