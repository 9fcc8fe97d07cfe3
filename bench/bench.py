#!/usr/bin/env python3
"""Side-by-side figures for tolvek_yaml, each a ratio measured in this run
under this interpreter: medians of several rounds after a warm-up.  Exits
non-zero when a figure misses its target.

    make bench                                  # every interpreter
    make bench-one PY=/path/to/python3.11 BENCH=loads   # the load shapes alone

The plain-Python baseline of the merge is the reference model the
differential tests use (tests/merge_model.py); the compiled peer is that
same model compiled by Cython (requirements/bench.txt).  The floor is the least
work the rules can take: bench/floor.cpp, the rules for exact dicts and
lists with no argument tests, late binding, recursion guard or index,
compiled by this script for its run (with $CXX, else g++).

The load shapes are layered configuration trees, written to a temporary
folder and loaded as one walked folder, each at two sizes: the load beside
a bare round-trip parse of the same files and beside the same load done by
the model, in CPU time (the best of a few rounds: these runs take seconds,
and the machine is shared).  The preview command is timed on the same trees
when it runs here.
"""

import gc
import importlib.machinery
import importlib.util
import os
import platform
import random
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import tracemalloc

from ruamel.yaml import YAML

import merge_model
import tolvek_yaml

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 7
WARMUP = 2


def timed_once(run, prepare=lambda: None):
    """Seconds of one `run(prepared)`, with `prepare()` outside the clock
    and the collector held off while it runs."""
    prepared = prepare()
    gc.collect()
    gc.disable()
    start = time.perf_counter()
    run(prepared)
    elapsed = time.perf_counter() - start
    gc.enable()
    return elapsed


def median_time(run, prepare=lambda: None, rounds=ROUNDS):
    """Median seconds of `run(prepared)` after a warm-up."""
    for _ in range(WARMUP):
        timed_once(run, prepare)
    return statistics.median(timed_once(run, prepare) for _ in range(rounds))


def side_by_side(first, second, prepare=lambda: None, rounds=ROUNDS):
    """Median times of two runs, after a warm-up of both, taken in
    alternating rounds so that drift of the machine hits both alike."""
    for _ in range(WARMUP):
        timed_once(first, prepare)
        timed_once(second, prepare)
    a, b = [], []
    for _ in range(rounds):
        a.append(timed_once(first, prepare))
        b.append(timed_once(second, prepare))
    return statistics.median(a), statistics.median(b)


# ---- data -----------------------------------------------------------------------


def wide_tree():
    source = {f"key{i}": i for i in range(100_000)}
    destination = {f"key{i}": -i for i in range(0, 100_000, 2)}
    return source, destination


def deep_tree():
    def nest(depth, leaf):
        tree = {"leaf": leaf, "level": depth}
        for level in range(depth):
            tree = {"level": level, "child": tree, "note": f"n{level}"}
        return tree

    return nest(500, 1), nest(500, 2)


def service(index, site):
    return {
        "name": f"svc{index}",
        "host": f"svc{index}.{site}.internal",
        "port": 8000 + index,
        "tags": [f"t{index % 5}", "managed"],
    }


def realistic_documents():
    documents = []
    for doc in range(50):
        documents.append(
            {
                "app": {
                    "name": "inventory",
                    "log_level": ["info", "warning", "debug"][doc % 3],
                    "limits": {"rpm": 100 * doc, "burst": doc},
                    f"layer{doc}": {"enabled": True, "weight": doc / 10},
                },
                "services": [service(i, "site") for i in range(doc % 7, doc % 7 + 20)],
                "features": [f"feature{(doc + k) % 30}" for k in range(10)],
                "hosts": {f"host{h}": {"ip": f"10.0.{doc}.{h}", "roles": ["web"]} for h in range(10)},
            }
        )
    return documents


def list_heavy_tree():
    source = {f"list{k}": [f"item{(k * 7 + i) % 400}" for i in range(600)] for k in range(20)}
    destination = {f"list{k}": [f"item{(k * 3 + i) % 400}" for i in range(300)] for k in range(20)}
    return source, destination


def equivalent_items(count):
    def items():
        return [{"name": f"svc{i}", "port": 8000 + i, "host": "shared.internal"} for i in range(count)]

    return {"services": items()}, {"services": items()}


def write_tree(root, files=200):
    """A directory tree of realistic configuration files."""
    documents = realistic_documents()
    paths = []
    for index in range(files):
        folder = os.path.join(root, f"group{index % 8}", f"part{index % 3}")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"conf{index}.yaml")
        with open(path, "w") as file:
            YAML().dump(documents[index % len(documents)], file)
        paths.append(path)
    return paths


def compile_extension(name, source, folder):
    """A C++ source compiled (with $CXX, else g++) and imported as `name`."""
    target = os.path.join(folder, name + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = shlex.split(os.environ.get("CXX", "g++"))
    subprocess.run(
        [*compiler, "-std=c++17", "-O2", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
         "-o", target, source],
        check=True,
    )
    spec = importlib.util.spec_from_file_location(
        name, target, loader=importlib.machinery.ExtensionFileLoader(name, target)
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def build_floor(folder):
    """bench/floor.cpp as the module merge_floor."""
    return compile_extension("merge_floor", os.path.join(HERE, "floor.cpp"), folder)


def build_peer(folder):
    """The compiled peer: the plain-Python model of the rules, the very
    same code, compiled to C++ by Cython, as the module merge_peer."""
    source = os.path.join(folder, "merge_peer.py")
    shutil.copyfile(merge_model.__file__, source)
    generated = os.path.join(folder, "merge_peer.cpp")
    subprocess.run(
        [sys.executable, "-m", "cython", "-3", "--cplus", "-o", generated, source], check=True
    )
    return compile_extension("merge_peer", generated, folder)


# ---- figures --------------------------------------------------------------------


def batched(make, count):
    """`count` fresh pairs from `make`, merged one after another in one
    timed run: a merge of a few dozen microseconds, timed alone, measures
    the clock and a cache the collection before it has just emptied."""
    return lambda: [make() for _ in range(count)]


def each(merge):
    def run(pairs):
        for pair in pairs:
            merge(*pair)

    return run


def figure_over_floor(floor, name, make, target=None, batch=1):
    """The module's time over the floor's on the same shape."""
    floor_time, module_time = side_by_side(
        each(floor.merge_dict), each(tolvek_yaml.merge_dict), batched(make, batch)
    )
    return f"merge_dict / floor, {name}", module_time / floor_time, "<=", target


def realistic_pair():
    """The realistic documents folded into one, then the fold of all but
    the last as destination and the last as source."""
    documents = realistic_documents()
    destination = {}
    for document in documents[:-1]:
        merge_model.merge_dict(document, destination)
    return documents[-1], destination


def figure_merge(name, make, batch=1):
    # merging changes the destination: fresh trees for every round
    model, module = side_by_side(
        each(merge_model.merge_dict), each(tolvek_yaml.merge_dict), batched(make, batch)
    )
    return f"merge_dict vs Python model, {name}", model / module, ">=", 20


def fold(merge):
    def run(docs):
        result = {}
        for doc in docs:
            merge(doc, result)

    return run


def figure_realistic():
    model, module = side_by_side(
        fold(merge_model.merge_dict), fold(tolvek_yaml.merge_dict), realistic_documents
    )
    return "merge_dict vs Python model, realistic (50 documents)", model / module, ">=", 20


def figure_peer(peer):
    compiled, module = side_by_side(
        fold(peer.merge_dict), fold(tolvek_yaml.merge_dict), realistic_documents
    )
    return "merge_dict vs compiled peer, realistic (50 documents)", compiled / module, ">=", 3.5


def figure_floor():
    source = {f"key{i}": i for i in range(100_000)}
    update, merge = side_by_side(lambda _: {}.update(source), lambda _: tolvek_yaml.merge_dict(source, {}))
    return "merge_dict / dict.update, 100,000 new keys", merge / update, "<=", 2


def figure_loading(paths, root):
    def bare(_):
        for path in paths:
            with open(path) as file:
                YAML().load(file.read())

    bare_time, load_time = side_by_side(bare, lambda _: tolvek_yaml.load_yaml_files([root]), rounds=9)
    return "load_yaml_files / bare parse, 200 files", load_time / bare_time, "<=", 1.05


def figure_scaling():
    # Alternating rounds, and more of them: the small case takes about a
    # millisecond, where the machine's jitter shows most.
    merge = lambda pair: tolvek_yaml.merge_dict(*pair)  # noqa: E731
    small, large = [], []
    for _ in range(WARMUP):
        timed_once(merge, lambda: equivalent_items(1_000))
        timed_once(merge, lambda: equivalent_items(10_000))
    for _ in range(3 * ROUNDS):
        small.append(timed_once(merge, lambda: equivalent_items(1_000)))
        large.append(timed_once(merge, lambda: equivalent_items(10_000)))
    small, large = statistics.median(small), statistics.median(large)
    return "list items N=10,000 / N=1,000", large / small, "<=", 12


def peak(run):
    gc.collect()
    tracemalloc.start()
    kept = run()
    _, top = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del kept
    return top


def figure_memory(paths, root):
    def documents_alone():
        documents = []
        for path in paths:
            with open(path) as file:
                reader = YAML()
                reader.preserve_quotes = True
                documents.append(reader.load(file.read()))
        return documents

    alone = peak(documents_alone)
    loaded = peak(lambda: tolvek_yaml.load_yaml_files([root]))
    return "peak memory load_yaml_files / documents alone", loaded / alone, "<=", 1.1


# ---- load shapes --------------------------------------------------------------------
#
# Trees as layered configurations grow: many files adding to shared lists.
# The loader keeps the reader's own containers and scalar types, so these
# merges meet CommentedMap, CommentedSeq and the quoted string types, not
# the built-in types of the figures above.

LOAD_ROUNDS = 3
# A measurement stops taking rounds once it has spent this many CPU
# seconds: the slowest shapes take many seconds a round.
LOAD_BUDGET = 8.0
# Short runs are noisier: they take more rounds, up to this many, while
# they have spent less than this many seconds.
MOST_ROUNDS, SHORT_BUDGET = 10, 2.0


def more_rounds(taken):
    """Whether a measurement takes another round."""
    spent = sum(taken)
    if spent >= LOAD_BUDGET:
        return False
    return len(taken) < LOAD_ROUNDS or (spent < SHORT_BUDGET and len(taken) < MOST_ROUNDS)
SMALL, LARGE = 50, 200


def shape_new_users(files):
    """Every file adds 10 users with new names to one shared list."""
    def text(index):
        users = "".join(f"- name: u{index}_{i}\n  uid: {1000 + index * 10 + i}\n  shell: \"/bin/bash\"\n"
                        for i in range(10))
        return f"users:\n{users}"

    return [text(index) for index in range(files)]


def shape_overlays(users, overlays=40):
    """A base file of `users` users, then overlays that each give every
    user one more field.  The field is a nested mapping: a scalar field the
    base item lacks would leave each item with a scalar entry the other
    lacks, and the overlay's item would be appended, not merged."""
    base = "".join(f"- name: u{i}\n  uid: {1000 + i}\n  shell: \"/bin/bash\"\n" for i in range(users))
    texts = [f"users:\n{base}"]
    for layer in range(overlays):
        items = "".join(f"- name: u{i}\n  layer{layer}: {{level: {layer}, note: \"l{layer}\"}}\n"
                        for i in range(users))
        texts.append(f"users:\n{items}")
    return texts


def shape_quoted_scalars(files):
    """Every file adds 10 new quoted strings to one shared list."""
    return ["tags:\n" + "".join(f"- \"t{index}_{i}\"\n" for i in range(10)) for index in range(files)]


def shape_service_pool(files):
    """Every file names 10 services drawn from a pool as large as the count
    of files, so names repeat across files; each service has a list of
    ports that grows as its files meet."""
    draw = random.Random(files)
    texts = []
    for index in range(files):
        services = "".join(
            f"- name: svc{j}\n  host: svc{j}.internal\n  ports: [{8000 + j}, {9000 + index % 7}]\n"
            for j in draw.sample(range(files), 10)
        )
        texts.append(f"services:\n{services}")
    return texts


LOAD_SHAPES = [
    ("new users, 10 a file", shape_new_users, "files"),
    ("overlays on a base of N users (41 files)", shape_overlays, "users"),
    ("quoted scalars, 10 a file", shape_quoted_scalars, "files"),
    ("services from a shared pool", shape_service_pool, "files"),
]


def write_texts(folder, texts):
    os.makedirs(folder)
    for index, text in enumerate(texts):
        with open(os.path.join(folder, f"conf{index:04}.yaml"), "w") as file:
            file.write(text)


def walked_files(folder):
    """The files load_yaml_files loads from the folder, in its order: the
    walk's, top-down, each directory's files in listing order."""
    paths = []
    for directory, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(directory, name)
            if ".yaml" in path or ".yml" in path:
                paths.append(path)
    return paths


def parse_documents(folder):
    """What the loader parses, kept: one round-trip reader per file, quotes
    preserved."""
    documents = []
    for path in walked_files(folder):
        with open(path) as file:
            reader = YAML()
            reader.preserve_quotes = True
            documents.append(reader.load(file.read()))
    return documents


def model_load(folder):
    """The load done by the model: the same parse, then its merge_dict."""
    result = {}
    for document in parse_documents(folder):
        merge_model.merge_dict(document, result)
    return result


def cpu_time(run):
    gc.collect()
    start = time.process_time()
    kept = run()
    elapsed = time.process_time() - start
    del kept
    return elapsed


def best_cpu_times(runs):
    """The best CPU time of each run, taken in alternating rounds for as
    long as more_rounds says."""
    times = [[] for _ in runs]
    for _ in range(MOST_ROUNDS):
        for run, taken in zip(runs, times):
            if more_rounds(taken):
                taken.append(cpu_time(run))
    return [min(taken) for taken in times]


class Preview:
    """The preview command, run as `python -m tolvek_yaml_show FOLDER`; its
    own work is the child's CPU time less that of a run on an empty folder
    (start-up and imports).  Unavailable when that run fails."""

    def __init__(self, scratch):
        self.reason = None
        self.empty = os.path.join(scratch, "empty")
        os.makedirs(self.empty, exist_ok=True)
        try:
            self.startup = min(self._child_time(self.empty) for _ in range(MOST_ROUNDS // 2))
        except (OSError, subprocess.SubprocessError) as error:
            self.reason = str(error).strip().splitlines()[-1] if str(error).strip() else type(error).__name__

    @staticmethod
    def _child_time(folder):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        done = subprocess.run([sys.executable, "-m", "tolvek_yaml_show", folder],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=600)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if done.returncode != 0:
            lines = done.stderr.strip().splitlines() or [f"exit status {done.returncode}"]
            raise subprocess.SubprocessError(lines[-1])
        return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

    def time(self, folder):
        if self.reason:
            return None
        taken = []
        try:
            while more_rounds(taken):
                taken.append(max(self._child_time(folder) - self.startup, 0.0))
        except (OSError, subprocess.SubprocessError) as error:
            self.reason = str(error)
            return None
        return min(taken)


def measure_shape(make, size, folder, preview):
    write_texts(folder, make(size))
    load, parse, model = best_cpu_times([
        lambda: tolvek_yaml.load_yaml_files([folder]),
        lambda: parse_documents(folder),
        lambda: model_load(folder),
    ])
    return {"load": load, "parse": parse, "model": model, "preview": preview.time(folder)}


def figures_load_shapes(scratch):
    """Prints the table of the load shapes; returns their figures."""
    preview = Preview(scratch)
    print(f"\nload shapes: CPU seconds, best of {LOAD_ROUNDS} to {MOST_ROUNDS} rounds "
          f"(one walked folder; model = parse + the Python model's merge)")
    print(f"{'shape':42} {'size':>5} {'load s':>8} {'parse s':>8} {'load/parse':>10} {'model/load':>10}"
          f" {'preview/load':>12}")
    figures = []
    for number, (name, make, unit) in enumerate(LOAD_SHAPES):
        results = {}
        for size in (SMALL, LARGE):
            result = measure_shape(make, size, os.path.join(scratch, f"shape{number}-{size}"), preview)
            results[size] = result
            ratio = result["load"] / result["parse"]
            shown = "-" if result["preview"] is None else f"{result['preview'] / result['load']:.2f}"
            print(f"{name:42} {size:5} {result['load']:8.3f} {result['parse']:8.3f} {ratio:10.2f}"
                  f" {result['model'] / result['load']:10.2f} {shown:>12}", flush=True)
        large, small = results[LARGE], results[SMALL]
        at_large = large["load"] / large["parse"]
        figures.append((f"load / parse, {name}, {LARGE} {unit}", at_large, "<=", 1.3))
        figures.append((f"load/parse growth {LARGE} / {SMALL} {unit}, {name}",
                        at_large / (small["load"] / small["parse"]), "<=", 1.2))
        figures.append((f"model / load, {name}, {LARGE} {unit}", large["model"] / large["load"], ">=", None))
        if large["preview"] is not None:
            figures.append((f"preview / load, {name}, {LARGE} {unit}", large["preview"] / large["load"],
                            "<=", 2))
    if preview.reason:
        print(f"preview: not timed ({preview.reason})")
    print()
    return figures


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{platform.node()}: {model}, {os.cpu_count()} cores, {platform.platform()}"


def main(only_loads=False):
    print(f"machine: {machine()}")
    print(f"interpreter: {sys.executable} {platform.python_version()}")
    with tempfile.TemporaryDirectory() as root:
        if only_loads:
            return report(figures_load_shapes(os.path.join(root, "shapes")))
        paths = write_tree(root)
        floor = build_floor(root)
        peer = build_peer(root)
        figures = [
            figure_scaling(),  # first, before the other figures grow the heap
            figure_merge("wide (100,000 keys)", wide_tree),
            figure_merge("deep (500 levels)", deep_tree, batch=50),
            figure_realistic(),
            figure_peer(peer),
            figure_merge("list-heavy", list_heavy_tree),
            figure_floor(),
            figure_loading(paths, root),
            figure_memory(paths, root),
            figure_over_floor(floor, "wide", wide_tree),
            figure_over_floor(floor, "deep", deep_tree, target=1.3, batch=50),
            figure_over_floor(floor, "realistic", realistic_pair),
            figure_over_floor(floor, "list-heavy", list_heavy_tree),
            figure_over_floor(floor, "items N=1,000", lambda: equivalent_items(1_000)),
        ]
        figures += figures_load_shapes(os.path.join(root, "shapes"))
    return report(figures)


def report(figures):
    missed = 0
    for name, ratio, relation, target in figures:
        if target is None:  # reported, no target
            print(f"{name:55} {ratio:8.2f}")
            continue
        met = ratio >= target if relation == ">=" else ratio <= target
        missed += not met
        print(f"{name:55} {ratio:8.2f}   target {relation} {target:<5} {'ok' if met else 'MISSED'}")
    return 1 if missed else 0


if __name__ == "__main__":
    # `bench.py loads`: the load shapes alone
    sys.exit(main(only_loads=sys.argv[1:] == ["loads"]))
