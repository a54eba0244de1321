#!/usr/bin/env python3
"""Collects the outputs of bench/run.sh into one markdown table (bench/RESULTS.md).

Usage: make_table.py RESULTS_DIR > RESULTS.md
"""
import json
import os
import sys

# A ratio above this is explained in the notes (or marked as unexplained).
RATIO_LIMIT = 1.2
# Other work keeping more than this per cent of the CPUs busy disturbs the timings.
BUSY_PERCENT = 10

# Why a row may stand above RATIO_LIMIT, keyed by row id. Each text says what
# the units' exchange forces, or what the fix is. Only the rows that are above
# the limit in this run are printed.
EXPLANATIONS = {
    "upload-tcp-1": "Not a fault. The exchange is stop-and-wait: one block of 1024 bytes in flight, and the next "
                    "one only after the unit's acknowledgement has been read. 1 MiB is 1024 round trips through "
                    "two threads on each side (about 25 µs each on loopback, the wire's round-trip time on a "
                    "real segment), where a plain copy streams the same bytes in a few large writes. The row "
                    "against the minimal stop-and-wait sender is the one that shows our own overhead.",
    "upload-tcp-4": "Not a fault: the stop-and-wait exchange, as for 1 MiB (4096 round trips).",
    "upload-sw-1": "What the upload adds to the minimal sender is the proof that every block arrived in step: "
                   "per block, a look at what waits to be read before the block leaves and after its "
                   "acknowledgement, and a look at the unit's TCP having taken the block (three system calls, "
                   "a few microseconds together), and the bytes sent digested again to hold them to the "
                   "announced MD5 (about 2 ms per MiB). Measured alone on a quiet machine: 41.9 ms against "
                   "35.8 ms (1.17), the same CPU time more (25.3 ms against 19.3 ms). A ratio well above that "
                   "comes from a busy machine, or from a lost `TCP_QUICKACK` before the closing read (the unit "
                   "then holds its closing answer for the PC's delayed ACK, 40 ms on Linux).",
    "upload-sw-4": "As at 1 MiB (see that row): a few microseconds per block and the second digest.",
    "window-write-4": "As at 1 MiB (the row above).",
    "window-write": "Fixed: each block used to hand its \".\" and its progress to the UI thread with a blocking "
                    "call, and the log laid its growing line of dots out again on every insert, so the cost grew "
                    "with the square of the block count (4 MiB took 3.4 s in the window against 0.14 s for the "
                    "upload). The dots now go over together with the progress, only when the percentage changes "
                    "(app/flow/dialog_flow.cpp, `UploadJob`). What remains is the window's own work around the same "
                    "exchange: about a hundred blocking calls to the UI thread for the log and the bar, as many "
                    "repaints of the bar, the log laying out a line of up to 4096 dots a hundred times, the upload "
                    "thread's start, the 10 ms timer that notices the end, and the message. Tens of milliseconds per write, which a user "
                    "does not see against the seconds of a real segment.",
    "pbkdf2-ours": "The derivation absorbs the HMAC key's inner and outer pad blocks once and copies those two "
                   "states for each iteration (`EVP_MD_CTX_copy_ex` under `Pbkdf2HmacSha256`, update/digest.cpp), "
                   "as OpenSSL does; what remains is a fresh hash object per computation, as designed. A ratio "
                   "well above this comes from a busy machine: re-run on a quiet one.",
    "pbkdf2-build": "As for `Pbkdf2Hex`; the two SHA-256 texts around the derivation add microseconds.",
    "md5-4": "`Md5File` reads through a 64 KiB buffer that stays in the cache, as md5sum does with 32 KiB; "
             "the hashing is OpenSSL's MD5 in both (at 64 MiB the two are level). What remains is starting the "
             "program, which loads libcrypto, the C++ runtime and the whole core: for a 1-byte file it takes "
             "12.5 ms against md5sum's 5.0 ms (measured alone), the whole of the gap at 4 MiB.",
    "md5-64": "As at 4 MiB: the same hashing through a 64 KiB buffer; a ratio above this comes from a busy machine.",
    "wine-pbkdf2": "Wine's overhead, not ours, and not hidden: the derivation is the same code as on Linux, over "
                   "CryptoAPI: 20,000 hash computations of four calls each (`CryptDuplicateHash`, "
                   "`CryptHashData`, `CryptGetHashParam`, `CryptDestroyHash`), and under Wine each call goes "
                   "through advapi32's and rsaenh's handle tables: about 1.3 µs per computation measured alone on "
                   "a quiet machine, where OpenSSL copies and finishes a state in about 0.1 µs. The provider is "
                   "acquired once per process; acquiring one per digest made the same derivation take 46 s. CNG's "
                   "`BCryptDuplicateHash` measured about four times faster under Wine; not taken, since CryptoAPI "
                   "is the platform interface the updater is built on. Real Windows was not measured here.",
    "wine-pbkdf2-goal": "See the row above: under Wine the derivation is bound by the cost of each CryptoAPI call.",
    "wine-md5": "Wine's CryptoAPI MD5 (rsaenh) against OpenSSL's assembly-optimised MD5 for the same 64 KiB reads; "
                "the file reads themselves go through Wine's file layer. Not the updater's code: the loop is the "
                "same on both platforms.",
    "mem-search": "The program, not the search: `quivo --version`, which does nothing, already peaks at "
                  "{quivo_version} against {minimal_idle} for the small program that runs the reference "
                  "(quivo carries CLI11, nlohmann-json and the whole core). The search itself adds "
                  "{search_adds}.",
    "mem-write": "quivo's own code as for the search ({quivo_version} doing nothing, against {minimal_idle}); "
                 "`Md5File` and the minimal writer both digest through 64 KiB.",
    "mem-history": "The listing is read from the file record by record (update/history.cpp, `CHistoryReader`), "
                   "twice for the table: once to measure the columns, once to print. A ratio above this means "
                   "something keeps records or lines past the one being listed.",
    "mem-history-json": "As for the table: each record is printed as it is read.",
    "mem-window": "The demo's simulated units live in the same process (threads, sockets, sample images), and "
                  "the window links libcrypto and the core; the reference dialog has neither.",
    "mem-window-idle": "libcrypto and the core's code, the window icons and the adapter tables; the reference "
                       "dialog shows the same texts with the same font but does nothing else.",
    "start-window": "Loading libcrypto and the window library, the icons and reading the adapter tables before "
                    "the first paint; the reference dialog shows the same texts with the same font.",
    "start-demo": "The demo reserves an address block, starts its simulated units (threads, listening sockets) "
                  "and writes its sample images before the window shows: the demo's own work, not the "
                  "window's.",
    "search-signal-only": "Each signal query is a connection of its own with the answer read one byte per "
                          "receive call, as designed; against the minimal exchange this adds a few system "
                          "calls per query (measured alone on this machine: median 190 µs against 160 µs a "
                          "query). A ratio well above that comes from a busy machine: re-run on a quiet one.",
    "site-write": "Goal 1.3. The floor counts only the slowest segment's search and the rounds of uploads "
                  "({rounds} rounds of {parallel}); besides them the run reads and digests the catalog, probes "
                  "every adapter's address and listener, and appends one history record per unit under the "
                  "file's lock, flushed to disk one after another. Above 1.3, look at the time the history's "
                  "flushes take on this disk, or at a machine busy enough to slow {parallel} upload threads on "
                  "its cores.",
    "site-again": "Goal 1.1: a run with nothing to write is the search of every segment at once, the catalog "
                  "read and digested, the plan, and before the search the listener probes of every adapter, "
                  "all at once, each holding its listener 100 ms (one after another they cost 0.4 s here, "
                  "1.40). Above 1.1 by more than a few hundredths, look at the catalog's digests or at a "
                  "search that waited for its slowest segment longer than the search alone did.",
    "search-version+dump": "As for the signal queries: two connections per unit read byte by byte, as "
                           "designed, and the 100 ms pause between them that the units need.",
}

HOW = """\
## How each figure is made

- **Search**: `RunSearchJob` (the job of the window and of `quivo search`) against units of `CSimulator`
  on loopback blocks of our own; Google Benchmark (`quivo-core-bench`), wall time, mean of two runs (one
  for the longest). The limit is what the units' exchanges force: 3 s of silence when no unit answers,
  otherwise 1 s of silence after the last reply, plus, per unit that needs them, the 100 ms pause
  between the version and the dump connection and the exchanges themselves, timed after each search
  with a minimal client (connect, command, answer in as few reads as it comes in, close) against the
  same units.
  The three costs: type S units carry everything in their reply (no query); type D units need nothing
  during the discovery and one signal query after it; type T units need the version and the dump. No
  unit needs the version alone: the only type that stops after the version (S) never reaches the
  command port, since its reply always carries its model id.
- **Upload**: `UploadFirmware`, log and progress collected as `quivo write` does, against one simulated
  unit's update service; the minimal stop-and-wait sender (`bench/bench_peer.cpp`) speaks the same
  exchange with nothing added (MD5 of the file, invitation, blocks of 1024 bytes with one
  acknowledgement read each, closing read) against the same unit; the plain TCP copy sends the same
  bytes as one stream to a receiver that only counts them. The least of five runs each (another
  process can only make a run slower).
- **Key derivation**: `Pbkdf2Hex` with the SHA-256 scheme's inputs (the 64-digit password hash; the
  nonce and the client nonce as salt; 10,000 iterations), and `BuildAuthResponse`, against OpenSSL's
  `PKCS5_PBKDF2_HMAC` with the same inputs (checked to give the same key). CPU time, the least of five.
- **File digest**: `Md5File` as the upload calls it, in a small program (`quivo-proc-bench md5`),
  against `md5sum`, both as whole processes with `hyperfine` (file in the page cache; median).
- **Windows build under Wine**: `quivo-digest-bench` (bench/digest_bench.cpp) runs `Pbkdf2Hex` with the
  scheme's inputs and `Md5File` on the same 4 MiB image inside one process, the least of ten runs (the
  first derivation, which also acquires the provider, is left out); the Windows build
  (`cmake --preset windows`) runs it under Wine 8, the Linux build beside it, and both must give the
  same key and digest. Wall time.
- **CPU while waiting**: `getrusage(RUSAGE_THREAD)` around `UploadFirmware` against a unit that takes
  the invitation and never connects (the upload ends after 5 s with result 4). The reference is what
  an accept loop that polls without a pause would burn: the whole wait.
- **Peak memory**: maximum resident set size from `/usr/bin/time -v`. `quivo search` and `quivo write`
  (1 MiB image) against eight simulated units in another process, against the minimal peers as
  programs. The window: `quivo-window-bench` is quivo-updater's own `main` and window library, steered
  from outside its code (an event filter installed as Qt starts); with `--demo` on Qt's offscreen
  platform it searches, selects the QZ unit in update mode and writes its sample through the real
  file dialog and message boxes. Its reference, `quivo-qt-floor`, is a bare Qt dialog with the same
  controls, Japanese texts, font and Qt translation that opens Qt's file dialog and two message boxes.
- **History**: `quivo history` and `quivo history --json` (output to `/dev/null`) on a history of
  200 MB against one of 2 MB, the records spread over 250 units (`quivo-proc-bench history`); maximum
  resident set size from `/usr/bin/time -v`.
- **Write in the window**: `quivo-window-write-bench` drives the real dialog on the offscreen platform
  against one simulated unit (search, select, Write; the file choice and the confirmation scripted)
  and times the click on Write until the result is reported, against `UploadFirmware` alone on the
  same unit right after; the least of three runs each.
- **A site from one PC** (`bench/site_bench.sh`, root): a network namespace of its own with four veth
  adapters on 198.18.0.0/15, each facing a namespace of 64 simulated QZ units (`quivo-unit-sim`, every
  answer 2 ms late, the catalog's version reported after an image). `quivo write --all-adapters --all
  --catalog site.json --parallel 32 --yes` writes a 64 KiB image into each of the 256 units; its floor is
  the slowest segment's search alone plus ceil(256 / 32) times one unit's upload alone (the upload's own
  seconds from `--json`, the least of three), all measured in the same run. The second run finds every
  unit up to date and writes nothing; its reference is one `quivo search --all-adapters`. Wall time.
- **Start-up**: from just before the launcher starts the program until the window's first paint has
  been handled (offscreen), median of the runs, against the bare dialog measured the same way.
"""


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def load_or_none(path):
    try:
        return load(path)
    except (OSError, ValueError):
        return None


def gbench_rows(core):
    """Google Benchmark results by short name: {"search/none/0": entry}. Of a
    repeated benchmark the least run is taken."""
    out = {}
    if core is None:
        return out
    for b in core.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        parts = [p for p in name.split("/") if ":" not in p and p != "real_time"]
        key = "/".join(parts)
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "min":
            continue
        out[key] = b
    return out


UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def seconds(entry, field="real_time"):
    if entry is None or entry.get("error_occurred"):
        return None
    return entry[field] * UNIT_SECONDS[entry["time_unit"]]


def fmt_time(s):
    if s is None:
        return "failed"
    if s >= 1:
        return f"{s:.3f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.0f} µs"


def fmt_kib(k):
    if k is None or k < 0:
        return "failed"
    return f"{k / 1024:.1f} MiB"


class Table:
    def __init__(self):
        self.rows = []
        self.above = []

    def add(self, rid, operation, ours, ref, ratio_value, ours_text=None, ref_text=None):
        ratio = None
        if ours is not None and ref not in (None, 0) and ratio_value is None:
            ratio = ours / ref
        elif ratio_value is not None:
            ratio = ratio_value
        ratio_text = "—" if ratio is None else f"{ratio:.2f}"
        # Judged as printed, so that a ratio shown as 1.20 is never marked.
        if ratio is not None and round(ratio, 2) > RATIO_LIMIT:
            ratio_text += " ⚠"
            self.above.append((rid, operation, ratio))
        self.rows.append((operation, ours_text, ref_text, ratio_text))

    def markdown(self):
        lines = ["| operation | ours | limit or reference | ratio |", "|---|---|---|---|"]
        for operation, ours, ref, ratio in self.rows:
            lines.append(f"| {operation} | {ours} | {ref} | {ratio} |")
        return "\n".join(lines)


def hyperfine_means(path):
    data = load_or_none(path)
    if data is None:
        return {}
    return {r["command"]: r for r in data.get("results", [])}


def main():
    out_dir = sys.argv[1]
    core = gbench_rows(load_or_none(os.path.join(out_dir, "core.json")))
    t = Table()

    # Searches.
    kinds = [("no-query", "no query (type S)"), ("signal-only", "signal query only (type D)"),
             ("version+dump", "version and dump (type T)")]
    e = core.get("search/none/0")
    s = seconds(e)
    lim = e.get("limit_s") if e else 3.0
    t.add("search-none", "search, no unit", s, lim, None, fmt_time(s),
          f"{fmt_time(lim)} (the wait when none answers)")
    for kind, label in kinds:
        for n in (1, 16, 256):
            e = core.get(f"search/{kind}/{n}")
            s = seconds(e)
            lim = e.get("limit_s") if e else None
            rounds = int(e.get("rounds", 0)) if e else 0
            ex = e.get("exchanges_s") if e else None
            per = f"{fmt_time(ex / n)} each" if ex is not None and n else "?"
            if kind == "version+dump":
                why = (f"the later of 1 s of silence after the last reply and {rounds} round"
                       f"{'s' if rounds != 1 else ''} of 16 units at once, each 100 ms pause + the minimal "
                       f"version and dump exchanges ({per})")
            elif kind == "signal-only":
                why = (f"1 s of silence after the last reply + {rounds} round{'s' if rounds != 1 else ''} "
                       f"of 16 signal queries at once ({per})")
            else:
                why = "1 s of silence after the last reply"
            ours_text = fmt_time(s) if e is None or not e.get("error_occurred") else "failed: " + e["error_message"]
            t.add(f"search-{kind}-{n}", f"search, {n} unit{'s' if n > 1 else ''}, {label}", s, lim, None,
                  ours_text, f"{fmt_time(lim)} ({why})" if lim else "—")

    # Uploads.
    for mib in (1, 4):
        ours = seconds(core.get(f"upload/ours/{mib}MiB"))
        sw = seconds(core.get(f"upload/minimal-stop-and-wait/{mib}MiB"))
        tcp = seconds(core.get(f"upload/plain-tcp-copy/{mib}MiB"))
        t.add(f"upload-sw-{mib}", f"upload {mib} MiB, against the minimal stop-and-wait sender", ours, sw, None,
              fmt_time(ours), f"{fmt_time(sw)} (same exchange, nothing added)")
        t.add(f"upload-tcp-{mib}", f"upload {mib} MiB, against a plain TCP copy", ours, tcp, None,
              fmt_time(ours), f"{fmt_time(tcp)} (the same bytes as one stream)")

    # A write in the window.
    ww = load_or_none(os.path.join(out_dir, "window_write.json")) or {}
    for mib in (1, 4):
        ours_ms = ww.get(f"window_write_{mib}MiB_ms")
        ref_ms = ww.get(f"upload_{mib}MiB_ms")
        ours = ours_ms / 1e3 if ours_ms is not None else None
        ref = ref_ms / 1e3 if ref_ms is not None else None
        t.add(f"window-write-{mib}", f"write {mib} MiB in the window, click to result", ours, ref, None,
              fmt_time(ours), f"{fmt_time(ref)} (the listener probe and `UploadFirmware` alone, same unit)")

    # Key derivation.
    # CPU time: the derivation only computes, and another process on the machine
    # would stretch its wall time, not its work.
    ossl = seconds(core.get("pbkdf2/openssl-PKCS5_PBKDF2_HMAC"), "cpu_time")
    for rid, name, label in (("pbkdf2-ours", "pbkdf2/ours-Pbkdf2Hex", "`Pbkdf2Hex`"),
                             ("pbkdf2-build", "pbkdf2/ours-BuildAuthResponse", "`BuildAuthResponse`")):
        s = seconds(core.get(name), "cpu_time")
        t.add(rid, f"SHA-256 scheme key derivation (10,000 iterations), {label}", s, ossl, None, fmt_time(s),
              f"{fmt_time(ossl)} (OpenSSL `PKCS5_PBKDF2_HMAC`)")

    # File digest.
    for mib in (4, 64):
        results = hyperfine_means(os.path.join(out_dir, f"md5_{mib}MiB.json"))
        ours = results.get("Md5File", {}).get("median")
        ref = results.get("md5sum", {}).get("median")
        t.add(f"md5-{mib}", f"file digest `Md5File`, {mib} MiB (whole process)", ours, ref, None, fmt_time(ours),
              f"{fmt_time(ref)} (`md5sum`)")

    # The Windows build under Wine, beside the Linux build: the same program
    # (quivo-digest-bench) times both inside one process.
    dl = load_or_none(os.path.join(out_dir, "digest_linux.json")) or {}
    dw = load_or_none(os.path.join(out_dir, "digest_windows.json")) or {}
    wl, ww = dl.get("pbkdf2_s"), dw.get("pbkdf2_s")
    t.add("wine-pbkdf2", "Windows build under Wine: key derivation (10,000 iterations), `Pbkdf2Hex` on CryptoAPI",
          ww, wl, None, fmt_time(ww) if ww is not None else "not run",
          f"{fmt_time(wl)} (the same program, Linux build on OpenSSL)")
    t.add("wine-pbkdf2-goal", "Windows build under Wine: the same key derivation against its goal", ww, 0.050, None,
          fmt_time(ww) if ww is not None else "not run", "50 ms (goal)")
    ml, mw = dl.get("md5_file_s"), dw.get("md5_file_s")
    t.add("wine-md5", "Windows build under Wine: file digest `Md5File`, 4 MiB (in one process)", mw, ml, None,
          fmt_time(mw) if mw is not None else "not run", f"{fmt_time(ml)} (the same program, Linux build on OpenSSL)")
    if dl and dw and (dl.get("key") != dw.get("key") or dl.get("md5") != dw.get("md5")):
        t.add("wine-disagree", "Windows and Linux builds disagree on a digest", None, None, None, "FAILED", "—")

    # CPU while waiting.
    e = core.get("upload/never-connect-cpu")
    cpu = e.get("cpu_s") if e and not e.get("error_occurred") else None
    wall = e.get("wall_s") if e else None
    t.add("cpu-wait", "CPU time while waiting 5 s for a unit that never connects", cpu, wall, None,
          fmt_time(cpu), f"{fmt_time(wall)} (an accept loop without a pause; ideal 0)")

    # A whole site from one PC: every adapter, every unit, a catalog.
    site = load_or_none(os.path.join(out_dir, "site.json"))
    missing = "not run (root only)" if site is None else "failed"
    site = site or {}
    units, parallel = site.get("units", 256), site.get("parallel", 32)
    write_ok = site.get("write_exit") == 0 and site.get("write_statuses") == ["ok"]
    again_ok = site.get("again_exit") == 0 and site.get("again_statuses") == ["up-to-date"]
    ours = site.get("write_s") if write_ok else None
    floor = site.get("floor_s")
    t.add("site-write", f"a site from one PC: {units} units on 4 adapters, `--all-adapters --all --parallel "
          f"{parallel}`, {site.get('image_kib', 64)} KiB images from a catalog (goal 1.3)", ours, floor, None,
          fmt_time(ours) if write_ok else missing,
          f"{fmt_time(floor)} (the slowest segment's search {fmt_time(site.get('search_slowest_s'))} + "
          f"{site.get('rounds', '?')} rounds × one unit's upload {fmt_time(site.get('upload_s'))})")
    ours = site.get("again_s") if again_ok else None
    ref = site.get("search_all_s")
    t.add("site-again", "the same site again, every unit up to date (goal 1.1)", ours, ref, None,
          fmt_time(ours) if again_ok else missing, f"{fmt_time(ref)} (one search of all segments)")

    # Peak memory.
    mem = load_or_none(os.path.join(out_dir, "memory.json")) or {}
    win = load_or_none(os.path.join(out_dir, "window.json")) or {}

    def rss(d, key):
        r = d.get(key)
        return r["max_rss_kib"] if r and r.get("exit") == 0 else None

    for rid, label, ours_key, ref_key, ref_label, src in (
            ("mem-search", "peak memory, `quivo search` (8 units)", "quivo_search", "minimal_search",
             "the bare discovery as a program", mem),
            ("mem-write", "peak memory, `quivo write` (search + 1 MiB)", "quivo_write", "minimal_write",
             "the minimal stop-and-wait writer as a program", mem),
            ("mem-window", "peak memory, window `--demo` during a search and a write", "window_search_write",
             "qt_floor_prompts", "a bare Qt dialog with the same texts and font, asking through Qt's file "
             "dialog and two message boxes", win),
            ("mem-window-idle", "peak memory, window started and shown (no demo)", "window_idle", "qt_floor",
             "the same bare dialog, shown", win)):
        ours = rss(src, ours_key)
        ref = rss(src, ref_key)
        t.add(rid, label, ours, ref, None, fmt_kib(ours), f"{fmt_kib(ref)} ({ref_label})")

    # The history listed from a file a hundred times as big: the memory stays flat.
    hist = load_or_none(os.path.join(out_dir, "history.json")) or {}
    small_mb = hist.get("small_bytes", 0) / 1e6
    large_mb = hist.get("large_bytes", 0) / 1e6
    for rid, label, key in (("mem-history", "peak memory, `quivo history` (table)", "table"),
                            ("mem-history-json", "peak memory, `quivo history --json`", "json")):
        ours = rss(hist, f"{key}_large")
        ref = rss(hist, f"{key}_small")
        t.add(rid, f"{label}, {large_mb:.0f} MB history", ours, ref, None, fmt_kib(ours),
              f"{fmt_kib(ref)} (the same on a {small_mb:.0f} MB history)")

    # Start-up.
    floor = load_or_none(os.path.join(out_dir, "startup_floor.json"))
    floor_ms = floor["median_ms"] if floor else None
    for rid, label, name in (("start-window", "window start-up until shown", "startup_window.json"),
                             ("start-demo", "window start-up until shown, `--demo`", "startup_demo.json")):
        d = load_or_none(os.path.join(out_dir, name))
        ms = d["median_ms"] if d else None
        t.add(rid, label, ms, floor_ms, None, fmt_time(ms / 1e3) if ms is not None else "failed",
              f"{fmt_time(floor_ms / 1e3) if floor_ms is not None else 'failed'} (a bare Qt dialog with the same "
              f"texts and font)")

    machine = {}
    try:
        with open(os.path.join(out_dir, "machine.txt"), encoding="utf-8") as f:
            for line in f:
                if "=" in line:
                    k, v = line.rstrip("\n").split("=", 1)
                    machine[k] = v
    except OSError:
        pass

    print("# Benchmark results\n")
    print(f"Made by `{machine.get('command', 'bench/run.sh')}` on {machine.get('date', '?')}; the whole run took "
          f"{machine.get('duration', '?')}. Ratio = ours ÷ limit or reference (1.00 is at the limit; lower is "
          f"better). ⚠ marks a ratio above {RATIO_LIMIT}: each is explained below the table.\n")
    try:
        busiest = max(int(machine.get(k, "0")) for k in ("busy_start", "busy_end"))
    except ValueError:
        busiest = 0
    if busiest > BUSY_PERCENT:
        print(f"**The machine was busy during this run**: other work kept {busiest} % of the CPUs busy (see "
              f"below), so times and ratios are disturbed. Re-run on a quiet machine.\n")
    print("## Machine\n")
    print("| | |\n|---|---|")
    for key, label in (("cpu", "CPU"), ("cores", "cores"), ("memory", "memory"), ("kernel", "kernel"),
                       ("compiler", "compiler"), ("build_type", "build type"), ("qt", "Qt"),
                       ("openssl", "OpenSSL"), ("mingw", "Windows build: compiler"), ("wine", "Windows build: Wine"), ("busy_start", "CPUs busy with other work before the run"),
                       ("busy_end", "CPUs busy with other work after it")):
        value = machine.get(key, "?")
        print(f"| {label} | {value}{' %' if key.startswith('busy') and value != '?' else ''} |")
    print("\n## Results\n")
    print(t.markdown())
    def kib_of(d, key):
        r = d.get(key)
        return r["max_rss_kib"] if r and r.get("max_rss_kib", -1) >= 0 else None

    facts = {"quivo_version": fmt_kib(kib_of(mem, "quivo_version")),
             "minimal_idle": fmt_kib(kib_of(mem, "minimal_idle")),
             "rounds": site.get("rounds", "?"), "parallel": parallel}
    qs, qv = kib_of(mem, "quivo_search"), kib_of(mem, "quivo_version")
    facts["search_adds"] = fmt_kib(qs - qv) if qs is not None and qv is not None else "?"

    print("\n## Rows above the limit\n")
    if not t.above:
        print(f"None: every ratio is at most {RATIO_LIMIT}.")
    for rid, operation, ratio in t.above:
        text = EXPLANATIONS.get(rid) or EXPLANATIONS.get(rid.rsplit("-", 1)[0], "No explanation prepared: "
                                                                                   "investigate.")
        print(f"- **{operation}** ({ratio:.2f}): {text.format(**facts)}")
    print()
    print(HOW, end="")


if __name__ == "__main__":
    main()
