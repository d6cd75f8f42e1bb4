# A small Python workload for the preload test: strings, dicts, lists,
# json, sorting, a few threads, and a large bytearray that grows. Its output
# is the same whatever allocator serves the interpreter.
import hashlib
import json
import threading

def build(seed):
    table = {}
    for i in range(20000):
        key = "k%d-%d" % (seed, (i * 7919) % 10007)
        table.setdefault(key, []).append(i * seed)
    return table

def digest(value):
    return hashlib.sha256(json.dumps(value, sort_keys=True).encode()).hexdigest()[:16]

results = [None] * 4
def work(index):
    table = build(index + 1)
    results[index] = digest(sorted(table.items())[:500])

threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for i, r in enumerate(results):
    print("thread", i, r)

grown = bytearray()
for i in range(3000):
    grown += bytes([i % 251]) * (i % 97 + 1)
print("bytearray", len(grown), hashlib.sha256(grown).hexdigest()[:16])
words = sorted(set(("w%x" % (i * 2654435761 % (1 << 32))) for i in range(100000)))
print("words", len(words), words[0], words[-1])
