"""Where micgrab's CPU goes beyond the floor's: system calls, CPU by thread, start-up alone and
callgrind's instruction counts."""

import os
import re
import subprocess
import time

from bench_audio import FLOOR_BLOCKS, RECORD_SECONDS
from bench_processes import median, reap, spawn


def profile_section(env, bins, folder, with_callgrind):
    lines = []
    calls = {name: strace_counts(name, env, bins, folder) for name in ("micgrab", "floor")}
    names = sorted(set(calls["micgrab"]) | set(calls["floor"]),
                   key=lambda n: -max(calls["micgrab"].get(n, 0), calls["floor"].get(n, 0)))
    lines += ["System calls over one 10 s run (`strace -f -c`, all threads):", "",
              "| call | micgrab | floor | extra in micgrab |", "|---|---:|---:|---:|"]
    for n in names[:14]:
        a, b = calls["micgrab"].get(n, 0), calls["floor"].get(n, 0)
        lines.append("| %s | %d | %d | %+d |" % (n, a, b, a - b))
    total_a, total_b = sum(calls["micgrab"].values()), sum(calls["floor"].values())
    lines.append("| all | %d | %d | %+d |" % (total_a, total_b, total_a - total_b))
    threads = thread_costs(env, bins, folder)
    lines += ["", "CPU ms by thread over 8 s of steady recording, micgrab and the floor recording "
              "at the same time (schedstat, median of 3):", "",
              "| thread | micgrab | floor | extra in micgrab |", "|---|---:|---:|---:|"]
    for role in sorted({r for _, r in threads}, key=lambda r: (r != "main", r)):
        a, b = threads.get(("micgrab", role), 0.0), threads.get(("floor", role), 0.0)
        shown = "watchdog" if role == "other (micgrab)" else role
        lines.append("| %s | %.1f | %.1f | %+.1f |" % (shown, a, b, a - b))
    a = sum(v for (n, _), v in threads.items() if n == "micgrab")
    b = sum(v for (n, _), v in threads.items() if n == "floor")
    lines.append("| all | %.1f | %.1f | %+.1f (%.2fx) |" % (a, b, a - b, a / b if b else 0))
    costs = startup_cost(env, bins, folder)
    lines += ["", "CPU of a run that records nothing (start-up and shut-down alone, median of 3): "
              "micgrab %.1f ms (input at end: lists the devices, opens, creates the file, stops "
              "at once), floor %.1f ms (opens the default device, stops at once)." % (
                  1000 * costs["micgrab"], 1000 * costs["floor"])]
    if with_callgrind:
        profiles = {n: callgrind_functions(n, env, bins, folder) for n in ("micgrab", "floor")}
        (total_a, mine), (total_b, floor) = profiles["micgrab"], profiles["floor"]
        lines += ["", "Instructions under callgrind, 5 s of recording each (self cost; start-up "
                  "included, valgrind slows the loop alike in both): micgrab %s, floor %s." % (
                      format(total_a or 0, ","), format(total_b or 0, ",")), "",
                  "| function | micgrab | floor | extra in micgrab |", "|---|---:|---:|---:|"]
        extra = sorted(set(mine) | set(floor),
                       key=lambda f: -abs(mine.get(f, 0) - floor.get(f, 0)))
        for f in extra[:15]:
            a, b = mine.get(f, 0), floor.get(f, 0)
            lines.append("| `%s` | %s | %s | %+d |" % (f, format(a, ","), format(b, ","), a - b))
    return lines


def run_under_tool(prefix, name, env, bins, folder, seconds, timeout):
    """Runs micgrab (stopped by a key byte after seconds of recording) or the floor (for as many
    blocks) with prefix, a tracing or profiling command, in front of it."""
    if name == "floor":
        p = spawn(prefix + [os.path.join(bins, "bench_bare_loop"), str(int(seconds * 10))],
                  env=env, cwd=folder)
        reap(p, timeout=timeout)
        return
    key_read, key_write = os.pipe()
    p = spawn(prefix + [os.path.join(bins, "micgrab")], env=env, stdin=key_read,
              stdout=subprocess.PIPE, cwd=folder)
    os.close(key_read)
    while True:
        line = p.stdout.readline()
        if not line or line.startswith(b"start capturing"):
            break
    time.sleep(seconds)
    os.write(key_write, b"x")
    reap(p, timeout=timeout)
    os.close(key_write)
    p.stdout.close()


def strace_counts(name, env, bins, folder):
    """Calls per second by name, from strace -c -f over one 10 s run of micgrab or the floor."""
    summary = os.path.join(folder, "strace-%s.txt" % name)
    prefix = ["strace", "-f", "-c", "-U", "name,calls,errors", "-o", summary]
    run_under_tool(prefix, name, env, bins, folder, RECORD_SECONDS, timeout=40)
    counts = {}
    with open(summary) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[1].isdigit() and not line.startswith("total"):
                counts[parts[0]] = int(parts[1])
    return counts


def thread_costs(env, bins, folder, rounds=3):
    """CPU ms of each thread over 8 s of steady recording (from 1 s to 9 s after the start),
    micgrab and the floor recording at the same time: /proc/PID/task/*/schedstat."""
    def snapshot(pid):
        found = {}
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                    comm = f.read().strip()
                with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                    ran = int(f.read().split()[0])
            except OSError:
                continue
            role = "main" if task == str(pid) else (
                "PulseAudio client thread" if comm == "threaded-ml" else "other (" + comm + ")")
            found[task] = (role, ran)
        return found

    totals = {}
    for _ in range(rounds):
        key_read, key_write = os.pipe()
        mic = spawn([os.path.join(bins, "micgrab")], env=env, stdin=key_read,
                    stdout=subprocess.PIPE, cwd=folder)
        os.close(key_read)
        while not mic.stdout.readline().startswith(b"start capturing"):
            pass
        floor = spawn([os.path.join(bins, "bench_bare_loop"), str(FLOOR_BLOCKS)], env=env,
                      cwd=folder)
        time.sleep(1.0)
        before = {"micgrab": snapshot(mic.pid), "floor": snapshot(floor.pid)}
        time.sleep(8.0)
        after = {"micgrab": snapshot(mic.pid), "floor": snapshot(floor.pid)}
        os.write(key_write, b"x")
        reap(mic)
        reap(floor)
        os.close(key_write)
        mic.stdout.close()
        for name in after:
            for task, (role, ran) in after[name].items():
                if task in before[name]:
                    totals.setdefault((name, role), []).append(
                        (ran - before[name][task][1]) / 1e6)
    return {k: median(v) for k, v in totals.items()}


def startup_cost(env, bins, folder):
    """CPU of a run that records nothing: micgrab with its input at end, the floor with 0 blocks."""
    costs = {}
    for name in ("micgrab", "floor") * 3:
        if name == "micgrab":
            p = spawn([os.path.join(bins, "micgrab")], env=env, cwd=folder)
        else:
            p = spawn([os.path.join(bins, "bench_bare_loop"), "0"], env=env, cwd=folder)
        _, usage = reap(p)
        costs.setdefault(name, []).append(usage.ru_utime + usage.ru_stime)
    return {k: median(v) for k, v in costs.items()}


def callgrind_functions(name, env, bins, folder, seconds=5.0):
    """Instructions by function (self cost, library named) over a short run under callgrind."""
    out = os.path.join(folder, "callgrind-%s.out" % name)
    prefix = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    run_under_tool(prefix, name, env, bins, folder, seconds, timeout=120)
    text = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", out],
                          capture_output=True, text=True).stdout
    functions, total = {}, None
    listing = False
    for line in text.splitlines():
        # The flat list follows the "file:function" heading and ends at the first blank line.
        if line.strip().endswith("file:function"):
            listing = True
            continue
        if listing and not line.strip() and functions:
            break
        found = re.match(r"\s*([\d,]+)\s+(?:\([\s\d.]+%\)\s+)?(.*)$", line)
        if not found:
            continue
        count, where = int(found.group(1).replace(",", "")), found.group(2).strip()
        if where.startswith("PROGRAM TOTALS"):
            total = count
            continue
        if not listing:
            continue
        lib = re.search(r"\[(.*)\]$", where)
        # "file:function": the file has no colon, a C++ name may have many.
        function = re.sub(r"\s*\[.*\]$", "", where).split(":", 1)[-1]
        key = "%s (%s)" % (function, os.path.basename(lib.group(1)) if lib else "?")
        functions[key] = functions.get(key, 0) + count
    return total, functions
