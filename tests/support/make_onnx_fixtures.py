#!/usr/bin/python3
"""Writes small ONNX graphs with scripted outputs for the model-loading tests.

Usage: make_onnx_fixtures.py <out folder>

vad-bad-state.onnx       the voice-activity interface (input, state, sr) whose state output
                         holds 2x1x64 values instead of 2x1x128
align-scripted-dual.onnx [1,51200] -> logits [1,159,32] + hidden [1,159,64], both constant:
                         the logits spell "HI YO" at known frames (below), hidden row t is
                         (t+1, 1, 0, ...)
align-single.onnx        the same logits, no hidden output
align-bad-logits.onnx    logits [1,159,16]
align-bad-hidden.onnx    the scripted logits, hidden [159,64]
embedding-tiny.onnx      feats [1,frames,80] -> [1,256], every value 1e-10 (norm below 1e-8)
ecapa-256.onnx           waveform [1,32000] -> [1,256], a wrong output size for ECAPA
embedding-frames.onnx    feats [1,frames,80] -> [1,256] = (1, frames, sum of bin 0 over the
                         frames, 0, ...): after scaling to unit length, value 1 / value 0 is the
                         frame count and value 2 / value 0 what the mean removal left in bin 0
seg-3926.onnx            [1,1,160000] -> [1,3926] ones: one value short of 561 frames of 7 logits
seg-3927.onnx            [1,1,160000] -> [1,561,7]: frame 560 is class 3, the others class 0
seg-equal.onnx           [1,1,160000] -> [1,589,7], every logit 0
seg-tied.onnx            [1,1,160000] -> [1,589,7], logits 1 and 4 share the maximum
seg-bad-input.onnx       [1,1,1000] -> [1,589,7]: a 10 s window fails to run

The constant outputs still read the input (times zero) so the graph takes it as a real input.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FRAMES = 159
VOCAB = "<pad> <s> </s> <unk> | E T A O N I H S R D L U M W C F G Y P B V K ' X J Q Z".split()
# Frame of each letter of "HI YO" (the separator included); every other frame is blank.
SCRIPT = [(10, "H"), (13, "I"), (20, "|"), (30, "Y"), (32, "O")]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="quorvane-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def scripted_logits():
    logits = np.zeros((1, FRAMES, 32), dtype=np.float32)
    logits[0, :, 0] = 10.0
    for frame, symbol in SCRIPT:
        logits[0, frame, 0] = 0.0
        logits[0, frame, VOCAB.index(symbol)] = 10.0
    return logits


def scripted_hidden(rank3=True):
    hidden = np.zeros((FRAMES, 64), dtype=np.float32)
    hidden[:, 0] = np.arange(1, FRAMES + 1)
    hidden[:, 1] = 1.0
    return hidden[None] if rank3 else hidden


def aligner(path, outputs):
    """outputs: list of (name, constant array)."""
    nodes = [
        helper.make_node("ReduceMean", ["input_values"], ["mean"], keepdims=1),
        helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
    ]
    inits = [numpy_helper.from_array(np.zeros((1,), dtype=np.float32), "zero")]
    outs = []
    for name, value in outputs:
        inits.append(numpy_helper.from_array(value, name + "_const"))
        nodes.append(helper.make_node("Add", [name + "_const", "nothing"], [name]))
        outs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(value.shape)))
    graph = helper.make_graph(nodes, "aligner", [
        helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, 51200])], outs, inits)
    save(graph, path)


def constant_output(path, input_name, input_dims, output):
    """A graph whose one output is `output`, whatever the input."""
    nodes = [
        helper.make_node("ReduceMean", [input_name], ["mean"], keepdims=0),
        helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
        helper.make_node("Add", ["out_const", "nothing"], ["out"]),
    ]
    inits = [numpy_helper.from_array(np.zeros((1,), dtype=np.float32), "zero"),
             numpy_helper.from_array(output, "out_const")]
    graph = helper.make_graph(nodes, "constant", [
        helper.make_tensor_value_info(input_name, TensorProto.FLOAT, input_dims)],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, list(output.shape))], inits)
    save(graph, path)


def segmentation_logits(frames, classes):
    """[1, frames, 7] logits whose frame f is class classes(f) by a margin of 1."""
    logits = np.zeros((1, frames, 7), dtype=np.float32)
    for f in range(frames):
        logits[0, f, classes(f)] = 1.0
    return logits


def frame_counter(path):
    consts = {
        "one": np.ones((1, 1), np.float32), "rest": np.zeros((1, 253), np.float32),
        "idx1": np.array(1, np.int64), "shape11": np.array([1, 1], np.int64),
        "s0": np.array([0], np.int64), "s1": np.array([1], np.int64), "ax2": np.array([2], np.int64),
    }
    nodes = [
        helper.make_node("Shape", ["feats"], ["shape"]),
        helper.make_node("Gather", ["shape", "idx1"], ["frames_i"]),
        helper.make_node("Cast", ["frames_i"], ["frames_f"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["frames_f", "shape11"], ["frames"]),
        helper.make_node("Slice", ["feats", "s0", "s1", "ax2"], ["bin0"]),
        helper.make_node("ReduceSum", ["bin0"], ["bin0_sum"], keepdims=0),
        helper.make_node("Reshape", ["bin0_sum", "shape11"], ["bin0_total"]),
        helper.make_node("Concat", ["one", "frames", "bin0_total", "rest"], ["out"], axis=1),
    ]
    graph = helper.make_graph(nodes, "frames", [
        helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "frames", 80])],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 256])],
        [numpy_helper.from_array(v, k) for k, v in consts.items()])
    save(graph, path)


def vad_bad_state(path):
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["output"], axes=[1], keepdims=1),
        helper.make_node("Slice", ["state", "starts", "ends", "axes"], ["stateN"]),
    ]
    inits = [numpy_helper.from_array(np.array([v], dtype=np.int64), n)
             for n, v in (("starts", 0), ("ends", 64), ("axes", 2))]
    graph = helper.make_graph(nodes, "vad", [
        helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, "N"]),
        helper.make_tensor_value_info("state", TensorProto.FLOAT, [2, 1, 128]),
        helper.make_tensor_value_info("sr", TensorProto.INT64, [1]),
    ], [
        helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1]),
        helper.make_tensor_value_info("stateN", TensorProto.FLOAT, [2, 1, 64]),
    ], inits)
    save(graph, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    vad_bad_state(os.path.join(out, "vad-bad-state.onnx"))
    aligner(os.path.join(out, "align-scripted-dual.onnx"),
            [("logits", scripted_logits()), ("hidden", scripted_hidden())])
    aligner(os.path.join(out, "align-single.onnx"), [("logits", scripted_logits())])
    aligner(os.path.join(out, "align-bad-logits.onnx"), [("logits", scripted_logits()[:, :, :16].copy())])
    aligner(os.path.join(out, "align-bad-hidden.onnx"),
            [("logits", scripted_logits()), ("hidden", scripted_hidden(rank3=False))])
    constant_output(os.path.join(out, "embedding-tiny.onnx"), "feats", [1, "frames", 80],
                    np.full((1, 256), 1e-10, dtype=np.float32))
    frame_counter(os.path.join(out, "embedding-frames.onnx"))
    window = [1, 1, 160000]
    constant_output(os.path.join(out, "seg-3926.onnx"), "input_values", window, np.ones((1, 3926), np.float32))
    constant_output(os.path.join(out, "seg-3927.onnx"), "input_values", window,
                    segmentation_logits(561, lambda f: 3 if f == 560 else 0))
    constant_output(os.path.join(out, "seg-equal.onnx"), "input_values", window, np.zeros((1, 589, 7), np.float32))
    tied = np.zeros((1, 589, 7), np.float32)
    tied[0, :, [1, 4]] = 2.0
    constant_output(os.path.join(out, "seg-tied.onnx"), "input_values", window, tied)
    constant_output(os.path.join(out, "seg-bad-input.onnx"), "input_values", [1, 1, 1000],
                    np.zeros((1, 589, 7), np.float32))
    constant_output(os.path.join(out, "ecapa-256.onnx"), "waveform", [1, 32000], np.ones((1, 256), dtype=np.float32))


if __name__ == "__main__":
    main()
