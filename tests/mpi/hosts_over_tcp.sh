#!/usr/bin/env bash
# Runs collision_sweep_mpi on two or three "hosts": network namespaces of this machine joined by
# a bridge, whose ranks talk TCP only, started by mpirun through a launcher script in place of ssh.
# With three, the third host's ranks share one core (taskset), so that ranks of very different
# speeds share the work. The lines must be those of collision_sweep. Exits 77 (skipped) where
# namespaces cannot be made.
#
# Usage: hosts_over_tcp.sh HOSTS MPIRUN COLLISION_SWEEP_MPI COLLISION_SWEEP
set -euo pipefail
host_count=$1
mpirun=$2
sweep_mpi=$3
sweep=$4

# Names and a subnet of this run's own, so that runs side by side never meet.
tag=cs$$
subnet=10.$((200 + $$ % 50)).$(($$ / 50 % 250)).
bridge=${tag}br
hosts=("${subnet}2" "${subnet}3")
slots=("${hosts[0]}:2" "${hosts[1]}:2")
slow_host=none
if [[ $host_count -eq 3 ]]; then
  hosts+=("${subnet}4")
  slots=("${hosts[0]}:2" "${hosts[1]}:1" "${hosts[2]}:2")
  slow_host=${hosts[2]}
fi
ranks=0
for slot in "${slots[@]}"; do ranks=$((ranks + ${slot#*:})); done
slow_core=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')
work=$(mktemp -d)

cleanup() {
  for host in "${hosts[@]}"; do ip netns del "${tag}_${host//./_}" 2> /dev/null || true; done
  ip link del "$bridge" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [[ $(id -u) -ne 0 ]] || ! command -v ip > /dev/null || ! ip link add "$bridge" type bridge 2> /dev/null; then
  echo "hosts_over_tcp.sh: cannot make network namespaces here (needs root and iproute2): skipped"
  exit 77
fi
ip addr add "${subnet}1/24" dev "$bridge"
ip link set "$bridge" up
n=0
for host in "${hosts[@]}"; do
  namespace=${tag}_${host//./_}
  n=$((n + 1))
  ip netns add "$namespace"
  ip link add "${tag}v$n" type veth peer name eth0 netns "$namespace"
  ip link set "${tag}v$n" master "$bridge" up
  ip -n "$namespace" addr add "$host/24" dev eth0
  ip -n "$namespace" link set eth0 up
  ip -n "$namespace" link set lo up
done

# mpirun calls the agent as "agent HOST COMMAND...", as it would ssh. A host of its own has its
# own shared memory and temporary files too: the daemons of hosts that shared them would write
# the same files (they even share a host name).
# The slow host's daemon, and so its ranks, run on one core.
cat > "$work/launcher.sh" <<LAUNCHER
#!/bin/sh
host=\$1
shift
mkdir -p "$work/tmp-\$host"
pin=""
[ "\$host" = "$slow_host" ] && pin="taskset -c $slow_core"
exec \$pin ip netns exec "${tag}_\$(echo "\$host" | tr . _)" \\
  sh -c "mount -t tmpfs tmpfs /dev/shm && export TMPDIR=$work/tmp-\$host && \$*"
LAUNCHER
chmod +x "$work/launcher.sh"

export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# The hosts share one file system and one host name: PMIx keeps its data in memory, not in a
# shared store whose names would collide.
export PMIX_MCA_gds=hash
status=0
for arguments in "--limit 30000 --threads 2" "--format bfloat16 --limit 2000 --threads 1 --every-pair"; do
  # shellcheck disable=SC2086
  "$sweep" $arguments > "$work/expected.txt"
  # shellcheck disable=SC2086
  timeout 240 "$mpirun" -q --host "$(IFS=,; echo "${slots[*]}")" -np "$ranks" \
    --mca plm_rsh_agent "$work/launcher.sh" \
    --mca oob_tcp_if_include "${subnet}0/24" --mca btl tcp,self --mca btl_tcp_if_include "${subnet}0/24" \
    --mca pml ob1 -x OMPI_ALLOW_RUN_AS_ROOT -x OMPI_ALLOW_RUN_AS_ROOT_CONFIRM -x PMIX_MCA_gds \
    "$sweep_mpi" $arguments > "$work/got.txt" 2> "$work/err.txt" || { echo "failed: $arguments"; cat "$work/err.txt"; status=1; continue; }
  # A difference in the lines fails; so does any line of the program's own on standard error.
  # Other lines there come from mpirun, its daemons or the launcher (a setpgid warning, say):
  # they are shown, and change nothing.
  if ! cmp -s "$work/got.txt" "$work/expected.txt"; then
    echo "DIFFERENT LINES on $host_count hosts: $arguments"; cmp "$work/got.txt" "$work/expected.txt" || true
    cat "$work/err.txt"; status=1
  elif grep -q "^$(basename "$sweep_mpi"):" "$work/err.txt"; then
    echo "same lines, but the program wrote to standard error on $host_count hosts: $arguments"
    cat "$work/err.txt"; status=1
  else
    echo "same lines on $host_count hosts: $arguments ($(wc -l < "$work/got.txt") lines)"
    if [[ -s "$work/err.txt" ]]; then
      echo "noise on standard error, not from the program (ignored):"; sed 's/^/  /' "$work/err.txt"
    fi
  fi
done
exit $status
