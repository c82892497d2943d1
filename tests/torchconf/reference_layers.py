"""Python (PyTorch) forms of the network builder's convolution layers and of
a sequential model built from a description, written from the layers'
definitions: the reference the C++ layers and weights files are compared
with. Exec'd by the tests through tests/utils/pyoracle.py (torch_bytes)."""
import math

import torch
import torch.nn as nn
import yaml


def autopad(k, p=None, d=1):
    if d > 1:
        k = d * (k - 1) + 1 if isinstance(k, int) else [d * (x - 1) + 1 for x in k]
    if p is None:
        p = k // 2 if isinstance(k, int) else [x // 2 for x in k]
    return p


def activation(name):
    if name is None or name == "identity":
        return nn.Identity()
    return {"relu": lambda: nn.ReLU(True), "leakyrelu": lambda: nn.LeakyReLU(0.01, True),
            "silu": lambda: nn.SiLU(True), "sigmoid": nn.Sigmoid, "tanh": nn.Tanh}[name]()


def get_equivalent_kernel_bias(conv, bn, kernel_size=None, groups=1):
    if conv is not None:
        kernel = conv.weight
        if kernel_size is None:
            kernel_size = conv.kernel_size[0]
        pad = (kernel_size - conv.kernel_size[0]) // 2
        kernel = torch.nn.functional.pad(kernel, [pad, pad, pad, pad])
    else:
        input_dim = bn.num_features // groups
        kernel = torch.zeros((bn.num_features, input_dim, kernel_size, kernel_size),
                             dtype=bn.weight.dtype, device=bn.weight.device)
        for i in range(bn.num_features):
            kernel[i, i % input_dim, kernel_size // 2, kernel_size // 2] = 1
    std = (bn.running_var + bn.eps).sqrt()
    t = (bn.weight / std).reshape(-1, 1, 1, 1)
    return kernel * t, bn.bias - bn.running_mean * bn.weight / std


def fuse_conv_and_bn(conv, bn):
    k, b = get_equivalent_kernel_bias(conv, bn, conv.kernel_size[0])
    fused = nn.Conv2d(conv.in_channels, conv.out_channels, conv.kernel_size, conv.stride, conv.padding,
                      conv.dilation, conv.groups, True, conv.padding_mode)
    fused.weight.data = k.detach()
    fused.bias.data = b.detach()
    return fused


class Conv(nn.Module):
    def __init__(self, c1, c2, kernel_size, stride=1, padding=None, use_batchnorm=True,
                 activation_name="leakyrelu", groups=1, dilation=1, padding_mode="zeros"):
        super().__init__()
        self.conv = nn.Conv2d(c1, c2, kernel_size, stride, autopad(kernel_size, padding, dilation),
                              dilation=dilation, groups=groups, bias=not use_batchnorm,
                              padding_mode=padding_mode)
        if use_batchnorm:
            self.bn = nn.BatchNorm2d(c2)
        self.act = activation(activation_name)

    def forward(self, x):
        if hasattr(self, "bn"):
            return self.act(self.bn(self.conv(x)))
        return self.act(self.conv(x))

    def fuse(self):
        if hasattr(self, "bn"):
            self.conv = fuse_conv_and_bn(self.conv, self.bn)
            del self.bn


class DWConv(Conv):
    def __init__(self, c1, c2, kernel_size=1, stride=1, dilation=1, activation_name="leakyrelu",
                 padding_mode="zeros"):
        super().__init__(c1, c2, kernel_size, stride, groups=math.gcd(c1, c2), dilation=dilation,
                         activation_name=activation_name, padding_mode=padding_mode)


class RepConv(nn.Module):
    def __init__(self, c1, c2, kernel_size=3, stride=1, groups=1, branches=1, activation_name="silu",
                 padding_mode="zeros", padding=None):
        super().__init__()
        self.kernel_size, self.groups = kernel_size, groups
        self.act = activation(activation_name)
        self.conv1 = Conv(c1, c2, kernel_size, stride, padding, True, None, groups, padding_mode=padding_mode)
        k1 = kernel_size if padding == 0 else 1
        self.conv1x1 = Conv(c1, c2, k1, stride, padding, True, None, groups)

    def forward(self, x):
        if hasattr(self, "conv"):
            return self.act(self.conv(x))
        return self.act(self.conv1(x) + self.conv1x1(x))

    def fuse(self):
        if hasattr(self, "conv"):
            return
        k3, b3 = get_equivalent_kernel_bias(self.conv1.conv, self.conv1.bn, self.kernel_size)
        k1, b1 = get_equivalent_kernel_bias(self.conv1x1.conv, self.conv1x1.bn, self.kernel_size, self.groups)
        c = self.conv1.conv
        self.conv = nn.Conv2d(c.in_channels, c.out_channels, c.kernel_size, c.stride, c.padding, c.dilation,
                              c.groups, True, c.padding_mode).requires_grad_(False)
        self.conv.weight.data = (k3 + k1).detach()
        self.conv.bias.data = (b3 + b1).detach()
        for p in self.parameters():
            p.detach_()
        del self.conv1, self.conv1x1


class RepConv2(nn.Module):
    def __init__(self, c1, c2, kernel_size=3, stride=1, groups=1, branches=2, activation_name="leakyrelu",
                 padding_mode="zeros", padding=None):
        super().__init__()
        self.kernel_size, self.groups = kernel_size, groups
        self.act = activation(activation_name)
        self.branch_skip = nn.BatchNorm2d(c1) if c1 == c2 and stride == 1 else None
        self.conv3x3 = nn.ModuleList(
            Conv(c1, c2, kernel_size, stride, padding, True, None, groups, padding_mode=padding_mode)
            for _ in range(branches))
        k1 = kernel_size if padding == 0 else 1
        self.conv1x1 = Conv(c1, c2, k1, stride, padding, True, None, groups)

    def forward(self, x):
        if hasattr(self, "conv"):
            return self.act(self.conv(x))
        out = self.conv1x1(x)
        for unit in self.conv3x3:
            out += unit(x)
        if self.branch_skip is not None:
            out += self.branch_skip(x)
        return self.act(out)

    def fuse(self):
        if hasattr(self, "conv"):
            return
        k, b = get_equivalent_kernel_bias(self.conv1x1.conv, self.conv1x1.bn, self.kernel_size, self.groups)
        for unit in self.conv3x3:
            ki, bi = get_equivalent_kernel_bias(unit.conv, unit.bn, self.kernel_size, self.groups)
            k, b = k + ki, b + bi
        if self.branch_skip is not None:
            ks, bs = get_equivalent_kernel_bias(None, self.branch_skip, self.kernel_size, self.groups)
            k, b = k + ks, b + bs
        c = self.conv3x3[0].conv
        self.conv = nn.Conv2d(c.in_channels, c.out_channels, c.kernel_size, c.stride, c.padding, c.dilation,
                              c.groups, True, c.padding_mode).requires_grad_(False)
        self.conv.weight.data = k.detach()
        self.conv.bias.data = b.detach()
        for p in self.parameters():
            p.detach_()
        del self.conv1x1, self.conv3x3, self.branch_skip


TYPES = {"Conv": Conv, "DWConv": DWConv, "RepConv": RepConv, "RepConv2": RepConv2}


class Sequential(nn.ModuleDict):
    """A description whose rows each take the previous row's output."""

    def __init__(self, text):
        super().__init__()
        doc = yaml.safe_load(text)
        self.path = doc["forwards"][0]
        for name in self.path:
            layers = nn.ModuleDict()
            for lid, _, typ, args in doc[name]:
                pos = [a for a in args if not isinstance(a, dict)]
                kw = {}
                for a in args:
                    if isinstance(a, dict):
                        kw.update(a)
                if "activation" in kw:
                    kw["activation_name"] = kw.pop("activation")
                layers[str(lid)] = TYPES[typ](*pos, **kw)
            self[name] = layers

    def forward(self, x):
        for name in self.path:
            for layer in self[name].values():
                x = layer(x)
        return x

    def fuse(self):
        def walk(m):
            if m is not self and hasattr(m, "fuse"):
                m.fuse()
            for child in list(m.children()):
                walk(child)
        walk(self)
        return self


def randomise_batch_norms(model):
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, nn.BatchNorm2d):
                m.weight.copy_(torch.randn_like(m.weight))
                m.bias.copy_(torch.randn_like(m.bias))
                m.running_mean.copy_(torch.randn_like(m.running_mean))
                m.running_var.copy_(torch.rand_like(m.running_var) + 0.5)


def tensor(data, shape):
    return torch.frombuffer(bytearray(data), dtype=torch.float32).reshape(shape).clone()
