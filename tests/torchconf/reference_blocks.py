"""Python (PyTorch) forms of the network blocks, written from the blocks'
definitions, on top of reference_layers.py (exec'd first by the test): the
reference the C++ blocks' keys and outputs are compared with."""


def hidden(c2, e):
    return int(c2 * e)


class BottleneckC2(nn.Module):
    def __init__(self, c1, c2, shortcut=True, expansion=0.5, kernel_size=(3, 3), activation_name="leakyrelu",
                 groups=1, padding_mode="zeros"):
        super().__init__()
        c_ = hidden(c2, expansion)
        self.cv1 = Conv(c1, c_, kernel_size[0], 1, activation_name=activation_name, padding_mode=padding_mode)
        self.cv2 = Conv(c_, c2, kernel_size[1], 1, activation_name=activation_name, groups=groups,
                        padding_mode=padding_mode)
        self.shortcut = shortcut and c1 == c2

    def forward(self, x):
        y = self.cv2(self.cv1(x))
        return x + y if self.shortcut else y


class C2(nn.Module):
    def __init__(self, c1, c2, n_layer=1, shortcut=True, expansion=0.5, kernel_size=(3, 3),
                 activation_name="leakyrelu", groups=1, padding_mode="zeros"):
        super().__init__()
        c_ = hidden(c2, expansion)
        self.cv1 = Conv(c1, 2 * c_, 1, 1, activation_name=activation_name)
        self.cv_out = Conv(2 * c_, c2, 1, 1, activation_name=activation_name, groups=groups)
        self.m = nn.Sequential(*(BottleneckC2(c_, c_, shortcut, 1.0, kernel_size, activation_name, groups,
                                              padding_mode) for _ in range(n_layer)))

    def forward(self, x):
        a, b = self.cv1(x).chunk(2, 1)
        return self.cv_out(torch.cat((self.m(a), b), 1))


class C2f(nn.Module):
    def __init__(self, c1, c2, n_layer=1, shortcut=False, expansion=0.5, kernel_size=(3, 3),
                 activation_name="relu", groups=1, padding_mode="zeros"):
        super().__init__()
        self.c_ = hidden(c2, expansion)
        self.cv1 = Conv(c1, 2 * self.c_, 1, 1, activation_name=activation_name)
        self.cv2 = Conv((2 + n_layer) * self.c_, c2, 1, 1, activation_name=activation_name)
        self.m = nn.ModuleList(BottleneckC2(self.c_, self.c_, shortcut, 1.0, kernel_size, activation_name, groups,
                                            padding_mode) for _ in range(n_layer))

    def forward(self, x):
        y = list(self.cv1(x).chunk(2, 1))
        for m in self.m:
            y.append(m(y[-1]))
        return self.cv2(torch.cat(y, 1))


class DwPwConv(nn.Module):
    def __init__(self, c1, c2, kernel_size=1, stride=1, activation_name="leakyrelu", padding_mode="zeros"):
        super().__init__()
        self.conv_dw = DWConv(c1, c1, kernel_size, stride, activation_name=None, padding_mode=padding_mode)
        self.conv_pw = Conv(c1, c2, 1, activation_name=activation_name)

    def forward(self, x):
        return self.conv_pw(self.conv_dw(x))


class DwPwRep(nn.Module):
    def __init__(self, c1, c2, kernel_size=3, stride=1, groups=1, branches=3, activation_name="leakyrelu",
                 padding_mode="zeros"):
        super().__init__()
        self.rep_dw = RepConv2(c1, c1, kernel_size, stride, groups=c1, branches=branches, activation_name=None,
                               padding_mode=padding_mode)
        self.rep_pw = RepConv2(c1, c2, 1, 1, groups=groups, branches=branches, activation_name=activation_name)

    def forward(self, x):
        return self.rep_pw(self.rep_dw(x))


class InvertedRep(nn.Module):
    def __init__(self, c1, c2, kernel_size=3, stride=1, c_mid=None, branches=3, activation_name="leakyrelu",
                 padding_mode="zeros"):
        super().__init__()
        m = c2 if c_mid is None else c_mid
        self.rep_pw1 = RepConv2(c1, m, 1, 1, branches=branches, activation_name=activation_name)
        self.rep_dw = RepConv2(m, m, kernel_size, stride, groups=m, branches=branches, activation_name=None,
                               padding_mode=padding_mode)
        self.rep_pw2 = RepConv2(m, c2, 1, 1, branches=branches, activation_name=activation_name)

    def forward(self, x):
        return self.rep_pw2(self.rep_dw(self.rep_pw1(x)))


class SPPF(nn.Module):
    def __init__(self, c1, c2, kernel_size=5, n_level=3):
        super().__init__()
        c_ = c1 // 2
        self.n_level = n_level
        self.cv1 = Conv(c1, c_, 1, 1)
        self.cv2 = Conv(c_ * (n_level + 1), c2, 1, 1)
        self.m = nn.MaxPool2d(kernel_size, 1, kernel_size // 2)

    def forward(self, x):
        a = self.cv1(x)
        return self.cv2(torch.cat([a] + [self.m(a) for _ in range(self.n_level)], 1))


def gaussian_kernel(k, sigma):
    t = torch.arange(1 - math.ceil(k / 2), k // 2 + 1, dtype=torch.float32)
    g = torch.exp(-t ** 2 / (2 * sigma ** 2))
    g = g / g.sum()
    return (g[:, None] * g[None, :]).reshape(1, 1, k, k).repeat(3, 1, 1, 1)


class GaussianBlurConv(nn.Module):
    def __init__(self, kernel_size, sigma):
        super().__init__()
        self.conv = nn.Conv2d(3, 3, kernel_size, 1, kernel_size // 2, groups=3, bias=False,
                              padding_mode="replicate")
        self.conv.weight = nn.Parameter(gaussian_kernel(kernel_size, sigma), requires_grad=False)

    def forward(self, x):
        return self.conv(x)


class DiffBlock(nn.Module):
    def __init__(self, c1, c2, stride, gaussian_kernel=31, sigma=15):
        super().__init__()
        assert c1 == 3
        self.blur = GaussianBlurConv(gaussian_kernel, sigma)
        self.cv = Conv(c1, c2, 3, stride)
        self.cv2 = DwPwConv(c2, c2, 3)

    def forward(self, x):
        return self.cv2(self.cv(x - self.blur(x) + 0.5))


class MarkerHead(nn.Module):
    def __init__(self, c1, c_mid, n_iter=1, grid_xy_range=(640, 480), cols=14, rows=10):
        super().__init__()
        self.grid_xy = grid_xy_range
        self.cols, self.rows = cols, rows
        self.marker_interval = grid_xy_range[0] // cols
        self.scale = self.marker_interval // 5
        self.n_iter = n_iter
        self.grid_convs = nn.Sequential(RepConv(c1, c_mid, 3, branches=2), RepConv(c_mid, c_mid // 2, 3, branches=2),
                                        Conv(c_mid // 2, 2, 3, 1, use_batchnorm=False, activation_name=None))
        self.conf_convs = nn.Sequential(RepConv(c1 + 2, c1, 3, branches=2), Conv(c1, c1 // 2, 3, 1),
                                        Conv(c1 // 2, 1, 3, 1, use_batchnorm=False, activation_name="sigmoid"))
        self.grid_init = nn.Parameter(self.get_default_grid().float(), requires_grad=False)

    def get_default_grid(self):
        w, h = self.grid_xy
        x = torch.linspace(0, self.marker_interval * (self.cols - 1), self.cols)
        y = torch.linspace(0, self.marker_interval * (self.rows - 1), self.rows)
        x0, y0 = (w - x[-1]) / 2, (h - y[-1]) / 2
        gx, gy = torch.meshgrid(x + x0, y + y0, indexing="xy")
        return torch.stack([gx, gy])[None]

    def sample_once(self, feat, grid):
        w, h = self.grid_xy
        g = grid.permute(0, 2, 3, 1)
        g = (g / torch.tensor([w // 2, h // 2], device=feat.device) - torch.tensor([1, 1], device=feat.device))
        s = torch.nn.functional.grid_sample(feat, g.to(feat.dtype), "bilinear", "zeros", align_corners=True)
        return self.grid_convs(s) * self.scale + grid

    def forward(self, x):
        feat, grid = x
        for _ in range(self.n_iter):
            grid = self.sample_once(feat, grid)
        w, h = self.grid_xy
        gd = grid.detach()
        move = gd - self.grid_init
        t = torch.tensor([w // 2, h // 2], device=feat.device).reshape(2, 1, 1)
        gn = (gd / t - torch.ones(2, 1, 1, dtype=torch.int64, device=feat.device)).to(feat.dtype)
        s = torch.nn.functional.grid_sample(feat.detach(), gn.permute(0, 2, 3, 1), "bilinear", "zeros",
                                            align_corners=True)
        conf = self.conf_convs(torch.cat([s, move], 1))
        return torch.cat([grid, conf], 1)


TYPES.update({"BottleneckC2": BottleneckC2, "C2": C2, "C2f": C2f, "DwPwConv": DwPwConv, "DwPwRep": DwPwRep,
              "InvertedRep": InvertedRep, "SPPF": SPPF, "GaussianBlurConv": GaussianBlurConv,
              "DiffBlock": DiffBlock})
