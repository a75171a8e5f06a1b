# Pictures of the X screen and of ffmpeg's decoding, as the viewer's window
# tests read them: binary PPM (P6, 8 bits) without libraries. The tests'
# Python finds it through PYTHONPATH, which xvfb_lib.sh's begin_work sets.


def read_ppm(path):
    """(width, height, pixels): the pixels as R, G, B bytes row by row."""
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", path
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[pos + 1:pos + 1 + w * h * 3]


def pixel(pic, x, y):
    """(r, g, b) at (x, y) of a picture read_ppm gave."""
    w, _, d = pic
    i = (y * w + x) * 3
    return d[i], d[i + 1], d[i + 2]


def default_button(at, x, y, w, h):
    """The centre (x, y) of the default push button in the box at x, y
    (w by h), None when there is none: its frame is in the accent colour,
    and its top and bottom edges are the longest accent runs in the box
    (the icon's badge is narrower). at(i, j) gives a pixel."""
    runs = []
    for j in range(y, y + h):
        i = x
        while i < x + w:
            if at(i, j) == (0, 120, 215):
                k = i
                while k < x + w and at(k, j) == (0, 120, 215):
                    k += 1
                if k - i >= 50:
                    runs.append((j, i, k))
                i = k
            i += 1
    if not runs:
        return None
    top, bottom = runs[0], runs[-1]
    return (top[1] + top[2]) // 2, (top[0] + bottom[0]) // 2
