#!/usr/bin/python3
"""Writes stand-in models with the LaMa engine's interface for the inpainting tests.

Usage: make_test_models.py OUT_DIR

Every model takes image [1,3,512,512] (blue, green, red planes on the scale 0 to 0.9996) and
mask [1,1,512,512] and gives output [1,3,512,512] on the scale 0 to 255, unless said otherwise.

fill.onnx         the image where the mask is 0, the colour (R 200, G 40, B 90) where it is 1
nan.onnx          not-a-number everywhere
negative.onnx     -1 everywhere
overflow.onnx     300 everywhere
wrong_name.onnx   the image, but the output is named "result"
wrong_shape.onnx  an output of [1,3,256,256]
slow.onnx         the image after a loop that never ends on its own, for cancellation
failing.onnx      declares the right output, but makes one of [1,3,256,256] when it runs, so
                  that loading succeeds and every inference fails
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
SIDE = 512
FILL_BGR = [90.0, 40.0, 200.0]


def tensor(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def inputs():
    return [tensor("image", [1, 3, SIDE, SIDE]), tensor("mask", [1, 1, SIDE, SIDE])]


def save(name, nodes, initializers, out, output="output", shape=(1, 3, SIDE, SIDE)):
    graph = helper.make_graph(nodes, name, inputs(), [tensor(output, list(shape))], initializers)
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="quorvanta-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name + ".onnx"))


def restored(result="restored"):
    """The image back on the scale 0 to 255."""
    return helper.make_node("Div", ["image", "scale"], [result]), const(
        "scale", np.array(0.00392, dtype=np.float32))


def fill(out):
    div, scale = restored()
    nodes = [
        div,
        helper.make_node("Sub", ["one", "mask"], ["keep"]),
        helper.make_node("Mul", ["restored", "keep"], ["kept"]),
        helper.make_node("Mul", ["colour", "mask"], ["painted"]),
        helper.make_node("Add", ["kept", "painted"], ["output"]),
    ]
    save("fill", nodes, [
        scale,
        const("one", np.array(1.0, dtype=np.float32)),
        const("colour", np.array(FILL_BGR, dtype=np.float32).reshape(1, 3, 1, 1)),
    ], out)


def constant(name, value, out):
    nodes = [
        helper.make_node("Mul", ["image", "zero"], ["nothing"]),
        helper.make_node("Mul", ["mask", "zero"], ["no_mask"]),
        helper.make_node("Add", ["nothing", "no_mask"], ["blank"]),
        helper.make_node("Add", ["blank", "value"], ["output"]),
    ]
    save(name, nodes, [
        const("zero", np.array(0.0, dtype=np.float32)),
        const("value", np.array(value, dtype=np.float32)),
    ], out)


def wrong_name(out):
    div, scale = restored("result")
    save("wrong_name", [div, helper.make_node("Mul", ["mask", "scale"], ["unused"])], [scale], out,
         output="result")


def wrong_shape(out):
    nodes = [
        helper.make_node("Slice", ["image", "start", "end", "axes"], ["output"]),
    ]
    save("wrong_shape", nodes, [
        const("start", np.array([0, 0], dtype=np.int64)),
        const("end", np.array([256, 256], dtype=np.int64)),
        const("axes", np.array([2, 3], dtype=np.int64)),
    ], out, shape=(1, 3, 256, 256))


def failing(out):
    # The end of the slice depends on the mask's values, so the output's size is known only when
    # the model runs: [1,3,256,256] for any mask.
    nodes = [
        helper.make_node("ReduceMax", ["mask"], ["peak"], keepdims=0),
        helper.make_node("Cast", ["peak"], ["peak_int"], to=TensorProto.INT64),
        helper.make_node("Mul", ["peak_int", "zero"], ["nothing"]),
        helper.make_node("Add", ["half", "nothing"], ["end"]),
        helper.make_node("Slice", ["image", "start", "end", "axes"], ["output"]),
    ]
    save("failing", nodes, [
        const("zero", np.array(0, dtype=np.int64)),
        const("half", np.array([SIDE // 2, SIDE // 2], dtype=np.int64)),
        const("start", np.array([0, 0], dtype=np.int64)),
        const("axes", np.array([2, 3], dtype=np.int64)),
    ], out)


def slow(out):
    body = helper.make_graph(
        [
            helper.make_node("MatMul", ["v_in", "w"], ["prod"]),
            helper.make_node("Tanh", ["prod"], ["v_out"]),
            helper.make_node("Identity", ["cond_in"], ["cond_out"]),
        ],
        "spin",
        [
            helper.make_tensor_value_info("iter", TensorProto.INT64, []),
            helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
            tensor("v_in", [64, 64]),
        ],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []), tensor("v_out", [64, 64])],
    )
    rng = np.random.default_rng(1)
    div, scale = restored()
    nodes = [
        helper.make_node("Loop", ["trips", "keep_going", "v0"], ["v_final"], body=body),
        helper.make_node("ReduceSum", ["v_final"], ["total"], keepdims=0),
        helper.make_node("Mul", ["total", "zero"], ["nothing"]),
        div,
        helper.make_node("Mul", ["mask", "zero"], ["no_mask"]),
        helper.make_node("Add", ["restored", "no_mask"], ["masked"]),
        helper.make_node("Add", ["masked", "nothing"], ["output"]),
    ]
    save("slow", nodes, [
        scale,
        const("trips", np.array(1 << 60, dtype=np.int64)),
        const("keep_going", np.array(True)),
        const("v0", rng.standard_normal((64, 64)).astype(np.float32)),
        const("w", rng.standard_normal((64, 64)).astype(np.float32)),
        const("zero", np.array(0.0, dtype=np.float32)),
    ], out)


def main():
    out = sys.argv[1]
    fill(out)
    constant("nan", float("nan"), out)
    constant("negative", -1.0, out)
    constant("overflow", 300.0, out)
    wrong_name(out)
    wrong_shape(out)
    slow(out)
    failing(out)


if __name__ == "__main__":
    main()
