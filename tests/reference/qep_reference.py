#!/usr/bin/env python3
"""Second, independent writer of qep archives, for byte-exact comparison.

    python3 qep_reference.py [switches] archive file...
    python3 qep_reference.py --self-test

It packs the files exactly as the qep creation run does (switches -r -i -x
-x- -xl -xl- -b- -bc -bc- -op -os -od -m<size>, plus the harmless -v -y -t
-s).  It is written for clarity, not speed: keep inputs to a few tens of KiB.
Standard library only.  With QEP_REFERENCE_TRACE set in the environment it
reports every piece (filter mode, markers, line flag) and every sub-block
(stored, sorted, coded) on the standard error stream.
"""

import os
import sys
import zlib

AUTO, ON, OFF = 0, 1, 2
DEFAULT_BLOCK = 2097152
MAX_BLOCK = 16777216
NOT_FILTERED = 0x7FFFFFFF
NEAR2 = 1
NEAR3 = 2


def bit_length(v):
    return v.bit_length()


class Settings:
    def __init__(self):
        self.verbosity = 0
        self.overwrite_level = 0
        self.reverse_order = False
        self.ignore_checks = False
        self.shrink_on_low_memory = False
        self.analysis = AUTO
        self.analysis_xl = AUTO
        self.analysis_xr = AUTO
        self.analysis_xc = AUTO
        self.analysis_xo = AUTO
        self.analysis_xt = AUTO
        self.subblock_table = ON
        self.call_filter = AUTO
        self.subblock_split = AUTO
        self.skip_preprocessing = False
        self.skip_sort = False
        self.skip_coding = False
        self.block_size = DEFAULT_BLOCK


class FileEntry:
    def __init__(self, name, data, time1, time2):
        self.name = name
        self.data = data
        self.size = len(data)
        self.remaining = self.size
        self.state = NOT_FILTERED
        self.time1 = time1 & 0xFFFFFFFF
        self.time2 = time2 & 0xFFFFFFFF


class FileInfo:
    def __init__(self, length, file_index):
        self.length = length
        self.buffered_length = length
        self.filter_mode = 0
        self.fixed_lines = False
        self.file_index = file_index
        self.call_marker = 7
        self.jump_marker = 7


class UsageError(Exception):
    pass


# ---------------------------------------------------------------- command line

def parse_size(s, p, st):
    """Reads a block size at s[p:]; returns the new position."""
    n = 0
    while p < len(s) and s[p].isdigit():
        n = n * 10 + int(s[p])
        p += 1
    frac = []
    if p < len(s) and s[p] in '.,':
        p += 1
        while p < len(s) and s[p].isdigit():
            frac.append(int(s[p]))
            p += 1
    unit = 0
    if p < len(s) and s[p] == 'k':
        unit = 1024
        p += 1
    elif p < len(s) and s[p] == 'm':
        unit = 1048576
        p += 1
    value = n * (unit if unit else 1)
    if unit:
        t = unit
        for d in frac:
            t //= 10
            value += d * t
    st.block_size = value if value else DEFAULT_BLOCK
    if p < len(s) and s[p] in 'uU':
        st.shrink_on_low_memory = True
        p += 1
    return p


def parse_command_line(argv):
    st = Settings()
    archive = None
    names = []
    switches = True
    i = 1
    while i < len(argv):
        arg = argv[i]
        i += 1
        if switches and arg.startswith('-'):
            if arg == '-':
                switches = False
                continue
            s, p = arg, 1
            while p < len(s):
                ch = s[p].lower()
                p += 1
                nxt = s[p].lower() if p < len(s) else ''
                if ch == '-':
                    switches = False
                elif ch == 'v':
                    st.verbosity = min(st.verbosity + 1, 7)
                elif ch == 'y':
                    st.overwrite_level = min(st.overwrite_level + 1, 3)
                elif ch == 'r':
                    st.reverse_order = True
                elif ch == 'i':
                    st.ignore_checks = True
                elif ch in 'ts':
                    pass
                elif ch == 'm':
                    if nxt == 'u':
                        st.shrink_on_low_memory = True
                        p += 1
                    elif p < len(s):
                        p = parse_size(s, p, st)
                    elif i < len(argv) and argv[i][:1].isdigit():
                        s, p = argv[i], 0
                        i += 1
                        p = parse_size(s, p, st)
                    else:
                        st.block_size = DEFAULT_BLOCK
                elif ch == 'o':
                    if nxt in ('p', 's', 'd'):
                        p += 1
                        if nxt == 'p':
                            st.skip_preprocessing = True
                        elif nxt == 's':
                            st.skip_sort = True
                        else:
                            st.skip_coding = True
                elif ch == 'x':
                    if nxt == '-':
                        st.analysis = OFF
                        p += 1
                    elif nxt in ('l', 'r', 'c', 'o', 't'):
                        p += 1
                        val = ON
                        if p < len(s) and s[p] == '-':
                            val = OFF
                            p += 1
                        setattr(st, 'analysis_x' + nxt, val)
                    if st.analysis == AUTO:
                        st.analysis = ON
                elif ch == 'b':
                    if nxt == '-':
                        st.subblock_table = OFF
                        p += 1
                    elif nxt in ('c', 'b', 'r', 'l', 't', 'd'):
                        p += 1
                        val = ON
                        if p < len(s) and s[p] == '-':
                            val = OFF
                            p += 1
                        if nxt == 'c':
                            st.call_filter = val
                        elif nxt == 'b':
                            st.subblock_split = val
                    if st.subblock_table == AUTO:
                        st.subblock_table = ON
                else:
                    raise UsageError('unsupported switch -%s' % s[p - 1])
        elif archive is None:
            archive = arg if '.' in arg else arg + '.qep'
        else:
            names.append(arg)
    if archive is None:
        raise UsageError('no archive name')
    files = []
    for name in names:
        try:
            stt = os.stat(name)
        except OSError:
            stt = None
        if stt is None or not os.path.isfile(name):
            sys.stderr.write('qep_reference: skipping %s\n' % name)
            continue
        with open(name, 'rb') as f:
            data = f.read()
        files.append(FileEntry(os.fsencode(name), data, int(stt.st_ctime), int(stt.st_mtime)))
    total = sum(f.size for f in files)
    if files and total + 1 < st.block_size:
        st.block_size = total
    st.block_size = (st.block_size + 2047) // 2048 * 2048
    if st.block_size > MAX_BLOCK:
        raise UsageError('to large blocksize')
    return st, archive, files


# ---------------------------------------------------------------- bit stream

class BitWriter:
    def __init__(self, out):
        self.out = out
        self.bits = 0
        self.count = 0

    def put_bits(self, value, width):
        assert 0 <= value < (1 << width) or (value == 0 and width == 0), (value, width)
        self.bits |= value << self.count
        self.count += width
        while self.count > 8:
            self.out.append(self.bits & 0xFF)
            self.bits >>= 8
            self.count -= 8

    def finish(self):
        if self.count:
            self.out.append(self.bits & 0xFF)
        self.bits = 0
        self.count = 0


def put_u32(out, v):
    out += (v & 0xFFFFFFFF).to_bytes(4, 'little')


# ---------------------------------------------------------------- range coder

class RangeEncoder:
    def __init__(self, out):
        self.out = out
        self.start()

    def start(self):
        self.low = 0
        self.range = 0xFFFFFF
        self.pending = 0
        self.cache = 0x12

    def shift_byte(self, b):
        if b == 0xFF:
            self.pending += 1
        else:
            self.out.append(self.cache)
            self.out += b'\xff' * self.pending
            self.pending = 0
            self.cache = b

    def carry(self):
        if self.pending > 0:
            self.out.append(self.cache + 1)
            self.out += b'\x00' * (self.pending - 1)
            self.cache = 0
            self.pending = 0
        else:
            self.cache += 1
        assert self.cache <= 0xFF
        self.low &= 0xFFFFFF

    def normalize(self):
        while self.range < 65536:
            self.shift_byte((self.low >> 16) & 0xFF)
            self.range <<= 8
            self.low = (self.low << 8) & 0xFFFFFF

    def encode_symbol(self, i, freq, total):
        assert 1 <= total <= 65536 and freq[i] >= 1
        r, m = divmod(self.range, total)
        if i == 0:
            self.range = r * freq[0] + m
        else:
            self.low += m + r * sum(freq[:i])
            self.range = r * freq[i]
            if self.low >= 1 << 24:
                self.carry()
        self.normalize()

    def encode_value(self, v, total):
        assert 1 <= total <= 1 << 24 and 0 <= v < total
        for s in (24, 16, 8, 0):
            rr = (self.range << s) // total
            if rr < 1 << 24:
                break
        big = (self.low << s) + v * rr
        if (big >> (24 + s)) & 1:
            self.carry()
        for i in range(s // 8, 0, -1):
            self.shift_byte((big >> (16 + 8 * i)) & 0xFF)
        self.low = big & 0xFFFFFF
        self.range = rr
        assert 65536 <= rr < 1 << 24

    def flush(self):
        self.out.append(self.cache)
        self.out += b'\xff' * self.pending
        self.out.append((self.low >> 16) & 0xFF)
        self.out.append((self.low >> 8) & 0xFF)
        self.out.append(self.low & 0xFF)


# ---------------------------------------------------------------- symbol counts

def encode_counts(enc, counts):
    cum = [0] * 257
    for i in range(256):
        cum[i + 1] = cum[i] + counts[i]
    zero_weight, total = 8, 16
    a = 256
    while a >= 2:
        for c in range(0, 256, a):
            m = cum[c + a] - cum[c]
            if m == 0:
                continue
            low_half = cum[c + a // 2] - cum[c]
            q = (m + 2) // 4
            if q == 0:
                enc.encode_value(low_half, m + 1)
            elif q <= low_half <= m - q:
                enc.encode_symbol(0, [zero_weight, total - zero_weight], total)
                enc.encode_value(low_half - q, m - 2 * q + 1)
                zero_weight += 2
                total += 2
            else:
                enc.encode_symbol(1, [zero_weight, total - zero_weight], total)
                if low_half < q:
                    enc.encode_value(low_half, 2 * q)
                else:
                    enc.encode_value(low_half - (m - 2 * q + 1), 2 * q)
                total += 2
        a //= 2


# ---------------------------------------------------------------- distance transform

def distance_transform(data):
    """Returns (values, flags) for the n + 256 slots."""
    n = len(data)
    vals = [0] * (n + 256)
    flags = [0] * (n + 256)
    mtf = list(range(255, -1, -1))
    last = list(range(256))
    for j in range(n):
        k = 256 + j
        a = data[j]
        if mtf[0] == a:
            last[a] = k
            flags[k - 2] |= NEAR2
            flags[k - 3] |= NEAR3
            continue
        r = mtf.index(a)
        if r == 1:
            flags[k - 2] |= NEAR2
            flags[k - 3] |= NEAR3
        elif r == 2:
            flags[k - 3] |= NEAR3
        del mtf[r]
        mtf.insert(0, a)
        vals[last[a]] += k - last[a] - r
        last[a] = k
    return vals, flags


# ---------------------------------------------------------------- adaptive models

CLASS_FREQ = [
    [1112, 424, 320, 130, 35, 5, 1, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [809, 410, 347, 273, 117, 53, 11, 6, 4, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [566, 310, 387, 342, 238, 115, 44, 19, 5, 4, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [335, 235, 286, 332, 354, 271, 133, 63, 14, 8, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [212, 164, 229, 320, 383, 321, 237, 109, 38, 13, 5, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [152, 109, 200, 251, 294, 349, 294, 222, 101, 46, 9, 7, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [135, 82, 109, 181, 225, 308, 303, 280, 239, 104, 32, 21, 10, 5, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1],
    [98, 78, 103, 120, 176, 227, 278, 298, 272, 195, 112, 45, 19, 11, 5, 2, 1, 1, 1, 1, 1, 1, 1, 1],
    [101, 57, 77, 104, 129, 185, 252, 279, 280, 240, 170, 76, 50, 16, 12, 7, 4, 2, 1, 1, 1, 1, 1, 1],
    [68, 45, 70, 82, 124, 175, 189, 230, 273, 239, 212, 175, 89, 35, 22, 7, 4, 2, 1, 1, 1, 1, 1, 1],
    [53, 37, 49, 66, 76, 137, 148, 171, 206, 265, 284, 219, 158, 95, 43, 16, 10, 7, 2, 1, 1, 1, 1, 1],
    [51, 36, 47, 50, 64, 94, 80, 141, 160, 181, 219, 220, 229, 180, 110, 86, 51, 25, 12, 7, 1, 1, 1, 1],
    [1483, 279, 170, 60, 17, 7, 5, 4, 1, 6, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [1213, 331, 263, 114, 58, 26, 19, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [891, 349, 268, 189, 136, 98, 48, 24, 14, 7, 5, 4, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [663, 227, 268, 233, 239, 183, 110, 56, 22, 12, 12, 4, 4, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [498, 181, 227, 258, 246, 215, 170, 121, 63, 26, 14, 10, 3, 4, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1],
    [403, 183, 186, 216, 246, 240, 192, 145, 104, 49, 43, 17, 7, 5, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [364, 161, 186, 174, 217, 212, 198, 171, 136, 89, 60, 40, 13, 12, 4, 2, 1, 1, 1, 1, 1, 1, 1, 1],
    [271, 156, 160, 161, 180, 202, 166, 197, 177, 127, 107, 65, 26, 19, 16, 6, 3, 2, 1, 1, 1, 1, 1, 1],
    [244, 134, 123, 162, 160, 152, 167, 186, 187, 185, 121, 105, 48, 38, 12, 11, 3, 2, 2, 1, 1, 1, 1, 1],
    [210, 79, 129, 132, 121, 124, 126, 160, 205, 174, 176, 166, 113, 65, 34, 15, 10, 1, 2, 1, 1, 1, 1, 1],
    [240, 80, 106, 113, 97, 135, 132, 130, 151, 130, 135, 185, 194, 101, 44, 35, 27, 6, 1, 1, 1, 1, 1, 1],
    [172, 89, 72, 91, 70, 72, 84, 94, 112, 165, 120, 187, 220, 204, 131, 75, 44, 28, 11, 2, 1, 1, 1, 1],
    [1705, 181, 76, 28, 12, 12, 9, 5, 2, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [1543, 189, 116, 77, 39, 16, 16, 13, 10, 9, 3, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [1293, 226, 150, 111, 113, 49, 44, 18, 11, 7, 6, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [1078, 209, 162, 155, 128, 106, 70, 47, 27, 23, 11, 13, 4, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [895, 208, 169, 171, 165, 148, 98, 60, 41, 33, 28, 10, 3, 5, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1],
    [855, 172, 153, 151, 149, 115, 129, 99, 98, 51, 40, 12, 6, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1],
    [709, 194, 159, 153, 138, 132, 127, 139, 106, 73, 46, 32, 19, 6, 4, 2, 1, 1, 1, 1, 1, 1, 1, 1],
    [621, 167, 160, 141, 161, 119, 129, 132, 124, 100, 83, 42, 26, 14, 14, 5, 2, 1, 1, 1, 1, 1, 1, 1],
    [503, 162, 159, 153, 128, 117, 125, 156, 126, 131, 109, 76, 47, 20, 11, 9, 6, 2, 2, 1, 1, 1, 1, 1],
    [470, 122, 138, 122, 116, 141, 98, 126, 108, 131, 135, 137, 94, 52, 28, 13, 5, 3, 3, 1, 1, 1, 1, 1],
    [428, 139, 155, 141, 118, 97, 97, 88, 115, 115, 100, 124, 136, 85, 52, 19, 16, 10, 7, 1, 1, 1, 1, 1],
    [365, 117, 110, 106, 114, 75, 52, 93, 63, 114, 137, 138, 138, 132, 110, 83, 36, 44, 11, 5, 1, 1, 1, 1],
    [976, 356, 232, 145, 51, 57, 64, 57, 34, 15, 18, 11, 5, 4, 4, 3, 3, 2, 2, 2, 2, 2, 1, 1],
    [811, 326, 317, 202, 99, 83, 49, 45, 34, 22, 19, 15, 9, 4, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1],
    [515, 307, 314, 265, 203, 131, 90, 61, 58, 39, 27, 8, 11, 8, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [384, 201, 292, 290, 265, 239, 122, 88, 62, 28, 28, 19, 8, 5, 4, 1, 4, 1, 1, 1, 1, 1, 1, 1],
    [288, 183, 249, 267, 290, 250, 186, 113, 83, 56, 28, 19, 16, 3, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1],
    [221, 158, 214, 227, 257, 263, 211, 173, 132, 71, 47, 32, 18, 10, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1],
    [217, 124, 152, 203, 220, 226, 229, 181, 172, 118, 91, 61, 25, 13, 5, 2, 1, 1, 1, 1, 1, 1, 1, 1],
    [178, 100, 123, 161, 177, 188, 222, 230, 204, 187, 127, 64, 37, 24, 10, 6, 2, 1, 1, 1, 1, 1, 1, 1],
    [152, 67, 134, 150, 178, 168, 192, 190, 198, 187, 150, 117, 80, 46, 11, 13, 6, 2, 1, 1, 1, 1, 1, 1],
    [148, 84, 86, 133, 133, 150, 138, 155, 167, 198, 194, 173, 131, 74, 41, 14, 9, 7, 7, 1, 1, 1, 1, 1],
    [102, 44, 97, 112, 112, 133, 158, 122, 224, 144, 168, 217, 160, 73, 76, 20, 55, 20, 2, 2, 2, 2, 1, 1],
    [112, 33, 71, 89, 93, 84, 91, 111, 87, 127, 109, 156, 178, 176, 134, 150, 84, 35, 42, 67, 10, 6, 1, 1],
]
BITS1_FREQ = [1271, 777]
BITS2_FREQ = [740, 530, 404, 374]
BITS3_FREQ = [379, 320, 294, 230, 243, 200, 198, 184]
TOP_BITS_FREQ = [412, 350, 302, 297, 207, 161, 163, 156]


class FrequencyModel:
    def __init__(self, freq):
        self.freq = list(freq)
        self.symbol_count = len(self.freq)
        self.total = sum(self.freq)
        self.increment = 3

    def set_live(self, count):
        self.symbol_count = count
        self.total = sum(self.freq[:count])

    def update(self, i):
        self.total += self.increment
        self.freq[i] += self.increment
        if self.total & 8192:
            for j in range(self.symbol_count):
                self.freq[j] = (self.freq[j] + 1) >> 1
            self.total = sum(self.freq[:self.symbol_count])


class DistanceCoder:
    """Models and per-value statistics, carried through the whole archive."""

    def __init__(self):
        self.class_models = [FrequencyModel(row + [1, 1]) for row in CLASS_FREQ]
        self.bits1 = FrequencyModel(BITS1_FREQ)
        self.bits2 = FrequencyModel(BITS2_FREQ)
        self.bits3 = FrequencyModel(BITS3_FREQ)
        self.top_bits = FrequencyModel(TOP_BITS_FREQ)
        self.weight = [8] * 256
        self.sum = [128] * 256
        self.average = [0] * 256
        self.activity = 0
        self.reciprocal = [0] + [16384 // i for i in range(1, 256)]

    def start_models(self, n):
        k = bit_length(n) + 1
        for m in self.class_models:
            m.set_live(k)
        for m in (self.bits1, self.bits2, self.bits3, self.top_bits):
            m.set_live(m.symbol_count)

    def update_stats(self, a, c, r):
        self.sum[a] += 6 * c
        self.weight[a] += 6
        d = c - r
        if abs(d) > 1:
            if d > 0:
                self.weight[a] += 5 * d
                self.sum[a] += 5 * d * c
                self.activity += d
            if abs(d) > 3:
                self.weight[a] >>= 1
                self.sum[a] >>= 1
                if abs(d) > 9:
                    self.weight[a] >>= 1
                    self.sum[a] >>= 1
        if self.activity > 0:
            self.activity -= 1
        if self.weight[a] > 127:
            self.weight[a] >>= 1
            self.sum[a] >>= 1
        self.average[a] = ((self.sum[a] * self.reciprocal[self.weight[a]]) & 0xFFFFFFFF) >> 14

    def select_class_model(self, r, t, flags):
        f = min(r, 11)
        if flags & NEAR2 and t > 1:
            return f + 12 if t <= 3 else f + 24
        if flags == NEAR3 and t > 2:
            return f + 12
        if self.activity > 4:
            return f + 36
        return f

    def code_value(self, enc, model, x, trace=None):
        c = bit_length(x)
        enc.encode_symbol(c, model.freq, model.total)
        model.update(c)
        if trace is not None:
            trace.append((self.class_models.index(model), x, c))
        if c == 2:
            enc.encode_symbol(x & 1, self.bits1.freq, self.bits1.total)
            self.bits1.update(x & 1)
        elif c == 3:
            enc.encode_symbol(x & 3, self.bits2.freq, self.bits2.total)
            self.bits2.update(x & 3)
        elif c == 4:
            enc.encode_symbol(x & 7, self.bits3.freq, self.bits3.total)
            self.bits3.update(x & 7)
        elif c >= 5:
            b = (x >> (c - 4)) & 7
            enc.encode_symbol(b, self.top_bits.freq, self.top_bits.total)
            self.top_bits.update(b)
            enc.encode_value(x & ((1 << (c - 4)) - 1), 1 << (c - 4))
        return c

    def encode_distances(self, enc, data, vals, flags, counts, trace=None):
        n = len(data)
        self.start_models(n)
        self.weight = [8] * 256
        self.sum = [128] * 256
        occ = list(counts)
        for s in range(256):
            if occ[s] == 0:
                continue
            occ[s] -= 1
            v = vals[s]
            if v == 0:
                continue
            model = self.class_models[47 if self.activity > 4 else 11]
            c = self.code_value(enc, model, v - 1, trace)
            self.update_stats(s, c, 16)
        avg = self.average
        for j in range(n):
            a = data[j]
            if occ[a] == 0:
                continue
            occ[a] -= 1
            v = vals[256 + j]
            if v == 0:
                continue
            fl = flags[256 + j]
            t = avg[data[j + 1]]
            if fl == NEAR3:
                t = min(t, avg[data[j + 2]])
            r = avg[a]
            model = self.class_models[self.select_class_model(r, t, fl)]
            c = self.code_value(enc, model, v - 1, trace)
            self.update_stats(a, c, r)


# ---------------------------------------------------------------- block sort

def suffix_array(seq):
    """Suffixes in increasing order; the end of the sequence sorts below every byte."""
    n = len(seq)
    rank = [b + 1 for b in seq]
    width = max(n, 256) + 2
    k = 1
    order = list(range(n))
    while True:
        second = rank[k:] + [0] * min(k, n)
        keys = [a * width + b for a, b in zip(rank, second)]
        order.sort(key=keys.__getitem__)
        new_rank = [0] * n
        r = 0
        prev = -1
        for i in order:
            if keys[i] != prev:
                r += 1
                prev = keys[i]
            new_rank[i] = r
        rank = new_rank
        if r == n:
            return order
        k *= 2


def block_sort(data, forward, ignore_checks):
    """Returns None when refused, else (last column, primary index, counts)."""
    n = len(data)
    seq = bytes(data) if forward else bytes(data[::-1])
    c1 = [0] * 256
    for b in seq:
        c1[b] += 1
    if not ignore_checks:
        d = sum(abs(c - n // 256) for c in c1)
        if d < n // 4:
            if n <= 131072:
                return None
            c2 = [0] * 65536
            for k in range(n):
                c2[seq[k] * 256 + (seq[k + 1] if k + 1 < n else 0)] += 1
            d += sum(abs(c - n // 65536) for c in c2)
            if d < n // 2:
                return None
    order = suffix_array(seq)
    last = bytearray(n)
    primary = 0
    for r, j in enumerate(order):
        if j == 0:
            primary = r
            last[r] = seq[n - 1]
        else:
            last[r] = seq[j - 1]
    return last, primary, c1


# ---------------------------------------------------------------- content analysis

def analyse_piece(data, trace=None):
    """True when the piece is text whose lines have nearly one length."""
    n = len(data)
    cnt = [0] * 256
    for b in data:
        cnt[b] += 1
    sp = cnt[0x20]
    if 16 * sp <= n:
        return False
    if 4 * sum(cnt[0x41:0x7B]) > n:
        ranges = [(0x41, 0x7A)]
    elif 4 * (sum(cnt[0x80:0xB0]) + sum(cnt[0xE0:0xF0])) > n:
        ranges = [(0x80, 0xAF), (0xE0, 0xEF)]
    elif 4 * sum(cnt[0xC0:0x100]) > n:
        ranges = [(0xC0, 0xFF)]
    else:
        return False
    if cnt[0x0A] < n // 64 and cnt[0x0D] < n // 64:
        return False
    eol, companion = (0x0D, 0x0A) if cnt[0x0D] > cnt[0x0A] else (0x0A, 0x0D)
    limit = min(n - 1, 65536)
    lengths = [0] * 256
    starts = [0] * 256
    lines = 0
    run = 0
    for p in range(limit):
        b = data[p]
        if b != eol:
            run += 1
            continue
        lines += 1
        q = p + 1
        if data[q] == companion:
            q += 1
        # A companion as the piece's last byte leaves no line start to count.
        if q < n:
            starts[data[q]] += 1
        elif trace is not None:
            trace('companion at piece end')
        lengths[min(run, 255)] += 1
        run = 0
    tab_pairs = 0
    if starts[0x09] > lines // 16:
        for p in range(limit):
            if data[p] == 0x09 and data[p + 1] in (0x09, 0x20):
                tab_pairs += 1
    s = sum(sum(starts[lo:hi + 1]) for lo, hi in ranges)
    t = starts[0x09]
    if t > lines // 16 and t > s and t > 256 and t < 2 * tab_pairs:
        return False
    if starts[0x20] > lines // 2:
        s += starts[0x20]
    if not (s > lines // 8 and s > t and s > 256):
        return False
    c1 = sum(lengths[45:255])
    if c1 == 0:
        return False
    w1 = sum(i * lengths[i] for i in range(45, 255))
    lo = w1 // c1 - 12
    c2 = sum(lengths[lo:255])
    w2 = sum(i * lengths[i] for i in range(lo, 255))
    m2 = w2 // c2
    spread = sum(abs(i - m2) * lengths[i] for i in range(lo, 255)) // c2
    return spread <= 5


# ---------------------------------------------------------------- x86 filter

def target_hash(d):
    return ((d & 0xFF) << 4) ^ ((d >> 6) & 0x3FC) ^ ((d >> 16) & 0xFF)


def operand(data, j):
    r = int.from_bytes(data[j + 1:j + 5], 'little')
    return r - (1 << 32) if r & 0x80000000 else r


def convertible(data, j, p0, limit):
    r = operand(data, j)
    if r == 0 or data[j + 4] not in (0x00, 0xFF):
        return None
    d = p0 + j + r
    return d if 0 < d < limit else None


def filter_calls(info, data, p0, file_size):
    n = len(data)
    if n < 2048:
        return
    limit = min(file_size, 1 << 24)
    call_targets = [0] * 4096
    jump_targets = [0] * 4096
    call_follow = [0] * 256
    jump_follow = [0] * 256
    for j in range(n - 4):
        op = data[j]
        if op != 0xE8 and op != 0xE9:
            continue
        if operand(data, j) == 0:
            continue
        d = convertible(data, j, p0, limit)
        targets, follow = (call_targets, call_follow) if op == 0xE8 else (jump_targets, jump_follow)
        if d is not None:
            targets[target_hash(d)] += 1
        else:
            follow[data[j + 1]] += 1
    nc = sum(c for c in call_targets if c >= 4)
    nj = sum(c for c in jump_targets if c >= 4)
    t = n // 512
    if nc <= t:
        return

    def first_free(*tables):
        for v in range(1, 256):
            if all(tb[v] == 0 for tb in tables):
                return v
        return None

    if nj <= t:
        m = first_free(call_follow)
        if m is None:
            return
        info.call_marker, info.filter_mode = m, 3
    else:
        both = first_free(call_follow, jump_follow)
        if both is not None:
            info.call_marker = info.jump_marker = both
            info.filter_mode = 2
        else:
            m = first_free(call_follow)
            if m is None:
                return
            info.call_marker = m
            jm = first_free(jump_follow)
            if jm is not None:
                info.jump_marker, info.filter_mode = jm, 1
            else:
                info.filter_mode = 3
    j = 0
    while j + 4 < n:
        op = data[j]
        if op == 0xE8 or (op == 0xE9 and info.filter_mode in (1, 2)):
            d = convertible(data, j, p0, limit)
            if d is not None:
                data[j + 1] = info.call_marker if op == 0xE8 else info.jump_marker
                data[j + 2] = ((d >> 16) & 0xFF) ^ (0xAA if op == 0xE8 else 0x99)
                data[j + 3] = (d >> 8) & 0xFF
                data[j + 4] = d & 0xFF
                j += 5
                continue
        j += 1


def prepare_piece(st, data, entry, index, trace=None):
    info = FileInfo(len(data), index)
    if st.skip_preprocessing:
        return info
    if ON in (st.analysis, st.analysis_xr, st.analysis_xc, st.analysis_xo,
              st.analysis_xt, st.analysis_xl):
        info.fixed_lines = analyse_piece(data, trace)
    if entry.state != NOT_FILTERED and st.call_filter != OFF:
        filter_calls(info, data, -entry.state, entry.size)
    return info


# ---------------------------------------------------------------- archive writer

class ArchiveWriter:
    def __init__(self, st, files):
        self.st = st
        self.files = files
        self.out = bytearray()
        self.bw = BitWriter(self.out)
        self.enc = RangeEncoder(self.out)
        self.coder = DistanceCoder()
        self.block_size_bits = bit_length(st.block_size)
        self.file_index_bits = bit_length(len(files) - 1) if files else 0
        self.tracing = bool(os.environ.get('QEP_REFERENCE_TRACE'))

    def trace(self, text):
        if self.tracing:
            sys.stderr.write(text + '\n')

    def write_header(self):
        st, bw = self.st, self.bw
        self.out += b'QEP'
        bw.put_bits(st.block_size // 2048, 14)
        bw.put_bits(int(st.skip_preprocessing), 1)
        if not st.skip_preprocessing:
            bw.put_bits(int(st.analysis == ON), 1)
            bw.put_bits(int(st.subblock_table == ON), 1)
        bw.put_bits(int(st.skip_sort), 1)
        if not st.skip_sort:
            bw.put_bits(int(st.reverse_order), 1)
        bw.put_bits(int(st.skip_coding), 1)
        if not st.skip_preprocessing:
            bw.put_bits(int(st.call_filter != OFF), 1)
            bw.put_bits(int(st.analysis_xl != OFF), 1)
        bw.finish()
        for f in self.files:
            self.out += f.name + b'\x00'
            put_u32(self.out, f.size)
            put_u32(self.out, f.time1)
            put_u32(self.out, f.time2)
        self.out.append(0)

    def write_block(self, block, pieces):
        st, bw = self.st, self.bw
        crc = zlib.crc32(bytes(block)) if block else 1
        bw.put_bits(len(pieces) - 1, self.file_index_bits)
        filter_on = st.call_filter != OFF
        lines_on = st.analysis_xl != OFF
        for i, info in enumerate(pieces):
            entry = self.files[info.file_index]
            self.trace('piece file %d length %d mode %d call %d jump %d lines %d'
                       % (info.file_index, info.length, info.filter_mode, info.call_marker,
                          info.jump_marker, info.fixed_lines))
            bw.put_bits(info.file_index, self.file_index_bits)
            if i == len(pieces) - 1:
                whole = info.length == entry.remaining
                bw.put_bits(int(whole), 1)
                if not whole:
                    bw.put_bits(info.length, min(bit_length(entry.remaining), self.block_size_bits))
            else:
                assert info.length == entry.remaining
            bw.put_bits(1, 1)  # buffered length equals length
            entry.remaining -= info.length
            if not st.skip_preprocessing:
                if filter_on and info.length >= 2048:
                    bw.put_bits(info.filter_mode, 2)
                    if info.filter_mode == 1:
                        bw.put_bits(info.jump_marker, 8)
                        bw.put_bits(info.call_marker, 8)
                    elif info.filter_mode in (2, 3):
                        bw.put_bits(info.call_marker, 8)
                if lines_on:
                    bw.put_bits(int(info.fixed_lines), 2)
        table = st.skip_preprocessing or st.subblock_table == ON
        subblocks = [block]
        if table:
            if block:
                bw.put_bits(len(block), bit_length(len(block)))
            else:
                subblocks = []
        bw.finish()
        for sb in subblocks:
            self.encode_sub_block(sb)
        put_u32(self.out, crc)

    def encode_sub_block(self, data):
        st, bw = self.st, self.bw
        n = len(data)
        counts = None
        if not st.skip_sort:
            sorted_ = None
            if n > 0 and (n > 15 or st.ignore_checks):
                sorted_ = block_sort(data, not st.reverse_order, st.ignore_checks)
            if sorted_ is None:
                self.trace('subblock %d stored' % n)
                bw.put_bits(1, 1)
                bw.finish()
                self.out += data
                return
            data, primary, counts = sorted_
            self.trace('subblock %d sorted' % n)
            bw.put_bits(0, 1)
            bw.put_bits(primary, bit_length(n))
            bw.finish()
        if st.skip_coding:
            self.out += data
            return
        if counts is None:
            counts = [0] * 256
            for b in data:
                counts[b] += 1
        self.enc.start()
        encode_counts(self.enc, counts)
        vals, flags = distance_transform(data)
        coded = [] if self.tracing else None
        self.coder.encode_distances(self.enc, data, vals, flags, counts, coded)
        self.enc.flush()
        if coded is not None:
            groups = ''.join(sorted({str(m // 12) for m, _, _ in coded}))
            top = max((c for _, _, c in coded), default=0)
            self.trace('subblock %d coded values %d model groups %s top class %d'
                       % (n, len(coded), groups or '-', top))

    def run(self):
        st, files = self.st, self.files
        self.write_header()
        bs = st.block_size
        total = sum(f.size for f in files)
        next_file, taken, stored = 0, 0, 0
        while True:
            block = bytearray()
            pieces = []
            while next_file < len(files) and not (len(block) >= bs and len(block) != 0):
                f = files[next_file]
                if taken == 0:
                    if len(block) > 0 and len(block) + f.size > bs:
                        if f.size <= bs // 2 or total - stored <= bs:
                            break
                    f.state = 0
                elif f.state != NOT_FILTERED:
                    f.state = -taken
                first = taken == 0
                rest = f.size - taken
                n = rest if rest <= bs - len(block) else bs - len(block)
                piece = bytearray(f.data[taken:taken + n])
                if first:
                    candidate = (st.call_filter != OFF and n >= 512
                                 and (piece[:2] in (b'MZ', b'ZM') or piece[1:4] == b'ELF'))
                    if not candidate and st.call_filter != ON:
                        f.state = NOT_FILTERED
                stored += n
                pieces.append(prepare_piece(st, piece, f, next_file,
                                            self.trace if self.tracing else None))
                block += piece
                if n == rest:
                    next_file += 1
                    taken = 0
                else:
                    taken += n
            if pieces:
                self.write_block(block, pieces)
            if next_file >= len(files):
                break
        return bytes(self.out)


def settle(st):
    if st.call_filter == AUTO and st.subblock_table != ON:
        st.call_filter = OFF
    if st.analysis_xl == AUTO and st.analysis != ON:
        st.analysis_xl = OFF


def main(argv):
    if len(argv) == 2 and argv[1] == '--self-test':
        return self_test()
    try:
        st, archive, files = parse_command_line(argv)
    except UsageError as e:
        sys.stderr.write('qep_reference: %s\n' % e)
        return 1
    settle(st)
    if not files:
        sys.stderr.write('qep_reference: no file to pack\n')
        return 1
    if st.overwrite_level == 0 and os.path.exists(archive):
        sys.stderr.write('qep_reference: output file %s exists\n' % archive)
        return 1
    data = ArchiveWriter(st, files).run()
    with open(archive, 'wb') as f:
        f.write(data)
    return 0


# ---------------------------------------------------------------- self test

def self_test():
    failures = []
    checks = []

    def check(what, got, want):
        checks.append(what)
        if got != want:
            failures.append('%s: got %r, want %r' % (what, got, want))

    check('class rows', [sum(r) for r in CLASS_FREQ], [2047] * 48)
    check('class minimum', min(min(r) for r in CLASS_FREQ), 1)
    check('small sums', [sum(BITS1_FREQ), sum(BITS2_FREQ), sum(BITS3_FREQ), sum(TOP_BITS_FREQ)],
          [2048] * 4)

    # Bit writer: 5 in 3 bits then 33 in 6 bits.
    out = bytearray()
    bw = BitWriter(out)
    bw.put_bits(5, 3)
    bw.put_bits(33, 6)
    check('bits before finish', bytes(out), b'\x0d')
    bw.finish()
    check('bits', bytes(out), b'\x0d\x01')

    # Default archive header.
    st = Settings()
    st.block_size = DEFAULT_BLOCK
    settle(st)
    w = ArchiveWriter(st, [])
    w.write_header()
    check('default header', bytes(w.out[:6]), b'QEP\x00\x04\x11')

    check('crc', zlib.crc32(b'123456789'), 0xCBF43926)

    # Range coder.
    out = bytearray()
    enc = RangeEncoder(out)
    enc.flush()
    check('empty stream', bytes(out), b'\x12\x00\x00\x00')
    out = bytearray()
    enc = RangeEncoder(out)
    enc.range = 65537
    enc.encode_symbol(0, [1, 1], 2)
    check('index 0 width', enc.range, 32769 << 8)
    enc = RangeEncoder(bytearray())
    enc.encode_value(0, 1)
    check('total 1', (enc.low, enc.range, len(enc.out)), (0, 0xFFFFFF, 0))
    out = bytearray()
    enc = RangeEncoder(out)
    enc.encode_value(0x123456, 1 << 24)
    check('total 2^24 moves three bytes', (enc.range, len(out) + enc.pending), (0xFFFFFF, 3))

    # Block sort.
    for text, fwd, want, p in [(b'banana', True, b'nnbaaa', 3), (b'banana', False, b'nnbaaa', 2),
                               (b'abracadabra', True, b'rdarcaaaabb', 2),
                               (b'abracadabra', False, b'bdbcarraaaa', 4),
                               (b'aaaa', True, b'aaaa', 3), (b'x', True, b'x', 0)]:
        last, primary, _ = block_sort(bytearray(text), fwd, True)
        check('sort %r %s' % (text, fwd), (bytes(last), primary), (want, p))
    uniform = bytearray(b for b in range(256) for _ in range(4))
    check('uniform refused', block_sort(uniform, True, False), None)
    check('uniform sorted under -i', block_sort(uniform, True, True) is not None, True)

    # Counts example: trace the values coded.
    class Tracer:
        def __init__(self):
            self.log = []

        def encode_symbol(self, i, freq, total):
            self.log.append(('flag', i, tuple(freq), total))

        def encode_value(self, v, total):
            self.log.append(('value', v, total))

    counts = [0] * 256
    counts[97], counts[98], counts[99], counts[100], counts[114] = 5, 2, 1, 1, 2
    tr = Tracer()
    encode_counts(tr, counts)
    values = [(e[1], e[2]) for e in tr.log if e[0] == 'value']
    check('count values', values, [(5, 6), (0, 6), (0, 6), (3, 6), (3, 4), (1, 2), (2, 4), (1, 2),
                                   (3, 5), (1, 2), (0, 2), (0, 2), (1, 2), (1, 2), (1, 2)])
    flags = [(e[1], e[2][0], e[3]) for e in tr.log if e[0] == 'flag']
    check('count flags', flags, [(1, 8, 16), (1, 8, 18), (1, 8, 20), (1, 8, 22), (1, 8, 24),
                                 (1, 8, 26), (1, 8, 28), (1, 8, 30), (0, 8, 32), (1, 10, 34),
                                 (1, 10, 36), (0, 10, 38), (1, 12, 40)])

    # Distance transform example.
    seq = b'rdarcaaaabb'
    vals, fl = distance_transform(seq)
    check('first occurrences', {s: vals[s] for s in range(256) if vals[s]},
          {97: 3, 98: 9, 99: 4, 100: 2, 114: 1})
    check('position slots', [(vals[256 + j], fl[256 + j]) for j in range(11)],
          [(1, 2), (0, 0), (1, 2), (0, 2), (0, 3), (0, 3), (0, 1), (0, 2), (0, 1), (0, 0), (0, 0)])

    # Distance coding example.
    coder = DistanceCoder()
    counts = [0] * 256
    for b in seq:
        counts[b] += 1
    trace = []
    coder.encode_distances(RangeEncoder(bytearray()), seq, vals, fl, counts, trace)
    check('coded values', trace, [(11, 2, 2), (11, 8, 4), (11, 3, 2), (11, 1, 1), (11, 0, 0),
                                  (22, 0, 0), (23, 0, 0)])
    check('averages', [coder.average[b] for b in b'abcdr'], [4, 12, 11, 10, 4])
    check('activity', coder.activity, 0)

    # Statistics updates from the reset state.
    for c, r, want in [(20, 16, (17, 324, 19, 3)), (0, 16, (3, 32, 10, 0)),
                       (17, 16, (14, 230, 16, 0)), (18, 16, (24, 416, 17, 1))]:
        coder = DistanceCoder()
        coder.update_stats(5, c, r)
        check('stats %d' % c, (coder.weight[5], coder.sum[5], coder.average[5], coder.activity), want)

    # Model halving on bit 13.
    m = FrequencyModel([8187, 1, 1, 1])
    m.update(0)
    check('halving', (m.freq, m.total), ([4095, 1, 1, 1], 4098))

    # Filter example.
    data = bytearray(4096)
    info = FileInfo(len(data), 0)
    for k in range(9):
        at = 100 + 20 * k
        data[at] = 0xE8
        data[at + 1:at + 5] = (0x800 - at).to_bytes(4, 'little')
    filter_calls(info, data, 0, 4096)
    check('nine calls', (info.filter_mode, info.call_marker, bytes(data[100:105])),
          (3, 1, bytes([0xE8, 1, 0xAA, 0x08, 0x00])))
    data = bytearray(4096)
    info = FileInfo(len(data), 0)
    for k in range(8):
        at = 100 + 20 * k
        data[at] = 0xE8
        data[at + 1:at + 5] = (0x800 - at).to_bytes(4, 'little')
    filter_calls(info, data, 0, 4096)
    check('eight calls', info.filter_mode, 0)

    # Line analysis: 60 letters and spaces, CR LF.
    line = (b'abcde fghij ' * 5) + b'\r\n'
    check('fixed lines', analyse_piece(bytearray(line * 400)), True)
    line = (b'abcde fghij ' * 5 + b'abc') + b'\r\n'
    check('lines of 63', analyse_piece(bytearray(line * 400)), False)

    # Command line sizes.
    for sw, want in [('-m1.5m', 1572861), ('-m2.25m', 2359291), ('-m512k', 524288),
                     ('-m0.5k', 510), ('-m2.5', 2), ('-m0', DEFAULT_BLOCK), ('-mk', DEFAULT_BLOCK)]:
        s = Settings()
        parse_size(sw, 2, s)
        check('size ' + sw, s.block_size, want)

    for f in failures:
        print('FAIL', f)
    print('%d passed, %d failed' % (len(checks) - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
