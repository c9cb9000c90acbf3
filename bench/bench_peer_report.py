"""The part of RESULTS.md on camgrab and the programs that preview (bench_peers): the goal
rows, one table per camera case, and every run."""

from bench_peers import NAMES, PREVIEWING, paired
from bench_processes import median


def _f(value, form):
    return "—" if value is None else form % value


def _cases(peers):
    return sorted({case for _, case, _ in peers["runs"]},
                  key=lambda c: (int(c.split()[1].split("x")[0]), c))


def _durations(peers):
    return sorted({seconds for _, _, seconds in peers["runs"]})


def cheapest_previewing(peers, case, seconds):
    """The previewing peer with the lowest median CPU per recorded second in that case."""
    found = [(median([r["cpu_per_s"] for r in peers["runs"].get((p, case, seconds), [])]), p)
             for p in PREVIEWING if p in peers["recorders"]]
    found = [f for f in found if f[0] is not None]
    return min(found)[1] if found else None


def goal_rows(peers):
    """(text, ratio, met) for each case and duration: camgrab against the cheapest previewing
    peer (goal 1.0) and against ffmpeg without a window (goal 1.3), per-round ratios."""
    rows = []
    for seconds in _durations(peers):
        for case in _cases(peers):
            peer = cheapest_previewing(peers, case, seconds)
            if peer:
                r = paired(peers["runs"], "camgrab", peer, case, seconds)
                rows.append(("goal: camgrab / the cheapest previewing peer (%s), %s, %.0f s, "
                             "at most 1.0" % (peer, case, seconds), r, r is not None and r <= 1.0))
            r = paired(peers["runs"], "camgrab", "ffmpeg", case, seconds)
            rows.append(("goal: camgrab / ffmpeg without a window, %s, %.0f s, at most 1.3"
                         % (case, seconds), r, r is not None and r <= 1.3))
    return rows


def peer_lines(peers):
    runs = peers["runs"]
    lines = ["## camgrab and the programs that also preview", "",
             "The same stand-in camera (30 fps at one fixed rate, preloaded into every process), "
             "the same private Xvfb, each recording 320x240 vertically flipped MJPG into AVI; "
             "recorders in turn, the order turned each round. CPU: whole process, `wait4`, "
             "from exec to exit, per recorded second (frames in the file / 30). Ratios: medians "
             "of the per-round ratios to camgrab's run of the same round. Times are from exec: "
             "to the first frame chunk in the file on disk, and to the first mapped window. "
             "guvcview is not among them: its V4L2 library opens the device with a raw system "
             "call, which no preloaded camera can answer.", "",
             "| check | camgrab / peer | |", "|---|---:|---|"]
    for text, r, met in goal_rows(peers):
        lines.append("| %s | %s | %s |" % (text, _f(r, "%.2f"), "met" if met else "NOT met"))
    if "camgrab-before" in peers["recorders"]:
        for seconds in _durations(peers):
            for case in _cases(peers):
                lines.append("| camgrab now / before these changes, %s, %.0f s | %s | |" % (
                    case, seconds, _f(paired(runs, "camgrab", "camgrab-before", case, seconds),
                                      "%.2f")))
    for seconds in _durations(peers):
        for case in _cases(peers):
            lines += ["", "### %s, %.0f s recordings" % (case, seconds), "",
                      "| recorder | CPU s per recorded s | camgrab / it | frames recorded / "
                      "served | peak RSS MB | exec to first frame on disk s | exec to window "
                      "mapped s | vol. cs per s |", "|---|---:|---:|---:|---:|---:|---:|---:|"]
            for recorder in peers["recorders"]:
                rs = runs.get((recorder, case, seconds), [])
                if not rs:
                    continue
                m = lambda key: median([r[key] for r in rs])  # noqa: E731
                cs = median([r["nvcsw"] / r["recorded"] for r in rs if r["recorded"]])
                vs = None if recorder == "camgrab" else paired(runs, "camgrab", recorder, case,
                                                               seconds)
                lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    NAMES[recorder], _f(m("cpu_per_s"), "%.4f"), _f(vs, "%.2f"),
                    _f(m("kept"), "%.4f"), _f(m("rss_mb"), "%.0f"), _f(m("on_disk"), "%.2f"),
                    _f(m("mapped"), "%.2f"), _f(cs, "%.0f")))
    lines += ["", "Every run (CPU s, frames recorded/served, dropped by the camera, peak RSS MB, "
              "first frame on disk s, window mapped s, exit status):"]
    for (recorder, case, seconds), rs in sorted(runs.items()):
        lines.append("- %s %s %.0f s: %s" % (recorder, case, seconds, "; ".join(
            "%.3f %d/%d %d %.0f %s %s %s" % (r["cpu"], r["frames"], r["served"], r["dropped"],
                                             r["rss_mb"], _f(r["on_disk"], "%.2f"),
                                             _f(r["mapped"], "%.2f"), r["status"])
            for r in rs)))
    return lines
