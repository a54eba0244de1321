#!/usr/bin/python
# -*- coding: utf-8 -*-
# quivo.updater.firmware: one run of quivo write on a site PC, read back from
# its JSON document.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: firmware
short_description: Bring the units of a site to a catalog of firmware images, or write one image
version_added: 1.0.4
description:
  - Runs C(quivo write --json --yes) on the site PC. quivo searches the segments it faces, checks
    every unit as the updater's window does (refusals and the file-name rule), writes the units that
    need it, and reports each unit; this module returns that report and a summary by status.
  - With I(catalog), each unit gets the catalog's image for its kind; units that already run it are
    C(up-to-date) and left alone, so a second run changes nothing.
  - In check mode it runs C(quivo write --plan), which searches and judges every unit but sends nothing
    to any unit's update port.
  - The task fails when a unit fails, is refused, comes back with another version than the image's
    (C(wrong-version)) or does not come back (C(not-back)); the message names those units, and the
    result still holds every unit's status.
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - quivo.updater.site
attributes:
  check_mode:
    support: full
    details: runs C(quivo write --plan); C(changed) then says whether any unit would be written.
  diff_mode:
    support: none
  platform:
    platforms: posix
options:
  units:
    description:
      - The units to write, by IPv4 address (C(quivo --unit)). Give I(units) or I(all=true).
    type: list
    elements: str
  all:
    description:
      - Every unit that the search finds (C(quivo --all)).
    type: bool
    default: false
  catalog:
    description:
      - 'A catalog of images on the site PC (C(quivo --catalog)), JSON such as
        C({"images": [{"file": "QZ_2.20.bin", "version": "2.20", "sha256": "..."}]}), the files
        relative to the catalog''s folder. C(quivo catalog DIR) makes one. Give I(catalog) or I(file).'
      - A catalog whose files or checksums do not check out stops the run before anything is sent.
    type: path
  file:
    description:
      - One firmware image on the site PC for every unit named (C(quivo --file)).
    type: path
  parallel:
    description:
      - Uploads that run at once, 1 to 32 (C(quivo --parallel)).
    type: int
    default: 1
  listen_port:
    description:
      - The TCP port that the units connect back to (with I(parallel=N), the ports from this one to
        this one + N - 1), for a host firewall that opens ports (C(quivo --listen-port)).
      - Without it, quivo takes C(QUIVO_LISTEN_PORT) from its environment, else any free port.
    type: int
  verify:
    description:
      - After each write, wait until the unit answers a search again and report the version it runs
        (C(quivo --verify)). With a catalog, another version than the image's fails the task.
    type: bool
    default: false
  verify_timeout:
    description:
      - Seconds I(verify) waits for each unit (C(quivo --verify-timeout)); quivo's default when not given.
    type: int
  read_timeout:
    description:
      - Seconds an upload waits for a unit that stops answering (C(quivo --read-timeout)); quivo's
        default when not given.
    type: int
  allow_older:
    description:
      - Also write units that run a newer version than the catalog's (C(quivo --allow-older)).
    type: bool
    default: false
  unlock:
    description:
      - Any file name for I(file), the window's relaxed file choice (C(quivo --unlock)).
        Not with I(catalog).
    type: bool
    default: false
  password:
    description:
      - The units' update password. It reaches quivo through its environment
        (C(QUIVO_AUTH_PASSWORD)) only, never its arguments, and never appears in the result or a log.
      - Without it, quivo reads its own password file on the site PC.
      - Keep it in Ansible Vault, and run with pipelining on, so that the module's arguments are not
        written to a file on the site PC.
    type: str
seealso:
  - module: quivo.updater.units
notes:
  - Every upload attempt is added to the history of writes of the user that runs quivo on the site PC
    (C(quivo history)).
  - Exit statuses of quivo that end a run before any unit is touched (64 wrong usage, 65 a catalog that
    does not check out) fail the task with quivo's own message.
author:
  - QUIVO updater team (@quivo-updater)
'''

EXAMPLES = r'''
- name: Bring every unit of the site to the catalog
  quivo.updater.firmware:
    all_adapters: true
    all: true
    catalog: /srv/quivo/site.json
    parallel: 8
    verify: true
    password: "{{ quivo_password }}"

- name: Show what a write would do (nothing is sent)
  quivo.updater.firmware:
    all_adapters: true
    all: true
    catalog: /srv/quivo/site.json
  check_mode: true
  register: plan

- name: One image into two units of one segment
  quivo.updater.firmware:
    local: 192.168.10.2
    units: [192.168.10.31, 192.168.10.32]
    file: /srv/quivo/QZ_2.20.bin
    password: "{{ quivo_password }}"
'''

RETURN = r'''
units:
  description:
    - The units as C(quivo write --json) reports them, in quivo's order.
  returned: when quivo printed its report
  type: list
  elements: dict
  contains:
    addr:
      description: The unit's address.
      type: str
      sample: 192.168.10.31
    mac:
      description: The unit's MAC address; null when it did not answer the search.
      type: str
      sample: 00-80-92-12-34-56
    model_text:
      description: The model as the device list shows it.
      type: str
      sample: QZ-M01
    old_version:
      description: The version the unit ran before, as C(ver.) shows it.
      type: str
      sample: '2.10'
    new_version:
      description: With I(verify), the version the unit answered with afterwards (null when it did not).
      type: str
      sample: '2.20'
    status:
      description:
        - C(ok), C(failed), C(refused), C(not-back), and with a catalog C(up-to-date), C(newer),
          C(no-image), C(wrong-version); C(planned) in check mode.
      type: str
      sample: ok
    exit_status:
      description: quivo's exit status for this unit alone.
      type: int
      sample: 0
    detail:
      description: The result in words (the refusal's text for a refused unit).
      type: str
    result:
      description: The upload's result code; null when nothing was uploaded.
      type: int
    bytes:
      description: Image bytes sent.
      type: int
    seconds:
      description: Time of the upload.
      type: float
summary:
  description: The number of units of each status.
  returned: when quivo printed its report
  type: dict
  sample: {"ok": 3, "up-to-date": 5}
failed_units:
  description: The addresses of the units that failed the task.
  returned: when quivo ran
  type: list
  elements: str
  sample: [192.168.10.33]
rc:
  description: quivo's exit status.
  returned: when quivo ran
  type: int
  sample: 0
cmd:
  description: The command that ran (the password is never part of it).
  returned: when quivo ran
  type: list
  elements: str
stderr:
  description: The last lines of quivo's standard error (its messages), on failure.
  returned: failure
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.quivo.updater.plugins.module_utils.quivo import (
    SITE_OPTIONS,
    ended_message,
    find_quivo,
    read_document,
    run_quivo,
    site_arguments,
    stderr_tail,
)

# Units that were written, whatever came after; in check mode, would be.
WRITTEN_STATUSES = ('ok', 'not-back', 'wrong-version')
PLANNED_STATUS = 'planned'
# Units that fail the task.
FAILED_STATUSES = ('failed', 'refused', 'not-back', 'wrong-version')
FAILED_UPLOAD_STATUS = 'failed'


def write_arguments(params, check_mode):
    """quivo write's arguments after the local side, from the module's options.
    A plan uploads nothing, so the options of the uploads stay out of it."""
    argv = []
    if params['all']:
        argv.append('--all')
    for unit in params['units'] or []:
        argv += ['--unit', unit]
    if params['catalog']:
        argv += ['--catalog', params['catalog']]
    if params['file']:
        argv += ['--file', params['file']]
    for option, name in (('--allow-older', 'allow_older'), ('--unlock', 'unlock')):
        if params[name]:
            argv.append(option)
    if check_mode:
        argv.append('--plan')
    else:
        argv += ['--parallel', str(params['parallel'])]
        for option, name in (('--listen-port', 'listen_port'), ('--verify-timeout', 'verify_timeout'),
                             ('--read-timeout', 'read_timeout')):
            if params[name] is not None:
                argv += [option, str(params[name])]
        if params['verify']:
            argv.append('--verify')
    # The question would wait for an answer that never comes; the document is what is read.
    argv += ['--yes', '--json']
    return argv


def summarize(units):
    summary = {}
    for unit in units:
        status = unit.get('status') or 'unknown'
        summary[status] = summary.get(status, 0) + 1
    return summary


def unit_changed(unit):
    status = unit.get('status')
    if status in WRITTEN_STATUSES or status == PLANNED_STATUS:
        return True
    # A transfer that broke off may have left part of an image in the unit.
    return status == FAILED_UPLOAD_STATUS and (unit.get('bytes') or 0) > 0


def failed_units(units, rc):
    """The units that fail the task. When quivo's status says a failure that no
    unit's status shows (a unit named by address that got no image, say), the
    units whose own exit status is not 0."""
    failed = [unit for unit in units if unit.get('status') in FAILED_STATUSES]
    if not failed and rc != 0:
        failed = [unit for unit in units if unit.get('exit_status') not in (0, None)]
    return failed


def unit_text(unit):
    detail = ' '.join((unit.get('detail') or '').split())
    text = '%s (%s' % (unit.get('addr'), unit.get('status'))
    return text + (': ' + detail if detail else '') + ')'


def main():
    options = dict(SITE_OPTIONS)
    options.update(
        units=dict(type='list', elements='str'),
        all=dict(type='bool', default=False),
        catalog=dict(type='path'),
        file=dict(type='path'),
        parallel=dict(type='int', default=1),
        listen_port=dict(type='int'),
        verify=dict(type='bool', default=False),
        verify_timeout=dict(type='int'),
        read_timeout=dict(type='int'),
        allow_older=dict(type='bool', default=False),
        unlock=dict(type='bool', default=False),
        password=dict(type='str', no_log=True),
    )
    module = AnsibleModule(
        argument_spec=options,
        mutually_exclusive=[('catalog', 'file')],
        required_one_of=[('catalog', 'file')],
        supports_check_mode=True,
    )
    params = module.params
    if bool(params['units']) == bool(params['all']):
        module.fail_json(msg='give either units (a list of addresses) or all: true', failed_units=[])

    argv = [find_quivo(module), 'write'] + site_arguments(module) + write_arguments(params, module.check_mode)
    # A plan uploads nothing and needs no password: it is handed over only for a write.
    rc, stdout, stderr = run_quivo(module, argv, None if module.check_mode else params['password'])

    document = read_document(stdout)
    if not isinstance(document, dict) or not isinstance(document.get('units'), list):
        module.fail_json(msg=ended_message('write', rc, stderr), rc=rc, cmd=argv, stderr=stderr_tail(stderr),
                         failed_units=[])

    units = document['units']
    summary = summarize(units)
    changed = any(unit_changed(unit) for unit in units)
    failed = failed_units(units, rc)
    result = dict(changed=changed, units=units, summary=summary, rc=rc, cmd=argv,
                  failed_units=[unit.get('addr') for unit in failed])
    if failed or rc != 0:
        named = ', '.join(unit_text(unit) for unit in failed)
        msg = '%d of %d units failed: %s' % (len(failed), len(units), named) if failed else \
            ended_message('write', rc, stderr)
        module.fail_json(msg=msg, stderr=stderr_tail(stderr), **result)
    module.exit_json(msg=', '.join('%s: %d' % item for item in sorted(summary.items())) or 'no unit', **result)


if __name__ == '__main__':
    main()
