"""Independent fixtures and references for the inference tests, run by
Debian's CPython (/usr/bin/python3) with python3-onnx, numpy and SciPy.

  fixtures.py tiny <dir> <height> <width>
      writes small ONNX models with known behaviour into <dir>
  fixtures.py half <in.pkl> <out.pkl>
      numpy's float16 rounding of the array in <in.pkl> (as uint16 bits)
  fixtures.py networks <params.pkl> <out.pkl>
      synthetic sensor images and numpy/SciPy versions of the reference
      networks' operators on them (see networks())

Arrays travel as pickles (protocol 4), which the kit reads and writes.
"""
import math
import pickle
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]


def save(model, path):
    onnx.checker.check_model(model)
    onnx.save(model, path)


def value(name, elem, dims):
    return helper.make_tensor_value_info(name, elem, dims)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def model(nodes, inputs, outputs, inits=()):
    graph = helper.make_graph(nodes, "tiny", inputs, outputs, list(inits))
    return helper.make_model(graph, opset_imports=OPSET)


def tiny(out, h, w):
    F16, F32 = TensorProto.FLOAT16, TensorProto.FLOAT
    img = lambda n, c=3, t=F16: value(n, t, [1, c, h, w])
    # diff: the half-precision input, cast to float (shows the rounding)
    save(model([helper.make_node("Cast", ["image"], ["image_plain"], to=F32)],
               [img("image")], [img("image_plain", t=F32)]),
         f"{out}/diff_identity.onnx")
    # depth: 1*B + 2*G + 4*R as float64, 1 x 1 x h x w
    save(model([helper.make_node("Cast", ["image_diff"], ["x"], to=F32),
                helper.make_node("Conv", ["x", "wgt"], ["y"]),
                helper.make_node("Cast", ["y"], ["image_depth"], to=TensorProto.DOUBLE)],
               [img("image_diff")], [value("image_depth", TensorProto.DOUBLE, [1, 1, h, w])],
               [const("wgt", np.array([1, 2, 4], np.float32).reshape(1, 3, 1, 1))]),
         f"{out}/depth_weighted.onnx")
    # depth: zeros, to tell two depth networks apart
    save(model([helper.make_node("Cast", ["image_diff"], ["x"], to=F32),
                helper.make_node("ReduceSum", ["x", "axes"], ["s"], keepdims=1),
                helper.make_node("Mul", ["s", "zero"], ["image_depth"])],
               [img("image_diff")], [img("image_depth", 1, F32)],
               [const("axes", np.array([1], np.int64)), const("zero", np.float32(0))]),
         f"{out}/depth_zero.onnx")
    # flow: (deform - ref, ref, deform) in float16
    save(model([helper.make_node("Sub", ["image_deform", "image_ref"], ["d"]),
                helper.make_node("Concat", ["d", "image_ref", "image_deform"], ["flow"], axis=1)],
               [img("image_ref", 1), img("image_deform", 1)], [img("flow", 3, F16)]),
         f"{out}/flow_delta.onnx")
    # combined: echoes its inputs, depth as int32 (1000 x blue), flow image - ref
    save(model([helper.make_node("Cast", ["image"], ["img_marker_free"], to=F32),
                helper.make_node("Cast", ["img_ref"], ["img_obj_enhance"], to=F32),
                helper.make_node("Cast", ["img_ref_binary"], ["img_deform_binary"], to=F32),
                helper.make_node("Slice", ["img_marker_free", "s0", "s1", "s2"], ["blue"]),
                helper.make_node("Mul", ["blue", "k"], ["scaled"]),
                helper.make_node("Cast", ["scaled"], ["img_depth"], to=TensorProto.INT32),
                helper.make_node("Sub", ["img_marker_free", "img_obj_enhance"], ["flow"])],
               [img("image"), img("img_ref"), img("img_ref_binary", 1)],
               [img("img_marker_free", t=F32), img("img_obj_enhance", t=F32),
                img("img_deform_binary", 1, F32), value("img_depth", TensorProto.INT32, [1, 1, h, w]),
                img("flow", t=F32)],
               [const("s0", np.array([0], np.int64)), const("s1", np.array([1], np.int64)),
                const("s2", np.array([1], np.int64)), const("k", np.float32(1000))]),
         f"{out}/multi_probe.onnx")
    # a marker-free network whose output squeezes to two axes (1 x 3 x 1 x w)
    save(model([helper.make_node("Cast", ["image"], ["x"], to=F32),
                helper.make_node("ReduceMean", ["x"], ["image_plain"], axes=[2], keepdims=1)],
               [img("image")], [value("image_plain", F32, [1, 3, 1, w])]),
         f"{out}/diff_flat.onnx")
    # NPU stand-in models: channels-last float32 inputs, channels-first outputs
    nhwc = lambda n, c: value(n, F32, [1, h, w, c])
    t = lambda i, o: helper.make_node("Transpose", [i], [o], perm=[0, 3, 1, 2])
    outs5 = [img("o1", 3, F32), img("o2", 3, F32), img("o3", 1, F32), img("o4", 1, F32),
             img("o5", 3, F32)]
    base = [t("in0", "o1"), t("in1", "o2"), t("in2", "o3"),
            helper.make_node("Mul", ["o3", "two"], ["o4"]),
            helper.make_node("Sub", ["o1", "o2"], ["o5"])]
    ins = [nhwc("in0", 3), nhwc("in1", 3), nhwc("in2", 1)]
    two = [const("two", np.float32(2))]
    save(model(base, ins, outs5, two), f"{out}/rknn_probe.onnx")
    save(model(base[:4], ins, outs5[:4], two), f"{out}/rknn_four.onnx")
    save(model(base + [helper.make_node("Identity", ["o1"], ["o6"])], ins,
               outs5 + [img("o6", 3, F32)], two), f"{out}/rknn_six.onnx")


def half(src, dst):
    with open(src, "rb") as f:
        a = pickle.load(f)
    with open(dst, "wb") as f:
        pickle.dump(np.asarray(a).astype(np.float16).view(np.uint16), f, protocol=4)


# ---------------------------------------------------------------- networks
# numpy/SciPy versions of the reference networks' operators, written from
# the optical model, not from the networks' weights.

def to_half(a):
    return np.asarray(a, np.float32).astype(np.float16).astype(np.float32)


def marker_free(img, closing, blur, sigma):
    from scipy import ndimage
    out = np.empty_like(img)
    g = np.exp(-((np.arange(blur) - blur // 2) ** 2) / (2 * sigma * sigma))
    g /= g.sum()
    for c in range(img.shape[0]):
        # max-pool ignoring the border == maximum filter with replicated edges
        closed = ndimage.minimum_filter(ndimage.maximum_filter(img[c], closing, mode="nearest"),
                                        closing, mode="nearest")
        out[c] = ndimage.correlate(closed.astype(np.float64), np.outer(g, g), mode="nearest")
    return out


def lights(p):
    dirs = []
    for az, el in zip(p["azimuth"], p["elevation"]):
        az, el = math.radians(az), math.radians(el)
        dirs.append([math.cos(el) * math.cos(az), math.cos(el) * math.sin(az), math.sin(el)])
    return np.array(dirs), np.array(p["strength"]), np.array(p["ambient"])


def shade(depth_mm, pitch_x, pitch_y, p):
    """Exact (not linearised) Lambertian image of a depth map, 3 x H x W."""
    l, strength, ambient = lights(p)
    gy, gx = np.gradient(depth_mm, pitch_y, pitch_x)
    n = np.stack([-gx, -gy, np.ones_like(gx)])
    n /= np.linalg.norm(n, axis=0)
    return np.stack([ambient[c] + strength[c] * np.maximum(0, np.tensordot(l[c], n, 1))
                     for c in range(3)])


def bilinear(a, h, w):
    """Half-pixel bilinear resize of a 2-D array (the networks' resize)."""
    def axis(n_in, n_out):
        x = (np.arange(n_out) + 0.5) * n_in / n_out - 0.5
        x = np.clip(x, 0, n_in - 1)
        i0 = np.floor(x).astype(int)
        i1 = np.minimum(i0 + 1, n_in - 1)
        return i0, i1, x - i0
    r0, r1, fr = axis(a.shape[0], h)
    c0, c1, fc = axis(a.shape[1], w)
    top = a[r0][:, c0] * (1 - fc) + a[r0][:, c1] * fc
    bot = a[r1][:, c0] * (1 - fc) + a[r1][:, c1] * fc
    return top * (1 - fr[:, None]) + bot * fr[:, None]


def depth_reference(enh, pitch_x, pitch_y, p):
    """grad d by the lights' pseudo-inverse, integrated with the free-space
    Poisson-Green function on the coarse grid, resized back."""
    l, strength, _ = lights(p)
    L = strength[:, None] * l[:, :2]
    dI = (enh.astype(np.float64) - 110.0 / 255.0) / 2.5
    g = -np.tensordot(np.linalg.pinv(L), dI, 1)           # mm/mm, 2 x H x W
    g[0] *= pitch_x
    g[1] *= pitch_y                                        # mm per pixel
    cell, radius = p["cell"], p["radius"]
    H, W = enh.shape[1:]
    coarse = g.reshape(2, H // cell, cell, W // cell, cell).mean(axis=(2, 4)) * cell
    s = (np.arange(8) + 0.5) / 8 - 0.5
    out = np.zeros(coarse.shape[1:])
    padded = np.pad(coarse, ((0, 0), (radius, radius), (radius, radius)))
    for i in range(-radius, radius + 1):
        for j in range(-radius, radius + 1):
            y = i + s[:, None]
            x = j + s[None, :]
            r2 = x * x + y * y
            kx = np.mean(-x / (2 * math.pi * r2))
            ky = np.mean(-y / (2 * math.pi * r2))
            win = padded[:, radius + i: radius + i + out.shape[0], radius + j: radius + j + out.shape[1]]
            out += kx * win[0] + ky * win[1]
    return bilinear(out, H, W)


def avg_pool(a, k, stride, pad):
    """Average pooling with zero padding counted, as the networks pool."""
    a = np.pad(a, pad)
    h = (a.shape[0] - k) // stride + 1
    w = (a.shape[1] - k) // stride + 1
    out = np.zeros((h, w))
    for i in range(k):
        for j in range(k):
            out += a[i:i + stride * h:stride, j:j + stride * w:stride]
    return out / (k * k)


def silu(x):
    return x / (1.0 + np.exp(-x))


def binomial_blur(x):
    """1-2-1 / 4 along both axes, zeros beyond the edges."""
    k = np.array([1.0, 2.0, 1.0]) / 4.0
    xp = np.pad(x, 1)
    rows = sum(k[i] * xp[i:i + x.shape[0]] for i in range(3))
    return sum(k[j] * rows[:, j:j + x.shape[1]] for j in range(3))


def flow_features(mask, p):
    """The correlation stem's live channel: SiLU of the gain times the mask,
    again, then of the 2 x 2 mean, then of its 1-2-1 blur (pooled grid)."""
    g = p["flow_gain"]
    x = silu(g * silu(g * mask.astype(np.float64)))
    x = silu(g * avg_pool(x, p["flow_pool"], p["flow_pool"], 0))
    return silu(g * binomial_blur(x))


def flow_reference(ref, cur, p):
    """Correlation of the stem's features over small shifts, normalised over
    the shifts, soft-argmax with the motion prior, and the change of marker
    cover, resized back: 3 x H x W."""
    H, W = ref.shape
    pool, reach = p["flow_pool"], p["flow_reach"]
    cell, stride = p["flow_cell"], p["flow_stride"]
    pad = (cell - stride) // 2
    r = flow_features(ref, p)
    c = flow_features(cur, p)
    h, w = r.shape
    padded = np.pad(r, reach)
    corr, shifts = [], []
    for dy in range(-reach, reach + 1):
        for dx in range(-reach, reach + 1):
            # the current features at p against the reference's at p + d
            prod = c * padded[reach + dy:reach + dy + h, reach + dx:reach + dx + w]
            corr.append(avg_pool(prod, cell, stride, pad))
            shifts.append((dx, dy))
    corr = np.stack(corr)
    normed = corr / np.sqrt(p["flow_floor"] ** 2 + (corr ** 2).sum(0))
    logits = np.stack([p["flow_sharpness"] * n - p["flow_prior"] * (dx * dx + dy * dy)
                       for n, (dx, dy) in zip(normed, shifts)])
    weights = np.exp(logits - logits.max(0))
    weights /= weights.sum(0)
    to_x = pool * p["rect_width"] / W / 60.0
    to_y = pool * p["rect_height"] / H / 60.0
    # a match at p + d: the markers moved by -d
    mx = sum(wt * -dx for wt, (dx, _) in zip(weights, shifts)) * to_x
    my = sum(wt * -dy for wt, (_, dy) in zip(weights, shifts)) * to_y
    grown = (cur.astype(np.float64) - ref) / (p["flow_cover"] * p["area_growth"])
    cover = avg_pool(avg_pool(grown, pool, pool, 0), cell, stride, pad)
    depth = np.maximum(cover, 0)
    return np.stack([bilinear(a, H, W) for a in (mx, my, depth)])


def dotted(h, w, spacing, radius, offset=(0.0, 0.0), jitter=None):
    """A 0/1 mask of round dots on a lattice (centres may be jittered)."""
    yy, xx = np.mgrid[0:h, 0:w] + 0.5
    mask = np.zeros((h, w), np.float32)
    rows = np.arange(spacing[0] / 2, h, spacing[0])
    cols = np.arange(spacing[1] / 2, w, spacing[1])
    k = 0
    for cy in rows:
        for cx in cols:
            dy, dx = (jitter[k % len(jitter)] if jitter is not None else (0, 0))
            k += 1
            y0, x0 = cy + offset[1] + dy, cx + offset[0] + dx
            mask[(yy - y0) ** 2 + (xx - x0) ** 2 <= radius ** 2] = 1
    return mask


def networks(src, dst):
    with open(src, "rb") as f:
        p = pickle.load(f)
    H, W = p["height"], p["width"]
    rw, rh = p["rect_width"], p["rect_height"]
    pitch_x = 0.05 * rw / W
    pitch_y = 0.05 * rh / H
    out = {}

    # 1. a shaded gel with dark dots: shading smooth, dots small
    yy, xx = np.mgrid[0:H, 0:W]
    shading = np.stack([0.45 + 0.15 * np.sin(xx / 23.0 + c) * np.cos(yy / 31.0) + 0.05 * c
                        for c in range(3)]).astype(np.float32)
    dots = dotted(H, W, (9.7, 10.3), 1.6, jitter=[(0.3, -0.2), (-0.4, 0.1), (0.0, 0.35)])
    image = shading * (1 - 0.7 * dots[None])
    out["dots_image"] = image
    out["dots_shading"] = shading
    out["dots_free"] = marker_free(to_half(image), p["closing"], p["blur"], p["sigma"]).astype(np.float32)

    # 2. a spherical dent, off centre, shaded exactly
    R, delta = p["sphere_radius_mm"], p["sphere_depth_mm"]
    cx, cy = p["dent_col"], p["dent_row"]
    x_mm = (xx - cx) * pitch_x
    y_mm = (yy - cy) * pitch_y
    r2 = x_mm ** 2 + y_mm ** 2
    surface = np.sqrt(np.maximum(R * R - r2, 0)) - (R - delta)
    depth = np.maximum(surface, 0)
    flat = shade(np.zeros_like(depth), pitch_x, pitch_y, p)
    pressed = shade(depth, pitch_x, pitch_y, p)
    enh = np.clip((pressed - flat) * 2.5 + 110.0 / 255.0, 0, 1).astype(np.float32)
    out["dent_depth"] = depth.astype(np.float32)
    out["dent_enhanced"] = enh
    out["dent_reference"] = depth_reference(to_half(enh), pitch_x, pitch_y, p).astype(np.float32)

    # 3. a marker lattice and the same lattice shifted
    spacing = (H / 26.0 * 1.0, W / 14.0 * 1.0)
    ref = dotted(H, W, spacing, 1.8)
    sx, sy = p["shift_x"], p["shift_y"]
    cur = dotted(H, W, spacing, 1.8, offset=(sx, sy))
    out["lattice_ref"] = ref
    out["lattice_cur"] = cur
    # the same lattice with larger dots: the gel pressed towards the camera
    out["lattice_big"] = dotted(H, W, spacing, 1.8 * math.sqrt(p["area_ratio"]))
    out["lattice_flow"] = flow_reference(ref, cur, p).astype(np.float32)
    with open(dst, "wb") as f:
        pickle.dump(out, f, protocol=4)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "tiny":
        tiny(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif cmd == "half":
        half(sys.argv[2], sys.argv[3])
    elif cmd == "networks":
        networks(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown command " + cmd)
