#!/usr/bin/python3
# How quivo.updater.firmware reads quivo write's report: which runs are
# "changed", which fail the task and which units the failure names, and the
# arguments each set of options gives quivo. Exit 77 (skipped) without
# ansible-core, whose module_utils the module imports.
import os
import sys
import tempfile
import unittest

# Importing from the source tree must leave nothing in it.
sys.dont_write_bytecode = True

SKIP = 77
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'ansible'))

try:
    import ansible.module_utils.basic  # noqa: F401  (the module's own import)
except ImportError:
    print('SKIP: ansible-core is not installed (scripts/setup.sh installs it)')
    sys.exit(SKIP)

# The collection imports itself as ansible_collections.quivo.updater: a folder
# of that shape around the source tree.
_root = tempfile.TemporaryDirectory(prefix='quivo-collection-')
os.makedirs(os.path.join(_root.name, 'ansible_collections', 'quivo'))
os.symlink(SOURCE, os.path.join(_root.name, 'ansible_collections', 'quivo', 'updater'))
sys.path.insert(0, _root.name)
from ansible_collections.quivo.updater.plugins.modules import firmware  # noqa: E402


def unit(addr, status, exit_status=0, sent=0):
    return {'addr': addr, 'status': status, 'exit_status': exit_status, 'bytes': sent}


class ReportTest(unittest.TestCase):
    # (what, units, quivo's status, changed, the units that fail the task)
    CASES = [
        ('written and up to date', [unit('a', 'ok', sent=100), unit('b', 'up-to-date')], 0, True, []),
        ('nothing to do', [unit('a', 'up-to-date'), unit('b', 'newer'), unit('c', 'no-image')], 0, False, []),
        ('a plan with a write in it', [unit('a', 'planned'), unit('b', 'up-to-date')], 0, True, []),
        ('a plan with nothing to write', [unit('a', 'up-to-date')], 0, False, []),
        ('one failed beside one written', [unit('a', 'ok', sent=5), unit('b', 'failed', 1)], 1, True, ['b']),
        ('failed before any byte', [unit('a', 'failed', 1)], 1, False, ['a']),
        ('broke off during the transfer', [unit('a', 'failed', 1, sent=4096)], 1, True, ['a']),
        ('refused before the upload', [unit('a', 'refused', 6), unit('b', 'up-to-date')], 6, False, ['a']),
        ('written, other version', [unit('a', 'wrong-version', 7, sent=9)], 7, True, ['a']),
        ('written, not back', [unit('a', 'not-back', 7, sent=9)], 7, True, ['a']),
        # A unit named by address that has no image was not done as asked:
        # quivo's status says so, the unit's status alone does not.
        ('named unit without an image', [unit('a', 'no-image', 6), unit('b', 'ok', sent=3)], 6, True, ['a']),
        ('no unit at all', [], 0, False, []),
    ]

    def test_changed_and_failed(self):
        for what, units, rc, changed, failed in self.CASES:
            with self.subTest(what):
                self.assertEqual(any(firmware.unit_changed(u) for u in units), changed)
                self.assertEqual([u['addr'] for u in firmware.failed_units(units, rc)], failed)

    def test_summary_counts_each_status(self):
        units = [unit('a', 'ok'), unit('b', 'up-to-date'), unit('c', 'ok'), unit('d', 'no-image')]
        self.assertEqual(firmware.summarize(units), {'ok': 2, 'up-to-date': 1, 'no-image': 1})

    def test_failure_names_the_unit_and_its_detail(self):
        text = firmware.unit_text({'addr': '198.18.0.9', 'status': 'failed', 'detail': '1 通信エラー\n'})
        self.assertEqual(text, '198.18.0.9 (failed: 1 通信エラー)')


class ArgumentsTest(unittest.TestCase):
    BASE = dict(units=None, all=False, catalog=None, file=None, parallel=1, listen_port=None, verify=False,
                verify_timeout=None, read_timeout=None, allow_older=False, unlock=False)

    # (what, options, check mode, arguments)
    CASES = [
        ('named units and one image', dict(units=['198.18.0.9', '198.18.0.10'], file='/x/QZ_2.20.bin'), False,
         ['--unit', '198.18.0.9', '--unit', '198.18.0.10', '--file', '/x/QZ_2.20.bin', '--parallel', '1',
          '--yes', '--json']),
        ('a catalog for every unit', dict(all=True, catalog='/c/site.json', parallel=8, listen_port=40000,
                                          verify=True, verify_timeout=90, read_timeout=20), False,
         ['--all', '--catalog', '/c/site.json', '--parallel', '8', '--listen-port', '40000',
          '--verify-timeout', '90', '--read-timeout', '20', '--verify', '--yes', '--json']),
        # A plan judges every unit and uploads nothing: no upload options in it.
        ('check mode', dict(all=True, catalog='/c/site.json', parallel=8, listen_port=40000, verify=True,
                            allow_older=True), True,
         ['--all', '--catalog', '/c/site.json', '--allow-older', '--plan', '--yes', '--json']),
        ('unlocked', dict(units=['198.18.0.9'], file='/x/any.bin', unlock=True), False,
         ['--unit', '198.18.0.9', '--file', '/x/any.bin', '--unlock', '--parallel', '1', '--yes', '--json']),
    ]

    def test_arguments(self):
        for what, options, check_mode, argv in self.CASES:
            with self.subTest(what):
                params = dict(self.BASE, **options)
                self.assertEqual(firmware.write_arguments(params, check_mode), argv)


if __name__ == '__main__':
    unittest.main(verbosity=2)
