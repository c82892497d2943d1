"""CPython's own pickle timed on the bytes the C++ benchmark wrote, one
round per command line on stdin ("loads <n>" or "dumps <n>"): prints the
wall and process CPU seconds of n calls, timed by timeit's compiled loop.
First line out: whether pickle.dumps(pickle.loads(data), 4) gives the very
bytes back (1 or 0)."""
import pickle
import sys
import time
import timeit

with open(sys.argv[1], "rb") as f:
    data = f.read()
obj = pickle.loads(data)
print(int(pickle.dumps(obj, protocol=4) == data), flush=True)
timers = {
    "loads": timeit.Timer("loads(data)", globals={"loads": pickle.loads, "data": data}),
    "dumps": timeit.Timer("dumps(obj, 4)", globals={"dumps": pickle.dumps, "obj": obj}),
}
for line in sys.stdin:
    op, n = line.split()
    c0 = time.process_time()
    wall = timers[op].timeit(int(n))
    print(wall, time.process_time() - c0, flush=True)
