#!/usr/bin/env python3
"""Every command's --json output, on success and on failure, against host/reply.schema.json.

    reply_schema_check.py QORAUTH SCHEMA [NAME=VALUE...]

Runs qorauth against the fixture accounts, with the environment variables given (nss_wrapper,
pam_wrapper; they are for qorauth only, not for this interpreter) and a configuration of its
own in a temporary folder. Also checks that each command answers the keys
the schema's description promises: the same on success and on failure.
"""
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

SYSTEM = "00000000-0000-0000-0000-000000000010"

# (arguments, standard input, expected exit status, keys of "answer")
CASES = [
    (["authenticate", "jdoe", "--password-stdin"], "jdoe-secret\n", 0, {"token"}),
    (["authenticate", "jdoe", "--password-stdin"], "wrong\n", 1, {"token"}),
    (["token", "S-1-22-1-1000"], "", 1, {"token"}),
    (["sid", "jdoe"], "", 0, {"sid"}),
    (["sid", "nosuch"], "", 1, {"sid"}),
    (["name", "S-1-22-2-1101"], "", 0, {"name", "type"}),
    (["name", "S-1-22-1-4711"], "", 1, {"name", "type"}),
    (["users", "--all-attrs"], "", 0, {"principals"}),
    (["users", "jdoe"], "", 0, {"principals"}),
    (["users", "nosuch"], "", 1, {"principals"}),
    (["groups", "--match", "name=o*", "--attrs", "objectSid"], "", 0, {"principals"}),
    (["groups", "--all-attrs"], "", 0, {"principals"}),
    (["realms", "add", "--name", "Corp", "--directory", "ldap://dir.example.test",
      "--number", "1", "--login", "cn=reader", "--password-stdin"], "dir-secret\n", 0, {"id"}),
    (["realms", "list"], "", 0, {"realms"}),
    (["realms", "del", "system"], "", 1, set()),
    (["user", "add", "newbie", "--password-stdin"], "pw\n", 1, set()),
    (["bogus"], "", 2, set()),
    (["authenticate", "jdoe"], "", 2, set()),
]


def main():
    qorauth, schema_path = sys.argv[1], sys.argv[2]
    env = dict(os.environ)
    env.update(item.split("=", 1) for item in sys.argv[3:])
    with open(schema_path) as f:
        schema = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    validator = jsonschema.Draft7Validator(schema)
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        config = os.path.join(folder, "agent.xml")
        for args, stdin, status, keys in CASES:
            run = subprocess.run([qorauth, "--config", config, "--json"] + args, input=stdin,
                                 capture_output=True, text=True, start_new_session=True, env=env)
            what = " ".join(args)
            try:
                reply = json.loads(run.stdout)
            except json.JSONDecodeError:
                print(f"FAIL {what}: not one JSON object: {run.stdout!r} {run.stderr!r}")
                failures += 1
                continue
            problems = [e.message[:200] for e in validator.iter_errors(reply)]
            if run.returncode != status:
                problems.append(f"exit status {run.returncode}, expected {status}")
            if set(reply.get("answer", {})) != keys:
                problems.append(f"answer keys {sorted(reply.get('answer', {}))}, expected {sorted(keys)}")
            for p in problems:
                print(f"FAIL {what}: {p}")
            failures += bool(problems)
    print(f"{len(CASES) - failures} of {len(CASES)} replies fit the schema")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
