#!/usr/bin/env python3
"""Benchmarks of the launcher against a fork-per-file peer (inotifywait + cp).

Prints one table (figure, this launcher, peer, ratio) and the machine line. Figures only: nothing
here fails on time. Usage: bench.py BIN_DIR [--quick] [--only latency,throughput,scale,pending]
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STATE_RUNNING = 4


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def now_us():
    return time.time_ns() // 1000


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def rss_kib(pid):
    vals = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "VmHWM"):
                    vals[k] = int(v.split()[0])
    except OSError:
        pass
    return vals


def percentile(values, p):
    s = sorted(values)
    if not s:
        return float("nan")
    k = min(len(s) - 1, max(0, int(round(p / 100.0 * (len(s) - 1)))))
    return s[k]


class Launcher:
    """A launcher on a temporary home: config/lvx.ini, systems/*.gsl, maps/*.qmc, data/."""

    def __init__(self, bindir, name, max_threads=8, extra_ini=""):
        self.bindir = bindir
        self.root = tempfile.mkdtemp(prefix=f"lvx-bench-{name}-")
        self.home = os.path.join(self.root, "home")
        self.tmp = os.path.join(self.root, "tmp")
        for d in ("", "config", "systems", "maps", "data"):
            os.makedirs(os.path.join(self.home, d), exist_ok=True)
        os.makedirs(self.tmp)
        write(os.path.join(self.home, "config", "lvx.ini"),
              "[Launcher]\n"
              f"MaxThreads={max_threads}\n"
              "TriggerTime=1\n"
              "LauncherLog=CEHSW=launcher.txt\n"
              f"{extra_ini}"
              "[Resource Manager]\n[Q9File]\n")
        self.proc = None
        self.engine_log = os.path.join(self.root, "engine.log")
        self.ports = [free_port() for _ in range(3)]

    def path(self, rel):
        return os.path.join(self.home, rel)

    def copy_map(self, name="copy", inputs=1):
        lines = [f"map {name}"]
        for i in range(1, inputs + 1):
            lines.append(f"input {i} file {self.home}/data/in{i}.txt")
        lines += [f"output 1 file {self.home}/data/out.txt", "option workfiles=unique", "copy 1 1"]
        p = self.path(f"maps/{name}.qmc")
        write(p, "\n".join(lines) + "\n")
        return p

    def system(self, description, name="bench"):
        src = os.path.join(self.root, name + ".txt")
        write(src, description)
        subprocess.run([os.path.join(self.bindir, "gslc"), "-o", self.path(f"systems/{name}.gsl"), src],
                       check=True)

    def start(self, engine_log=False):
        env = dict(os.environ)
        env["LVX_HOME_DIR"] = self.home
        env["LVX_TMP_DIR"] = self.tmp
        env.pop("LVX_ENGINE_LOG", None)
        if engine_log:
            env["LVX_ENGINE_LOG"] = self.engine_log
        out = open(os.path.join(self.root, "launcher.out"), "wb")
        self.t_exec = time.monotonic()
        self.proc = subprocess.Popen(
            [os.path.join(self.bindir, "launcher"), "-S%d,%d,%d" % tuple(self.ports)],
            cwd=self.home, env=env, stdout=out, stderr=subprocess.STDOUT)
        out.close()

    def stats(self):
        """The statistics record of the status service (31 words), or None."""
        try:
            with socket.create_connection(("127.0.0.1", self.ports[0]), timeout=2) as s:
                s.sendall(struct.pack("!II", 8, 0))
                data = b""
                while len(data) < 124:
                    chunk = s.recv(124 - len(data))
                    if not chunk:
                        return None
                    data += chunk
                return struct.unpack("!31I", data)
        except OSError:
            return None

    def wait_running(self, timeout=60):
        """Seconds from exec until the status service reports the running state."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"launcher exited with {self.proc.returncode}; see {self.root}")
            st = self.stats()
            if st and st[16] == STATE_RUNNING:
                return time.monotonic() - self.t_exec
            time.sleep(0.002)
        raise RuntimeError(f"launcher not running after {timeout} s; see {self.root}")

    def stop(self, keep=False):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGUSR1)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)


class Peer:
    def __init__(self, indir, outdir):
        self.proc = subprocess.Popen([os.path.join(HERE, "peer"), indir, outdir], stdout=subprocess.PIPE,
                                     start_new_session=True)
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError("peer did not start")

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait()


def wait_exists(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    st = os.stat
    while True:
        try:
            st(path)
            return now_us()
        except FileNotFoundError:
            if time.monotonic() > deadline:
                return None


def copy_watch(l, indir, outdir, mapfile, name="copy"):
    return (f"system bench\nwatch {name}\n  map {mapfile}\n  option workfiles=unique deleteworkfiles=1\n"
            f"  input file {indir}/*.txt trigger=1 delete=delete\n  output file {outdir}/*.txt\n")


# ---------------------------------------------------------------- latency
def latency_run(n, indir, outdir, stage, warmup=10):
    """Renames n files into indir one at a time; returns [(t_rename_us, t_output_us)]."""
    got = []
    for i in range(n + warmup):
        src = os.path.join(stage, f"l{i:05d}.txt")
        write(src, f"line {i}\n")
        t0 = now_us()
        os.rename(src, os.path.join(indir, f"l{i:05d}.txt"))
        t1 = wait_exists(os.path.join(outdir, f"l{i:05d}.txt"))
        if i >= warmup:
            got.append((t0, t1))
        time.sleep(0.005)  # one at a time: let the launcher go idle between arrivals
    return got


def bench_latency(bindir, n, results):
    l = Launcher(bindir, "lat", max_threads=4)
    indir, outdir, stage = l.path("data/in"), l.path("data/out"), l.path("data/stage")
    for d in (indir, outdir, stage):
        os.makedirs(d)
    l.system(copy_watch(l, indir, outdir, l.copy_map()))
    l.start(engine_log=True)
    try:
        l.wait_running()
        time.sleep(0.5)
        got = latency_run(n, indir, outdir, stage)
        time.sleep(0.2)
    finally:
        l.stop(keep=True)
    starts = []
    with open(l.engine_log, errors="replace") as f:
        for line in f:
            if "RunGalvMap start us=" in line:
                starts.append(int(line.split("RunGalvMap start us=")[1].split()[0]))
    lost = sum(1 for _, t1 in got if t1 is None)
    out_ms = [(t1 - t0) / 1000.0 for t0, t1 in got if t1 is not None]
    starts = starts[-len(got):] if len(starts) >= len(got) else []
    start_ms = [(s - t0) / 1000.0 for (t0, _), s in zip(got, starts)]
    shutil.rmtree(l.root, ignore_errors=True)

    # the peer on the same kind of files
    root = tempfile.mkdtemp(prefix="lvx-bench-peer-")
    pin, pout, pstage = (os.path.join(root, d) for d in ("in", "out", "stage"))
    for d in (pin, pout, pstage):
        os.makedirs(d)
    peer = Peer(pin, pout)
    try:
        pgot = latency_run(n, pin, pout, pstage)
    finally:
        peer.stop()
        shutil.rmtree(root, ignore_errors=True)
    p_ms = [(t1 - t0) / 1000.0 for t0, t1 in pgot if t1 is not None]

    note = f" ({lost} of {n} lost)" if lost else ""
    if start_ms:
        results.append((f"latency rename->map start, median ms (n={n})",
                        statistics.median(start_ms), None, "target <= 5 ms"))
        results.append((f"latency rename->map start, p99 ms", percentile(start_ms, 99), None, ""))
    else:
        results.append(("latency rename->map start", None, None, f"engine log has {len(starts)} starts"))
    results.append((f"latency rename->output, median ms{note}", statistics.median(out_ms) if out_ms else None,
                    statistics.median(p_ms) if p_ms else None, "lower is better"))
    results.append(("latency rename->output, p99 ms", percentile(out_ms, 99) if out_ms else None,
                    percentile(p_ms, 99) if p_ms else None, "lower is better"))


# ---------------------------------------------------------------- throughput
def stage_files(stage, count):
    os.makedirs(stage, exist_ok=True)
    names = [f"t{i:05d}.txt" for i in range(count)]
    for nm in names:
        write(os.path.join(stage, nm), f"small file {nm}\n")
    return names


def burst(names, stage, indir, outdir, count, timeout):
    """Renames all files at once; returns (seconds until the last output exists, outputs seen)."""
    t0 = time.monotonic()
    for nm in names:
        os.rename(os.path.join(stage, nm), os.path.join(indir, nm))
    deadline = t0 + timeout
    seen = 0
    while time.monotonic() < deadline:
        seen = sum(1 for e in os.scandir(outdir) if not e.name.startswith("."))
        if seen >= count:
            return time.monotonic() - t0, seen
        time.sleep(0.01)
    return None, seen


def bench_throughput(bindir, count, threads, timeout, results):
    rates = {}
    for t in threads:
        l = Launcher(bindir, f"thr{t}", max_threads=t)
        indir, outdir, stage = l.path("data/in"), l.path("data/out"), l.path("data/stage")
        for d in (indir, outdir):
            os.makedirs(d)
        names = stage_files(stage, count)
        l.system(copy_watch(l, indir, outdir, l.copy_map()))
        l.start()
        try:
            l.wait_running()
            time.sleep(0.5)
            secs, seen = burst(names, stage, indir, outdir, count, timeout)
            st = l.stats()
        finally:
            l.stop()
        if secs is None:
            rates[t] = (seen / timeout, f"timed out: {seen} of {count} in {timeout} s")
        else:
            rates[t] = (count / secs, f"{secs:.2f} s")
        fails = st[6] if st else "?"
        log(f"throughput MaxThreads={t}: {rates[t][1]}, failures {fails}")

    root = tempfile.mkdtemp(prefix="lvx-bench-peer-")
    pin, pout, pstage = (os.path.join(root, d) for d in ("in", "out", "stage"))
    os.makedirs(pin)
    os.makedirs(pout)
    names = stage_files(pstage, count)
    peer = Peer(pin, pout)
    try:
        secs, seen = burst(names, pstage, pin, pout, count, timeout)
    finally:
        peer.stop()
        shutil.rmtree(root, ignore_errors=True)
    prate = count / secs if secs else seen / timeout
    log(f"throughput peer: {secs if secs else 'timed out'} s")
    for t in threads:
        target = "target >= 5x peer" if t == max(threads) else ""
        results.append((f"throughput {count} files, MaxThreads={t}, runs/s", rates[t][0], prate,
                        (rates[t][1] + ("; " + target if target else ""))))
    mono = all(rates[a][0] < rates[b][0] for a, b in zip(threads, threads[1:]))
    results.append(("throughput rising 1 -> 8 threads", "yes" if mono else "no", None, ""))


# ---------------------------------------------------------------- scale
def bench_scale(bindir, counts, results):
    for n in counts:
        l = Launcher(bindir, f"scale{n}", max_threads=8)
        mapfile = l.copy_map()
        parts = ["system bench\n"]
        for i in range(n):
            ind, outd = l.path(f"data/w{i}/in"), l.path(f"data/w{i}/out")
            os.makedirs(ind)
            os.makedirs(outd)
            parts.append(f"watch w{i}\n  map {mapfile}\n  input file {ind}/*.txt trigger=1\n"
                         f"  output file {outd}/*.txt\n")
        l.system("".join(parts))
        l.start()
        try:
            secs = l.wait_running(timeout=120)
            time.sleep(0.3)
            mem = rss_kib(l.proc.pid)
            # the last watch really runs
            last = n - 1
            write(l.path(f"data/stage.txt"), "x\n")
            t0 = now_us()
            os.rename(l.path("data/stage.txt"), l.path(f"data/w{last}/in/probe.txt"))
            t1 = wait_exists(l.path(f"data/w{last}/out/probe.txt"), timeout=15)
        finally:
            l.stop()
        probe = f"last watch ran in {(t1 - t0) / 1000:.1f} ms" if t1 else "last watch did not run"
        tgt = "; target < 2 s" if n == max(counts) else ""
        results.append((f"start-up with {n} watches, s", secs, None, probe + tgt))
        results.append((f"resident memory with {n} watches, MB", mem.get("VmRSS", 0) / 1024.0, None,
                        f"peak {mem.get('VmHWM', 0) / 1024.0:.1f} MB" + ("; target < 200 MB" if tgt else "")))
        log(f"scale {n}: {secs:.3f} s, {mem}")


# ---------------------------------------------------------------- pending queue
def bench_pending(bindir, count, timeout, results):
    """One watch with two trigger inputs: the first inputs queue runs that wait for their partner."""
    l = Launcher(bindir, "pend", max_threads=8)
    a, b, outdir = l.path("data/a"), l.path("data/b"), l.path("data/out")
    for d in (a, b, outdir):
        os.makedirs(d)
    sa, sb = l.path("data/sa"), l.path("data/sb")
    names_a = stage_files(sa, count)
    names_b = stage_files(sb, count)
    mapfile = l.copy_map(inputs=2)
    l.system(f"system bench\nwatch pair\n  map {mapfile}\n  option workfiles=unique deleteworkfiles=1\n"
             f"  input file {a}/*.txt trigger=1\n  input file {b}/*.txt trigger=1\n"
             f"  output file {outdir}/*.txt\n")
    l.start()
    queue_s = drain_s = None
    note = ""
    try:
        l.wait_running()
        time.sleep(0.5)
        t0 = time.monotonic()
        for nm in names_a:
            os.rename(os.path.join(sa, nm), os.path.join(a, nm))
        pend = 0
        while time.monotonic() < t0 + timeout:
            st = l.stats()
            pend = st[10] if st else 0
            if pend >= count:
                queue_s = time.monotonic() - t0
                break
            time.sleep(0.01)
        if queue_s is None:
            note = f"queued {pend} of {count} in {timeout} s"
        else:
            secs, seen = burst(names_b, sb, b, outdir, count, timeout)
            drain_s = secs
            st = l.stats()
            note = f"{seen} outputs; started {st[4] if st else '?'}, failed {st[6] if st else '?'}"
    finally:
        l.stop()
    results.append((f"pending queue: time to queue {count} runs, s", queue_s, None, note))
    results.append((f"pending queue: time to drain {count} runs, s", drain_s, None,
                    f"{count / drain_s:.0f} runs/s" if drain_s else ""))
    log(f"pending: queue {queue_s}, drain {drain_s}, {note}")


# ---------------------------------------------------------------- micro-benchmarks
def bench_micro(bindir, results):
    exe = os.path.join(bindir, "pending_scan_bench")
    if not os.access(exe, os.X_OK):
        results.append(("pending-list walks (Google Benchmark)", None, None, "pending_scan_bench not built"))
        return
    import json
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.2"], capture_output=True,
                         text=True, check=True).stdout
    data = json.loads(out)
    times = {b["name"]: b["real_time"] / 1000.0 for b in data["benchmarks"] if b.get("run_type") == "iteration"}
    for name, what in (("BM_JoinScan", "join scan per arrival"), ("BM_FindByName", "ordered lookup by name")):
        small, big = times.get(f"{name}/100"), times.get(f"{name}/10000")
        results.append((f"pending {what}, us at 10,000 queued", big, None,
                        f"{small:.2f} us at 100 queued" if small is not None else ""))


# ---------------------------------------------------------------- XML parser module
def bench_xml(bindir, mb, results):
    exe = os.path.join(bindir, "xml_parse_bench")
    if not os.access(exe, os.X_OK):
        results.append(("XML validating parse, MB/s", None, None, "xml_parse_bench not built"))
        return
    out = subprocess.run([exe, str(mb)], capture_output=True, text=True, check=True).stdout
    f = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
    num = lambda k: float(f[k]) if k in f else None
    results.append((f"XML validating parse with offsets and objects, MB/s ({f.get('document_mb', '?')} MB)",
                    num("module_mbs"), num("xerces_mbs"),
                    f"peer: plain Xerces-C SAX2 validating; xmllint --noout --schema {f.get('xmllint_mbs', '?')} MB/s; "
                    f"module memory growth {f.get('module_memory_ratio', '?')}x the card (with the engine's object records)"))


# ---------------------------------------------------------------- table
def fmt(v):
    if v is None:
        return "n/a"
    if isinstance(v, str):
        return v
    return f"{v:.3f}" if abs(v) < 10 else f"{v:.1f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--only", default="latency,throughput,scale,pending,micro,xml")
    ap.add_argument("--xml-mb", type=int, default=50)
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--latency-files", type=int, default=200)
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()
    args.bindir = os.path.abspath(args.bindir)
    only = set(args.only.split(","))
    results = []
    if "latency" in only:
        bench_latency(args.bindir, args.latency_files, results)
    if "throughput" in only:
        bench_throughput(args.bindir, args.files, [1, 4, 8], args.timeout, results)
    if "scale" in only:
        bench_scale(args.bindir, [1, 1000, 5000], results)
    if "pending" in only:
        bench_pending(args.bindir, args.files, args.timeout, results)
    if "micro" in only:
        bench_micro(args.bindir, results)
    if "xml" in only:
        bench_xml(args.bindir, args.xml_mb, results)

    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    print(f"Machine: nproc {os.cpu_count()}, CPU {cpu}, kernel {os.uname().release}")
    print()
    print("| figure | this launcher | peer (inotifywait + cp) | ratio | note |")
    print("|---|---|---|---|---|")
    for name, mine, peer, note in results:
        ratio = "n/a"
        if isinstance(mine, (int, float)) and isinstance(peer, (int, float)) and peer and mine:
            ratio = f"{mine / peer:.2f}x"
        print(f"| {name} | {fmt(mine)} | {fmt(peer)} | {ratio} | {note} |")


if __name__ == "__main__":
    main()
