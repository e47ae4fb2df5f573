#!/usr/bin/env bash
# Makes the driver lab's guest from the installed Debian packages: the
# kernel (linux-image-amd64), the modules of the USB serial path, busybox
# (busybox-static) and the statically linked update and padtool.
#
#   make-guest.sh GUEST_DIR STATIC_DIR
#
# Writes GUEST_DIR/vmlinuz and GUEST_DIR/base.cpio (newc). The runner
# appends a second archive per boot with the cases and their images; the
# kernel unpacks both into one root.
set -euo pipefail
guest=$1
static=$2
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "make-guest: $*" >&2; exit 1; }

# The kernel whose modules are installed, the newest if there are several.
kernel=""
for k in $(ls /boot/vmlinuz-*-amd64 2>/dev/null | sort -V); do
  [ -d "/usr/lib/modules/${k#/boot/vmlinuz-}/kernel" ] && kernel=$k
done
[ -n "$kernel" ] || fail "no Debian kernel with its modules (package linux-image-amd64)"
version=${kernel#/boot/vmlinuz-}
[ -r "$kernel" ] || fail "$kernel: not readable"
busybox=/bin/busybox
[ -x "$busybox" ] || fail "no $busybox (package busybox-static)"
command -v cpio >/dev/null || fail "no cpio (package cpio)"
for p in update padtool; do
  [ -x "$static/$p" ] || fail "$static/$p: not built (target ${p}_static)"
done

root=$guest/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lab,lib/modules}
cp "$busybox" "$root/bin/busybox"
# The USB serial path, in the order each needs the one before.
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  found=$(find "/usr/lib/modules/$version/kernel" -name "$m.ko" -print -quit)
  [ -n "$found" ] || fail "module $m of $version not found"
  cp "$found" "$root/lib/modules/"
done
for p in update padtool; do
  objcopy --strip-debug "$static/$p" "$root/bin/$p"
done
cp "$here/guest-init.sh" "$root/init"
cp "$here/guest-functions.sh" "$root/lab/functions.sh"
chmod 755 "$root/init"
cp "$kernel" "$guest/vmlinuz"
(cd "$root" && find . | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) > "$guest/base.cpio"
echo "$version" > "$guest/kernel-version"
