#!/usr/bin/env bash
# The program folder's FFmpeg, bin/ffmpeg/ffmpeg, is a link to Debian's ffmpeg.
set -euo pipefail
: "${QV_BUILD:?}"

target=/usr/bin/ffmpeg
link="$QV_BUILD/app/bin/ffmpeg/ffmpeg"
if [ ! -x "$target" ]; then
  echo "40-ffmpeg: $target is missing (Debian package ffmpeg)" >&2
  exit 1
fi
if [ "$(readlink "$link" 2>/dev/null)" != "$target" ]; then
  mkdir -p "$(dirname "$link")"
  ln -sfn "$target" "$link"
fi
