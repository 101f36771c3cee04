#!/usr/bin/env python3
"""Compiles on its own every file whose unity batch may be hiding a missing include.

The build compiles libraries and tests in unity batches of eight files: a file that uses a header
without including it still compiles there when an earlier file of its batch included that header,
and only the sanitizer builds (which compile each file alone) say so. Compiling every file alone
costs two to three CPU seconds a file, more than the whole build, so this compiles only the files
that could be hiding one: a file after the first of its batch that names something (a type, a
function, a constant, a macro) declared only in a header that an earlier file of the batch brings
in and its own includes do not. The compiler, not the name match, decides: a file named here that
compiles alone passes.

A file that passed is not compiled again until it, a project header it reaches, its command or the
compiler changes (stamps in <build folder>/include-check).

Standard and outside headers are not followed: the batch's precompiled header (which the check keeps,
a third of each compile) makes the common ones visible to every file anyway, so a missing standard
header still shows only in the sanitizer builds.

Usage: scripts/check-includes.py <build folder> [jobs]
"""
import collections
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
UNITY_MEMBER = re.compile(r'^#include "([^"]+)"', re.M)
COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/', re.S)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')
INCLUDE_LINE = re.compile(r'^\s*#\s*include[^\n]*', re.M)
KEYWORDS = {
    'auto', 'bool', 'case', 'catch', 'char', 'class', 'const', 'constexpr', 'co_return', 'decltype',
    'default', 'delete', 'do', 'double', 'else', 'enum', 'explicit', 'float', 'for', 'if', 'int', 'long',
    'namespace', 'new', 'noexcept', 'operator', 'private', 'protected', 'public', 'requires', 'return',
    'short', 'signed', 'sizeof', 'static_assert', 'struct', 'switch', 'template', 'throw', 'typename',
    'unsigned', 'using', 'void', 'while',
}
# What a header declares, loosely: more names than it really declares only costs a compile.
DECLARATIONS = [
    re.compile(r'\b(?:struct|class|enum(?:\s+class)?|union)\s+(\w+)'),
    re.compile(r'\busing\s+(\w+)\s*='),
    re.compile(r'\bnamespace\s+(\w+)\s*='),
    re.compile(r'\busing\s+(?:\w*::)+(\w+)\s*;'),
    re.compile(r'\btypedef\b[^;]*?(\w+)\s*;'),
    re.compile(r'#\s*define\s+(\w+)'),
    re.compile(r'\b(k[A-Z]\w*)\b'),
    # A function: a type, then the name and "(" at the start of a line.
    re.compile(r'(?:^|\n)[ \t]*(?:(?:inline|static|constexpr|extern|friend|virtual|explicit|\[\[nodiscard\]\])\s+)*'
               r'([\w:]+)(?:\s*<[^;{}()]*>)?[\s*&]+(\w+)\s*\('),
]
# Names a file declares for itself (parameters, locals, loop variables): a use of one needs no header.
LOCAL = re.compile(r'[\w>\]&*]\s+[&*]*(\w+)\s*(?=[,)=;{\[]|:(?!:)|$)', re.M)
# A name as used: not a member (after "." or "->"), not a qualifier itself; a qualified name counts
# when its qualifiers are the project's own namespaces (qv::session::X, session::X), not std's.
PLAIN_USE = re.compile(r'(?<![\w.:])(?<!->)([A-Za-z_]\w*)\b(?!\s*::)')
QUALIFIED_USE = re.compile(r'(?<![\w.:])(?<!->)((?:\w+::)+)(\w+)')
NAMESPACE = re.compile(r'\bnamespace\s+([\w:]+)')
OUTSIDE_NAMESPACES = {'std', 'nlohmann', 'fmt', 'testing', 'httplib', 'asio', 'benchmark'}   # specialised here


class Sources:
    """Project files, their quoted includes and what they declare, each read once."""

    def __init__(self, roots):
        self.roots = roots
        self._code, self._includes, self._closure, self._declared = {}, {}, {}, {}

    def code(self, path):
        """The file without comments, includes and string contents."""
        if path not in self._code:
            self._code[path] = STRING.sub('""', INCLUDE_LINE.sub('', COMMENT.sub(' ', self._raw(path))))
        return self._code[path]

    def includes(self, path):
        if path not in self._includes:
            found = set()
            for name in INCLUDE.findall(COMMENT.sub(' ', self._raw(path))):
                for base in [os.path.dirname(path)] + self.roots:
                    candidate = os.path.normpath(os.path.join(base, name))
                    if os.path.isfile(candidate):
                        found.add(candidate)
                        break
            self._includes[path] = found
        return self._includes[path]

    def closure(self, path):
        """The file and every project header it reaches."""
        if path not in self._closure:
            seen, stack = {path}, [path]
            while stack:
                for header in self.includes(stack.pop()):
                    if header not in seen:
                        seen.add(header)
                        stack.append(header)
            self._closure[path] = seen
        return self._closure[path]

    def declared(self, path):
        if path not in self._declared:
            names = set()
            for pattern in DECLARATIONS:
                for match in pattern.findall(self.code(path)):
                    if isinstance(match, tuple):   # the function pattern: (type, name)
                        if match[0] in KEYWORDS:
                            continue
                        match = match[1]
                    if len(match) > 1:   # one letter: a template parameter
                        names.add(match)
            self._declared[path] = names - KEYWORDS
        return self._declared[path]

    def used(self, path, namespaces):
        code = self.code(path)
        names = set(PLAIN_USE.findall(code))
        for qualifiers, name in QUALIFIED_USE.findall(code):
            # The first qualifier is a use too: a namespace alias or a class that an earlier file of
            # the batch may be the one to declare.
            names.add(qualifiers.split('::')[0])
            if set(qualifiers.split('::')[:-1]) <= namespaces:
                names.add(name)
        return names - set(LOCAL.findall(code))

    @staticmethod
    def _raw(path):
        try:
            with open(path, errors='replace') as f:
                return f.read()
        except OSError:
            return ''


def alone_command(entry):
    """The entry's compile command for one file, with its precompiled header and no output."""
    args, out, skip = shlex.split(entry['command']), [], False
    for i, arg in enumerate(args[:-1]):
        if skip:
            skip = False
        elif arg == '-o':
            skip = True
        elif arg != '-c':
            out.append(arg)
    return out + ['-fsyntax-only']


def suspects(entries, sources):
    """(entry, file, names) for each file that names something only its batch gives it."""
    batches = []
    for entry in entries:
        if entry['file'].endswith('.cxx'):   # the others are compiled alone already
            with open(entry['file']) as f:
                batches.append((entry, UNITY_MEMBER.findall(f.read())))
    # The project's namespaces, as qualifiers of the names it uses ('' for a leading "::").
    namespaces = {''}
    for path in {h for _, members in batches for m in members for h in sources.closure(m)}:
        for spelled in NAMESPACE.findall(sources.code(path)):
            namespaces.update(spelled.split('::'))
    namespaces -= OUTSIDE_NAMESPACES
    for entry, members in batches:
        visible = set()
        for member in members:
            own = sources.closure(member)
            unseen = visible - own
            visible |= own
            if not unseen:
                continue
            mine = set().union(*(sources.declared(h) for h in own))
            theirs = set().union(*(sources.declared(h) for h in unseen))
            names = (sources.used(member, namespaces) & theirs) - mine
            if names:
                yield entry, member, sorted(names)


def main():
    if len(sys.argv) < 2:
        sys.exit('usage: scripts/check-includes.py <build folder> [jobs]')
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(build, 'compile_commands.json')) as f:
        entries = json.load(f)
    sources = Sources([os.path.join(top, d) for d in ('src', 'tests', 'bench', 'main')])
    work = list(suspects(entries, sources))

    stamps = os.path.join(build, 'include-check')
    os.makedirs(stamps, exist_ok=True)
    compilers, kept = {}, set()

    def stamp(command, member):
        if command[0] not in compilers:
            compilers[command[0]] = subprocess.run([command[0], '--version'], capture_output=True).stdout
        key = hashlib.sha256(compilers[command[0]] + json.dumps(command + [member]).encode())
        for path in sorted(sources.closure(member)):
            with open(path, 'rb') as f:
                key.update(path.encode() + b'\0' + f.read())
        kept.add(key.hexdigest()[:32])
        return os.path.join(stamps, key.hexdigest()[:32])

    def compile_alone(item):
        entry, member, names = item
        command = alone_command(entry)
        passed = stamp(command, member)
        if os.path.exists(passed):
            return member, names, None
        result = subprocess.run(command + [member], cwd=entry['directory'], capture_output=True, text=True)
        if result.returncode == 0:
            open(passed, 'w').close()
        return member, names, result

    failed = 0
    with ThreadPoolExecutor(max(1, jobs)) as pool:
        for member, names, result in pool.map(compile_alone, work):
            if result is not None and result.returncode != 0:
                failed += 1
                errors = [line for line in result.stderr.splitlines() if 'error' in line][:6]
                print(f'[includes] {os.path.relpath(member, top)} does not compile on its own '
                      f'(its batch gives it {", ".join(names[:4])}):')
                print('\n'.join('    ' + line for line in errors))
    for old in set(os.listdir(stamps)) - kept:   # stamps of files as they no longer are
        os.remove(os.path.join(stamps, old))
    batches = collections.Counter(e['file'].endswith('.cxx') for e in entries)
    print(f'[includes] {len(work)} files of {batches[True]} unity batches name something only their batch '
          f'gives them; {failed} of them do not compile on their own')
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
