#!/usr/bin/python3
"""Writes the small synthetic ONNX models that the OCR tests load.

Usage: make_test_models.py OUT_DIR

slow_det.onnx     a detector (x [1,3,H,W] -> fetch_name_0 [1,1,H,W]) whose run never ends on
                  its own: a loop of matrix products, for cancellation tests
tiny_rec.onnx     a recogniser (x [1,3,48,W] -> fetch_name_0 [1,W/8,4]) for a dictionary of
                  two entries plus the appended space
bad_det.onnx      a detector whose output has two channels ([1,2,H,W])
wrong_input.onnx  a model whose input is named "image"
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]


def tensor(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="quorvanta-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def slow_det(path):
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
    graph = helper.make_graph(
        [
            helper.make_node("Loop", ["trips", "keep_going", "v0"], ["v_final"], body=body),
            helper.make_node("ReduceSum", ["v_final"], ["total"], keepdims=0),
            helper.make_node("Mul", ["total", "zero"], ["nothing"]),
            helper.make_node("Slice", ["x", "start", "end", "axis"], ["first"]),
            helper.make_node("Add", ["first", "nothing"], ["shifted"]),
            helper.make_node("Sigmoid", ["shifted"], ["fetch_name_0"]),
        ],
        "slow_det",
        [tensor("x", [1, 3, "h", "w"])],
        [tensor("fetch_name_0", [1, 1, "h", "w"])],
        [
            const("trips", np.array(1 << 60, dtype=np.int64)),
            const("keep_going", np.array(True)),
            const("v0", rng.standard_normal((64, 64)).astype(np.float32)),
            const("w", rng.standard_normal((64, 64)).astype(np.float32)),
            const("zero", np.array(0.0, dtype=np.float32)),
            const("start", np.array([0], dtype=np.int64)),
            const("end", np.array([1], dtype=np.int64)),
            const("axis", np.array([1], dtype=np.int64)),
        ],
    )
    save(graph, path)


def tiny_rec(path):
    rng = np.random.default_rng(2)
    graph = helper.make_graph(
        [
            helper.make_node("Conv", ["x", "kernel"], ["conv"], strides=[1, 8]),
            helper.make_node("Squeeze", ["conv", "axes"], ["seq"]),
            helper.make_node("Transpose", ["seq"], ["steps"], perm=[0, 2, 1]),
            helper.make_node("Softmax", ["steps"], ["fetch_name_0"], axis=2),
        ],
        "tiny_rec",
        [tensor("x", [1, 3, 48, "w"])],
        [tensor("fetch_name_0", [1, "t", 4])],
        [
            const("kernel", (rng.standard_normal((4, 3, 48, 8)) * 0.01).astype(np.float32)),
            const("axes", np.array([2], dtype=np.int64)),
        ],
    )
    save(graph, path)


def bad_det(path):
    graph = helper.make_graph(
        [
            helper.make_node("Slice", ["x", "start", "end", "axis"], ["two"]),
            helper.make_node("Sigmoid", ["two"], ["fetch_name_0"]),
        ],
        "bad_det",
        [tensor("x", [1, 3, "h", "w"])],
        [tensor("fetch_name_0", [1, 2, "h", "w"])],
        [
            const("start", np.array([0], dtype=np.int64)),
            const("end", np.array([2], dtype=np.int64)),
            const("axis", np.array([1], dtype=np.int64)),
        ],
    )
    save(graph, path)


def wrong_input(path):
    graph = helper.make_graph(
        [helper.make_node("Sigmoid", ["image"], ["fetch_name_0"])],
        "wrong_input",
        [tensor("image", [1, 3, "h", "w"])],
        [tensor("fetch_name_0", [1, 3, "h", "w"])],
    )
    save(graph, path)


def main():
    out = sys.argv[1]
    slow_det(os.path.join(out, "slow_det.onnx"))
    tiny_rec(os.path.join(out, "tiny_rec.onnx"))
    bad_det(os.path.join(out, "bad_det.onnx"))
    wrong_input(os.path.join(out, "wrong_input.onnx"))


if __name__ == "__main__":
    main()
