"""Throughput of _vistanmorph.apply beside a plain copy of the same bytes.

Applies a 3x3 LUT (8-connected erosion) to a 4096 x 4096 "L" image and,
in the same run, copies the input block to the output block with memcpy.
Prints megapixels per second for both and the time ratio apply / copy.

Run with PYTHONPATH=<build>/python, or build the bench_vistanmorph target.
"""
import ctypes
import random
import sys
import time

import _vistanmorph
import Vistan
from Vistan import Morph

SIZE = 4096
ROUNDS = 7


def best_of(fn):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def block_of(image):
    return ctypes.c_void_p.from_address(image.address + 64).value


def main():
    rng = random.Random(5)
    src = Vistan.new("L", (SIZE, SIZE))
    src.frombytes(bytes(rng.choice((0, 255)) for _ in range(SIZE)) * SIZE)
    dst = Vistan.new("L", (SIZE, SIZE))
    lut = Morph.build_lut("erosion")
    nbytes = SIZE * SIZE
    memcpy = ctypes.CDLL(None).memcpy
    memcpy.argtypes = (ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
    src_block, dst_block = block_of(src), block_of(dst)

    t_apply = best_of(lambda: _vistanmorph.apply(lut, src.address, dst.address))
    t_copy = best_of(lambda: memcpy(dst_block, src_block, nbytes))
    mpix = nbytes / 1e6
    print("image            %d x %d (best of %d)" % (SIZE, SIZE, ROUNDS))
    print("apply            %8.1f Mpixel/s  %7.2f ms" % (mpix / t_apply, t_apply * 1e3))
    print("memcpy           %8.1f Mpixel/s  %7.2f ms" % (mpix / t_copy, t_copy * 1e3))
    print("apply / memcpy   %8.2f x" % (t_apply / t_copy))
    return 0


if __name__ == "__main__":
    sys.exit(main())
