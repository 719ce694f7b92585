#!/usr/bin/python3
"""The ground-truth pictures of the Batch Images cleanup benchmark (run.py beside this file).

Usage: bench/imagebatch/groundtruth/generate.py OUT_DIR

Draws lettering on known backgrounds and writes, for each picture NAME:
  OUT_DIR/input/NAME.png|jpg  the lettered picture (the only files of that folder: the job's input)
  OUT_DIR/truth/NAME.png|jpg  the same background without the lettering
  OUT_DIR/mask/NAME.png       where lettering was drawn (255 where any glyph, stroke or shadow
                              covers the pixel at all)
  OUT_DIR/meta/NAME.json      the kind of picture, the labels drawn (text, font, size, colour and
                              ink box) and the recorded graphics (icons, check marks, boxes of
                              controls) that belong to the background
and OUT_DIR/set.json listing them. A JPEG's truth is compressed like its lettered picture, at the
same quality. Boxes are [x0, y0, x1, y1) in pixels.

Kinds of background: flat interfaces, light and dark (lists with icons before the labels, check
boxes and radio buttons, buttons with borders and icons, separators, toolbars, forms), gradients
(splash screens, panels) and textures (photos, wallpapers, GIMP's patterns); English and Chinese
lettering at interface sizes (11-28 px) and larger on signs and banners.

Everything comes from Debian packages: fonts-dejavu-core and -extra, fonts-wqy-microhei,
adwaita-icon-theme, gimp-data (patterns), desktop-base (wallpapers) and python3-skimage (photos).
The set is deterministic: each picture draws from its own generator seeded by its number.
"""
import itertools
import json
import os
import random
import struct
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

DEJAVU = "/usr/share/fonts/truetype/dejavu/"
FONTS = {
    "sans": DEJAVU + "DejaVuSans.ttf",
    "sans-bold": DEJAVU + "DejaVuSans-Bold.ttf",
    "serif-bold": DEJAVU + "DejaVuSerif-Bold.ttf",
    "condensed-bold": DEJAVU + "DejaVuSansCondensed-Bold.ttf",
    "wqy": "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
}
ICONS = "/usr/share/icons/Adwaita/"
PATTERNS = "/usr/share/gimp/2.0/patterns/"
PHOTOS = "/usr/lib/python3/dist-packages/skimage/data/"
WALLPAPERS = [
    "/usr/share/desktop-base/softwaves-theme/grub/grub-16x9.png",
    "/usr/share/desktop-base/emerald-theme/grub/grub-16x9.png",
    "/usr/share/desktop-base/joy-theme/grub/grub-16x9.png",
    "/usr/share/desktop-base/spacefun-theme/grub/grub-16x9.png",
]

# Interface strings, English and Chinese, by what they label.
WORDS = {
    "en": {
        "places": ["Home", "Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos",
                   "Trash", "Network", "Other Locations", "Recent", "Starred"],
        "checks": ["Show hidden files", "Close dialog after saving", "Enable notifications",
                   "Check for updates", "Remember window size", "Use system font",
                   "Start minimized", "Confirm before deleting", "Play sounds", "Show line numbers",
                   "Wrap long lines", "Highlight current line"],
        "radios": ["Automatic", "Manual", "Never ask"],
        "buttons": ["Help", "Cancel", "Apply", "OK", "Add", "Remove", "Close", "Save"],
        "charts": ["Line", "Bar", "Pie", "Area", "Scatter", "Column", "Radar", "Bubble"],
        "tools": ["New", "Open", "Save", "Print", "Undo", "Redo", "Find", "Settings"],
        "menus": ["File", "Edit", "View", "Tools", "Help"],
        # No colon after the English field names: the benchmark's stand-in provider keeps a
        # word with a colon as it is (as it keeps paths), and the job then leaves it.
        "fields": ["Name", "Account", "Folder", "Language", "Updates", "Server"],
        "values": ["Alice Martin", "Personal account", "Documents", "English", "Automatic",
                   "Default server"],
        "headings": ["General", "Appearance", "Behaviour", "Places", "Devices", "Chart type",
                     "Preferences", "Account"],
        "titles": ["Preferences", "Insert Chart", "Properties", "Settings", "Account Setup"],
        "splash": ["Photo Studio", "Sound Mixer", "Data Explorer", "Map Viewer", "Note Taker"],
        "subtitles": ["Loading plug-ins...", "Opening your projects", "Starting up, please wait",
                      "Reading your library"],
        "signs": ["NOTICE", "NO PARKING", "DOUBLE PARKING", "EXIT", "OPEN DAILY", "PRIVATE",
                  "WELCOME", "KEEP OUT", "FRESH BREAD"],
        "captions": ["Summer in the mountains", "Our team at work", "The view from the top",
                     "Coffee break", "Launch day", "A quiet morning"],
        "notes": ["Authorized vehicles only", "Open every morning", "Please close the gate",
                  "Ring the bell for service"],
        "desktop": ["Home", "Trash", "Projects", "Photos", "Notes", "Music", "Budget",
                    "Reports"],
    },
    "zh": {
        "places": ["主文件夹", "桌面", "文档", "下载", "音乐", "图片", "视频", "回收站", "网络",
                   "其他位置", "最近使用", "已加星标"],
        "checks": ["显示隐藏文件", "保存后关闭对话框", "启用通知", "检查更新", "记住窗口大小",
                   "使用系统字体", "启动时最小化", "删除前确认", "播放声音", "显示行号",
                   "自动换行", "高亮显示当前行"],
        "radios": ["自动", "手动", "从不询问"],
        "buttons": ["帮助", "取消", "应用", "确定", "添加", "删除", "关闭", "保存"],
        "charts": ["折线图", "条形图", "饼图", "面积图", "散点图", "柱形图", "雷达图", "气泡图"],
        "tools": ["新建", "打开", "保存", "打印", "撤销", "重做", "查找", "设置"],
        "menus": ["文件", "编辑", "视图", "工具", "帮助"],
        "fields": ["名称：", "邮箱：", "文件夹：", "语言：", "端口：", "服务器："],
        "values": ["张伟", "个人账户", "文档", "简体中文", "自动", "默认服务器"],
        "headings": ["常规", "外观", "行为", "位置", "设备", "图表类型", "首选项", "账户"],
        "titles": ["首选项", "插入图表", "属性", "设置", "账户设置"],
        "splash": ["照片工作室", "混音器", "数据浏览器", "地图查看器", "笔记本"],
        "subtitles": ["正在加载插件……", "正在打开项目", "正在启动，请稍候", "正在读取媒体库"],
        "signs": ["注意", "禁止停车", "请勿并排停车", "出口", "每日营业", "私人区域", "欢迎光临",
                  "禁止入内", "新鲜面包"],
        "captions": ["山中的夏天", "我们的团队", "山顶的风景", "咖啡时间", "发布日", "安静的早晨"],
        "notes": ["仅限授权车辆", "每天上午营业", "请随手关门", "服务请按铃"],
        "desktop": ["主目录", "回收站", "项目", "照片", "笔记", "音乐", "预算", "报告"],
    },
}

LIGHT = {"bg": (246, 245, 244), "panel": (255, 255, 255), "text": (46, 52, 54),
         "dim": (120, 124, 126), "border": (205, 199, 194), "accent": (53, 132, 228),
         "accentText": (255, 255, 255), "button": (237, 237, 236), "title": (222, 221, 218),
         "check": (255, 255, 255), "dark": False}
DARK = {"bg": (36, 36, 36), "panel": (48, 48, 48), "text": (238, 238, 236),
        "dim": (154, 153, 150), "border": (27, 27, 27), "accent": (53, 132, 228),
        "accentText": (255, 255, 255), "button": (62, 62, 62), "title": (48, 48, 48),
        "check": (255, 255, 255), "dark": True}


def font(name, size):
    return ImageFont.truetype(FONTS[name], size)


class Scene:
    """A background being drawn, the lettering drawn over it, and what was recorded."""

    def __init__(self, width, height, color=(255, 255, 255)):
        self.truth = Image.new("RGBA", (width, height), color + (255,))
        self.layers = []  # (alpha "L" image, colour)
        self.labels = []
        self.graphics = []

    @property
    def size(self):
        return self.truth.size

    def fill(self, array):
        """Sets the whole background from an RGB array."""
        self.truth = Image.fromarray(np.clip(array, 0, 255).astype(np.uint8), "RGB").convert("RGBA")

    def rect(self, box, fill=None, outline=None, width=1):
        ImageDraw.Draw(self.truth).rectangle([box[0], box[1], box[2] - 1, box[3] - 1], fill=fill,
                                             outline=outline, width=width)

    def line(self, points, color, width=1):
        ImageDraw.Draw(self.truth).line(points, fill=color, width=width)

    def smooth(self, box, draw, scale=4):
        """Draws anti-aliased shapes in box: draw(ImageDraw, scale, (x0, y0)) draws on a layer
        `scale` times larger whose origin is the box's corner."""
        x0, y0, x1, y1 = box
        layer = Image.new("RGBA", ((x1 - x0) * scale, (y1 - y0) * scale), (0, 0, 0, 0))
        draw(ImageDraw.Draw(layer), scale)
        layer = layer.resize((x1 - x0, y1 - y0), Image.LANCZOS)
        self.truth.alpha_composite(layer, (x0, y0))

    def rounded(self, box, radius, fill, outline=None, width=1, record=None):
        def draw(d, s):
            d.rounded_rectangle([0, 0, (box[2] - box[0]) * s - 1, (box[3] - box[1]) * s - 1],
                                radius * s, fill=fill, outline=outline, width=width * s)
        self.smooth(box, draw)
        if record:
            self.graphics.append({"kind": record, "box": list(box)})

    def icon(self, path, x, y, recolor=None, kind="icon"):
        picture = Image.open(path).convert("RGBA")
        if recolor is not None:
            alpha = picture.getchannel("A")
            picture = Image.new("RGBA", picture.size, recolor + (255,))
            picture.putalpha(alpha)
        self.truth.alpha_composite(picture, (x, y))
        box = [x, y, x + picture.width, y + picture.height]
        self.graphics.append({"kind": kind, "box": box, "source": path})
        return box

    def checkbox(self, x, y, size, theme, checked, disabled=False):
        """A check box (a check mark in it when checked), recorded as a graphic."""
        if checked and not disabled:
            fill, outline = theme["accent"], theme["accent"]
        else:
            fill = theme["panel"] if not theme["dark"] else (60, 60, 60)
            outline = theme["border"] if not theme["dark"] else (110, 110, 110)
        if disabled:
            fill = tuple((c + b) // 2 for c, b in zip(fill, theme["bg"]))
            outline = tuple((c + b) // 2 for c, b in zip(outline, theme["bg"]))
        box = (x, y, x + size, y + size)
        mark = theme["check"]

        def draw(d, s):
            d.rounded_rectangle([0, 0, size * s - 1, size * s - 1], 3 * s, fill=fill,
                                outline=outline, width=s)
            if checked:
                pts = [(0.22 * size * s, 0.52 * size * s), (0.42 * size * s, 0.72 * size * s),
                       (0.78 * size * s, 0.30 * size * s)]
                d.line(pts, fill=mark if not disabled else theme["dim"], width=int(2 * s),
                       joint="curve")
        self.smooth(box, draw)
        self.graphics.append({"kind": "checked box" if checked else "check box", "box": list(box)})

    def radio(self, x, y, size, theme, on):
        fill = theme["accent"] if on else (theme["panel"] if not theme["dark"] else (60, 60, 60))
        idle = theme["border"] if not theme["dark"] else (110, 110, 110)
        outline = theme["accent"] if on else idle
        box = (x, y, x + size, y + size)

        def draw(d, s):
            d.ellipse([0, 0, size * s - 1, size * s - 1], fill=fill, outline=outline, width=s)
            if on:
                r = size * s * 0.2
                c = size * s / 2
                d.ellipse([c - r, c - r, c + r, c + r], fill=(255, 255, 255))
        self.smooth(box, draw)
        self.graphics.append({"kind": "radio button", "box": list(box)})

    def text(self, x, y, text, face, size, color, anchor="ls", stroke=0, stroke_color=None,
             shadow=None):
        """Draws a label (at its baseline by default) over the background; returns its ink box."""
        f = font(face, size)
        w, h = self.size
        boxes = []
        if shadow is not None:
            offset, shade, opacity = shadow
            layer = Image.new("L", (w, h), 0)
            ImageDraw.Draw(layer).text((x + offset, y + offset), text, font=f, fill=255,
                                       anchor=anchor, stroke_width=stroke)
            layer = layer.point(lambda v: int(v * opacity))
            self.layers.append((layer, shade))
            boxes.append(layer.getbbox())
        if stroke > 0:
            layer = Image.new("L", (w, h), 0)
            ImageDraw.Draw(layer).text((x, y), text, font=f, fill=255, anchor=anchor,
                                       stroke_width=stroke)
            self.layers.append((layer, stroke_color))
            boxes.append(layer.getbbox())
        layer = Image.new("L", (w, h), 0)
        ImageDraw.Draw(layer).text((x, y), text, font=f, fill=255, anchor=anchor)
        self.layers.append((layer, color))
        boxes.append(layer.getbbox())
        boxes = [b for b in boxes if b is not None]
        ink = [min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes),
               max(b[3] for b in boxes)]
        self.labels.append({"text": text, "font": os.path.basename(FONTS[face]), "size": size,
                            "color": list(color), "box": ink})
        return ink

    def centred(self, cx, cy, text, face, size, color, **kw):
        return self.text(cx, cy, text, face, size, color, anchor="mm", **kw)

    def left(self, x, cy, text, face, size, color, **kw):
        return self.text(x, cy, text, face, size, color, anchor="lm", **kw)

    def render(self):
        """The truth, the lettered picture and the mask, as RGB/L images."""
        truth = np.asarray(self.truth.convert("RGB"), dtype=np.float64)
        out = truth.copy()
        mask = np.zeros(truth.shape[:2], dtype=bool)
        for layer, color in self.layers:
            a = np.asarray(layer, dtype=np.float64)[..., None] / 255.0
            out = out * (1 - a) + np.array(color, dtype=np.float64) * a
            mask |= a[..., 0] > 0
        lettered = Image.fromarray(np.clip(np.rint(out), 0, 255).astype(np.uint8), "RGB")
        return (self.truth.convert("RGB"), lettered,
                Image.fromarray((mask * 255).astype(np.uint8), "L"))


# ---- Sources of backgrounds and graphics ----

def icons(size, symbolic=False):
    """The Adwaita icons of a size, colour ones or symbolic ones, sorted."""
    out = []
    for root, _, files in os.walk(os.path.join(ICONS, f"{size}x{size}")):
        for name in files:
            if name.endswith(".png") and ("symbolic" in name) == symbolic:
                out.append(os.path.join(root, name))
    return sorted(out)


def pattern(path):
    """A GIMP pattern (.pat) as an RGB array."""
    with open(path, "rb") as f:
        data = f.read()
    header, _, width, height, depth = struct.unpack(">5I", data[:20])
    pixels = np.frombuffer(data[header:header + width * height * depth], dtype=np.uint8)
    pixels = pixels.reshape(height, width, depth)
    if depth in (1, 2):
        pixels = np.repeat(pixels[..., :1], 3, axis=2)
    return pixels[..., :3]


def tiled(tile, width, height):
    reps = (height // tile.shape[0] + 1, width // tile.shape[1] + 1, 1)
    return np.tile(tile, reps)[:height, :width].astype(np.float64)


def cover(path, width, height, rng):
    """A crop of a picture scaled to cover width x height, as an RGB array."""
    picture = Image.open(path).convert("RGB")
    scale = max(width / picture.width, height / picture.height) * rng.uniform(1.0, 1.3)
    picture = picture.resize((max(width, round(picture.width * scale)),
                              max(height, round(picture.height * scale))), Image.LANCZOS)
    x = rng.randint(0, picture.width - width)
    y = rng.randint(0, picture.height - height)
    return np.asarray(picture.crop((x, y, x + width, y + height)), dtype=np.float64)


def gradient(width, height, stops, angle):
    """A linear gradient through colour stops [(t, (r, g, b))] along a direction in degrees."""
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float64)
    dx, dy = np.cos(np.radians(angle)), np.sin(np.radians(angle))
    t = xx * dx + yy * dy
    t = (t - t.min()) / max(1e-9, t.max() - t.min())
    ts = [s[0] for s in stops]
    out = np.zeros((height, width, 3))
    for c in range(3):
        out[..., c] = np.interp(t, ts, [s[1][c] for s in stops])
    return out


def radial(width, height, inner, outer, cx, cy):
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float64)
    d = np.hypot((xx - cx) / width, (yy - cy) / height)
    t = np.clip(d / d.max(), 0, 1)[..., None]
    return np.array(inner) * (1 - t) + np.array(outer) * t


def mean_color(scene, box):
    region = np.asarray(scene.truth.convert("RGB").crop(box), dtype=np.float64)
    return region.reshape(-1, 3).mean(axis=0)


def ink_for(background):
    """Dark or light lettering, whichever stands out on a background colour."""
    luma = 0.299 * background[0] + 0.587 * background[1] + 0.114 * background[2]
    return (20, 20, 20) if luma > 140 else (250, 250, 250)


def face_for(script, bold=False):
    if script == "zh":
        return "wqy"
    return "sans-bold" if bold else "sans"


# ---- Layouts ----

def titlebar(scene, theme, script, rng, title):
    w, _ = scene.size
    scene.rect((0, 0, w, 34), fill=theme["title"])
    scene.line([(0, 34), (w, 34)], theme["border"])
    scene.centred(w // 2, 17, title, face_for(script, True), 13, theme["text"])
    # The window's close button, a graphic of its own.
    x = w - 28
    scene.rounded((x, 7, x + 20, 27), 10, theme["button"])
    symbolic = icons(16, True)
    close = [p for p in symbolic if "window-close" in p] or symbolic[:1]
    scene.icon(close[0], x + 2, 9, recolor=theme["text"])


def list_panel(scene, theme, script, rng):
    """A file manager's side bar: icons before labels, a selected row, separators, a heading."""
    w, h = scene.size
    words = WORDS[script]
    side = rng.randint(200, 260)
    scene.rect((0, 0, w, h), fill=theme["panel"])
    scene.rect((0, 0, side, h), fill=theme["bg"])
    scene.line([(side, 0), (side, h)], theme["border"])
    size = rng.choice([12, 13, 14])
    row = rng.choice([30, 32, 34])
    pool = icons(16) if rng.random() < 0.6 else icons(16, True)
    places = rng.sample(words["places"], 8)
    y = 10
    selected = rng.randint(0, 3)
    for i, name in enumerate(places):
        if i == 4:
            scene.line([(8, y + 4), (side - 8, y + 4)], theme["border"])
            y += 10
            scene.left(14, y + 10, rng.choice(words["headings"]), face_for(script, True), 11,
                       theme["dim"])
            y += 22
        color = theme["text"]
        if i == selected:
            scene.rounded((6, y, side - 6, y + row), 6, theme["accent"])
            color = theme["accentText"]
        icon = rng.choice(pool)
        recolor = color if "symbolic" in icon else None
        scene.icon(icon, 16, y + (row - 16) // 2, recolor=recolor)
        scene.left(16 + 16 + rng.choice([8, 10]), y + row // 2, name, face_for(script), size,
                   color)
        y += row
    # The right pane: a few files as large icons with names under them.
    big = icons(48)
    x = side + 20
    y = 24
    for name in rng.sample(words["places"] + words["desktop"], 6):
        if x + 90 > w:
            x = side + 20
            y += 100
        if y + 90 > h:
            break
        scene.icon(rng.choice(big), x + 21, y)
        scene.centred(x + 45, y + 64, name, face_for(script), size - 1, theme["text"])
        x += 100


def check_dialog(scene, theme, script, rng):
    """A preferences dialog: headings, check boxes (checked, not, disabled), radio buttons, a
    separator and a row of buttons, one with an icon and one the default."""
    w, h = scene.size
    words = WORDS[script]
    scene.rect((0, 0, w, h), fill=theme["bg"])
    titlebar(scene, theme, script, rng, rng.choice(words["titles"]))
    size = rng.choice([12, 13, 14, 15])
    box = rng.choice([14, 16, 18])
    y = 52
    scene.left(20, y, rng.choice(words["headings"]), face_for(script, True), size, theme["text"])
    y += 26
    checks = rng.sample(words["checks"], 5)
    for i, label in enumerate(checks):
        checked = rng.random() < 0.5 or i == 0
        disabled = i == 4
        scene.checkbox(28, y - box // 2, box, theme, checked, disabled)
        color = theme["dim"] if disabled else theme["text"]
        scene.left(28 + box + 8, y, label, face_for(script), size, color)
        y += max(26, box + 10)
    scene.line([(20, y), (w - 20, y)], theme["border"])
    y += 18
    on = rng.randint(0, 2)
    x = 28
    for i, label in enumerate(words["radios"]):
        scene.radio(x, y - box // 2, box, theme, i == on)
        ink = scene.left(x + box + 8, y, label, face_for(script), size, theme["text"])
        x = ink[2] + 24
    y += 30
    # Buttons at the foot: Help with its icon on the left, the others on the right.
    by = h - 44
    scene.line([(0, by - 12), (w, by - 12)], theme["border"])
    bh = 30
    help_icon = [p for p in icons(16, True) if "help" in p] or icons(16, True)[:1]
    hb = (16, by, 16 + 92, by + bh)
    scene.rounded(hb, 5, theme["button"], theme["border"], record="button")
    scene.icon(help_icon[0], hb[0] + 10, by + 7, recolor=theme["text"])
    scene.left(hb[0] + 32, by + bh // 2, words["buttons"][0], face_for(script), size,
               theme["text"])
    x = w - 16
    for label, default in ((words["buttons"][3], True), (words["buttons"][2], False),
                           (words["buttons"][1], False)):
        bw = 84
        b = (x - bw, by, x, by + bh)
        scene.rounded(b, 5, theme["accent"] if default else theme["button"],
                      None if default else theme["border"], record="button")
        scene.centred((b[0] + b[2]) // 2, by + bh // 2, label, face_for(script), size,
                      theme["accentText"] if default else theme["text"])
        x -= bw + 8


def chart_list(scene, theme, script, rng):
    """An "insert chart" dialog: a list of chart types, each a 24 or 32 px icon before its label
    (one selected), beside a preview frame; Add and Cancel buttons."""
    w, h = scene.size
    words = WORDS[script]
    scene.rect((0, 0, w, h), fill=theme["bg"])
    titlebar(scene, theme, script, rng, rng.choice(words["titles"]))
    isize = rng.choice([24, 32])
    pool = icons(isize)
    size = rng.choice([13, 14, 16])
    listw = rng.randint(190, 240)
    top = 48
    scene.rect((12, top, 12 + listw, h - 60), fill=theme["panel"], outline=theme["border"])
    row = isize + 12
    y = top + 4
    selected = rng.randint(0, 4)
    for i, name in enumerate(words["charts"][:6]):
        if y + row > h - 64:
            break
        color = theme["text"]
        if i == selected:
            scene.rect((13, y, 12 + listw - 1, y + row), fill=theme["accent"])
            color = theme["accentText"]
        scene.icon(rng.choice(pool), 22, y + 6)
        scene.left(22 + isize + 10, y + row // 2, name, face_for(script), size, color)
        y += row
    # The preview: a frame with a few bars (graphics, not lettering).
    px = 12 + listw + 16
    scene.rect((px, top, w - 12, h - 60), fill=theme["panel"], outline=theme["border"])
    bw = max(10, (w - 12 - px - 40) // 8)
    for i in range(5):
        bh = rng.randint(30, max(40, h - 60 - top - 40))
        x0 = px + 20 + i * (bw + 10)
        if x0 + bw > w - 20:
            break
        scene.rect((x0, h - 80 - bh, x0 + bw, h - 80),
                   fill=[(53, 132, 228), (46, 194, 126), (246, 211, 45), (237, 51, 59),
                         (145, 65, 172)][i])
    by = h - 46
    x = w - 16
    for label in (words["buttons"][4], words["buttons"][1]):
        b = (x - 90, by, x, by + 30)
        scene.rounded(b, 5, theme["button"], theme["border"], record="button")
        scene.centred((b[0] + b[2]) // 2, by + 15, label, face_for(script), size - 1,
                      theme["text"])
        x -= 98


def toolbar(scene, theme, script, rng):
    """A menu bar and a toolbar with icons above their labels and separators between groups,
    over a document area with a status bar."""
    w, h = scene.size
    words = WORDS[script]
    scene.rect((0, 0, w, h), fill=theme["panel"])
    scene.rect((0, 0, w, 26), fill=theme["bg"])
    x = 10
    size = rng.choice([12, 13])
    for m in words["menus"]:
        ink = scene.left(x, 13, m, face_for(script), size, theme["text"])
        x = ink[2] + 16
    scene.rect((0, 26, w, 92), fill=theme["bg"])
    scene.line([(0, 92), (w, 92)], theme["border"])
    pool = icons(24) if rng.random() < 0.5 else icons(24, True)
    x = 12
    for i, name in enumerate(words["tools"]):
        if x + 64 > w:
            break
        icon = rng.choice(pool)
        scene.icon(icon, x + 20, 34, recolor=theme["text"] if "symbolic" in icon else None)
        scene.centred(x + 32, 74, name, face_for(script), rng.choice([11, 12]), theme["text"])
        x += 64
        if i in (2, 5):
            scene.line([(x + 2, 34), (x + 2, 84)], theme["border"])
            x += 8
    # Document lines (grey bars, not lettering) and a status bar with a label.
    for i in range(6):
        y = 110 + i * 22
        if y > h - 50:
            break
        grey = tuple(int(c * 0.85 + t * 0.15) for c, t in zip(theme["panel"], theme["text"]))
        scene.rect((30, y, 30 + rng.randint(w // 3, w - 60), y + 8), fill=grey)
    scene.rect((0, h - 26, w, h), fill=theme["bg"])
    scene.line([(0, h - 26), (w, h - 26)], theme["border"])
    scene.left(10, h - 13, rng.choice(words["subtitles"]), face_for(script), 11, theme["dim"])


def form(scene, theme, script, rng):
    """Labels before entry fields holding values, a combo box, and buttons."""
    w, h = scene.size
    words = WORDS[script]
    scene.rect((0, 0, w, h), fill=theme["bg"])
    titlebar(scene, theme, script, rng, rng.choice(words["titles"]))
    size = rng.choice([12, 13, 14])
    y = 62
    entry = theme["panel"] if not theme["dark"] else (30, 30, 30)
    for i, (label, value) in enumerate(zip(words["fields"], words["values"])):
        if y + 40 > h - 56:
            break
        scene.left(20, y, label, face_for(script), size, theme["text"])
        box = (130, y - 14, w - 20, y + 14)
        scene.rounded(box, 4, entry, theme["border"], record="entry")
        scene.left(140, y, value, face_for(script), size, theme["text"])
        if i == 3:
            arrow = [p for p in icons(16, True) if "pan-down" in p] or icons(16, True)[:1]
            scene.icon(arrow[0], box[2] - 24, y - 8, recolor=theme["text"])
        y += 40
    by = h - 44
    x = w - 16
    for label in (words["buttons"][7], words["buttons"][6]):
        b = (x - 88, by, x, by + 30)
        scene.rounded(b, 5, theme["button"], theme["border"], record="button")
        scene.centred((b[0] + b[2]) // 2, by + 15, label, face_for(script), size, theme["text"])
        x -= 96


def splash(scene, script, rng):
    """A splash screen on a gradient: a logo icon, a large name, a smaller line under it and a
    version at the corner."""
    w, h = scene.size
    words = WORDS[script]
    palettes = [[(0, (32, 74, 135)), (1, (114, 159, 207))],
                [(0, (92, 53, 102)), (0.6, (173, 127, 168)), (1, (240, 200, 220))],
                [(0, (250, 250, 250)), (1, (186, 189, 182))],
                [(0, (78, 154, 6)), (1, (196, 160, 0))],
                [(0, (20, 20, 30)), (1, (70, 90, 130))]]
    stops = rng.choice(palettes)
    if rng.random() < 0.3:
        scene.fill(radial(w, h, stops[-1][1], stops[0][1], rng.uniform(0.2, 0.8) * w,
                          rng.uniform(0.2, 0.8) * h))
    else:
        scene.fill(gradient(w, h, stops, rng.uniform(0, 180)))
    logo = rng.choice(icons(64) or icons(48))
    lx, ly = rng.randint(24, 60), rng.randint(24, max(25, h // 2 - 80))
    scene.icon(logo, lx, ly)
    name = rng.choice(words["splash"])
    big = rng.randint(34, 56)
    tx = lx + 84
    ty = ly + 32
    back = mean_color(scene, (tx, ty - 30, min(w, tx + 200), ty + 30))
    ink = ink_for(back)
    scene.left(tx, ty, name, face_for(script, True) if script == "en" else "wqy", big, ink)
    sub = rng.choice(words["subtitles"])
    sy = ly + 110
    scene.left(lx, sy, sub, face_for(script), rng.randint(15, 20), ink)
    edition = "Community Edition" if script == "en" else "社区版"
    scene.text(w - 20, h - 20, edition, face_for(script), 12, ink, anchor="rs")
    # A progress bar (graphic) under the line.
    py = min(h - 50, sy + 30)
    scene.rounded((lx, py, w - 40, py + 8), 4, (255, 255, 255, 90), record="progress bar")


def gradient_panel(scene, script, rng):
    """A launcher panel on a gradient: a heading, icons before labels, and a button."""
    w, h = scene.size
    words = WORDS[script]
    stops = rng.choice([[(0, (230, 240, 250)), (1, (160, 190, 225))],
                        [(0, (45, 45, 60)), (1, (90, 70, 110))],
                        [(0, (255, 245, 230)), (1, (240, 190, 140))]])
    scene.fill(gradient(w, h, stops, rng.uniform(60, 120)))
    back = mean_color(scene, (0, 0, w, h))
    ink = ink_for(back)
    scene.left(24, 32, rng.choice(words["headings"]), face_for(script, True), rng.randint(18, 24),
               ink)
    pool = icons(24)
    size = rng.choice([13, 14, 16])
    y = 74
    for name in rng.sample(words["tools"] + words["places"], 6):
        if y + 30 > h - 50:
            break
        scene.icon(rng.choice(pool), 28, y - 12)
        scene.left(62, y, name, face_for(script), size, ink)
        y += 36
    b = (w - 130, h - 50, w - 24, h - 18)
    light = ink[0] < 128
    scene.rounded(b, 6, (255, 255, 255, 150) if light else (0, 0, 0, 90),
                  (0, 0, 0, 60) if light else (255, 255, 255, 60), record="button")
    scene.centred((b[0] + b[2]) // 2, (b[1] + b[3]) // 2, words["buttons"][6], face_for(script),
                  size, ink)


# Photos without lettering of their own (the program would clean that too).
PHOTO_FILES = ["coffee.png", "chelsea.png", "rocket.jpg", "hubble_deep_field.jpg", "retina.jpg"]
TEXTURE_FILES = ["Wood/wood1.pat", "Wood/pine.pat", "Fabric/burlap.pat", "Paper/paper.pat",
                 "Stone/marble1.pat", "Stone/brick.pat", "Paper/crinklepaper.pat",
                 "Stone/granite1.pat", "Wood/corkboard.pat", "Animal/leather.pat"]


def photo_path(rng):
    names = [n for n in PHOTO_FILES if os.path.exists(PHOTOS + n)]
    return PHOTOS + rng.choice(names)


def photo_caption(scene, script, rng):
    """A photo with a title and a caption, light lettering with a dark outline or shadow."""
    w, h = scene.size
    words = WORDS[script]
    scene.fill(cover(photo_path(rng), w, h, rng))
    big = rng.randint(28, 48)
    face = "condensed-bold" if script == "en" else "wqy"
    title = rng.choice(words["signs"][6:] + words["splash"])
    if rng.random() < 0.5:
        scene.centred(w // 2, big + 4, title, face, big, (255, 255, 255), stroke=2,
                      stroke_color=(0, 0, 0))
    else:
        scene.centred(w // 2, big + 4, title, face, big, (255, 255, 255),
                      shadow=(2, (0, 0, 0), 0.7))
    cap = rng.choice(words["captions"])
    size = rng.randint(18, 26)
    back = mean_color(scene, (w // 4, h - 50, 3 * w // 4, h - 10))
    scene.centred(w // 2, h - 30, cap, face_for(script, True), size, ink_for(back),
                  shadow=(1, (128, 128, 128), 0.5))


SIGN_TEXTURES = itertools.count(3)


def pattern_sign(scene, script, rng):
    """A sign on a texture (wood, fabric, stone, paper): a large word, a line of smaller text
    and an icon, in a colour that stands out."""
    w, h = scene.size
    words = WORDS[script]
    # Each sign takes the next texture, so the signs of the set differ.
    path = PATTERNS + TEXTURE_FILES[next(SIGN_TEXTURES) % len(TEXTURE_FILES)]
    tile = pattern(path)
    scale = rng.choice([1, 2])
    if scale > 1:
        tile = np.asarray(Image.fromarray(tile).resize((tile.shape[1] * 2, tile.shape[0] * 2),
                                                       Image.BICUBIC))
    base = tiled(tile, w, h)
    # Light falling from one side, as on a photographed sign.
    base *= gradient(w, h, [(0, (1.1, 1.1, 1.1)), (1, (0.8, 0.8, 0.8))], rng.uniform(0, 360))
    scene.fill(base)
    back = mean_color(scene, (0, 0, w, h))
    ink = ink_for(back)
    if rng.random() < 0.5:
        ink = (160, 20, 20) if ink[0] < 128 else (255, 220, 90)
    face = rng.choice(["serif-bold", "sans-bold"]) if script == "en" else "wqy"
    sign = rng.choice(words["signs"])
    big = rng.randint(40, 64)
    scene.centred(w // 2, h // 3, sign, face, big, ink)
    note = rng.choice(words["notes"])
    scene.centred(w // 2, h // 3 + big + 6, note, face_for(script), rng.randint(18, 26), ink)
    warn = [p for p in icons(48) if "dialog-warning" in p or "dialog-information" in p]
    if warn:
        scene.icon(warn[0], 20, 20)


def desktop_icons(scene, script, rng):
    """Desktop icons on a wallpaper, each with its name under it in white with a dark shadow."""
    w, h = scene.size
    words = WORDS[script]
    walls = [p for p in WALLPAPERS if os.path.exists(p)]
    source = rng.choice(walls) if walls and rng.random() < 0.6 else photo_path(rng)
    scene.fill(cover(source, w, h, rng))
    pool = icons(48)
    size = rng.choice([12, 13, 14])
    names = rng.sample(words["desktop"], 6)
    x, y = 16, 16
    for name in names:
        scene.icon(rng.choice(pool), x + 26, y)
        scene.centred(x + 50, y + 62, name, face_for(script), size, (255, 255, 255),
                      shadow=(1, (0, 0, 0), 0.8))
        y += 96
        if y + 90 > h:
            y = 16
            x += 110


def photo_sign(scene, script, rng):
    """A photographed notice: a panel with a coloured header over a photo, a word in the header
    and words under it on the white part, slightly noisy and shaded."""
    w, h = scene.size
    words = WORDS[script]
    scene.fill(cover(photo_path(rng), w, h, rng))
    px0, py0 = rng.randint(30, 70), rng.randint(20, 50)
    px1, py1 = w - rng.randint(30, 70), h - rng.randint(20, 50)
    header = py0 + (py1 - py0) // 3
    red = rng.choice([(178, 34, 34), (20, 80, 160), (20, 110, 60)])
    arr = np.asarray(scene.truth.convert("RGB"), dtype=np.float64).copy()
    arr[py0:py1, px0:px1] = (238, 236, 230)
    arr[py0:header, px0:px1] = red
    shade = gradient(w, h, [(0, (1.05, 1.05, 1.05)), (1, (0.85, 0.85, 0.85))], rng.uniform(0, 360))
    noise = np.random.default_rng(rng.randint(0, 1 << 30)).normal(0, 4, arr.shape)
    inside = np.zeros(arr.shape[:2], dtype=bool)
    inside[py0:py1, px0:px1] = True
    arr[inside] = (arr * shade + noise)[inside]
    scene.fill(arr)
    scene.graphics.append({"kind": "sign header", "box": [px0, py0, px1, header]})
    face = "sans-bold" if script == "en" else "wqy"
    sign = words["signs"][0]
    scene.centred((px0 + px1) // 2, (py0 + header) // 2, sign, face,
                  min(56, (header - py0) * 2 // 3), (250, 250, 250))
    lines = [words["signs"][2], rng.choice(words["notes"])]
    y = header + 16 + rng.randint(14, 24)
    for i, text in enumerate(lines):
        size = rng.randint(26, 38) if i == 0 else rng.randint(16, 22)
        scene.centred((px0 + px1) // 2, y, text, face if i == 0 else face_for(script),
                      size, red if i == 0 else (40, 40, 40))
        y += size + 14


# The set: (layout, background kind, script, format); sizes are drawn per picture.
PLAN = [
    ("list_panel", "flat-light", "en", "png"), ("list_panel", "flat-light", "zh", "png"),
    ("check_dialog", "flat-light", "en", "png"), ("check_dialog", "flat-light", "zh", "jpeg"),
    ("chart_list", "flat-light", "en", "png"), ("chart_list", "flat-light", "zh", "png"),
    ("toolbar", "flat-light", "en", "jpeg"), ("toolbar", "flat-light", "zh", "png"),
    ("form", "flat-light", "en", "png"), ("form", "flat-light", "zh", "jpeg"),
    ("check_dialog", "flat-light", "en", "jpeg"), ("list_panel", "flat-light", "en", "jpeg"),
    ("list_panel", "flat-dark", "en", "png"), ("check_dialog", "flat-dark", "en", "png"),
    ("check_dialog", "flat-dark", "zh", "png"), ("chart_list", "flat-dark", "en", "jpeg"),
    ("toolbar", "flat-dark", "en", "png"), ("form", "flat-dark", "zh", "png"),
    ("list_panel", "flat-dark", "zh", "jpeg"), ("toolbar", "flat-dark", "zh", "jpeg"),
    ("splash", "gradient", "en", "png"), ("splash", "gradient", "zh", "png"),
    ("splash", "gradient", "en", "jpeg"), ("gradient_panel", "gradient", "en", "png"),
    ("gradient_panel", "gradient", "zh", "jpeg"), ("splash", "gradient", "zh", "jpeg"),
    ("gradient_panel", "gradient", "en", "jpeg"),
    ("photo_caption", "texture", "en", "png"), ("photo_caption", "texture", "zh", "jpeg"),
    ("pattern_sign", "texture", "en", "png"), ("pattern_sign", "texture", "zh", "png"),
    ("desktop_icons", "texture", "en", "png"), ("desktop_icons", "texture", "zh", "jpeg"),
    ("photo_sign", "texture", "en", "jpeg"), ("pattern_sign", "texture", "en", "jpeg"),
    ("photo_caption", "texture", "en", "jpeg"),
]

SIZES = {
    "list_panel": ((560, 820), (330, 420)), "check_dialog": ((440, 620), (400, 440)),
    "chart_list": ((480, 680), (340, 420)), "toolbar": ((560, 860), (260, 360)),
    "form": ((420, 600), (320, 360)), "splash": ((480, 760), (260, 380)),
    "gradient_panel": ((320, 460), (300, 360)), "photo_caption": ((480, 900), (300, 560)),
    "pattern_sign": ((420, 760), (260, 420)), "desktop_icons": ((520, 860), (340, 480)),
    "photo_sign": ((420, 700), (320, 460)),
}


def make(index, layout, kind, script, fmt):
    rng = random.Random(1000 + index)
    (w0, w1), (h0, h1) = SIZES[layout]
    scene = Scene(rng.randint(w0, w1), rng.randint(h0, h1))
    if kind.startswith("flat"):
        theme = dict(DARK if kind == "flat-dark" else LIGHT)
        globals()[layout](scene, theme, script, rng)
    else:
        globals()[layout](scene, script, rng)
    return scene, rng


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    for sub in ("input", "truth", "mask", "meta"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    listing = []
    for index, (layout, kind, script, fmt) in enumerate(PLAN):
        scene, rng = make(index, layout, kind, script, fmt)
        truth, lettered, mask = scene.render()
        name = f"{index + 1:02d}-{kind}-{layout.replace('_', '-')}-{script}"
        ext = "jpg" if fmt == "jpeg" else "png"
        quality = rng.choice([80, 85, 90, 92]) if fmt == "jpeg" else None
        for picture, sub in ((lettered, "input"), (truth, "truth")):
            path = os.path.join(out, sub, f"{name}.{ext}")
            if quality:
                picture.save(path, "JPEG", quality=quality)
            else:
                picture.save(path, "PNG")
        mask.save(os.path.join(out, "mask", f"{name}.png"))
        meta = {"name": name, "file": f"{name}.{ext}", "layout": layout, "background": kind,
                "script": script, "format": fmt, "jpegQuality": quality,
                "size": list(scene.size), "zoneGrow": 3, "labels": scene.labels,
                "graphics": scene.graphics}
        with open(os.path.join(out, "meta", f"{name}.json"), "w", encoding="utf-8") as f:
            json.dump(meta, f, ensure_ascii=False, indent=1)
        listing.append({k: meta[k] for k in ("name", "file", "background", "script", "format")})
    with open(os.path.join(out, "set.json"), "w", encoding="utf-8") as f:
        json.dump({"pictures": listing}, f, ensure_ascii=False, indent=1)
    print(f"generate: {len(listing)} pictures in {out}")


if __name__ == "__main__":
    main()
