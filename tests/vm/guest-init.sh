#!/bin/busybox sh
# shellcheck shell=dash
# The driver lab's guest: loads the USB serial path, runs the cases the
# runner put in /lab/cases.sh and powers off. Everything for the runner goes
# to the console between "@@lab" lines (see lab.sh).
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
export PATH=/bin
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  insmod /lib/modules/$m.ko || echo "@@lab note insmod $m failed"
done
# The adapters appear once the USB bus has been walked.
want=$(cat /lab/usb-ports 2>/dev/null || echo 0)
i=0
while [ "$(ls /dev/ttyUSB* 2>/dev/null | wc -l)" -lt "$want" ] && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
echo "@@lab booted $(cut -d' ' -f1 /proc/uptime)"
. /lab/functions.sh
. /lab/cases.sh
echo "@@lab done $(cut -d' ' -f1 /proc/uptime)"
sync
poweroff -f
