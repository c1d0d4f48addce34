#!/usr/bin/env python3
"""Makes the committed archive suite: small archives of every payload form,
filter mode and layout, and damaged ones, each with what extracting it must
give (status, messages, files as names, sizes and FNV-1a hashes).

    python3 tests/archives/make_archives.py build/qep

The archives are made once and committed; the tests replay them and never
remake them, so a change that alters archive bytes or their reading shows.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, '..', '..', '..', 'shared', 'corpus')
if not os.path.isdir(CORPUS):
    CORPUS = '/work/shared/corpus'


def fnv1a(data):
    h = 0xcbf29ce484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def corpus(name):
    with open(os.path.join(CORPUS, name), 'rb') as f:
        return f.read()


def instruction(code, at, op, operand):
    code[at] = op
    code[at + 1:at + 5] = (operand & 0xFFFFFFFF).to_bytes(4, 'little')


def synthetic_code(jumps, seed):
    """An executable-looking piece whose calls (and jumps) reach a few targets."""
    code = bytearray(b'\x90' * 8192)
    code[0:2] = b'MZ'
    plan = [(0xE8, k % 4) for k in range(200)]
    if jumps:
        plan += [(0xE9, 4 + k % 4) for k in range(200)]
    plan += [(0xE8, -v) for v in range(1, 129)]
    if jumps:
        plan += [(0xE9, -v) for v in range(129, 256)]
    random.Random(seed).shuffle(plan)
    at = 64
    for op, what in plan:
        if what >= 0:
            instruction(code, at, op, 0x1800 + 0x40 * what - at)
        else:
            instruction(code, at, op, (-what) | 0x33221100)
        at += 8
    return bytes(code)


def fixed_lines():
    words = corpus('canterbury/alice29.txt').split()
    lines = []
    i = 0
    while len(lines) < 300:
        line = b''
        while len(line) < 58:
            line += words[i % len(words)] + b' '
            i += 1
        lines.append(line[:58].ljust(58) + b'\r\n')
    return b''.join(lines)


def inputs():
    rnd = random.Random(5)
    alice = corpus('canterbury/alice29.txt')
    dll = corpus('exe/libstdc++-6.dll')
    return {
        'alice.txt': alice[:24000],
        'fields.c': corpus('canterbury/fields.c'),
        'xargs.1': corpus('canterbury/xargs.1'),
        'dll40.exe': dll[:40000],
        'mode1.exe': synthetic_code(True, 77),
        'mode3.exe': synthetic_code(False, 78),
        'lines.txt': fixed_lines(),
        'rand5k.bin': bytes(rnd.getrandbits(8) for _ in range(5000)),
        'runs.bin': b'a' * 3000 + b'b' * 100 + b'a' * 900,
        'empty': b'',
        'one': b'x',
        'sub/dir/nested.txt': alice[30000:33700],
    }


def run(qep, args, cwd):
    p = subprocess.run([qep] + args, cwd=cwd, capture_output=True)
    return p.returncode, p.stdout, p.stderr


def main():
    qep = os.path.abspath(sys.argv[1])
    files = inputs()
    work = tempfile.mkdtemp()
    for name, data in files.items():
        os.makedirs(os.path.join(work, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(work, name), 'wb') as f:
            f.write(data)
    many = os.path.join(work, 'many')
    os.makedirs(many)
    many_names = []
    for i in range(300):
        name = 'many/f%03d.txt' % i
        with open(os.path.join(work, name), 'wb') as f:
            f.write(files['alice.txt'][i * 37:i * 37 + 40 + i % 13])
        many_names.append(name)

    every = sorted(n for n in files)
    sound = [
        ('default', [], every),
        ('reverse', ['-r'], every),
        ('analysis-lines', ['-x'], ['lines.txt', 'alice.txt', 'fields.c']),
        ('no-analysis', ['-x-'], every),
        ('unsorted', ['-os'], every),
        ('raw-sorted', ['-od'], every),
        ('raw', ['-os', '-od'], every),
        ('no-preparation', ['-op'], every),
        ('no-table', ['-b-'], every),
        ('filter-every-file', ['-bc'], ['mode1.exe', 'mode3.exe', 'dll40.exe', 'alice.txt']),
        ('filter-none', ['-bc-'], ['mode1.exe', 'dll40.exe']),
        ('small-blocks', ['-m4k'], every),
        ('small-blocks-reverse-raw', ['-m2k', '-r', '-od'], every),
        ('sort-random', ['-i'], ['rand5k.bin', 'one']),
        ('many-files', [], many_names),
    ]
    manifest = []
    for name, switches, names in sound:
        arc = os.path.join(work, name + '.qep')
        status, _, err = run(qep, switches + [arc] + names, work)
        assert status == 0, (name, err)
        shutil.copy(arc, os.path.join(HERE, name + '.qep'))
        manifest.append('archive %s.qep' % name)
        manifest.append('made %s' % ' '.join(switches + [name] + (names if len(names) < 20 else ['many/*'])))
        manifest.append('status 0')
        for n in names:
            data = files[n] if n in files else open(os.path.join(work, n), 'rb').read()
            manifest.append('file %s %d %016x' % (n, len(data), fnv1a(data)))
        manifest.append('')

    # Damaged archives, made from the sound ones. What extracting them gives
    # is recorded from this program's run and checked here by eye and by the
    # asserts: a damaged archive never ends with status 0.
    def damaged(name, source, make, extract=()):
        data = open(os.path.join(HERE, source + '.qep'), 'rb').read()
        arc = os.path.join(HERE, name + '.qep')
        with open(arc, 'wb') as f:
            f.write(make(data))
        x = tempfile.mkdtemp()
        status, out, err = run(qep, ['-d'] + list(extract) + [arc], x)
        assert status == 1, (name, status, err)
        manifest.append('archive %s.qep' % name)
        manifest.append('made from %s.qep' % source)
        if extract:
            manifest.append('extract %s' % ' '.join(extract))
        manifest.append('status %d' % status)
        for line in err.decode().replace(arc, '{archive}').split('\n'):
            if line.strip():
                manifest.append('message %s' % line.strip())
        for n in every:
            path = os.path.join(x, n)
            if os.path.isfile(path) and open(path, 'rb').read() == files[n]:
                manifest.append('file %s %d %016x' % (n, len(files[n]), fnv1a(files[n])))
        manifest.append('')
        shutil.rmtree(x)

    def flip(at):
        return lambda d: d[:at] + bytes([d[at] ^ 0x10]) + d[at + 1:]

    # Where the first block starts: magic, header, then the table's entries.
    def first_block(data):
        i = 6
        while data[i] != 0:
            i = data.index(0, i) + 13
        return i + 1

    damaged('cut-in-table', 'default', lambda d: d[:20])
    damaged('not-an-archive', 'default', lambda d: b'QEX' + d[3:])
    damaged('cut-after-table', 'default', lambda d: d[:first_block(d)])
    damaged('flipped-payload', 'default', lambda d: flip(len(d) // 2)(d))
    damaged('flipped-payload-i', 'default', lambda d: flip(len(d) // 2)(d), ['-i'])
    # A stored name that would leave the directory is never written.
    damaged('unsafe-name', 'default', lambda d: d.replace(b'alice.txt\0', b'../al.txt\0', 1))
    for form in ('raw', 'unsorted', 'raw-sorted', 'default'):
        # Without -i the cut block fails its check; with -i it is salvage:
        # written, but its files are incomplete.
        cut = lambda d: d[:first_block(d) + (len(d) - first_block(d)) // 2]
        damaged('cut-payload-%s' % form, form, cut)
        damaged('cut-payload-%s-i' % form, form, cut, ['-i'])
    shutil.rmtree(work)
    with open(os.path.join(HERE, 'cases.txt'), 'w') as f:
        f.write('# Made by make_archives.py; see there for what each case holds.\n\n')
        f.write('\n'.join(manifest))


if __name__ == '__main__':
    main()
