"""scripts/check-includes.py on a unity batch made here: it names the file whose batch hides a
missing include and passes once the file includes what it uses."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'scripts', 'check-includes.py')
COMPILER = os.environ.get('CXX', 'c++')


class CheckIncludes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix='check-includes-')
        self.root = self.dir.name
        self.write('widget.h', '#pragma once\nstruct Widget { int size = 0; };\n')
        self.write('first.cpp', '#include "widget.h"\nint first() { return Widget{}.size; }\n')
        batch = self.write('unity_0_cxx.cxx', '/* generated */\n\n#include "{0}/first.cpp"\n\n#include "{0}/second.cpp"\n'
                           .format(self.root))
        self.write('compile_commands.json', json.dumps([{
            'directory': self.root, 'file': batch,
            'command': f'{COMPILER} -std=c++23 -Winvalid-pch -o unity_0.o -c {batch}'}]))

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text):
        path = os.path.join(self.root, name)
        with open(path, 'w') as f:
            f.write(textwrap.dedent(text))
        return path

    def compile(self, name):
        return subprocess.run([COMPILER, '-std=c++23', '-fsyntax-only', os.path.join(self.root, name)],
                               capture_output=True, text=True)

    def check(self):
        return subprocess.run([sys.executable, SCRIPT, self.root, '2'], capture_output=True, text=True)

    def test_a_file_that_leans_on_its_batch_fails(self):
        self.write('second.cpp', 'int second() { Widget w; return w.size; }\n')
        batch = subprocess.run([COMPILER, '-std=c++23', '-fsyntax-only', os.path.join(self.root, 'unity_0_cxx.cxx')],
                               capture_output=True, text=True)
        self.assertEqual(batch.returncode, 0, 'the batch itself compiles: ' + batch.stderr)
        result = self.check()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn('second.cpp does not compile on its own (its batch gives it Widget)', result.stdout)
        self.assertIn("'Widget' was not declared in this scope", result.stdout.replace('‘', "'").replace('’', "'"))

    def test_a_file_that_leans_on_an_earlier_files_alias_fails(self):
        # Not a header: the earlier file of the batch declares the alias itself.
        self.write('first.cpp', '#include <filesystem>\nnamespace fs = std::filesystem;\n'
                   'bool first() { return fs::exists("/"); }\n')
        self.write('second.cpp', '#include <filesystem>\nbool second() { return fs::exists("/"); }\n')
        result = self.check()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn('second.cpp does not compile on its own (its batch gives it fs)', result.stdout)

    def test_every_kind_of_declaration_an_earlier_file_gives_is_caught(self):
        # What the header declares, and the later file of the batch that uses it without the include.
        cases = [
            ('returns_bool', 'bool widget_ready();', 'bool second() { return widget_ready(); }'),
            ('returns_void', 'void reset_widgets();', 'void second() { reset_widgets(); }'),
            ('returns_int', 'int widget_count();', 'int second() { return widget_count() + 1; }'),
            ('returns_double', 'double widget_ratio();', 'double second() { return widget_ratio(); }'),
            ('returns_auto', 'auto widget_size() -> int;', 'int second() { return widget_size(); }'),
            ('returns_const_pointer', 'const char* widget_name();', 'const char* second() { return widget_name(); }'),
            ('returns_unsigned_long', 'unsigned long widget_flags();', 'unsigned long second() { return widget_flags(); }'),
            ('nodiscard', '[[nodiscard]] bool widget_ok();', 'bool second() { return widget_ok(); }'),
            ('in_a_namespace', 'namespace qv::ui {\nbool widget_shown();\n}', 'bool second() { return qv::ui::widget_shown(); }'),
            ('function_template', 'template <class T> T widget_clamp(T v) { return v; }', 'int second() { return widget_clamp(3); }'),
            ('variable_not_named_k', 'inline constexpr int max_widgets = 8;', 'int second() { int n = max_widgets; return n; }'),
            ('extern_variable', 'extern int widget_verbosity;', 'int second() { int v = widget_verbosity; return v; }'),
            ('variable_template', 'template <class T> inline constexpr bool is_widget_v = false;',
             'bool second() { return is_widget_v<int>; }'),
            ('enumerator', 'enum WidgetColor { WidgetRed, WidgetBlue };', 'int second() { int c = WidgetBlue; return c; }'),
            ('returned_constant', 'inline constexpr int kWidgets = 3;', 'int second() { return kWidgets; }'),
            ('returned_type', 'struct Gadget { int size = 0; };', 'int second() { return Gadget{}.size; }'),
            # A string with "//" and a brace, and a character that is a brace, before the declaration.
            ('after_braces_in_literals', 'inline const char* widget_url = "http://host/{";\n'
             'inline const char widget_open = \'{\';\nbool widget_ready();', 'bool second() { return widget_ready(); }'),
        ]
        for name, header, use in cases:
            with self.subTest(name):
                self.write('widget.h', '#pragma once\n' + header + '\n')
                self.write('first.cpp', '#include "widget.h"\nint first() { return 0; }\n')
                self.write('second.cpp', use + '\n')
                self.assertEqual(self.compile('unity_0_cxx.cxx').returncode, 0, 'the batch itself compiles')
                self.assertNotEqual(self.compile('second.cpp').returncode, 0, 'the file alone does not')
                result = self.check()
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn('second.cpp does not compile on its own', result.stdout)

    def test_a_file_local_function_of_an_earlier_file_is_caught(self):
        # A batch is one translation unit: an earlier file's anonymous namespace is the later one's too.
        self.write('first.cpp', 'namespace {\nbool helper_ok() { return true; }\n}\nbool first() { return helper_ok(); }\n')
        self.write('second.cpp', 'bool second() { return helper_ok(); }\n')
        result = self.check()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn('second.cpp does not compile on its own (its batch gives it helper_ok)', result.stdout)

    def test_a_file_that_includes_what_it_uses_passes(self):
        self.write('second.cpp', '#include "widget.h"\nint second() { Widget w; return w.size; }\n')
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn('0 of them do not compile on their own', result.stdout)

    def test_a_name_of_its_own_is_not_suspect(self):
        # Its own local that happens to share the header's name needs nothing from the header.
        self.write('second.cpp', 'int second(int Widget) { return Widget; }\n')
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn('[includes] 0 files of 1 unity batches', result.stdout)


if __name__ == '__main__':
    unittest.main()
