#!/usr/bin/env python3
"""Benchmarks of the launcher against the limit program (bench/limit.cpp) and a fork-per-file peer.

The limit program does what the benchmark's copy watch does in the most direct way (inotify, N
threads, copy, temporary name + rename, unlink), so launcher / limit says how far the launcher is from
what the machine allows. Launcher and limit run in interleaved rounds; each cell is the median of the
rounds with their range. The peer (inotifywait + cp, as many in parallel as the launcher has workers)
gets a row of its own. Prints one table and the machine line. Figures only: nothing here fails on time.
Usage: bench.py BIN_DIR [--rounds N] [--only latency,throughput,cost,large,scale,pending,micro,services,xml]
                [--xml-mb N]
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
    def __init__(self, indir, outdir, parallel=1):
        self.proc = subprocess.Popen([os.path.join(HERE, "peer"), indir, outdir, str(parallel)],
                                     stdout=subprocess.PIPE, start_new_session=True)
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError("peer did not start")

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait()


class Limit:
    """The limit program on IN and OUT with a number of worker threads."""

    def __init__(self, bindir, indir, outdir, threads):
        self.proc = subprocess.Popen([os.path.join(bindir, "limit"), indir, outdir, str(threads)],
                                     stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError("limit program did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()


def limit_dirs(name):
    root = tempfile.mkdtemp(prefix=f"lvx-bench-{name}-")
    dirs = [os.path.join(root, d) for d in ("in", "out", "stage")]
    for d in dirs:
        os.makedirs(d)
    return root, dirs


def cpu_seconds(pid):
    """User + system CPU of a process so far, all its threads, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def device_writes(path):
    """(writes completed, sectors written) of the block device holding path, from /proc/diskstats."""
    dev = os.stat(path).st_dev
    major, minor = os.major(dev), os.minor(dev)
    with open("/proc/diskstats") as f:
        for line in f:
            x = line.split()
            if int(x[0]) == major and int(x[1]) == minor:
                return int(x[7]), int(x[9])
    return None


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


def start_copy_launcher(bindir, name, threads, engine_log=False):
    """A launcher with the copy watch on data/in -> data/out, running; returns (launcher, in, out, stage)."""
    l = Launcher(bindir, name, max_threads=threads)
    indir, outdir, stage = l.path("data/in"), l.path("data/out"), l.path("data/stage")
    for d in (indir, outdir, stage):
        os.makedirs(d, exist_ok=True)
    l.system(copy_watch(l, indir, outdir, l.copy_map()))
    l.start(engine_log=engine_log)
    try:
        l.wait_running()
    except Exception:
        l.stop()
        raise
    time.sleep(0.5)
    return l, indir, outdir, stage


def spread(values):
    """(median, min, max) of the values, or None."""
    v = [x for x in values if x is not None]
    return (statistics.median(v), min(v), max(v)) if v else None


def bench_latency(bindir, n, rounds, results):
    mine = {"med": [], "p99": [], "start": [], "start99": []}
    lim = {"med": [], "p99": []}
    lost = 0
    for r in range(rounds):
        l, indir, outdir, stage = start_copy_launcher(bindir, "lat", 4, engine_log=True)
        try:
            got = latency_run(n, indir, outdir, stage)
            time.sleep(0.2)
        finally:
            l.stop(keep=True)
        starts = []
        with open(l.engine_log, errors="replace") as f:
            for line in f:
                if "RunGalvMap start us=" in line:
                    starts.append(int(line.split("RunGalvMap start us=")[1].split()[0]))
        shutil.rmtree(l.root, ignore_errors=True)
        lost += sum(1 for _, t1 in got if t1 is None)
        out_ms = [(t1 - t0) / 1000.0 for t0, t1 in got if t1 is not None]
        starts = starts[-len(got):] if len(starts) >= len(got) else []
        start_ms = [(s - t0) / 1000.0 for (t0, _), s in zip(got, starts)]
        if out_ms:
            mine["med"].append(statistics.median(out_ms))
            mine["p99"].append(percentile(out_ms, 99))
        if start_ms:
            mine["start"].append(statistics.median(start_ms))
            mine["start99"].append(percentile(start_ms, 99))

        root, (pin, pout, pstage) = limit_dirs("lim")
        lp = Limit(bindir, pin, pout, 4)
        try:
            pgot = latency_run(n, pin, pout, pstage)
        finally:
            lp.stop()
            shutil.rmtree(root, ignore_errors=True)
        p_ms = [(t1 - t0) / 1000.0 for t0, t1 in pgot if t1 is not None]
        if p_ms:
            lim["med"].append(statistics.median(p_ms))
            lim["p99"].append(percentile(p_ms, 99))
        log(f"latency round {r + 1}: launcher {mine['med'][-1:]} ms, limit {lim['med'][-1:]} ms")

    note = f"; {lost} of {n * rounds} lost" if lost else ""
    results.append((f"latency rename->map start, median ms (n={n})", spread(mine["start"]), None,
                    "target <= 5 ms"))
    results.append(("latency rename->map start, p99 ms", spread(mine["start99"]), None, ""))
    results.append((f"latency rename->output, median ms", spread(mine["med"]), spread(lim["med"]),
                    "target <= 2x limit" + note))
    results.append(("latency rename->output, p99 ms", spread(mine["p99"]), spread(lim["p99"]),
                    "target <= 5 ms"))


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
        # outputs only: the launcher's shadows (Gal_*.O1.tmp) and the limit's .*.tmp are not
        seen = sum(1 for e in os.scandir(outdir) if e.name.endswith(".txt") and not e.name.startswith("."))
        if seen >= count:
            return time.monotonic() - t0, seen
        time.sleep(0.01)
    return None, seen


def bench_throughput(bindir, count, threads, rounds, timeout, results):
    """Interleaved rounds: per round the launcher and the limit at every thread count, then the peer."""
    rate = {(who, t): [] for who in ("launcher", "limit") for t in threads}
    cpu = {(who, t): [] for who in ("launcher", "limit") for t in threads}
    peer_rate = []
    fails = 0
    top = max(threads)

    def one(who, t):
        if who == "launcher":
            l, indir, outdir, stage = start_copy_launcher(bindir, f"thr{t}", t)
            pid, stop = l.proc.pid, l.stop
        else:
            root, (indir, outdir, stage) = limit_dirs(f"lim{t}")
            lp = Limit(bindir, indir, outdir, t)
            pid = lp.proc.pid

            def stop():
                lp.stop()
                shutil.rmtree(root, ignore_errors=True)
        try:
            names = stage_files(stage, count)
            c0 = cpu_seconds(pid)
            secs, seen = burst(names, stage, indir, outdir, count, timeout)
            c1 = cpu_seconds(pid)
            st = l.stats() if who == "launcher" else None
        finally:
            stop()
        if secs is None:
            log(f"throughput {who} {t}: timed out, {seen} of {count} in {timeout} s")
            rate[(who, t)].append(seen / timeout)
        else:
            rate[(who, t)].append(count / secs)
            cpu[(who, t)].append((c1 - c0) / count * 1e6)
        return st

    for r in range(rounds):
        for t in threads:
            for who in ("launcher", "limit"):
                st = one(who, t)
                if st:
                    fails += st[6]
            log(f"throughput round {r + 1}, {t} threads: launcher {rate[('launcher', t)][-1]:.0f}, "
                f"limit {rate[('limit', t)][-1]:.0f} runs/s")
        root, (pin, pout, pstage) = limit_dirs("peer")
        names = stage_files(pstage, count)
        peer = Peer(pin, pout, parallel=top)
        try:
            secs, seen = burst(names, pstage, pin, pout, count, timeout)
        finally:
            peer.stop()
            shutil.rmtree(root, ignore_errors=True)
        peer_rate.append(count / secs if secs else seen / timeout)
        log(f"throughput round {r + 1}, peer: {peer_rate[-1]:.0f} runs/s")

    for t in threads:
        tgt = "; target >= 0.25x limit" if t in (1, top) else ""
        results.append((f"throughput {count} files, MaxThreads={t}, runs/s", spread(rate[("launcher", t)]),
                        spread(rate[("limit", t)]), f"limit with {t} threads{tgt}"))
    for t in threads:
        results.append((f"CPU per run, MaxThreads={t}, us", spread(cpu[("launcher", t)]),
                        spread(cpu[("limit", t)]), "user + system, /proc" + ("; target <= 2x limit" if t == top else "")))
    mono = all(statistics.median(rate[("launcher", a)]) < statistics.median(rate[("launcher", b)])
               for a, b in zip(threads, threads[1:]))
    results.append(("throughput rising 1 -> 8 threads", "yes" if mono else "no", None,
                    f"failed runs {fails}" if fails else ""))
    pm = statistics.median(peer_rate)
    lm = statistics.median(rate[("launcher", top)])
    results.append((f"fork-per-file peer (inotifywait + cp, {top} in parallel), runs/s", spread(peer_rate), None,
                    f"launcher at {top} threads: {lm / pm:.2f}x the peer"))


def strace_calls(path):
    """Total calls of an strace -c summary file."""
    with open(path) as f:
        for line in f:
            x = line.split()
            if x and x[-1] == "total":
                return int(x[3])
    return None


def bench_cost(bindir, count, threads, rounds, timeout, results):
    """System calls per run (strace -c -f of a burst) and device writes per burst, launcher and limit."""
    have_strace = shutil.which("strace") is not None
    calls = {"launcher": [], "limit": []}
    writes = {"launcher": [], "limit": [], "idle": []}
    files = 10000

    def start(who):
        if who == "launcher":
            l, indir, outdir, stage = start_copy_launcher(bindir, "cost", threads)
            return l.proc.pid, l.stop, indir, outdir, stage
        root, (indir, outdir, stage) = limit_dirs("limcost")
        lp = Limit(bindir, indir, outdir, threads)

        def stop():
            lp.stop()
            shutil.rmtree(root, ignore_errors=True)
        return lp.proc.pid, stop, indir, outdir, stage

    for r in range(rounds):
        for who in ("launcher", "limit"):
            if have_strace:
                pid, stop, indir, outdir, stage = start(who)
                out = tempfile.mktemp(prefix="lvx-strace-")
                try:
                    names = stage_files(stage, count)
                    tr = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(pid)],
                                          stderr=subprocess.DEVNULL)
                    time.sleep(0.5)  # attached to every thread
                    secs, _ = burst(names, stage, indir, outdir, count, timeout)
                    tr.send_signal(signal.SIGINT)
                    tr.wait(timeout=30)
                    n = strace_calls(out)
                    if n is not None and secs is not None:
                        calls[who].append(n / count)
                finally:
                    stop()
                    if os.path.exists(out):
                        os.unlink(out)
            pid, stop, indir, outdir, stage = start(who)
            try:
                names = stage_files(stage, files)
                os.sync()
                time.sleep(0.3)
                w0 = device_writes(outdir)
                t0 = time.monotonic()
                secs, _ = burst(names, stage, indir, outdir, files, timeout)
                time.sleep(0.3)
                w1 = device_writes(outdir)
                took = time.monotonic() - t0
                # what the device writes meanwhile without us: the same time, idle
                time.sleep(0.1)
                i0 = device_writes(outdir)
                time.sleep(took)
                i1 = device_writes(outdir)
            finally:
                stop()
            if w0 and w1 and secs is not None:
                # net of what the rest of the machine wrote in as long a time right after
                writes[who].append((w1[0] - w0[0]) - (i1[0] - i0[0]))
                writes["idle"].append(i1[0] - i0[0])
        log(f"cost round {r + 1}: calls {calls}, writes {writes}")
    if have_strace:
        results.append((f"system calls per run ({count}-run burst, MaxThreads={threads})", spread(calls["launcher"]),
                        spread(calls["limit"]), "strace -c -f; target <= 25"))
    else:
        results.append(("system calls per run", None, None, "strace not installed"))
    idle = spread(writes["idle"])
    results.append((f"device writes for {files} outputs, net", spread(writes["launcher"]), spread(writes["limit"]),
                    "/proc/diskstats writes completed, whole device, less those of as long an idle time "
                    "right after: " + (cell(idle) if idle else "n/a") + "; target: none beyond the data's"))


def bench_large(bindir, mb, rounds, timeout, results):
    """One large file: rename -> output, launcher and limit, against cp of the same file."""
    lat = {"launcher": [], "limit": [], "cp": []}
    rss = []
    data = os.urandom(1 << 20)
    for r in range(rounds):
        l, indir, outdir, stage = start_copy_launcher(bindir, "large", 1)
        try:
            src = os.path.join(stage, "big.txt")
            with open(src, "wb") as f:
                for _ in range(mb):
                    f.write(data)
            time.sleep(0.2)
            idle = rss_kib(l.proc.pid).get("VmHWM", 0)
            t0 = now_us()
            os.rename(src, os.path.join(indir, "big.txt"))
            t1 = wait_exists(os.path.join(outdir, "big.txt"), timeout=timeout)
            peak = rss_kib(l.proc.pid).get("VmHWM", 0)
            if t1:
                lat["launcher"].append((t1 - t0) / 1000.0)
                rss.append((peak - idle) / 1024.0)
            # cp of the same file, on the same file system
            t0 = time.monotonic()
            subprocess.run(["cp", os.path.join(outdir, "big.txt"), os.path.join(stage, "cp.txt")], check=True)
            lat["cp"].append((time.monotonic() - t0) * 1000.0)
        finally:
            l.stop()
        root, (pin, pout, pstage) = limit_dirs("limlarge")
        lp = Limit(bindir, pin, pout, 1)
        try:
            src = os.path.join(pstage, "big.txt")
            with open(src, "wb") as f:
                for _ in range(mb):
                    f.write(data)
            time.sleep(0.2)
            t0 = now_us()
            os.rename(src, os.path.join(pin, "big.txt"))
            t1 = wait_exists(os.path.join(pout, "big.txt"), timeout=timeout)
            if t1:
                lat["limit"].append((t1 - t0) / 1000.0)
        finally:
            lp.stop()
            shutil.rmtree(root, ignore_errors=True)
        log(f"large round {r + 1}: {lat}")
    cp = spread(lat["cp"])
    results.append((f"one {mb} MB file, rename->output, ms", spread(lat["launcher"]), spread(lat["limit"]),
                    f"cp {cell(cp) if cp else 'n/a'} ms" +
                    (f", launcher {statistics.median(lat['launcher']) / cp[0]:.1f}x cp" if cp and lat["launcher"] else "") +
                    "; target <= 3x cp"))
    results.append((f"one {mb} MB file, launcher peak RSS above idle, MB", spread(rss), None, "target < 64 MB"))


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
    for name, what in (("BM_JoinScan", "join scan per arrival"), ("BM_FindByName", "ordered lookup by name"),
                       ("BM_OrderedInsert", "ordered insert and removal")):
        small, big = times.get(f"{name}/100"), times.get(f"{name}/10000")
        note = ""
        if small is not None and big is not None:
            note = f"{small:.2f} us at 100 queued: {big / small:.1f}x" + ("; target <= 2x" if name != "BM_FindByName" else "")
        results.append((f"pending {what}, us at 10,000 queued", big, None, note))


# ---------------------------------------------------------------- services
def idle_stop_seconds(bindir, rounds):
    """Seconds from SIGUSR1 to the end of an idle launcher with a client on each service."""
    took = []
    for r in range(rounds):
        l = Launcher(bindir, f"stop{r}", max_threads=2)
        indir, outdir = l.path("data/in"), l.path("data/out")
        for d in (indir, outdir):
            os.makedirs(d)
        l.system(copy_watch(l, indir, outdir, l.copy_map()))
        l.start()
        try:
            l.wait_running()
            clients = [socket.create_connection(("127.0.0.1", p), timeout=5) for p in l.ports]
            clients[0].sendall(struct.pack("!II", 8, 0))
            clients[0].recv(124)
            t0 = time.monotonic()
            l.proc.send_signal(signal.SIGUSR1)
            l.proc.wait(timeout=60)
            took.append(time.monotonic() - t0)
            for c in clients:
                c.close()
        finally:
            l.stop()
    return took


def open_idle_clients(ports, count):
    """count status and count monitor clients that ask much and never read an answer."""
    clients = []
    status_requests = struct.pack("!II", 8, 1) * 3000
    monitor_requests = b"1\0\0\0" * 30000
    for _ in range(count):
        for port, requests in ((ports[0], status_requests), (ports[1], monitor_requests)):
            c = socket.socket()
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.connect(("127.0.0.1", port))
            c.setblocking(False)
            try:
                c.send(requests)
            except BlockingIOError:
                pass
            clients.append(c)
    return clients


def bench_services(bindir, n, results):
    took = idle_stop_seconds(bindir, 5)
    results.append(("idle stop on SIGUSR1 with a client on each service, median s (n=5)",
                    statistics.median(took), None, f"max {max(took):.3f} s; target < 1 s"))

    medians = {}
    for label, clients in (("baseline", 0), ("slow", 20)):
        l = Launcher(bindir, f"slow{clients}", max_threads=4)
        indir, outdir, stage = l.path("data/in"), l.path("data/out"), l.path("data/stage")
        for d in (indir, outdir, stage):
            os.makedirs(d)
        l.system(copy_watch(l, indir, outdir, l.copy_map()))
        l.start()
        idle = []
        try:
            l.wait_running()
            idle = open_idle_clients(l.ports, clients)
            # The flood of requests answered and the clients' buffers full; they are dropped only
            # after the send time-out (5 s), so the runs below meet them stalled.
            time.sleep(2.0)
            got = latency_run(n, indir, outdir, stage)
        finally:
            for c in idle:
                c.close()
            l.stop()
        out_ms = [(t1 - t0) / 1000.0 for t0, t1 in got if t1 is not None]
        medians[label] = statistics.median(out_ms) if out_ms else None
    base, slow = medians["baseline"], medians["slow"]
    ratio = f"{slow / base:.2f}x of the baseline" if base and slow else "n/a"
    results.append((f"run latency rename->output, median ms (n={n}), no service clients", base, None, ""))
    results.append((f"run latency, median ms, 20 status + 20 monitor clients that never read", slow, None,
                    f"{ratio}; target <= 2x"))


# ---------------------------------------------------------------- XML parser module
def xml_run(exe, mode, xsd, doc):
    """One parse in a process of its own: its 'key value' lines, or None when it failed to run."""
    p = subprocess.run([exe, mode, xsd, doc], capture_output=True, text=True)
    f = dict(line.split(" ", 1) for line in p.stdout.splitlines() if " " in line)
    if "seconds" not in f:
        log(f"xml {mode}: exit {p.returncode}: {p.stderr.strip()[:200]}")
        return None
    f["exit"] = p.returncode
    return f


def bench_xml(bindir, mb, rounds, results):
    """The module's validating parse (offsets, objects) against a plain Xerces-C SAX2 validating
    parse and xmllint --noout --schema: one generated document and schema, interleaved rounds."""
    exe = os.path.join(bindir, "xml_parse_bench")
    if not os.access(exe, os.X_OK):
        results.append(("XML validating parse, MB/s", None, None, "xml_parse_bench not built"))
        return
    root = tempfile.mkdtemp(prefix="lvx-bench-xml-")
    try:
        out = subprocess.run([exe, "gen", root, str(mb)], capture_output=True, text=True, check=True).stdout
        size = int(out.split()[1]) / (1 << 20)
        xsd, doc = os.path.join(root, "orders.xsd"), os.path.join(root, "orders.xml")
        speed = {"module": [], "xerces": [], "xmllint": []}
        cpu = {"module": [], "xerces": []}
        memory = {"module": [], "xerces": []}
        faults = []
        for r in range(rounds):
            for mode in ("module", "xerces"):
                f = xml_run(exe, mode, xsd, doc)
                if f is None:
                    faults.append(f"{mode} did not run")
                    continue
                if f["exit"] != 0:
                    faults.append(f"{mode}: " + (f"rc {f.get('rc')}" if mode == "module" else f"{f.get('errors')} errors"))
                speed[mode].append(size / float(f["seconds"]))
                cpu[mode].append(size / float(f["cpu_seconds"]))
                memory[mode].append(float(f["memory_ratio"]))
            t0 = time.monotonic()
            lint = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", xsd, doc],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            secs = time.monotonic() - t0
            if lint.returncode != 0:
                faults.append(f"xmllint rc {lint.returncode}")
            speed["xmllint"].append(size / secs)
            log(f"xml round {r + 1}: " + ", ".join(f"{k} {v[-1]:.1f} MB/s" for k, v in speed.items() if v))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    bad = ("; FAULTS: " + ", ".join(sorted(set(faults)))) if faults else ""
    results.append((f"XML validating parse with offsets and objects, MB/s ({size:.1f} MB card)",
                    spread(speed["module"]), spread(speed["xerces"]),
                    "module (loaded by name) against a plain Xerces-C SAX2 validating parse of the same bytes; "
                    f"target >= 0.9x{bad}"))
    results.append(("XML validating parse, MB per CPU second", spread(cpu["module"]), spread(cpu["xerces"]),
                    "the same parses by user + system CPU time: steadier on a busy machine"))
    results.append(("XML validating parse, xmllint --noout --schema, MB/s", spread(speed["xmllint"]), None,
                    "the same files; whole process (start, schema, parse)"))
    results.append(("XML parse, peak memory added / card size", spread(memory["module"]), spread(memory["xerces"]),
                    "module (engine side keeps no records) against the plain parse; target module < 2"))


# ---------------------------------------------------------------- table
def fmt(v):
    if v is None:
        return "n/a"
    if isinstance(v, str):
        return v
    return f"{v:.3f}" if abs(v) < 10 else f"{v:.1f}"


def cell(v):
    """A figure, or a (median, min, max) spread as 'median [min-max]'."""
    if isinstance(v, tuple):
        med, lo, hi = v
        return f"{fmt(med)} [{fmt(lo)}-{fmt(hi)}]"
    return fmt(v)


def middle(v):
    return v[0] if isinstance(v, tuple) else v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--only", default="latency,throughput,cost,large,scale,pending,micro,services,xml")
    ap.add_argument("--xml-mb", type=int, default=50)
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--latency-files", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--large-mb", type=int, default=100)
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()
    args.bindir = os.path.abspath(args.bindir)
    only = set(args.only.split(","))
    results = []
    if "latency" in only:
        bench_latency(args.bindir, args.latency_files, args.rounds, results)
    if "throughput" in only:
        bench_throughput(args.bindir, args.files, [1, 4, 8], args.rounds, args.timeout, results)
    if "cost" in only:
        bench_cost(args.bindir, 1000, 8, args.rounds, args.timeout, results)
    if "large" in only:
        bench_large(args.bindir, args.large_mb, args.rounds, args.timeout, results)
    if "scale" in only:
        bench_scale(args.bindir, [1, 1000, 5000], results)
    if "pending" in only:
        bench_pending(args.bindir, args.files, args.timeout, results)
    if "micro" in only:
        bench_micro(args.bindir, results)
    if "services" in only:
        bench_services(args.bindir, min(args.latency_files, 100), results)
    if "xml" in only:
        bench_xml(args.bindir, args.xml_mb, args.rounds, results)

    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"Machine: nproc {os.cpu_count()}, CPU {cpu}, kernel {os.uname().release}, load average {load}")
    print(f"Rounds: {args.rounds}, interleaved; cells are median [min-max] of the rounds.")
    print()
    print("| figure | launcher | limit program | launcher / limit | note |")
    print("|---|---|---|---|---|")
    for name, mine, lim, note in results:
        ratio = "n/a"
        m, p = middle(mine), middle(lim)
        if isinstance(m, (int, float)) and isinstance(p, (int, float)) and p > 0 and m > 0:
            ratio = f"{m / p:.2f}x"
        print(f"| {name} | {cell(mine)} | {cell(lim)} | {ratio} | {note} |")


if __name__ == "__main__":
    main()
