#!/usr/bin/python
# -*- coding: utf-8 -*-
# quivo.updater.units: the units a site PC sees, from quivo search --json.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: units
short_description: The units that a site PC sees on its segments
version_added: 1.0.4
description:
  - Runs C(quivo search --json) on the site PC and returns the units found, also as the fact
    C(quivo_units). It only searches and asks the units for their details; it never changes anything.
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.facts
  - quivo.updater.site
attributes:
  check_mode:
    support: full
    details: the search runs in check mode too; it writes nothing.
  diff_mode:
    support: none
  facts:
    support: full
  platform:
    platforms: posix
seealso:
  - module: quivo.updater.firmware
author:
  - QUIVO updater team (@quivo-updater)
'''

EXAMPLES = r'''
- name: The units of every segment of the site PC
  quivo.updater.units:
    all_adapters: true

- name: The units on one adapter
  quivo.updater.units:
    adapter: eth1
  register: found

- name: Their versions
  ansible.builtin.debug:
    msg: "{{ quivo_units | map(attribute='line') | list }}"
'''

RETURN = r'''
units:
  description: The units found, in the device list's order, as C(quivo search --json) prints them.
  returned: success
  type: list
  elements: dict
  contains:
    addr:
      description: The unit's address.
      type: str
      sample: 192.168.10.31
    mac:
      description: The unit's MAC address.
      type: str
    type:
      description: The unit's kind as a number.
      type: int
    model:
      description: The model id.
      type: int
    model_text:
      description: The model as the device list shows it.
      type: str
      sample: QZ-M01
    version:
      description: The firmware version times 100.
      type: int
      sample: 210
    text_version:
      description: The text version number.
      type: int
    mode:
      description: The unit's mode (QZ 1 update mode, D the rotary switch).
      type: int
    rssi:
      description: The signal in dBm of a Wi-Fi unit, else 0.
      type: int
    line:
      description: The unit's line as the updater's window lists it.
      type: str
    local:
      description: With I(all_adapters), the site PC's address on the segment where the unit was found.
      type: str
count:
  description: The number of units found.
  returned: success
  type: int
  sample: 12
ansible_facts:
  description: The same list as the fact C(quivo_units).
  returned: success
  type: dict
  contains:
    quivo_units:
      description: The units found.
      type: list
      elements: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.quivo.updater.plugins.module_utils.quivo import (
    SITE_OPTIONS,
    ended_message,
    find_quivo,
    read_document,
    run_quivo,
    site_arguments,
)


def main():
    module = AnsibleModule(argument_spec=dict(SITE_OPTIONS), supports_check_mode=True)
    argv = [find_quivo(module), 'search'] + site_arguments(module) + ['--json']
    # A search needs no password, and none is handed to it.
    rc, stdout, stderr = run_quivo(module, argv)
    units = read_document(stdout)
    if rc != 0 or not isinstance(units, list):
        module.fail_json(msg=ended_message('search', rc, stderr), rc=rc, cmd=argv)
    module.exit_json(changed=False, units=units, count=len(units), ansible_facts=dict(quivo_units=units))


if __name__ == '__main__':
    main()
