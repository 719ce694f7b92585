#!/usr/bin/python3
"""Prepares the PaddleOCR PP-OCRv4 models for the OCR engine.

Usage: prepare_models.py ASSETS_DIR OUT_DIR

Writes det.onnx and rec.onnx with their single output renamed to "fetch_name_0", and the
det.yml and rec.yml files the engine reads beside them (the dictionary comes from
ppocr_keys_v1.txt). In det.onnx and rec.onnx every affine hard-swish of the network (a scale and
a bias, hard-swish, a scale and a bias: eight element-wise operations on the output of a
convolution) is one node of the engine's own operation "AffineHardSwish" (domain "quorvanta"),
which computes the same eight operations, each rounded as before, in one pass over the tensor;
the engine registers it with every session. det.published.onnx and rec.published.onnx are the
models with only their output renamed, kept for the test that compares the two.
"""
import os
import sys

import numpy
import onnx
from onnx import helper, numpy_helper, shape_inference

OUTPUT_NAME = "fetch_name_0"
FUSED_DOMAIN = "quorvanta"
FUSED_OP = "AffineHardSwish"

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


def rename_output(model, src):
    graph = model.graph
    if len(graph.output) != 1:
        raise SystemExit(f"{src}: expected one output, found {len(graph.output)}")
    old = graph.output[0].name
    for node in graph.node:
        node.output[:] = [OUTPUT_NAME if name == old else name for name in node.output]
        node.input[:] = [OUTPUT_NAME if name == old else name for name in node.input]
    graph.output[0].name = OUTPUT_NAME


def fuse_affine_hard_swish(model):
    """Replaces each chain x -> s1*x -> +b1 = u -> u * clip(u + 3, 0, 6) -> /6 -> s2*. -> +b2
    (all constants scalars, every inner value used only inside the chain) by one AffineHardSwish
    node with the attributes pre_scale, pre_bias, post_scale and post_bias. Returns the count."""
    graph = model.graph
    # The shapes of the published graph: ONNX Runtime cannot infer the fused node's output, and
    # without it plans the rest of the graph otherwise (other kernels, other roundings).
    shapes = {info.name: info for info in shape_inference.infer_shapes(model).graph.value_info}
    constants = {init.name: numpy_helper.to_array(init) for init in graph.initializer}
    for node in graph.node:
        if node.op_type == "Constant" and len(node.attribute) == 1 and node.attribute[0].t:
            constants[node.output[0]] = numpy_helper.to_array(node.attribute[0].t)
    producer = {out: node for node in graph.node for out in node.output}
    consumers = {}
    for node in graph.node:
        for name in node.input:
            consumers.setdefault(name, []).append(node)
    graph_outputs = {out.name for out in graph.output}

    def scalar(name):
        value = constants.get(name)
        if value is None or value.size != 1 or value.dtype != numpy.float32:
            return None
        return float(value.reshape(()))

    def split(node):
        """(the variable input, the scalar constant) of a binary node with one constant."""
        if len(node.input) != 2:
            return None, None
        a, b = node.input
        if scalar(b) is not None and scalar(a) is None:
            return a, scalar(b)
        if scalar(a) is not None and scalar(b) is None and node.op_type in ("Mul", "Add"):
            return b, scalar(a)
        return None, None

    def only_used_by(name, nodes):
        return name not in graph_outputs and {id(n) for n in consumers.get(name, [])} == {
            id(n) for n in nodes}

    def clip_bounds(node):
        lo = hi = None
        for attr in node.attribute:
            if attr.name == "min":
                lo = attr.f
            elif attr.name == "max":
                hi = attr.f
        if len(node.input) >= 2 and node.input[1]:
            lo = scalar(node.input[1])
        if len(node.input) >= 3 and node.input[2]:
            hi = scalar(node.input[2])
        return lo, hi

    def single(name, op_type):
        users = consumers.get(name, [])
        return users[0] if len(users) == 1 and users[0].op_type == op_type else None

    fused = []
    removed = set()
    for clip in [n for n in graph.node if n.op_type == "Clip"]:
        if clip_bounds(clip) != (0.0, 6.0):
            continue
        add3 = producer.get(clip.input[0])
        if add3 is None or add3.op_type != "Add":
            continue
        u, three = split(add3)
        if three != 3.0:
            continue
        mul = single(clip.output[0], "Mul")
        if mul is None or set(mul.input) != {u, clip.output[0]}:
            continue
        div = single(mul.output[0], "Div")
        if div is None or split(div) != (mul.output[0], 6.0) or div.input[0] != mul.output[0]:
            continue
        add1 = producer.get(u)
        if add1 is None or add1.op_type != "Add":
            continue
        t, pre_bias = split(add1)
        mul1 = producer.get(t) if t is not None else None
        if mul1 is None or mul1.op_type != "Mul":
            continue
        x, pre_scale = split(mul1)
        mul2 = single(div.output[0], "Mul")
        if x is None or mul2 is None:
            continue
        h, post_scale = split(mul2)
        add2 = single(mul2.output[0], "Add")
        if h != div.output[0] or add2 is None:
            continue
        q, post_bias = split(add2)
        if q != mul2.output[0]:
            continue
        inner = [(t, [add1]), (u, [add3, mul]), (add3.output[0], [clip]),
                 (clip.output[0], [mul]), (mul.output[0], [div]), (div.output[0], [mul2]),
                 (mul2.output[0], [add2])]
        if not all(only_used_by(name, users) for name, users in inner):
            continue
        chain = [mul1, add1, add3, clip, mul, div, mul2, add2]
        node = helper.make_node(FUSED_OP, [x], [add2.output[0]], name=f"{FUSED_OP}_{len(fused)}",
                                domain=FUSED_DOMAIN, pre_scale=pre_scale, pre_bias=pre_bias,
                                post_scale=post_scale, post_bias=post_bias)
        fused.append((chain, node))
        removed.update(id(n) for n in chain)
    if not fused:
        return 0
    first = {id(chain[0]): node for chain, node in fused}
    nodes = []
    for node in graph.node:
        if id(node) in first:
            nodes.append(first[id(node)])
        elif id(node) not in removed:
            nodes.append(node)
    # Constants that fed only the fused chains go too.
    used = {name for node in nodes for name in node.input} | graph_outputs
    nodes = [n for n in nodes if n.op_type != "Constant" or n.output[0] in used]
    kept = [init for init in graph.initializer if init.name in used]
    del graph.node[:]
    graph.node.extend(nodes)
    del graph.initializer[:]
    graph.initializer.extend(kept)
    known = {info.name for info in graph.value_info}
    for _, node in fused:
        out = node.output[0]
        if out not in known and out in shapes:
            graph.value_info.append(shapes[out])
    model.opset_import.append(helper.make_opsetid(FUSED_DOMAIN, 1))
    return len(fused)


def prepare_model(src, dst, published, minimum_fused):
    model = onnx.load(src)
    rename_output(model, src)
    onnx.checker.check_model(model)
    onnx.save(model, published)
    count = fuse_affine_hard_swish(model)
    if count < minimum_fused:
        raise SystemExit(f"{src}: expected {minimum_fused} affine hard-swish chains, found {count}")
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
    for name, source, chains in (("det", "ch_PP-OCRv4_det_infer.onnx", 24),
                                 ("rec", "ch_PP-OCRv4_rec_infer.onnx", 28)):
        prepare_model(os.path.join(assets, source), os.path.join(out, f"{name}.onnx"),
                      os.path.join(out, f"{name}.published.onnx"), chains)
    with open(os.path.join(out, "det.yml"), "w", encoding="utf-8", newline="\n") as f:
        f.write(DET_YML)
    count = write_rec_yml(os.path.join(assets, "ppocr_keys_v1.txt"), os.path.join(out, "rec.yml"))
    if count != 6623:
        raise SystemExit(f"ppocr_keys_v1.txt: expected 6623 entries, found {count}")


if __name__ == "__main__":
    main()
