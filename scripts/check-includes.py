#!/usr/bin/env python3
"""Compiles on its own every file whose unity batch may be hiding a missing include.

The build compiles libraries and tests in unity batches of eight files: a file that uses a header
without including it still compiles there when an earlier file of its batch included that header,
and only the sanitizer builds (which compile each file alone) say so. Compiling every file alone
costs two to three CPU seconds a file, more than the whole build, so this compiles only the files
that could be hiding one: a file after the first of its batch that names something (a type, a
function whatever it returns, a variable or constant whatever its name, an enumerator, a macro)
declared only in a header that an earlier file of the batch brings in, or in an earlier file itself,
and its own includes do not. The compiler, not the name match, decides: a file named here that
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
# One pass over comments, strings (raw ones too) and character literals, whichever starts first: a
# "//" inside a string is no comment, and a brace inside a string or a character is no brace.
LEXEMES = re.compile(r'(//[^\n]*|/\*.*?\*/)|(R"([^()\\\s]{0,16})\(.*?\)\3"|"(?:\\.|[^"\\\n])*")|\'(?:\\.|[^\'\\\n])+\'',
                     re.S)
COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/', re.S)
INCLUDE_LINE = re.compile(r'^\s*#\s*include[^\n]*', re.M)
PREPROCESSOR_LINE = re.compile(r'^[ \t]*#(?:[^\n]*\\\n)*[^\n]*', re.M)
ATTRIBUTE = re.compile(r'\[\[.*?\]\]', re.S)
TOKEN = re.compile(r'""|\'\'|\w+|::|\S')
IDENTIFIER = re.compile(r'[A-Za-z_]\w*$')
KEYWORDS = {
    'auto', 'bool', 'case', 'catch', 'char', 'class', 'const', 'constexpr', 'co_return', 'decltype',
    'default', 'delete', 'do', 'double', 'else', 'enum', 'explicit', 'float', 'for', 'if', 'int', 'long',
    'namespace', 'new', 'noexcept', 'operator', 'private', 'protected', 'public', 'requires', 'return',
    'short', 'signed', 'sizeof', 'static_assert', 'struct', 'switch', 'template', 'throw', 'typename',
    'unsigned', 'using', 'void', 'while',
}
# Words before "(" that are no declared name: the parentheses belong to them.
NOT_NAMES = KEYWORDS | {'alignas', 'alignof', '__attribute__', 'static', 'inline', 'extern', 'thread_local',
                        'consteval', 'constinit', 'virtual', 'friend', 'volatile', 'mutable', 'typedef', 'union',
                        'final', 'override', 'export', 'register', 'wchar_t', 'char8_t', 'char16_t', 'char32_t'}
CLASS_KEYS = {'struct', 'class', 'union', 'enum'}
# Words after which a name is used, not declared ("return total;" declares no local "total").
NOT_A_TYPE = {'return', 'co_return', 'co_yield', 'co_await', 'throw', 'case', 'else', 'new', 'delete', 'goto',
              'and', 'or', 'not', 'sizeof', 'alignof', 'do'}
# What a header declares, loosely: more names than it really declares only costs a compile. The
# namespace-scope reading below (scope_names) finds every function, variable, type, alias and
# enumerator; these patterns add the macros and what a class body declares with a name of its own.
DECLARATIONS = [
    re.compile(r'\b(?:struct|class|enum(?:\s+class)?|union)\s+(\w+)'),
    re.compile(r'\busing\s+(\w+)\s*='),
    re.compile(r'\bnamespace\s+(\w+)\s*='),
    re.compile(r'\busing\s+(?:\w*::)+(\w+)\s*;'),
    re.compile(r'\btypedef\b[^;]*?(\w+)\s*;'),
    re.compile(r'#\s*define\s+(\w+)'),
    # A function: a type, then the name and "(" at the start of a line.
    re.compile(r'(?:^|\n)[ \t]*(?:(?:inline|static|constexpr|extern|friend|virtual|explicit|\[\[nodiscard\]\])\s+)*'
               r'([\w:]+)(?:\s*<[^;{}()]*>)?[\s*&]+(\w+)\s*\('),
]
# Names a file declares for itself (parameters, locals, loop variables): a use of one needs no header.
LOCAL = re.compile(r'(?:(\w+)|[>\]&*])\s+[&*]*(\w+)\s*(?=[,)=;{\[]|:(?!:)|$)', re.M)
# A name as used: not a member (after "." or "->"), not a qualifier itself; a qualified name counts
# when its qualifiers are the project's own namespaces (qv::session::X, session::X), not std's.
PLAIN_USE = re.compile(r'(?<![\w.:])(?<!->)([A-Za-z_]\w*)\b(?!\s*::)')
QUALIFIED_USE = re.compile(r'(?<![\w.:])(?<!->)((?:\w+::)+)(\w+)')
NAMESPACE = re.compile(r'\bnamespace\s+([\w:]+)')
OUTSIDE_NAMESPACES = {'std', 'nlohmann', 'fmt', 'testing', 'httplib', 'asio', 'benchmark'}   # specialised here


def without_literals(text):
    """The text with comments blanked and the contents of strings and characters taken out."""
    def blank(match):
        if match.group(1):
            return ' '
        return '""' if match.group(2) else "''"
    return LEXEMES.sub(blank, text)


def strip_template(decl):
    """The declaration after its "template <...>" heads."""
    while decl[:2] == ['template', '<']:
        depth, j = 0, 1
        for j in range(1, len(decl)):
            depth += {'<': 1, '>': -1}.get(decl[j], 0)
            if depth == 0:
                break
        decl = decl[j + 1:]
    return decl


def declared_by(decl):
    """The name one namespace-scope declaration (its tokens, without the ";") declares."""
    head = strip_template(decl)
    if not head or 'operator' in head or head[0] in ('static_assert', 'friend'):
        return set()
    if head[0] == 'using':
        if len(head) > 2 and head[2] == '=':
            return {head[1]}
        return {head[-1]} if head[1:2] != ['namespace'] else set()
    if head[0] == 'namespace':   # an alias
        return {head[1]} if '=' in head else set()
    if head[0] == 'typedef':
        if '*' in head and head.index('*') + 1 < len(head):
            return {head[head.index('*') + 1]}
        return {head[-1]}
    if head[0] in CLASS_KEYS:   # the name right after the key ("enum class E", not an enum's base type)
        at = 2 if head[0] == 'enum' and head[1:2] in (['class'], ['struct']) else 1
        name = head[at] if at < len(head) else ''
        return {name} if IDENTIFIER.match(name) and name not in NOT_NAMES else set()
    # A function or a variable: the name before the first "(", "=", "[" or initialiser at the
    # declaration's own level, or its last word. Something comes before it (a type); a name with a
    # qualifier belongs to what qualifies it (a member defined out of line).
    depth = 0
    for j, t in enumerate(head):
        if depth == 0 and t in ('(', '=', '[', '{}'):
            if t == '(' and j and head[j - 1] in NOT_NAMES:
                depth += 1
                continue
            return named(head, j)
        if t in ('(', '['):
            depth += 1
        elif t in (')', ']'):
            depth -= 1
        elif t == '<' and j and IDENTIFIER.match(head[j - 1]):
            depth += 1
        elif t == '>' and depth > 0:
            depth -= 1
    return named(head, len(head))


def named(head, j):
    """The word before position j of a declaration, when it declares a name of its own there."""
    if j < 2 or head[j - 2] == '::':
        return set()
    name = head[j - 1]
    return {name} if IDENTIFIER.match(name) and name not in NOT_NAMES else set()


def goes_on_after_body(decl):
    """Whether a declaration continues after a brace block: a class head or an initialiser does,
    and so does a constructor's member initialiser (a brace after a member's name)."""
    head = strip_template(decl)
    if head and head[0] in CLASS_KEYS:
        return True
    depth, init_list = 0, False
    for j, t in enumerate(head):
        if t in ('(', '['):
            depth += 1
        elif t in (')', ']'):
            depth -= 1
        elif depth == 0 and t == '=':
            return True
        elif depth == 0 and t == ':' and j and head[j - 1] == ')':
            init_list = True
    return init_list and bool(head) and (IDENTIFIER.match(head[-1]) is not None or head[-1] == '>')


def scope_names(code):
    """Every name declared at namespace scope: functions (whatever they return), variables (whatever
    their name), types, aliases and the enumerators of plain enums. Bodies are skipped whole."""
    tokens = TOKEN.findall(ATTRIBUTE.sub(' ', PREPROCESSOR_LINE.sub(' ', code)))
    names, decl, i = set(), [], 0
    while i < len(tokens):
        t = tokens[i]
        if t == ';':
            names |= declared_by(decl)
            decl = []
        elif t == '{':
            if decl[:1] == ['namespace'] or decl[:2] == ['inline', 'namespace'] or decl == ['extern', '""']:
                decl = []   # its declarations are at namespace scope too
            else:
                depth, end = 0, len(tokens) - 1
                for end in range(i, len(tokens)):
                    depth += {'{': 1, '}': -1}.get(tokens[end], 0)
                    if depth == 0:
                        break
                head = strip_template(decl)
                if head[:1] == ['enum'] and head[1:2] not in (['class'], ['struct']):
                    body, level = tokens[i + 1:end], 0
                    for j, word in enumerate(body):   # each enumerator begins the body or follows a ","
                        level += {'(': 1, ')': -1, '{': 1, '}': -1}.get(word, 0)
                        if level == 0 and IDENTIFIER.match(word) and (j == 0 or body[j - 1] == ','):
                            names.add(word)
                i = end
                if goes_on_after_body(decl):
                    decl.append('{}')
                else:
                    names |= declared_by(decl)
                    decl = []
        elif t == '}':
            decl = []   # a namespace's end
        else:
            decl.append(t)
        i += 1
    return names - KEYWORDS


class Sources:
    """Project files, their quoted includes and what they declare, each read once."""

    def __init__(self, roots):
        self.roots = roots
        self._code, self._includes, self._closure, self._declared = {}, {}, {}, {}

    def code(self, path):
        """The file without comments, includes and string contents."""
        if path not in self._code:
            self._code[path] = INCLUDE_LINE.sub('', without_literals(self._raw(path)))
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
            names = scope_names(self.code(path))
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
        return names - {name for before, name in LOCAL.findall(code) if before not in NOT_A_TYPE}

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
