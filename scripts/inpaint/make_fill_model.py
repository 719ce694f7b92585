#!/usr/bin/python3
"""Writes the inpainting model that ships in bin/inpaint: a classical pull-push pyramid fill.

Usage: make_fill_model.py OUT_DIR

OUT_DIR/inpainting_lama.onnx takes image [1,3,512,512] (blue, green, red planes on the scale 0
to 0.9996) and mask [1,1,512,512] (1 where a pixel is to be repainted) and gives
output [1,3,512,512] on the scale 0 to 255: every unmasked pixel as it came in, every masked
pixel filled from the unmasked pixels around it.

The fill: the pull phase halves the picture nine times (512 down to 1), each time averaging the
known pixels of every 2 × 2 cell (colours weighted by how much of the cell is known); the push
phase goes back up, keeping each level's own average where its cell was known and blending in
the bilinear enlargement of the coarser level where it was not. A hole thus takes the colours of
its rim, smoothly graded over its width: smooth backgrounds come out clean, textured ones as a
blur of their colours.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
SIDE = 512
LEVELS = 9  # 512 → 1
# The engine's input scale: a byte value b arrives as b × 0.9996 / 255.
INPUT_SCALE = 0.9996 / 255.0


def tensor(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def build():
    nodes = []
    inits = [
        const("scale", INPUT_SCALE),
        const("one", 1.0),
        const("zero", 0.0),
        const("tiny", 1e-6),
        const("four", 4.0),
        const("byte_max", 255.0),
        const("up_scales", [1.0, 1.0, 2.0, 2.0]),
    ]

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    colour = node("Div", ["image", "scale"], "colour")
    known = node("Sub", ["one", "mask"], "known")
    # Pull: premultiplied colours and weights, averaged over 2 × 2 cells.
    weighted = [node("Mul", [colour, known], "weighted_0")]
    weights = [known]
    for level in range(1, LEVELS + 1):
        weighted.append(node("AveragePool", [weighted[-1]], f"weighted_{level}", kernel_shape=[2, 2],
                             strides=[2, 2]))
        weights.append(node("AveragePool", [weights[-1]], f"weights_{level}", kernel_shape=[2, 2],
                            strides=[2, 2]))
    # Push: from the single coarsest pixel back to full size.
    filled = None
    for level in range(LEVELS, -1, -1):
        safe = node("Max", [weights[level], "tiny"], f"safe_{level}")
        average = node("Div", [weighted[level], safe], f"average_{level}")
        if filled is None:
            filled = average
            continue
        enlarged = node("Resize", [filled, "", "up_scales"], f"enlarged_{level}", mode="linear",
                        coordinate_transformation_mode="half_pixel")
        # A cell with a quarter or more of known pixels keeps its own average.
        trust = node("Min", [node("Mul", [weights[level], "four"], f"spread_{level}"), "one"],
                     f"trust_{level}")
        doubt = node("Sub", ["one", trust], f"doubt_{level}")
        filled = node("Add", [node("Mul", [average, trust], f"own_{level}"),
                              node("Mul", [enlarged, doubt], f"borrowed_{level}")],
                      f"filled_{level}")
    # Unmasked pixels exactly as they came in; filled ones on 0..255.
    kept = node("Mul", [colour, known], "kept")
    painted = node("Mul", [filled, "mask"], "painted")
    total = node("Add", [kept, painted], "total")
    node("Clip", [total, "zero", "byte_max"], "output")

    graph = helper.make_graph(nodes, "pull_push_fill",
                              [tensor("image", [1, 3, SIDE, SIDE]),
                               tensor("mask", [1, 1, SIDE, SIDE])],
                              [tensor("output", [1, 3, SIDE, SIDE])], inits)
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="quorvanta-setup",
                              doc_string="Pull-push pyramid fill with the LaMa engine's interface")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    out = sys.argv[1]
    onnx.save(build(), os.path.join(out, "inpainting_lama.onnx"))


if __name__ == "__main__":
    main()
