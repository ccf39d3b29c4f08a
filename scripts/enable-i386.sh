#!/usr/bin/env bash
# Lets this machine run 32-bit x86 Linux programs, so that the portable unit
# tests run as 32-bit code too, and so does Wine's 32-bit half. Where the
# kernel cannot start them itself, it registers qemu-i386-static (Debian's
# qemu-user-static) for i386 ELF files with binfmt_misc: it mounts
# binfmt_misc on /proc/sys/fs/binfmt_misc if it is not mounted, and adds the
# entry "qemu-i386" with the F flag. Both last until the machine restarts;
# `echo -1 > /proc/sys/fs/binfmt_misc/qemu-i386` takes the entry away. Does
# nothing where 32-bit programs already run. Run as root.
set -euo pipefail

probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'int main(void) { return sizeof(void *) == 4 ? 0 : 1; }\n' >"$probe_dir/probe.c"
gcc -m32 -static "$probe_dir/probe.c" -o "$probe_dir/probe"
if "$probe_dir/probe" 2>/dev/null; then
  exit 0
fi

binfmt=/proc/sys/fs/binfmt_misc
mountpoint -q "$binfmt" || mount -t binfmt_misc binfmt_misc "$binfmt"
if [ ! -e "$binfmt/qemu-i386" ]; then
  # The ELF header of an i386 executable or shared object (e_ident, e_type,
  # e_machine 3), as qemu's own registrations give it.
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf '%s' ":qemu-i386:M::$magic:$mask:/usr/bin/qemu-i386-static:F" >"$binfmt/register"
fi
if ! "$probe_dir/probe"; then
  echo "32-bit programs still cannot run on this machine" >&2
  exit 1
fi
echo "32-bit programs run through qemu-i386-static (binfmt_misc entry qemu-i386)"
