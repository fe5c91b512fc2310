#!/usr/bin/env python3
"""The commands and options of a program, read from its own --help, page by page.

  help_tree.py completion QORAUTH QORAUTHD OUT   writes the bash completion of both programs
  help_tree.py check PROGRAM MANUAL.md           fails when the manual lacks a command or option

The help is the one source: the completion is made from it at build time, and the check keeps
the manual from falling behind it.
"""
import os
import re
import subprocess
import sys

OPTION = re.compile(r"^\s+(?:-\w,)?(--[a-z][a-z0-9-]*)")
COMMAND = re.compile(r"^\s+([a-z][a-z0-9-]*)\s{2,}")


def help_page(program, path):
    # No configuration and no service: a help page needs neither, and a build must not make one.
    env = dict(os.environ, QOR_AGENT_CONFIG="/nonexistent/agent.xml",
               QOR_AGENT_SOCKET="/nonexistent/auth.sock")
    run = subprocess.run([program, *path, "--help"], capture_output=True, text=True, env=env,
                         timeout=30)
    if run.returncode != 0:
        sys.exit(f"{program} {' '.join(path)} --help: exit status {run.returncode}: {run.stderr}")
    return run.stdout


def sections(page):
    options, commands, section = [], [], None
    for line in page.splitlines():
        if line and not line[0].isspace():
            section = line.rstrip(":").lower()
            continue
        if section == "options":
            match = OPTION.match(line)
            if match and match.group(1) != "--help":
                options.append(match.group(1))
        elif section == "subcommands":
            match = COMMAND.match(line)
            if match:
                commands.append(match.group(1))
    return options, commands


def tree(program, path=()):
    """{command path: (options, sub-commands)} for the program and every command under it."""
    options, commands = sections(help_page(program, list(path)))
    found = {path: (options, commands)}
    for command in commands:
        found.update(tree(program, path + (command,)))
    return found


def completion_table(name, found):
    cases = []
    for path, (options, commands) in sorted(found.items()):
        words = " ".join(commands + options + ["--help"])
        cases.append(f'    "{" ".join(path)}") words="{words}" ;;')
    return "\n".join([f"_{name}_words() {{", '  case "$1" in', *cases,
                      '    *) words="" ;;', "  esac", "}"])


def write_completion(qorauth, qorauthd, out):
    template = open(os.path.join(os.path.dirname(__file__), "completion.bash.in")).read()
    text = template.replace("@QORAUTH_WORDS@", completion_table("qorauth", tree(qorauth)))
    text = text.replace("@QORAUTHD_WORDS@", completion_table("qorauthd", tree(qorauthd)))
    with open(out, "w") as f:
        f.write(text)


def check_manual(program, manual):
    # The manual escapes the dashes that pandoc would otherwise join into one.
    text = open(manual).read().replace("\\-", "-")
    missing = []
    for path, (options, commands) in sorted(tree(program).items()):
        # A word counts when it is set in bold, as a manual names what is typed; a command by
        # its whole path (**realms list**), a command group by the start of one.
        for option in options:
            if f"**{option}**" not in text:
                missing.append(" ".join(path + (option,)))
        for command in commands:
            typed = " ".join(path + (command,))
            if f"**{typed}**" not in text and f"**{typed} " not in text:
                missing.append(typed)
    if missing:
        sys.exit(f"{manual} lacks what {os.path.basename(program)} --help lists: "
                 + ", ".join(missing))


def main(argv):
    if len(argv) == 5 and argv[1] == "completion":
        write_completion(argv[2], argv[3], argv[4])
    elif len(argv) == 4 and argv[1] == "check":
        check_manual(argv[2], argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
