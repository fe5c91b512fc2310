#!/usr/bin/env python3
"""Whole processes side by side: qorauth beside the floor of each command, on generated
account databases of two sizes, through nss_wrapper and pam_wrapper.

    whole_process.py BUILD_DIR [--sizes 10000,100000] [--runs 9]

Each size has USERS users and USERS/2 groups; every user has a primary group and two
supplementary ones, every tenth group also names the group before it. The commands of one
size run interleaved, RUNS times each, and the table gives the minimum time (and the peak
RSS of that command). Before timing, each listing's output is compared with its floor's,
byte for byte. The ratios are the figures of the README's performance table.
"""
import argparse
import filecmp
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

PAM_MATRIX_PATHS = ["/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so",
                    "/usr/lib/pam_wrapper/pam_matrix.so", "/usr/lib64/pam_wrapper/pam_matrix.so"]
WRAPPERS = ["/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
            "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so"]


def write_accounts(folder, users):
    groups = users // 2
    members = [[] for _ in range(groups)]
    with open(os.path.join(folder, "passwd"), "w") as f:
        f.write("root:x:0:0:root:/root:/bin/sh\n")
        for i in range(users):
            name = f"user{i:06d}"
            f.write(f"{name}:x:{20000 + i}:{40000 + i % groups}:User {i},Room {i % 100}:"
                    f"/home/{name}:/bin/sh\n")
            members[(i * 7 + 1) % groups].append(name)
            members[(i * 13 + 2) % groups].append(name)
    for g in range(10, groups, 10):
        members[g].append(f"group{g - 1:06d}")
    with open(os.path.join(folder, "group"), "w") as f:
        f.write("root:x:0:\n")
        for g in range(groups):
            f.write(f"group{g:06d}:x:{40000 + g}:{','.join(members[g])}\n")
    with open(os.path.join(folder, "passdb"), "w") as f:
        f.write(f"user{users // 2:06d}:secret:qor-agent\n")
    pam_matrix = next(p for p in PAM_MATRIX_PATHS if os.path.exists(p))
    os.makedirs(os.path.join(folder, "pam.d"))
    with open(os.path.join(folder, "pam.d", "qor-agent"), "w") as f:
        passdb = os.path.join(folder, "passdb")
        f.write(f"auth required {pam_matrix} passdb={passdb}\n"
                f"account required {pam_matrix} passdb={passdb}\n")
    with open(os.path.join(folder, "pam.d", "other"), "w") as f:
        f.write(f"auth required {pam_matrix} passdb={passdb}\n")


def environment(folder):
    env = dict(os.environ)
    env.update({
        "LD_PRELOAD": ":".join(WRAPPERS),
        "NSS_WRAPPER_PASSWD": os.path.join(folder, "passwd"),
        "NSS_WRAPPER_GROUP": os.path.join(folder, "group"),
        "NSS_WRAPPER_HOSTNAME": "testhost",
        "PAM_WRAPPER": "1",
        "PAM_WRAPPER_SERVICE_DIR": os.path.join(folder, "pam.d"),
        "QOR_AGENT_CONFIG": os.path.join(folder, "agent.xml"),
    })
    return env


def run_once(argv, env, stdin_text):
    """(seconds, peak RSS in KiB, output bytes, exit status) of one run."""
    start = time.perf_counter()
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=out,
                                stderr=subprocess.DEVNULL)
        proc.stdin.write(stdin_text.encode())
        proc.stdin.close()
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        size = out.tell()
    return elapsed, usage.ru_maxrss, size, proc.returncode


def first_byte(argv, env):
    """Seconds from the start until the first byte of standard output (the rest is drained)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    proc.stdout.read(1)
    first = time.perf_counter() - start
    while proc.stdout.read(1 << 20):
        pass
    proc.wait()
    return first


def peak_rss_kib(argv, env):
    """The peak RSS of one run in KiB, through /usr/bin/time: a child forked from this
    interpreter would count the interpreter's pages before its exec."""
    with tempfile.NamedTemporaryFile() as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return int(open(report.name).read().split()[-1])


def commands(build, users):
    qorauth = os.path.join(build, "host", "qorauth")
    reader = os.path.join(build, "bench", "qor_minimal_reader")
    pam = os.path.join(build, "bench", "qor_bare_pam")
    pam_token = os.path.join(build, "bench", "qor_pam_token")
    who = f"user{users // 2:06d}"
    return [
        # (case, argv, stdin, baseline case or cases)
        ("floor --json users", [reader, "--json", "users"], "", None),
        ("floor --json groups", [reader, "--json", "groups"], "", None),
        ("floor users", [reader, "users"], "", None),
        ("floor groups", [reader, "groups"], "", None),
        ("getent passwd NAME", ["getent", "passwd", who], "", None),
        ("bare PAM", [pam, "qor-agent", who], "secret\n", None),
        ("PAM + getpwnam + getgrouplist", [pam_token, "qor-agent", who], "secret\n", None),
        ("qorauth --json users --all-attrs", [qorauth, "--json", "users", "--all-attrs"], "",
         "floor --json users"),
        ("qorauth --json groups --all-attrs", [qorauth, "--json", "groups", "--all-attrs"], "",
         "floor --json groups"),
        ("qorauth users --all-attrs", [qorauth, "users", "--all-attrs"], "", "floor users"),
        ("qorauth groups --all-attrs", [qorauth, "groups", "--all-attrs"], "", "floor groups"),
        ("qorauth users", [qorauth, "users"], "", None),
        ("qorauth sid NAME", [qorauth, "sid", who], "", "getent passwd NAME"),
        ("qorauth authenticate", [qorauth, "authenticate", who, "--realm", "system",
                                  "--password-stdin"], "secret\n",
         # beside PAM alone, and beside PAM with the account lookups that a token needs
         ("bare PAM", "PAM + getpwnam + getgrouplist")),
    ]


def same_output(argv_a, argv_b, env):
    # Compared through files: outputs read into this process would grow it, and a child's peak
    # RSS counts the parent's size it was forked with (ru_maxrss spans the exec).
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, "a"), os.path.join(folder, "b")]
        for argv, path in zip((argv_a, argv_b), paths):
            with open(path, "wb") as out:
                subprocess.run(argv, env=env, stdout=out, stderr=subprocess.DEVNULL)
        return filecmp.cmp(paths[0], paths[1], shallow=False)


def measure(build, users, runs):
    folder = tempfile.mkdtemp(prefix="qor-whole-")
    try:
        write_accounts(folder, users)
        env = environment(folder)
        cases = commands(build, users)
        argv = {c[0]: c[1] for c in cases}
        subprocess.run(argv["qorauth users"], env=env, capture_output=True)  # makes the config
        for case, command, _, base in cases:
            if isinstance(base, str) and base.startswith("floor") and \
                    not same_output(command, argv[base], env):
                sys.exit(f"whole_process: '{case}' and '{base}' print different output")
        best = {}
        firsts = {}
        for _ in range(runs):
            for case in ("floor --json users", "qorauth --json users --all-attrs"):
                t = first_byte(argv[case], env)
                firsts[case] = min(t, firsts.get(case, t))
            for case, command, stdin_text, _ in cases:
                t, rss, size, status = run_once(command, env, stdin_text)
                if status != 0:
                    sys.exit(f"whole_process: '{case}' failed with exit status {status}")
                if case not in best or t < best[case][0]:
                    best[case] = (t, rss, size)
        for case, command, _, _ in cases:
            if case.startswith(("qorauth --json", "floor --json")):
                t, _, size = best[case]
                best[case] = (t, peak_rss_kib(command, env), size)
        return cases, best, firsts
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    results = {}
    for users in sizes:
        print(f"whole_process: {users} users, {users // 2} groups, {args.runs} runs each",
              file=sys.stderr)
        results[users] = measure(args.build, users, args.runs)
    print(f"\nwhole processes, minimum of {args.runs} interleaved runs, {os.cpu_count()} cores")
    print(f"{'command':<36}" + "".join(f"{n:>12,}" for n in sizes) + "   ratio to floor / RSS to output")
    cases = results[sizes[0]][0]
    for case, _, _, base in cases:
        row = f"{case:<36}"
        notes = []
        for users in sizes:
            best = results[users][1]
            t, rss, size = best[case]
            row += f"{t * 1000:>10.1f}ms"
            for b in ((base,) if isinstance(base, str) else base or ()):
                notes.append(f"{t / best[b][0]:.2f}x")
            if case.startswith(("qorauth --json", "floor --json")):
                notes.append(f"RSS {rss / 1024:.1f} MB = {rss * 1024 / max(size, 1):.2f}x output")
            if case in results[users][2]:
                notes.append(f"first byte {results[users][2][case] * 1000:.1f} ms")
        if len(sizes) > 1 and case.startswith(("qorauth users", "qorauth groups", "qorauth --json")):
            growth = results[sizes[-1]][1][case][0] / results[sizes[0]][1][case][0]
            notes.append(f"growth {growth:.1f}x")
        print(row + "   " + ", ".join(notes))


if __name__ == "__main__":
    main()
