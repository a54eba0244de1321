# -*- coding: utf-8 -*-
# Running quivo on a site PC for the modules of this collection: the program,
# the local side of a search or a write, the password's way in, and the JSON
# that quivo prints. quivo is the one program that talks to the units; these
# helpers only start it and read what it reports.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

# quivo takes the units' update password from this variable (else from its
# file), never from its arguments: an argument is in every process list.
PASSWORD_VARIABLE = 'QUIVO_AUTH_PASSWORD'

# What quivo's exit statuses mean when it printed no document to read.
EXIT_TEXTS = {
    5: 'a network error',
    6: 'refused before any upload',
    64: 'wrong usage',
    65: 'a catalog that does not check out; nothing was sent',
}

# Lines of quivo's standard error kept in a failure message.
STDERR_TAIL_LINES = 20

# The options that say which segments quivo faces, shared by both modules.
SITE_OPTIONS = dict(
    local=dict(type='str'),
    adapter=dict(type='str'),
    all_adapters=dict(type='bool', default=False),
    quivo=dict(type='path', default='quivo'),
)

SITE_CHOICES = ('local', 'adapter', 'all_adapters')


def site_arguments(module):
    """quivo's arguments for the local side. Fails the task unless exactly one
    of local, adapter and all_adapters (true) is given."""
    params = module.params
    given = [name for name in SITE_CHOICES if params.get(name)]
    if len(given) != 1:
        module.fail_json(msg='give exactly one of local, adapter or all_adapters: true (given: %s)'
                         % (', '.join(given) or 'none'))
    if params.get('local'):
        return ['--local', params['local']]
    if params.get('adapter'):
        return ['--adapter', params['adapter']]
    return ['--all-adapters']


def find_quivo(module):
    """The program to run: a path as given, else the name looked up on PATH."""
    program = module.params['quivo']
    if os.sep in program:
        if not (os.path.isfile(program) and os.access(program, os.X_OK)):
            module.fail_json(msg='quivo: %s is not an executable file' % program)
        return program
    return module.get_bin_path(program, required=True)


def run_quivo(module, argv, password=None):
    """Runs quivo and returns (rc, stdout, stderr). The password goes into the
    child's environment only; the arguments are taken as they are (no $ or ~
    expansion of addresses and paths)."""
    environ = {}
    if password is not None:
        environ[PASSWORD_VARIABLE] = password
    return module.run_command(argv, check_rc=False, environ_update=environ, expand_user_and_vars=False)


def read_document(text):
    """quivo's JSON document, or None when standard output holds none."""
    try:
        return json.loads(text)
    except ValueError:
        return None


def stderr_tail(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return '\n'.join(lines[-STDERR_TAIL_LINES:])


def exit_text(rc):
    return EXIT_TEXTS.get(rc, 'status %d' % rc)


def ended_message(command, rc, stderr):
    """The message for a run that ended without a document to read."""
    text = 'quivo %s ended with %s (exit %d)' % (command, exit_text(rc), rc)
    tail = stderr_tail(stderr)
    return text + (': ' + tail if tail else '')
