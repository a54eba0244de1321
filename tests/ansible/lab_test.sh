#!/usr/bin/env bash
# The Ansible collection quivo.updater on a lab of network namespaces, made and
# removed by this script (nothing leaves them; every address is in 198.18.0.0/15):
#
#   control (ansible-playbook) --198.18.1.0/24-- site1 (sshd, quivo) --198.19.11.0/24-- units 1a
#                              --198.18.2.0/24-- site2 (sshd, quivo) --198.19.21.0/24-- units 2a
#                                                                    --198.19.22.0/24-- units 2b
#
# Each site PC runs an sshd of this test's own (host and user keys made here,
# its own XDG_STATE_HOME, quivo from the build on its PATH); each units
# namespace runs quivo-unit-sim with units of several kinds, some asking for
# the update password. The collection is built into its tarball and installed
# from it into a temporary collections path; ansible-playbook then runs from
# the control namespace over SSH with pipelining and connection reuse, without
# fact gathering, and the test checks what the units received (the simulator's
# MD5 of each image), each site PC's history, the play recaps, and that the
# password shows up in no output, -vvv included, and in no process list.
#
# The catalog scenarios (check mode, the roll-out, the second run with nothing
# to do, the failure with quivo.updater.rollout) need quivo write --catalog,
# --all, --plan and search --all-adapters. Where this quivo has none of them,
# they are reported as waiting and the rest runs: the build, ansible-doc, the
# units module, the firmware module with file and units, and a failure.
#
#   tests/ansible/lab_test.sh BUILD_DIR
# Exits 77 (skipped) with the reason when not root, without namespaces, or
# without ansible-core and openssh-server (scripts/setup.sh installs them).
set -euo pipefail

SKIP=77
# The lab's goal is two minutes (it prints its time at the end); the bound only
# ends a run that hangs, so it leaves room for a busy machine and the sanitizers.
GOAL_S=120
LIMIT_S=${QUIVO_ANSIBLE_LAB_LIMIT_S:-300}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

skip() { echo "SKIP: $*"; exit "$SKIP"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 64; }
build=$(cd "$1" && pwd)

if [ -z "${QUIVO_ANSIBLE_LAB_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || skip "the Ansible lab makes network namespaces and runs sshd, which needs root"
  command -v ip >/dev/null || skip "ip (iproute2) is needed"
  for tool in ansible-playbook ansible-galaxy ansible-doc ssh ssh-keygen /usr/sbin/sshd; do
    command -v "$tool" >/dev/null || skip "$tool is missing: scripts/setup.sh installs ansible-core and openssh-server"
  done
  probe="qal-probe-$$"
  if ! ip netns add "$probe" 2>/dev/null || ! ip netns exec "$probe" true 2>/dev/null; then
    ip netns del "$probe" 2>/dev/null || true
    skip "this machine cannot make network namespaces (ip netns add failed)"
  fi
  ip netns del "$probe"
  for f in "$build/cli/quivo" "$build/sim/quivo-unit-sim"; do
    [ -x "$f" ] || fail "$f is missing: build quivo and quivo-unit-sim first"
  done
  # The whole run is bounded; the trap below cleans up on that path too.
  export QUIVO_ANSIBLE_LAB_INSIDE=1
  exec timeout --kill-after=15 "$LIMIT_S" "$0" "$@"
fi

# ---------------------------------------------------------------------------
# The lab's facts.

P="qal$$"                      # namespace names: unique to this run
NS_CTL="$P-ctl"
NS_SITES=("$P-s1" "$P-s2")
NS_UNITS=("$P-u1a" "$P-u2a" "$P-u2b")
SITES=(site1 site2)
SITE_ADDR=(198.18.1.2 198.18.2.2)
CTL_ADDR=(198.18.1.1 198.18.2.1)
# Per units namespace: its site, the site PC's address on it, its segment.
SEG_SITE=(0 1 1)
SEG_PC=(198.19.11.2 198.19.21.2 198.19.22.2)
SEG_NET=(198.19.11.0/24 198.19.21.0/24 198.19.22.0/24)
SEG_IF=(units-a units-a units-b)

PASSWORD="lab-$RANDOM$RANDOM-Zq7w"   # never seen anywhere outside quivo's environment
QUIVO="$build/cli/quivo"
SIM="$build/sim/quivo-unit-sim"
PY=/usr/bin/python3              # the system's Python, as Ansible's

# The images of the catalog and what each unit needs. A unit's verafter= is the
# catalog's version for it, so that a second run finds it up to date.
# No image for the Wi-Fi unit: it is left alone as no-image.
IMAGES=(QZ_2.20.bin JX_1.20.bin VR_N_1.06.bin QUIVO_D_1.10.bin)
VERSIONS=(2.20 1.20 1.06 1.10)
SIZES=(40960 24576 32768 20480)
# "addr|unit words|the image it needs" per units namespace; "-" when it runs the
# catalog's version already, "none" when the catalog has no image for it.
UNITS_1A=(
  "198.19.11.11|type=S ver=210 model=1 mode=1 verafter=220 auth=md5 authpass=$PASSWORD|QZ_2.20.bin"
  "198.19.11.12|type=S ver=220 model=2 mode=1|-"
  "198.19.11.13|type=T ver=110 verafter=120|JX_1.20.bin"
)
UNITS_2A=(
  "198.19.21.11|type=W ver=104 model=24 verafter=106 auth=sha256 authpass=$PASSWORD|VR_N_1.06.bin"
  "198.19.21.12|type=D ver=105 model=34 mode=3 verafter=110|QUIVO_D_1.10.bin"
)
UNITS_2B=(
  "198.19.22.11|type=S ver=210 model=1 mode=1 verafter=220|QZ_2.20.bin"
  "198.19.22.12|type=T ver=120|-"
  "198.19.22.13|type=L ver=130 rssi=-55|none"
)
FAILING_UNIT=198.19.11.14

work=$(mktemp -d "${TMPDIR:-/tmp}/quivo-ansible-lab.XXXXXX")
chmod 700 "$work"
sampler=""
status=1

step() { printf '== %s (at %d s)\n' "$*" "$SECONDS"; }

all_namespaces() { echo "$NS_CTL" "${NS_SITES[@]}" "${NS_UNITS[@]}"; }

cleanup() {
  set +e
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null && wait "$sampler" 2>/dev/null
  # Everything the lab started runs in one of its namespaces: the sshds and
  # their sessions, the simulated units, Ansible's persistent SSH connections.
  local ns pids=""
  for ns in $(all_namespaces); do
    pids+=" $(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')"
  done
  if [ -n "${pids// /}" ]; then
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null
    local i
    for ((i = 0; i < 50; i++)); do
      local left=""
      for p in $pids; do kill -0 "$p" 2>/dev/null && left+=" $p"; done
      [ -z "$left" ] && break
      sleep 0.1
    done
    # shellcheck disable=SC2086
    [ -n "$left" ] && kill -KILL $left 2>/dev/null
  fi
  for ns in $(all_namespaces); do ip netns del "$ns" 2>/dev/null; done
  if [ "$status" != 0 ] && [ -n "${QUIVO_ANSIBLE_LAB_KEEP:-}" ]; then
    echo "(the lab's files are kept in $work)"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# Waits (up to $2 s) until file $1 holds a line matching $3 after its first
# $4 lines (default 0).
wait_for_line() {
  local file=$1 seconds=$2 pattern=$3 from=${4:-0} i
  for ((i = 0; i < seconds * 10; i++)); do
    # grep reads the whole tail: a grep that stopped early would break the pipe.
    [ "$(tail -n +"$((from + 1))" "$file" 2>/dev/null | grep -cE "$pattern")" -gt 0 ] && return 0
    sleep 0.1
  done
  echo "--- $file:" >&2
  cat "$file" >&2 || true
  fail "no line matching \"$pattern\" in $file within $seconds s"
}

# ---------------------------------------------------------------------------
step "the lab: namespaces and links"
for ns in $(all_namespaces); do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
for s in 0 1; do
  ip -n "$NS_CTL" link add "${SITES[$s]}" type veth peer name ctl netns "${NS_SITES[$s]}"
  ip -n "$NS_CTL" addr add "${CTL_ADDR[$s]}/24" dev "${SITES[$s]}"
  ip -n "$NS_CTL" link set "${SITES[$s]}" up
  ip -n "${NS_SITES[$s]}" addr add "${SITE_ADDR[$s]}/24" dev ctl
  ip -n "${NS_SITES[$s]}" link set ctl up
done
unit_rows() {   # the rows of units namespace $1
  case $1 in
    0) printf '%s\n' "${UNITS_1A[@]}" ;;
    1) printf '%s\n' "${UNITS_2A[@]}" ;;
    2) printf '%s\n' "${UNITS_2B[@]}" ;;
  esac
}
for u in 0 1 2; do
  site_ns=${NS_SITES[${SEG_SITE[$u]}]}
  ip -n "$site_ns" link add "${SEG_IF[$u]}" type veth peer name pc netns "${NS_UNITS[$u]}"
  ip -n "$site_ns" addr add "${SEG_PC[$u]}/24" dev "${SEG_IF[$u]}"
  ip -n "$site_ns" link set "${SEG_IF[$u]}" up
  while IFS='|' read -r addr _ _; do
    ip -n "${NS_UNITS[$u]}" addr add "$addr/24" dev pc
  done < <(unit_rows "$u")
  ip -n "${NS_UNITS[$u]}" link set pc up
done
ip -n "${NS_UNITS[0]}" addr add "$FAILING_UNIT/24" dev pc   # its unit joins for the failure only

# ---------------------------------------------------------------------------
step "the simulated units"
declare -a SIM_PID
sim_lines() { wc -l <"$work/sim-$1.log"; }
start_units() {   # units namespace $1, extra unit line $2 (optional)
  local u=$1 extra=${2:-} file="$work/units-$1.txt"
  # The password sits in the file, never on the simulator's command line.
  : >"$file"
  chmod 600 "$file"
  while IFS='|' read -r addr words _; do
    echo "addr=$addr mac=02-00-00-$(printf '%02x' "$u")-00-${addr##*.} $words" >>"$file"
  done < <(unit_rows "$u")
  [ -n "$extra" ] && echo "$extra" >>"$file"
  # One log per namespace over restarts, so that marks count lines across them.
  local from=0
  [ -f "$work/sim-$u.log" ] && from=$(sim_lines "$u")
  ip netns exec "${NS_UNITS[$u]}" "$SIM" --segment "${SEG_NET[$u]}" --file "$file" >>"$work/sim-$u.log" 2>&1 &
  SIM_PID[u]=$!
  wait_for_line "$work/sim-$u.log" 30 "discovery on .*, $(wc -l <"$file") units" "$from"
}
stop_units() {
  kill "${SIM_PID[$1]}" 2>/dev/null || true
  wait "${SIM_PID[$1]}" 2>/dev/null || true
}
for u in 0 1 2; do start_units "$u"; done

# The images, each with its MD5 as the units will report it.
mkdir -p "$work/lab/catalog"
declare -A MD5
for k in "${!IMAGES[@]}"; do
  head -c "${SIZES[$k]}" /dev/urandom >"$work/lab/catalog/${IMAGES[$k]}"
  MD5[${IMAGES[$k]}]=$(md5sum "$work/lab/catalog/${IMAGES[$k]}" | cut -d' ' -f1)
done
# The catalog, written here (not by quivo catalog) with an independent SHA-256.
{
  echo '{"images": ['
  for k in "${!IMAGES[@]}"; do
    sha=$(sha256sum "$work/lab/catalog/${IMAGES[$k]}" | cut -d' ' -f1)
    if [ "$k" -gt 0 ]; then echo ","; fi
    printf '  {"file": "%s", "version": "%s", "sha256": "%s"}' "${IMAGES[$k]}" "${VERSIONS[$k]}" "$sha"
  done
  printf '\n]}\n'
} >"$work/lab/catalog/site.json"
"$PY" -c 'import json, sys; json.load(open(sys.argv[1]))' "$work/lab/catalog/site.json" || fail "the catalog made here is not JSON"

# ---------------------------------------------------------------------------
step "the site PCs: sshd with keys of this test"
mkdir -p "$work/ctl" "$work/bin"
ln -s "$QUIVO" "$work/bin/quivo"
ssh-keygen -q -t ed25519 -N '' -C lab-control -f "$work/ctl/id_ed25519"
cp "$work/ctl/id_ed25519.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"
: >"$work/ctl/known_hosts"
# sshd wants its privilege separation folder; a system's sshd uses the same one.
[ -d /run/sshd ] || install -d -m 0755 /run/sshd
for s in 0 1; do
  d="$work/${SITES[$s]}"
  mkdir -p "$d/home" "$d/state" "$d/tmp" "$d/files"
  ssh-keygen -q -t ed25519 -N '' -C "${SITES[$s]}" -f "$d/ssh_host_ed25519_key"
  echo "${SITE_ADDR[$s]} $(cut -d' ' -f1,2 "$d/ssh_host_ed25519_key.pub")" >>"$work/ctl/known_hosts"
  cat >"$d/sshd_config" <<EOF
ListenAddress ${SITE_ADDR[$s]}
Port 22
HostKey $d/ssh_host_ed25519_key
PidFile none
AuthorizedKeysFile $work/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
# The key files live under /tmp, whose mode sshd's strict check refuses.
StrictModes no
Subsystem sftp internal-sftp
# The namespaces share one file system: each site keeps its own history, and
# has a home of its own (no start-up files of this machine's user, no files of
# Ansible or quivo written into that user's real home).
SetEnv PATH=$work/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=$d/home XDG_STATE_HOME=$d/state
LogLevel INFO
EOF
  /usr/sbin/sshd -t -f "$d/sshd_config" || fail "sshd refuses the configuration of ${SITES[$s]}"
  ip netns exec "${NS_SITES[$s]}" /usr/sbin/sshd -D -e -f "$d/sshd_config" >"$d/sshd.log" 2>&1 &
done
for s in 0 1; do
  wait_for_line "$work/${SITES[$s]}/sshd.log" 20 "Server listening on ${SITE_ADDR[$s]} port 22"
done

# ---------------------------------------------------------------------------
step "the collection: built into its tarball, installed from it"
export LC_ALL=C.UTF-8
export ANSIBLE_HOME="$work/ansible-home"
export ANSIBLE_LOCAL_TEMP="$work/ansible-home/tmp"
export ANSIBLE_REMOTE_TMP="$work/ansible-home/remote-tmp"   # for any host the inventory gives none
export ANSIBLE_COLLECTIONS_PATH="$work/collections"
export ANSIBLE_SSH_CONTROL_PATH_DIR="$work/cp"
export ANSIBLE_NOCOLOR=1
export ANSIBLE_FORCE_COLOR=0
tarball=$("$root/scripts/build-collection.sh" "$work/dist" 2>"$work/build-collection.log") ||
  { cat "$work/build-collection.log" >&2; fail "the collection did not build"; }
[ "$(basename "$tarball")" = quivo-updater-1.0.4.tar.gz ] || fail "the tarball is $tarball"
ansible-galaxy collection install "$tarball" -p "$ANSIBLE_COLLECTIONS_PATH" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "ansible-galaxy collection install"; }
collection="$ANSIBLE_COLLECTIONS_PATH/ansible_collections/quivo/updater"
[ -f "$collection/playbooks/rollout.yml" ] || fail "the installed collection has no playbooks/rollout.yml"
# The example configuration as shipped: pipelining, SSH connection reuse.
export ANSIBLE_CONFIG="$collection/examples/ansible.cfg"

step "ansible-doc shows both modules"
ansible-doc quivo.updater.firmware quivo.updater.units >"$work/doc.txt" 2>&1 || { cat "$work/doc.txt" >&2; fail "ansible-doc"; }
for m in FIRMWARE UNITS; do
  grep -q "^> QUIVO.UPDATER.$m " "$work/doc.txt" || fail "ansible-doc shows no quivo.updater.${m,,}"
done
for word in EXAMPLES RETURN; do
  [ "$(grep -c "^$word" "$work/doc.txt")" = 2 ] || fail "ansible-doc does not show $word for both modules"
done
sed -n '/^> QUIVO.UPDATER.FIRMWARE/,/^> QUIVO.UPDATER.UNITS/p' "$work/doc.txt" >"$work/doc-firmware.txt"
for option in catalog file units all password parallel listen_port verify allow_older unlock local adapter all_adapters; do
  grep -q "^[-=] $option\$" "$work/doc-firmware.txt" || fail "ansible-doc quivo.updater.firmware does not document $option"
done

# ---------------------------------------------------------------------------
# The inventory: the site PCs as an operator's would list them, plus what the
# test's own playbook needs about each.
lab="$work/lab"
mkdir -p "$lab/group_vars"
cat >"$lab/inventory.yml" <<EOF
sites:
  hosts:
    site1:
      ansible_host: ${SITE_ADDR[0]}
      ansible_remote_tmp: $work/site1/tmp
      quivo_site_dir: $work/site1/catalog
      lab_dir: $work/site1/files
      lab_locals: ["${SEG_PC[0]}"]
      lab_local: ${SEG_PC[0]}
      lab_image: QZ_2.20.bin
      lab_units_good: ["198.19.11.11", "198.19.11.12"]
      lab_units_failing: ["198.19.11.11", "$FAILING_UNIT"]
    site2:
      ansible_host: ${SITE_ADDR[1]}
      ansible_remote_tmp: $work/site2/tmp
      quivo_site_dir: $work/site2/catalog
      lab_dir: $work/site2/files
      lab_locals: ["${SEG_PC[1]}", "${SEG_PC[2]}"]
      lab_local: ${SEG_PC[1]}
      lab_image: VR_N_1.06.bin
      lab_units_good: ["198.19.21.11"]
      lab_units_failing: ["198.19.21.11"]
  vars:
    ansible_user: root
    ansible_python_interpreter: $PY
    ansible_ssh_private_key_file: $work/ctl/id_ed25519
    ansible_ssh_common_args: >-
      -F /dev/null -o UserKnownHostsFile=$work/ctl/known_hosts -o GlobalKnownHostsFile=/dev/null
      -o StrictHostKeyChecking=yes -o BatchMode=yes
    lab_catalog: $lab/catalog
EOF
# The password as an operator keeps it: in a variables file, not on a command line.
echo "quivo_password: \"$PASSWORD\"" >"$lab/group_vars/sites.yml"
chmod 600 "$lab/group_vars/sites.yml"

play() {   # output file, then ansible-playbook's arguments; the status is returned
  local out=$1
  shift
  local rc=0
  start_sampler
  ip netns exec "$NS_CTL" ansible-playbook -i "$lab/inventory.yml" "$@" >"$out" 2>&1 </dev/null || rc=$?
  stop_sampler
  return "$rc"
}
print_recap() { sed -n '/^PLAY RECAP/,$p' "$1"; }
recap_field() {   # output file, host, field: the number in the host's recap line
  sed -nE "s/^$2 +:.* $3=([0-9]+).*/\\1/p" "$1" | tail -n 1
}
# The image lines of units namespace $1 after line $2: "ADDR MD5" each.
images_since() {
  tail -n +"$(($2 + 1))" "$work/sim-$1.log" | sed -nE 's/^([0-9.]+): image of [0-9]+ bytes received, MD5 ([0-9a-f]{32})$/\1 \2/p'
}
mark_units() { for u in 0 1 2; do MARK[u]=$(sim_lines "$u"); done; }
declare -a MARK

# The process list of the lab's namespaces is sampled while each play runs:
# the password must never be in an argument vector there. Every quivo write
# lasts seconds (a search at least), far longer than the interval.
inodes=" "
for ns in $(all_namespaces); do inodes+="$(stat -L -c %i "/run/netns/$ns") "; done
start_sampler() {
  (
    while :; do
      ps -e -ww -o netns=,args= | awk -v set="$inodes" 'index(set, " " $1 " ") { $1 = ""; print }'
      sleep 0.2
    done
  ) >>"$work/ps.log" 2>/dev/null &
  sampler=$!
}
stop_sampler() {
  [ -n "$sampler" ] || return 0
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sampler=""
}

# ---------------------------------------------------------------------------
cat >"$work/lab-write.yml" <<'EOF'
# The test's own play: the units each site sees, then one image into named units.
- name: One image into named units of each site
  hosts: sites
  gather_facts: false
  serial: "{{ lab_batch | default(2) }}"
  max_fail_percentage: 0
  vars:
    lab_units: "{{ lab_units_failing if (lab_failing | default(false) | bool) else lab_units_good }}"
  tasks:
    - name: Copy the image
      ansible.builtin.copy:
        src: "{{ lab_catalog }}/{{ lab_image }}"
        dest: "{{ lab_dir }}/"
        mode: "0644"
    - name: The units of each segment
      quivo.updater.units:
        local: "{{ item }}"
      loop: "{{ lab_locals }}"
      register: lab_found
      tags: [units]
    - name: Write
      quivo.updater.firmware:
        local: "{{ lab_local }}"
        units: "{{ lab_units }}"
        file: "{{ lab_dir }}/{{ lab_image }}"
        parallel: 2
        verify: true
        password: "{{ quivo_password }}"
      register: lab_written
    - name: The results, for the test
      ansible.builtin.debug:
        msg:
          found: "{{ lab_found.results | default([]) | map(attribute='units') | flatten }}"
          written: "{{ lab_written }}"
EOF

# The "ok: [HOST] => {...}" results of a play's output, as JSON lines of
# {"host": ..., "result": ...}, for the checks below to read.
play_results() {
  "$PY" - "$1" <<'EOF'
import json, re, sys
lines = open(sys.argv[1], encoding='utf-8').read().splitlines()
i = 0
while i < len(lines):
    m = re.match(r'^ok: \[([^]]+)\] => \{$', lines[i])
    i += 1
    if not m:
        continue
    block = ['{']
    while i < len(lines) and lines[i] != '}':
        block.append(lines[i])
        i += 1
    block.append('}')
    print(json.dumps({'host': m.group(1), 'result': json.loads('\n'.join(block))}))
EOF
}

# Checks that each "ADDR IMAGE" of $2.. arrived once in units namespace $1 since
# its mark, with the image's MD5, and that no other unit there received one.
expect_images() {
  local u=$1
  shift
  local got expected="" pair
  got=$(images_since "$u" "${MARK[$u]}" | sort)
  for pair in "$@"; do expected+="${pair%% *} ${MD5[${pair#* }]}"$'\n'; done
  expected=$(printf '%s' "$expected" | sed '/^$/d' | sort)
  if [ "$got" != "$expected" ]; then
    echo "--- units ${NS_UNITS[$u]} received:" >&2; echo "$got" >&2
    echo "--- expected:" >&2; echo "$expected" >&2
    fail "the images received on ${SEG_NET[$u]} are not the expected ones"
  fi
}

# Checks that the history of site $1 holds, for each "ADDR IMAGE" of $2.., a
# successful record of that image (its path and its MD5) into that unit.
expect_history() {
  local s=$1 pair
  shift
  local wanted=()
  for pair in "$@"; do wanted+=("$pair ${MD5[${pair#* }]}"); done
  "$PY" - "$work/${SITES[$s]}/state/quivo-updater/history.jsonl" "${wanted[@]}" <<'EOF' || fail "the history of ${SITES[$s]}"
import json, sys
path = sys.argv[1]
try:
    records = [json.loads(line) for line in open(path, encoding='utf-8') if line.strip()]
except OSError as e:
    sys.exit('no history at %s: %s' % (path, e))
for wanted in sys.argv[2:]:
    addr, image, md5 = wanted.split(' ')
    if not any(r.get('unit') == addr and r.get('image', '').endswith('/' + image) and r.get('md5') == md5
               and r.get('result') == 0 for r in records):
        sys.exit('%s has no successful record of %s (MD5 %s) into %s' % (path, image, md5, addr))
EOF
}

# ---------------------------------------------------------------------------
step "units and firmware (file and units) on both sites, with -vvv"
mark_units
rc=0
play "$work/write.out" -vvv "$work/lab-write.yml" || rc=$?
print_recap "$work/write.out"
if [ "$rc" != 0 ]; then
  grep -E '^(fatal|failed):|FAILED!|ERROR' "$work/write.out" | tail -n 20 >&2 || true
  fail "the play with the firmware module (file and units) ended with $rc"
fi
for s in 0 1; do
  [ "$(recap_field "$work/write.out" "${SITES[$s]}" failed)" = 0 ] || fail "${SITES[$s]} failed"
  [ "$(recap_field "$work/write.out" "${SITES[$s]}" changed)" -ge 1 ] || fail "${SITES[$s]} reports nothing changed after a write"
done
play_results "$work/write.out" >"$work/write.results"
# The units module: every unit of every segment of each site, with its model;
# the firmware module: quivo's JSON per unit and a summary by status.
"$PY" - "$work/write.results" <<'EOF' || fail "the modules' results"
import json, sys
results = {}
for line in open(sys.argv[1]):
    r = json.loads(line)
    msg = r['result'].get('msg')
    if isinstance(msg, dict) and 'written' in msg:
        results[r['host']] = msg
found_want = {
    'site1': {'198.19.11.11': 'QZ-M01', '198.19.11.12': 'QZ-M02', '198.19.11.13': None},
    'site2': {'198.19.21.11': 'VR-A24', '198.19.21.12': 'VR-D34', '198.19.22.11': 'QZ-M01',
              '198.19.22.12': None, '198.19.22.13': None},
}
written_want = {'site1': [('198.19.11.11', '2.20'), ('198.19.11.12', '2.20')], 'site2': [('198.19.21.11', '1.06')]}
for site in found_want:
    if site not in results:
        sys.exit('%s: no results in the output' % site)
    found = {u['addr']: u for u in results[site]['found']}
    if set(found) != set(found_want[site]):
        sys.exit('%s: the units module found %s, not %s' % (site, sorted(found), sorted(found_want[site])))
    for addr, model in found_want[site].items():
        if model is not None and found[addr]['model_text'] != model:
            sys.exit('%s: %s is %s, not %s' % (site, addr, found[addr]['model_text'], model))
        for key in ('mac', 'version', 'line'):
            if key not in found[addr]:
                sys.exit('%s: %s has no %s' % (site, addr, key))
    w = results[site]['written']
    if w.get('changed') is not True or w.get('failed'):
        sys.exit('%s: changed %s, failed %s' % (site, w.get('changed'), w.get('failed')))
    got = [(u['addr'], u.get('new_version')) for u in w['units']]
    if got != written_want[site] or any(u['status'] != 'ok' for u in w['units']):
        sys.exit('%s: units %s' % (site, w['units']))
    if w['summary'] != {'ok': len(got)} or w['failed_units'] != []:
        sys.exit('%s: summary %s, failed units %s' % (site, w['summary'], w['failed_units']))
    if '--yes' not in w['cmd'] or '--json' not in w['cmd']:
        sys.exit('%s: command %s' % (site, w['cmd']))
EOF
expect_images 0 "198.19.11.11 QZ_2.20.bin" "198.19.11.12 QZ_2.20.bin"
expect_images 1 "198.19.21.11 VR_N_1.06.bin"
expect_images 2
expect_history 0 "198.19.11.11 QZ_2.20.bin" "198.19.11.12 QZ_2.20.bin"
expect_history 1 "198.19.21.11 VR_N_1.06.bin"
# Each site's history holds its own writes only.
if grep -q '"unit":"198.19.21' "$work/site1/state/quivo-updater/history.jsonl" ||
  grep -q '"unit":"198.19.11' "$work/site2/state/quivo-updater/history.jsonl"; then
  fail "a site's history holds another site's writes"
fi
# -vvv really was verbose: it shows the SSH commands and the module's arguments, masked.
grep -q "SSH: EXEC ssh" "$work/write.out" || fail "the -vvv output shows no SSH command"
grep -q "VALUE_SPECIFIED_IN_NO_LOG_PARAMETER" "$work/write.out" || fail "the -vvv output shows no masked password"
grep -q "ControlPersist" "$work/write.out" || fail "the SSH connections are not reused (no ControlPersist)"
grep -q "Pipelining is enabled" "$work/write.out" || fail "the modules did not run with pipelining"

# ---------------------------------------------------------------------------
# The catalog scenarios need issue "A whole site from one PC" in quivo.
site_options=1
write_help=$("$QUIVO" write --help 2>&1 || true)
search_help=$("$QUIVO" search --help 2>&1 || true)
for option in --catalog --all --plan --allow-older; do
  grep -qE -- "^ +$option( |$)" <<<"$write_help" || site_options=0
done
grep -qE -- "^ +--all-adapters( |$)" <<<"$search_help" || site_options=0
waiting=()

if [ "$site_options" = 1 ]; then
  step "quivo.updater.rollout in check mode: the plan, and nothing sent"
  # Back to the versions the units started with: the file run above wrote some of them.
  for u in 0 1 2; do stop_units "$u"; start_units "$u"; done
  mark_units
  rc=0
  play "$work/check.out" quivo.updater.rollout --check -e quivo_batch=2 || rc=$?
  print_recap "$work/check.out"
  [ "$rc" = 0 ] || { tail -n 30 "$work/check.out" >&2; fail "the check-mode run ended with $rc"; }
  for u in 0 1 2; do expect_images "$u"; done
  for u in 0 1 2; do
    while IFS='|' read -r addr _ image; do
      case $image in -) word=up-to-date ;; none) word=no-image ;; *) word=planned ;; esac
      grep -qF "\"$addr $word\"" "$work/check.out" || fail "the plan does not show $addr as $word"
    done < <(unit_rows "$u")
  done
  for s in 0 1; do
    [ "$(recap_field "$work/check.out" "${SITES[$s]}" changed)" -ge 1 ] || fail "${SITES[$s]}: check mode plans no write"
  done

  step "quivo.updater.rollout: every unit that needs it, with its image"
  mark_units
  rc=0
  play "$work/rollout.out" quivo.updater.rollout -e quivo_batch=2 || rc=$?
  print_recap "$work/rollout.out"
  [ "$rc" = 0 ] || { tail -n 30 "$work/rollout.out" >&2; fail "the roll-out ended with $rc"; }
  for u in 0 1 2; do
    needed=()
    while IFS='|' read -r addr _ image; do
      case $image in -|none) ;; *) needed+=("$addr $image") ;; esac
    done < <(unit_rows "$u")
    expect_images "$u" "${needed[@]}"
  done
  expect_history 0 "198.19.11.11 QZ_2.20.bin" "198.19.11.13 JX_1.20.bin"
  expect_history 1 "198.19.21.11 VR_N_1.06.bin" "198.19.21.12 QUIVO_D_1.10.bin" "198.19.22.11 QZ_2.20.bin"
  for s in 0 1; do
    [ "$(recap_field "$work/rollout.out" "${SITES[$s]}" changed)" -ge 1 ] || fail "${SITES[$s]}: the roll-out changed nothing"
  done

  step "quivo.updater.rollout again: nothing to do"
  mark_units
  rc=0
  play "$work/again.out" quivo.updater.rollout -e quivo_batch=2 || rc=$?
  print_recap "$work/again.out"
  [ "$rc" = 0 ] || { tail -n 30 "$work/again.out" >&2; fail "the second run ended with $rc"; }
  for s in 0 1; do
    [ "$(recap_field "$work/again.out" "${SITES[$s]}" changed)" = 0 ] || fail "${SITES[$s]}: the second run changed something"
  done
  for u in 0 1 2; do expect_images "$u"; done
else
  waiting+=("check mode (quivo write --plan)" "the roll-out with a catalog (--catalog, --all, --all-adapters)"
    "the second run with changed=0 (units up to date)")
fi

# ---------------------------------------------------------------------------
step "a site with a failing unit: its task fails, the play stops at the batch"
# A unit that never takes an image: it answers the invitation with an error where
# the simulator knows that fault, else it runs no update service at all.
if grep -q 'updatefault=.*badanswer' <<<"$("$SIM" --help 2>&1)"; then
  fault="updatefault=badanswer"
else
  fault="update=0"
fi
stop_units 0
start_units 0 "addr=$FAILING_UNIT mac=02-00-00-00-00-0e type=S ver=210 model=1 mode=1 $fault"
mark_units
rc=0
if [ "$site_options" = 1 ]; then
  play "$work/failing.out" quivo.updater.rollout -e quivo_batch=1 || rc=$?
else
  play "$work/failing.out" "$work/lab-write.yml" -e lab_failing=true -e lab_batch=1 --skip-tags units || rc=$?
fi
print_recap "$work/failing.out"
[ "$rc" = 2 ] || { tail -n 30 "$work/failing.out" >&2; fail "the play with a failing unit ended with $rc, not 2 (a host failed)"; }
"$PY" - "$work/failing.out" "$FAILING_UNIT" <<'EOF' || fail "the failure does not name the failing unit"
import json, sys
out, unit = sys.argv[1], sys.argv[2]
for line in open(out, encoding='utf-8'):
    if line.startswith('fatal: [site1]: FAILED! => '):
        result = json.loads(line.split(' => ', 1)[1])
        if result.get('failed_units') != [unit] or unit not in result.get('msg', ''):
            sys.exit('the failure says %r, failed units %r' % (result.get('msg'), result.get('failed_units')))
        if not any(u.get('addr') == unit and u.get('status') == 'failed' for u in result.get('units', [])):
            sys.exit('%s is not failed among %r' % (unit, result.get('units')))
        print('the failure: ' + result['msg'])
        break
else:
    sys.exit('no failure of site1 in ' + out)
EOF
grep -q "NO MORE HOSTS LEFT" "$work/failing.out" || fail "the play did not stop after the failing batch"
grep -q "^site2 " "$work/failing.out" && fail "site2 ran after site1's batch failed"
for u in 1 2; do expect_images "$u"; done

# ---------------------------------------------------------------------------
step "the password: in no output, no process list, no file on a site PC"
grep -q "quivo write" "$work/ps.log" || fail "the process sampling never saw quivo write run"
for f in "$work"/*.out "$work"/*.results "$work/ps.log"; do
  [ -f "$f" ] || continue
  if grep -qF -- "$PASSWORD" "$f"; then fail "the password appears in $f"; fi
done
for s in 0 1; do
  if grep -rqF -- "$PASSWORD" "$work/${SITES[$s]}"; then fail "the password appears in a file of ${SITES[$s]}"; fi
done
if grep -rqF -- "$PASSWORD" "$ANSIBLE_HOME" 2>/dev/null; then fail "the password appears in Ansible's files"; fi

status=0
step "done"
if [ ${#waiting[@]} -gt 0 ]; then
  echo "WAITING for quivo write --catalog/--all/--plan and search --all-adapters:"
  printf '  - %s\n' "${waiting[@]}"
fi
echo "PASS: the Ansible collection on the lab ($SECONDS s; goal $GOAL_S s)"
