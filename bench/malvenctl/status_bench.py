"""`malvenctl status --json` over a state file that records a tree of tens
of thousands of files, against python3's json module parsing the same file
(each a process of its own), in the same run; with the tool's peak
resident memory.

    status_bench.py BUILD_DIR SOURCE_DIR [FILES]

Needs root: the state file lives in a sandbox root's /boot, in a private
mount namespace (testing/sandbox), never on the host's. The best of a few
alternating rounds counts.
"""
import hashlib
import json
import os
import subprocess
import sys
import time


def outside(build, src, files):
    if os.geteuid() != 0:
        print("status_bench: needs root (mount namespace); skipped")
        return 0
    return subprocess.call([f"{src}/testing/sandbox/sandbox-run", "--chroot", "--ro-bind", build, "--ro-bind",
                            src, "--", "/usr/bin/python3", "-B", os.path.abspath(__file__), "--inside", build,
                            str(files)])


def write_state(path, files):
    children = {}
    for i in range(files):
        name = f"vendorA/dir{i // 500:03}/module{i:06}.mod"
        digest = hashlib.sha512(name.encode()).hexdigest()
        children[name] = {"source": f"grub2/2.12/EFI/{name}", "size": 1000 + i, "sha512": "sha512:" + digest}
    meta = {"timestamp": "2023-11-14T22:13:20Z", "version": "grub2-2.12,shim-15.8", "versions": None}
    state = {"installed": {"EFI": {"meta": meta, "filetree": {"children": children}, "adopted-from": None}},
             "pending": None, "static-configs": None}
    with open(path, "w") as f:
        f.write(json.dumps(state, separators=(",", ":")))


def timed(argv, env=None):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start


def inside(build, files):
    path = "/boot/malvend-state.json"
    write_state(path, files)
    size = os.path.getsize(path)
    tool = [f"{build}/malvenctl/malvenctl", "status", "--json"]
    env = dict(os.environ, INVOCATION_ID="bench")
    baseline = ["/usr/bin/python3", "-c", f"import json; json.load(open({path!r}))"]
    best_tool = best_py = float("inf")
    for _ in range(5):
        best_tool = min(best_tool, timed(tool, env))
        best_py = min(best_py, timed(baseline))
    # Peak resident memory of one more run, from GNU time.
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *tool], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr.strip().splitlines()[-1]
    print(f"state file: {files} files recorded, {size // 1024} KiB; best of 5 rounds")
    print(f"python3 json.load of the file:  {best_py * 1000:.0f} ms")
    print(f"malvenctl status --json:        {best_tool * 1000:.0f} ms  ratio {best_tool / best_py:.2f}")
    print(f"malvenctl peak resident memory: {int(out) // 1024} MiB ({int(out) * 1024 / size:.1f} x the file)")
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], int(sys.argv[3])))
    sys.exit(outside(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 50000))
