// The /init of the benchmark: reports the processor's clock on QEMU's debug console, and ends QEMU.
static void write_port(unsigned short port, char value) {
    __asm__ volatile("outb %0, %1" : : "a"(value), "d"(port));
}

void _start(void) {
    unsigned long ticks = __builtin_ia32_rdtsc();

    long ioperm = 173;
    __asm__ volatile("syscall" : "+a"(ioperm) : "D"(0), "S"(0x100), "d"(1) : "rcx", "r11", "memory");

    for (const char *c = "init-ticks "; *c; c++)
        write_port(0xe9, *c);
    for (int i = 0; i < 8; i++, ticks >>= 8) {
        write_port(0xe9, "0123456789abcdef"[ticks >> 4 & 15]);
        write_port(0xe9, "0123456789abcdef"[ticks & 15]);
    }
    write_port(0xe9, '\n');
    write_port(0xf4, 0);
}
