#!/bin/busybox sh
# The /init of the tests and the demo: reports what Linux received on the second serial port, and powers off.
/bin/busybox --install -s /bin
mkdir -p /dev /proc /sys
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t securityfs security /sys/kernel/security
insmod /efivarfs.ko
mount -t efivarfs efivars /sys/firmware/efi/efivars

report() {
    echo "$1 $(xxd -p | tr -d '\n')"
}

{
    echo # the firmware has written to this port too
    tr -d '\n' </proc/cmdline | report cmdline
    report loader-type </proc/sys/kernel/bootloader_type

    for file in /sys/firmware/efi/efivars/*-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f; do
        name=${file##*/}
        report "variable:${name%%-*}" <"$file"
    done

    find /.extra /order 2>/dev/null | while read -r path; do
        stat -c %a "$path" | report "mode:$path"
        [ -d "$path" ] || report "file:$path" <"$path"
    done

    if [ -e /sys/class/tpm/tpm0 ]; then
        for pcr in 11 12 13; do
            echo "pcr$pcr $(cat /sys/class/tpm/tpm0/pcr-sha256/$pcr)"
        done
        report event-log </sys/kernel/security/tpm0/binary_bios_measurements
    fi
    echo "done 01"
} >/dev/ttyS1

poweroff -f
