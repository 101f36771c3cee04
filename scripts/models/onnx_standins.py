#!/usr/bin/python3
"""Writes tiny random-weight ONNX graphs (opset 17, IR 8) with the tensor signatures of the
speaker and alignment models, so the code that runs them can be tested without real weights.

The outputs are noise, but they depend on the input and have the real shapes. Callers feed
the first input and read the outputs by position; the names are kept sensible anyway:

  segmentation-3.0.onnx
      in   input_values   f32 [batch, 1, samples]     16 kHz waveform
      out  logits         f32 [batch, frames, 7]      log-probabilities (log-softmax) over the
                                                      7 powerset classes
      A SincNet-like conv/pool front end, so 160000 samples give 589 frames as the real model
      does; the sample axis is dynamic.

  segmentation-energy.onnx
      The same signature and frame geometry, but no random weights: class 1 (one speaker) where
      the frame's smoothed energy (mean square of the samples it covers, about 60 ms) reaches
      ENERGY_THRESHOLD, class 0 (nobody) elsewhere. Lets tests script speech and pauses.

  wespeaker-resnet34.onnx
      in   feats          f32 [batch, frames, 80]     log-mel filterbank frames
      out  embs           f32 [batch, 256]
      Time-averaged features through a linear layer; the frame axis is dynamic (callers pass
      48..198 frames).

  ecapa-tdnn-vox.onnx
      in   waveform       f32 [batch, samples]        callers pass 32000
      out  embedding      f32 [batch, 192]

  wav2vec2-base-960h-dual.onnx
      in   input_values   f32 [batch, samples]        callers pass 51200
      out  logits         f32 [batch, frames, 32]     CTC logits over the 32-symbol vocabulary
      out  hidden_states  f32 [batch, frames, 64]     encoder hidden states
      The wav2vec2 conv feature-extractor geometry (kernels 10,3,3,3,3,2,2; strides
      5,2,2,2,2,2,2), so 51200 samples give 159 frames; the sample axis is dynamic.

Usage: onnx_standins.py <file name from the list above> <out path>
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8


class Graph:
    """Collects nodes and random initialisers; names are made unique with a counter."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes = []
        self.inits = []
        self.n = 0

    def name(self, base):
        self.n += 1
        return f"{base}_{self.n}"

    def weight(self, base, shape, fan_in):
        name = self.name(base)
        w = self.rng.normal(0.0, 1.0 / np.sqrt(fan_in), size=shape).astype(np.float32)
        self.inits.append(numpy_helper.from_array(w, name))
        return name

    def const(self, base, array):
        name = self.name(base)
        self.inits.append(numpy_helper.from_array(array, name))
        return name

    def op(self, op_type, inputs, output=None, **attrs):
        out = output or self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def conv1d(self, x, c_in, c_out, kernel, stride=1):
        w = self.weight("conv_w", (c_out, c_in, kernel), c_in * kernel)
        b = self.const("conv_b", np.zeros(c_out, dtype=np.float32))
        return self.op("Conv", [x, w, b], kernel_shape=[kernel], strides=[stride])

    def linear(self, x, d_in, d_out, output=None):
        y = self.op("MatMul", [x, self.weight("lin_w", (d_in, d_out), d_in)])
        return self.op("Add", [y, self.const("lin_b", np.zeros(d_out, dtype=np.float32))], output)

    def model(self, doc, inputs, outputs):
        graph = helper.make_graph(self.nodes, doc, inputs, outputs, self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quorvane-test-models")
        m.ir_version = IR_VERSION
        onnx.checker.check_model(m)
        return m


def f32(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def segmentation():
    g = Graph(seed=11)
    c = 8
    x = g.op("Abs", [g.conv1d("input_values", 1, c, 251, 10)])
    x = g.op("MaxPool", [x], kernel_shape=[3], strides=[3])
    x = g.op("LeakyRelu", [x])
    for _ in range(2):
        x = g.conv1d(x, c, c, 5)
        x = g.op("MaxPool", [x], kernel_shape=[3], strides=[3])
        x = g.op("LeakyRelu", [x])
    x = g.op("Transpose", [x], perm=[0, 2, 1])           # [batch, frames, c]
    x = g.linear(x, c, 7)
    g.op("LogSoftmax", [x], "logits", axis=-1)
    return g.model("segmentation", [f32("input_values", ["batch", 1, "samples"])],
                   [f32("logits", ["batch", "frames", 7])])


# Mean square of the samples; speech of the test voices lies well above it, their pauses' noise
# (RMS 0.002) well below.
ENERGY_THRESHOLD = 1e-4
ENERGY_SCALE = 1e4


def segmentation_energy():
    g = Graph(seed=0)
    x = g.op("Mul", ["input_values", "input_values"])
    # The conv/pool geometry of segmentation(): averages where it convolves, so the frame grid
    # is the same (160000 samples -> 589 frames).
    x = g.op("AveragePool", [x], kernel_shape=[251], strides=[10])
    x = g.op("MaxPool", [x], kernel_shape=[3], strides=[3])
    for _ in range(2):
        x = g.op("AveragePool", [x], kernel_shape=[5], strides=[1])
        x = g.op("MaxPool", [x], kernel_shape=[3], strides=[3])
    x = g.op("Transpose", [x], perm=[0, 2, 1])           # [batch, frames, 1]
    weights = np.zeros((1, 7), np.float32)
    weights[0, 1] = ENERGY_SCALE
    bias = np.full(7, -1e4, np.float32)
    bias[0] = 0.0
    bias[1] = -ENERGY_SCALE * ENERGY_THRESHOLD
    x = g.op("Add", [g.op("MatMul", [x, g.const("w", weights)]), g.const("b", bias)])
    g.op("LogSoftmax", [x], "logits", axis=-1)
    return g.model("segmentation_energy", [f32("input_values", ["batch", 1, "samples"])],
                   [f32("logits", ["batch", "frames", 7])])


def wespeaker():
    g = Graph(seed=12)
    x = g.op("ReduceMean", ["feats"], axes=[1], keepdims=0)   # [batch, 80]
    x = g.linear(x, 80, 256)
    g.op("Tanh", [x], "embs")
    return g.model("wespeaker", [f32("feats", ["batch", "frames", 80])], [f32("embs", ["batch", 256])])


def ecapa():
    g = Graph(seed=13)
    x = g.op("Unsqueeze", ["waveform", g.const("axes", np.array([1], dtype=np.int64))])
    x = g.op("Relu", [g.conv1d(x, 1, 16, 400, 160)])          # [batch, 16, frames]
    x = g.op("ReduceMean", [x], axes=[2], keepdims=0)
    g.linear(x, 16, 192, "embedding")
    return g.model("ecapa", [f32("waveform", ["batch", "samples"])], [f32("embedding", ["batch", 192])])


def wav2vec2_dual():
    g = Graph(seed=14)
    x = g.op("Unsqueeze", ["input_values", g.const("axes", np.array([1], dtype=np.int64))])
    geometry = [(10, 5), (3, 2), (3, 2), (3, 2), (3, 2), (2, 2), (2, 2)]
    c_in = 1
    for i, (kernel, stride) in enumerate(geometry):
        c_out = 64 if i == len(geometry) - 1 else 8
        x = g.op("Relu", [g.conv1d(x, c_in, c_out, kernel, stride)])
        c_in = c_out
    g.op("Transpose", [x], "hidden_states", perm=[0, 2, 1])   # [batch, frames, 64]
    g.linear("hidden_states", 64, 32, "logits")
    return g.model("wav2vec2_dual", [f32("input_values", ["batch", "samples"])],
                   [f32("logits", ["batch", "frames", 32]), f32("hidden_states", ["batch", "frames", 64])])


MODELS = {
    "segmentation-3.0.onnx": segmentation,
    "segmentation-energy.onnx": segmentation_energy,
    "wespeaker-resnet34.onnx": wespeaker,
    "ecapa-tdnn-vox.onnx": ecapa,
    "wav2vec2-base-960h-dual.onnx": wav2vec2_dual,
}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in MODELS:
        sys.exit(f"usage: onnx_standins.py <{'|'.join(MODELS)}> <out path>")
    onnx.save(MODELS[sys.argv[1]](), sys.argv[2])


if __name__ == "__main__":
    main()
