# -*- coding: utf-8 -*-
# The options both modules share: which segments of the site PC quivo faces,
# and where quivo is.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r'''
options:
  local:
    description:
      - The site PC's IPv4 address on the units' segment (C(quivo --local)).
      - Give exactly one of I(local), I(adapter) and I(all_adapters=true).
    type: str
  adapter:
    description:
      - The adapter that faces the units, by the name that C(quivo adapters) shows in parentheses
        or by its interface name (C(quivo --adapter)). It must have one address.
    type: str
  all_adapters:
    description:
      - Every segment of every adapter of the site PC at once (C(quivo --all-adapters)).
    type: bool
    default: false
  quivo:
    description:
      - The quivo program on the site PC, a name looked up on the PATH or a path.
    type: path
    default: quivo
requirements:
  - quivo (the C(quivo-updater) package) on the site PC
  - Python 3 on the site PC
notes:
  - A unit answers a search only on its own segment, so the module runs on the site PC that faces the
    units, never on the control node.
  - Linux site PCs only for now; a Windows site PC is not supported.
'''
