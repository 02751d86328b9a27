/* Control of the simulated module, for tests, benchmarks and the demo run. The simulation is our
 * own libftd2xx.so: the FT_ entry points behave as FTDI's library with an FT2232H attached; these
 * ftsim_ functions choose devices, flash and timing, inject faults and read back what happened.
 * The tool itself never calls them. */
#ifndef FTSIM_H
#define FTSIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Back to the default: one module (positions 0 and 1, "Tavik Kintex 7 FPGA Module A" and "...B"),
 * a fresh erased flash on position 0, typical timings, no pacing, no faults, counters and trace
 * empty, every channel closed, no contents file. The environment is read once, when the library
 * is loaded, and applied on top of the default there (FTSIM_DEVICES, FTSIM_FLASH_POSITION,
 * FTSIM_FLASH_FILE, FTSIM_PACE, FTSIM_TIMING). */
void ftsim_reset(void);

/* Devices. Descriptions are copied as at most 64 bytes; a 64-byte one needs no NUL. */
void ftsim_set_devices(const char* const* descriptions, int count);
void ftsim_set_description_bytes(int position, const char* bytes, size_t length);
void ftsim_set_flash_position(int position); /* -1: no flash on any channel */

/* Timing: typical figures by default, the data sheet's maxima on request. A pace of 0 never
 * sleeps; a pace of 1 sleeps so that wall time follows modeled time; 10 runs ten times faster.
 * Every call costs the modeled time it takes on hardware, and between calls the modeled clock
 * moves on by the wall time the caller spent away (times the pace, when pacing) if the caller
 * gave up its processor meanwhile (slept, waited, blocked) for 50 us or more: a caller that sleeps
 * between polls sees the hardware's time, one that spins sees the same poll counts however the
 * host schedules it. Time spent inside a call, a pacing sleep included, is no time away. */
void ftsim_use_maximum_timings(int on);
void ftsim_set_pace(double speed);

/* The flash's contents kept in a file: loaded now (a missing file is an erased part) and written
 * back whenever a command changed the array and at channel close. 0, or errno. */
int ftsim_set_flash_file(const char* path);

/* Faults. Calls are counted from 1 since the last reset, per entry point or over all of them. */
void ftsim_fail_call(const char* entry_point, uint64_t nth, int and_every_later, uint32_t status);
void ftsim_fail_call_number(uint64_t nth_call, uint32_t status); /* the nth call of any entry point */
void ftsim_short_write(uint64_t nth_write, uint32_t accepted);   /* FT_Write accepts fewer bytes */
void ftsim_short_read(uint64_t nth_read, uint32_t delivered);    /* FT_Read delivers fewer bytes */
void ftsim_vanish_from_call(uint64_t nth_call); /* from that call on the device is unplugged */
void ftsim_flash_stuck_busy(int on);
void ftsim_data_in_stuck(int level); /* 0 or 1; -1 releases it */
void ftsim_fail_program_bits(uint32_t address, uint8_t mask); /* these bits stay 1 at address */

/* Read back. */
struct ftsim_stats {
    uint64_t modeled_ns;      /* hardware time the calls so far would have taken */
    uint64_t calls;           /* every FT_ call */
    uint64_t usb_writes;      /* FT_Write calls */
    uint64_t usb_reads;       /* FT_Read calls */
    uint64_t bytes_written;   /* accepted by FT_Write */
    uint64_t bytes_read;      /* delivered by FT_Read */
    uint64_t flash_commands;  /* chip-select frames that carried an opcode */
    uint64_t flash_busy_ns;   /* program, erase and status-write time inside the flash */
    uint64_t serial_clock_ns; /* time the SPI clock ran */
    uint64_t bad_commands;    /* opcodes an MPSSE engine answered with Bad Command (0xFA, opcode) */
};
void ftsim_get_stats(struct ftsim_stats* out);
uint64_t ftsim_now_ns(void);

/* A trace of calls, off by default (a whole run makes millions of them). */
void ftsim_set_trace(int on);
size_t ftsim_trace_length(void);
const char* ftsim_trace_line(size_t index); /* "FT_Write(h1, 3) = 0 [80 f2 8b]" and the like */

struct ftsim_flash_command {
    uint8_t opcode;
    uint32_t address; /* for commands with an address */
    uint32_t length;  /* data bytes after the opcode and address, in or out */
    int acted;        /* 0 when the flash ignored it (no write enable, busy, incomplete) */
};
size_t ftsim_flash_command_count(void);
int ftsim_flash_command_at(size_t index, struct ftsim_flash_command* out); /* 0 or -1 */

/* Every Set Data Bits command (0x80 low byte, 0x82 high byte) a channel's engine executed, in
 * order, since the last reset or device list; position is the channel's place in the list as
 * configured, counting unplugged ones. */
struct ftsim_pin_command {
    uint64_t at_ns; /* modeled time it took effect */
    uint8_t opcode;
    uint8_t value;
    uint8_t direction;
};
size_t ftsim_pin_command_count(int position);
int ftsim_pin_command_at(int position, size_t index, struct ftsim_pin_command* out); /* 0 or -1 */

/* The flash array itself, outside any SPI traffic. */
size_t ftsim_flash_size(void);
void ftsim_flash_peek(uint32_t address, void* out, size_t length);
void ftsim_flash_poke(uint32_t address, const void* data, size_t length);

#ifdef __cplusplus
}
#endif

#endif
