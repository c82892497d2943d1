"""The independent reference for the converter of trained networks: a
network description of the layer catalogue read with PyYAML and built from
plain torch.nn modules in their training form (convolutions, batch norms and
both branches of a re-parameterisable convolution, nothing folded), its
weights file read with torch.load, evaluated in float64.

Run as
  catalogue_reference.py <job dir>...
each job directory holding net.yaml, weights.pth and inputs.txt (one line
per input: its file of raw float32 elements and its shape c,h,w); the
output's float64 elements (C order) go to out.bin there. One input goes in
as a tensor, several as a list."""
import io
import sys

import torch
import torch.nn as nn
import yaml


def pair(v):
    return tuple(v) if isinstance(v, (list, tuple)) else (v, v)


def activation(name):
    if name is None or name == "identity":
        return nn.Identity()
    return {"relu": nn.ReLU, "silu": nn.SiLU, "sigmoid": nn.Sigmoid, "tanh": nn.Tanh,
            "leakyrelu": lambda: nn.LeakyReLU(0.01)}[name]()


class Conv(nn.Module):
    """act(bn(conv(x))): padding half the dilated kernel when not given."""

    def __init__(self, c1, c2, kernel_size, stride=1, padding=None, use_batchnorm=True,
                 activation_name="leakyrelu", groups=1, dilation=1, padding_mode="zeros"):
        super().__init__()
        k = pair(kernel_size)
        if padding is None:
            padding = tuple((dilation * (x - 1) + 1) // 2 for x in k)
        self.conv = nn.Conv2d(c1, c2, k, pair(stride), pair(padding), dilation, groups,
                              bias=not use_batchnorm, padding_mode=padding_mode)
        self.bn = nn.BatchNorm2d(c2) if use_batchnorm else None
        self.act = activation(activation_name)

    def forward(self, x):
        y = self.conv(x)
        if self.bn is not None:
            y = self.bn(y)
        return self.act(y)


class RepConv(nn.Module):
    """act(conv1(x) + conv1x1(x)); the second branch is 1 x 1, or k x k when
    the padding is 0."""

    def __init__(self, c1, c2, kernel_size=3, stride=1, groups=1, branches=1, activation_name="silu",
                 padding_mode="zeros", padding=None):
        super().__init__()
        self.act = activation(activation_name)
        self.conv1 = Conv(c1, c2, kernel_size, stride, padding, True, None, groups,
                          padding_mode=padding_mode)
        k1 = kernel_size if padding == 0 else 1
        self.conv1x1 = Conv(c1, c2, k1, stride, padding, True, None, groups)

    def forward(self, x):
        return self.act(self.conv1(x) + self.conv1x1(x))


class Add(nn.Module):
    def __init__(self, sign=1):
        super().__init__()
        self.sign = sign

    def forward(self, x):
        return x[0] + self.sign * x[1]


class Cat(nn.Module):
    def __init__(self, dimension=1):
        super().__init__()
        self.d = dimension

    def forward(self, x):
        return torch.cat(x, self.d)


class Pick(nn.Module):
    def __init__(self, x_i):
        super().__init__()
        self.i = x_i

    def forward(self, x):
        return x[self.i]


class Same(nn.Module):
    def forward(self, x):
        return x


def upsample(size=None, scale_factor=None, mode="nearest", align_corners=None,
             recompute_scale_factor=None):
    size = tuple(size) if isinstance(size, list) else size
    scale_factor = tuple(scale_factor) if isinstance(scale_factor, list) else scale_factor
    return nn.Upsample(size, scale_factor, mode, align_corners, recompute_scale_factor)


def pool(cls):
    def make(kernel_size, *args, **kw):
        args = [tuple(a) if isinstance(a, list) else a for a in args]
        kw = {k: tuple(v) if isinstance(v, list) else v for k, v in kw.items()}
        return cls(pair(kernel_size), *args, **kw)
    return make


def conv2d(c1, c2, kernel_size, stride=1, padding=0, dilation=1, groups=1, bias=True, padding_mode="zeros"):
    padding = padding if isinstance(padding, str) else pair(padding)
    return nn.Conv2d(c1, c2, pair(kernel_size), pair(stride), padding, pair(dilation), groups, bias,
                     padding_mode)


def plain(cls):
    # The reference never works in place: what the converter refuses to
    # convert when it would matter never reaches it.
    def make(*args, **kw):
        kw.pop("inplace", None)
        if cls is nn.LeakyReLU:
            return cls(*args[:1], **kw)
        return cls(**kw)
    return make


TYPES = {
    "Conv": Conv, "RepConv": RepConv, "nn.Conv2d": conv2d, "nn.BatchNorm2d": nn.BatchNorm2d,
    "nn.Upsample": upsample, "nn.MaxPool2d": pool(nn.MaxPool2d), "nn.AvgPool2d": pool(nn.AvgPool2d),
    "Concat": Cat, "ADD": Add, "Mux": Same, "Demux": Pick, "nn.ReLU": plain(nn.ReLU),
    "nn.SiLU": plain(nn.SiLU), "nn.LeakyReLU": plain(nn.LeakyReLU), "nn.Sigmoid": plain(nn.Sigmoid),
    "nn.Tanh": plain(nn.Tanh), "nn.Identity": lambda *a, **k: nn.Identity(),
}


class Network(nn.ModuleDict):
    """Every sub-module the paths name, rows in order; path 0 runs."""

    def __init__(self, text):
        super().__init__()
        doc = yaml.safe_load(text)
        self.paths = doc["forwards"]
        self.rows = {}
        for path in self.paths:
            for name in path:
                if name in self:
                    continue
                layers = nn.ModuleDict()
                rows = []
                for lid, inputs, typ, args in doc[name]:
                    if typ.startswith("torch.nn."):
                        typ = typ[len("torch."):]
                    pos = [a for a in args if not isinstance(a, dict)]
                    kw = {}
                    for a in args:
                        if isinstance(a, dict):
                            kw.update(a)
                    if typ in ("Conv", "RepConv") and "activation" in kw:
                        kw["activation_name"] = kw.pop("activation")
                    layers[str(lid)] = TYPES[typ](*pos, **kw)
                    ids = inputs if isinstance(inputs, list) else [inputs]
                    # Ids below -1 count back from the row within its sub-module.
                    resolved = [rows[len(rows) + i][0] if i < -1 else i for i in ids]
                    rows.append((lid, resolved))
                self[name] = layers
                self.rows[name] = rows

    def forward(self, x):
        outputs = {}
        for name in self.paths[0]:
            for lid, ids in self.rows[name]:
                got = [x if i == -1 else outputs[i] for i in ids]
                x = self[name][str(lid)](got[0] if len(got) == 1 else got)
                outputs[lid] = x
        return x


def run(description, weights, inputs):
    """`inputs`: (float32 bytes, shape) pairs; one goes in as a tensor,
    several as a list. Returns the output's float64 bytes."""
    net = Network(description)
    state = torch.load(io.BytesIO(weights), map_location="cpu")
    net.load_state_dict(state, strict=True)
    net = net.double().eval()
    xs = [torch.frombuffer(bytearray(b), dtype=torch.float32).reshape(s).double() for b, s in inputs]
    with torch.no_grad():
        y = net(xs[0] if len(xs) == 1 else xs)
    return y.contiguous().numpy().tobytes()


if __name__ == "__main__":
    import os
    for job in sys.argv[1:]:
        inputs = []
        with open(os.path.join(job, "inputs.txt"), encoding="utf-8") as f:
            for line in f.read().splitlines():
                name, shape = line.split(" ")
                with open(os.path.join(job, name), "rb") as g:
                    inputs.append((g.read(), [1] + [int(v) for v in shape.split(",")]))
        with open(os.path.join(job, "net.yaml"), encoding="utf-8") as f:
            text = f.read()
        with open(os.path.join(job, "weights.pth"), "rb") as f:
            data = f.read()
        with open(os.path.join(job, "out.bin"), "wb") as f:
            f.write(run(text, data, inputs))
