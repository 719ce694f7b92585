#!/usr/bin/python3
"""Prepares the PaddleOCR PP-OCRv4 models for the OCR engine.

Usage: prepare_models.py ASSETS_DIR OUT_DIR

Writes det.onnx and rec.onnx with their single output renamed to "fetch_name_0", and the
det.yml and rec.yml files the engine reads beside them (the dictionary comes from
ppocr_keys_v1.txt).
"""
import os
import sys

import onnx

OUTPUT_NAME = "fetch_name_0"

DET_YML = """\
Global:
  model_name: PP-OCRv4_mobile_det
PreProcess:
  transform_ops:
  - DecodeImage:
      channel_first: false
      img_mode: BGR
  - DetResizeForTest:
      resize_long: 960
  - NormalizeImage:
      mean:
      - 0.485
      - 0.456
      - 0.406
      order: hwc
      scale: 1./255.
      std:
      - 0.229
      - 0.224
      - 0.225
  - ToCHWImage: null
  - KeepKeys:
      keep_keys:
      - image
      - shape
PostProcess:
  name: DBPostProcess
  thresh: 0.3
  box_thresh: 0.6
  max_candidates: 1000
  unclip_ratio: 1.5
  use_dilation: false
  score_mode: fast
"""

REC_YML_HEAD = """\
Global:
  model_name: PP-OCRv4_mobile_rec
PreProcess:
  transform_ops:
  - DecodeImage:
      channel_first: false
      img_mode: BGR
  - CTCLabelEncode: null
  - RecResizeImg:
      image_shape:
      - 3
      - 48
      - 3200
  - KeepKeys:
      keep_keys:
      - image
PostProcess:
  name: CTCLabelDecode
  character_dict:
"""


def rename_output(src, dst):
    model = onnx.load(src)
    graph = model.graph
    if len(graph.output) != 1:
        raise SystemExit(f"{src}: expected one output, found {len(graph.output)}")
    old = graph.output[0].name
    for node in graph.node:
        node.output[:] = [OUTPUT_NAME if name == old else name for name in node.output]
        node.input[:] = [OUTPUT_NAME if name == old else name for name in node.input]
    graph.output[0].name = OUTPUT_NAME
    onnx.checker.check_model(model)
    onnx.save(model, dst)


def yaml_scalar(text):
    return "'" + text.replace("'", "''") + "'"


def write_rec_yml(keys_path, dst):
    with open(keys_path, encoding="utf-8") as f:
        entries = [line.rstrip("\r\n") for line in f]
    with open(dst, "w", encoding="utf-8", newline="\n") as out:
        out.write(REC_YML_HEAD)
        for entry in entries:
            out.write("  - " + yaml_scalar(entry) + "\n")
    return len(entries)


def main():
    assets, out = sys.argv[1], sys.argv[2]
    rename_output(os.path.join(assets, "ch_PP-OCRv4_det_infer.onnx"), os.path.join(out, "det.onnx"))
    rename_output(os.path.join(assets, "ch_PP-OCRv4_rec_infer.onnx"), os.path.join(out, "rec.onnx"))
    with open(os.path.join(out, "det.yml"), "w", encoding="utf-8", newline="\n") as f:
        f.write(DET_YML)
    count = write_rec_yml(os.path.join(assets, "ppocr_keys_v1.txt"), os.path.join(out, "rec.yml"))
    if count != 6623:
        raise SystemExit(f"ppocr_keys_v1.txt: expected 6623 entries, found {count}")


if __name__ == "__main__":
    main()
