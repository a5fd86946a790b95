#!/bin/bash
# Runs a command of this repository, by default the test command, as a new user's machine
# would: in a fresh clone of the committed HEAD, inside a fresh Debian minbase root (a
# chroot) made for this run, in a clean environment. Only what the command itself installs
# is there, so a stage that uses a program or package that the command did not install
# fails; a program that is not there at all is also named at the end (see "The guard").
#   scripts/fresh-root.sh                      # scripts/test.sh
#   scripts/fresh-root.sh scripts/run.sh FILE  # any command, run from the clone's top
# Needs root (chroot, mount), mmdebstrap and the Debian mirror of this machine's apt sources.
# The base root (minbase with git and ca-certificates, made from those sources) is kept as a
# tarball in /var/tmp/zelvora-fresh-root/ and reused while the sources stay the same;
# everything installed after it is made anew on every run. ZELVORA_FRESH_ROOT_REMAKE=1 makes
# the base anew. CI=true passes through; nothing else of the caller's environment does.
set -u -o pipefail
say() { echo "=== fresh-root: $*"; }
die() { echo "fresh-root: $*" >&2; exit 2; }

# The clone's repository itself (for a worktree, the repository that it belongs to), which
# the root clones from: it holds the commit.
repo=$(cd "$(dirname "$0")" && git rev-parse --path-format=absolute --git-common-dir 2>/dev/null) ||
    die "run it from a clone of Zelvora"
commit=$(git -C "$(dirname "$0")" rev-parse HEAD) || die "the clone has no commit"
((EUID == 0)) || die "needs root, for chroot and mount: run it as root (or with sudo)"
command -v mmdebstrap >/dev/null || die "needs mmdebstrap: apt-get install mmdebstrap (as root)"
(($#)) || set -- scripts/test.sh

# The base root is made from this machine's own apt sources, so that the root's packages come
# from the mirror that the machine uses; a change of the sources makes a new base.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    # What install-deps.sh adds (the backports suite) is the command's to add, not the base's.
    [[ -s $file && $file != */zelvora-*-backports.sources ]] && sources+=("$file")
done
((${#sources[@]})) || die "no apt sources in /etc/apt: the Debian mirror is not known"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n $codename ]] || die "no VERSION_CODENAME in /etc/os-release"
cache=/var/tmp/zelvora-fresh-root
key=$(cat "${sources[@]}" | sha256sum | cut -c1-16)
base=$cache/$codename-minbase-$key.tar
mkdir -p "$cache"
if [[ ${ZELVORA_FRESH_ROOT_REMAKE:-} == 1 || ! -s $base ]]; then
    say "making the $codename minbase root from ${sources[*]} (about a minute; kept in $base)"
    rm -f "$cache"/*.tar
    part=$cache/part.tar   # mmdebstrap takes the format from the name's ending
    # mmdebstrap reads one-line sources and deb822 files alike when given as arguments.
    mmdebstrap --quiet --variant=minbase --include=git,ca-certificates "$codename" "$part" "${sources[@]}" ||
        die "mmdebstrap could not make the root: is the Debian mirror of ${sources[*]} reachable?"
    mv "$part" "$base"
fi

root=$(mktemp -d /var/tmp/zelvora-fresh-root.XXXXXX)
mounts=()
# Every process whose root is the new root: the command's, however it was started.
inside_root() {
    local link
    for link in /proc/[0-9]*/root; do
        [[ $(readlink "$link" 2>/dev/null) == "$root" ]] && echo "${link//[^0-9]/}"
    done
}
cleanup() {
    local index pids
    # Nothing of the run may outlive it (a stop by Ctrl+C or by CI's time limit).
    pids=$(inside_root)
    if [[ -n $pids ]]; then
        kill -TERM $pids 2>/dev/null
        sleep 2
        pids=$(inside_root)
        [[ -z $pids ]] || kill -KILL $pids 2>/dev/null
    fi
    for ((index = ${#mounts[@]} - 1; index >= 0; index--)); do
        mountpoint -q "${mounts[index]}" && umount -l "${mounts[index]}"
    done
    rm -rf --one-file-system "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mount_into() {  # mount_into WHERE MOUNT-ARGUMENTS...
    local where=$root$1
    shift
    mkdir -p "$where" && mount "$@" "$where" || die "cannot mount $* on $where"
    mounts+=("$where")
}
say "a new root in $root"
tar -xf "$base" -C "$root" || die "$base is no tarball: remove it"
# The base has the machine's sources (mirror, suites); the name service as the machine has it.
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
mount_into /proc -t proc proc
mount_into /sys -t sysfs -o ro sysfs
mount_into /dev --bind /dev
mount_into /dev/pts --bind /dev/pts
mount_into /dev/shm -t tmpfs -o mode=1777,nosuid,nodev tmpfs
mount_into /tmp -t tmpfs -o mode=1777,nosuid,nodev tmpfs
mount_into /repo --bind "$repo"
mount -o remount,bind,ro "$root/repo" || die "cannot make $root/repo read-only"

# The guard. Every bash of the run inherits this handler: a program that is not on the root
# is logged, so that the run fails and names it even where a stage took the failure in its
# stride (a `cmd || true`, a test that skips).
not_installed=/var/log/zelvora-not-installed
handler='() { echo "fresh-root: \"$1\" is not installed (the command under test did not install it)" >&2
    printf "%s\t%s\n" "$1" "${BASH_SOURCE[1]:-$0}" >>'"$not_installed"'; return 127; }'
printf -v command '%q ' "$@"
say "git clone of $commit; then: $command"
environment=(HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
             "BASH_FUNC_command_not_found_handle%%=$handler")
[[ -z ${CI:-} ]] || environment+=("CI=$CI")
started=$SECONDS
# In the foreground: a command started in the background by a shell without job control
# would inherit SIGINT ignored, and Python, for one, then gives no KeyboardInterrupt.
chroot "$root" env -i "${environment[@]}" bash -c \
    "git clone -q /repo /root/zelvora && cd /root/zelvora && git checkout -q $commit && $command"
status=$?
took=$((SECONDS - started))
say "$(printf '%d:%02d' $((took / 60)) $((took % 60))) in the root; exit status $status"
if [[ -s $root$not_installed ]]; then
    echo "fresh-root: the command ran programs that it had not installed (program, script):" >&2
    sort -u "$root$not_installed" | sed 's/^/  /' >&2
    ((status != 0)) || status=1
fi
exit "$status"
