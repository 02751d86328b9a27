/* Control of the simulated module, for tests, benchmarks and the demo run. The simulation is our
 * own libftd2xx.so: the FT_ entry points behave as FTDI's library with an FT2232H attached; these
 * ftsim_ functions choose devices, flash and timing, inject faults and read back what happened.
 * The tool itself never calls them. */
#ifndef FTSIM_H
#define FTSIM_H

#include <stddef.h>
#include <stdint.h>

/* What the library exports; on Windows that needs saying while it is built. */
#if defined(_WIN32) && defined(FTSIM_BUILDING)
#define FTSIM_API __declspec(dllexport)
#else
#define FTSIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Back to the default: one module (positions 0 and 1, "Tavik Kintex 7 FPGA Module A" and "...B",
 * serial FTS00001), a fresh erased flash on position 0, typical timings, no pacing, no faults,
 * counters and trace empty, every channel closed, no contents file.
 *
 * The environment is read once, when the library is loaded, and applied on top of the default
 * there; a malformed entry is reported on stderr ("ftsim: VARIABLE: ...") and left out.
 *   FTSIM_DEVICES="DESC|DESC|..."  the device list by descriptions (ftsim_set_devices); empty for
 *                                   none.
 *   FTSIM_FLASH_POSITION=N          the first flash on position N (-1: none).
 *   FTSIM_MODULES=N or "SERIAL[:A|:B|:-][@PART],..."
 *                                   modules after FTSIM_DEVICES's devices (instead of the default
 *                                   one when FTSIM_DEVICES is unset): N numbered ones, or one per
 *                                   serial, each with its flash on channel A (the default), B or
 *                                   none (ftsim_add_module), of FTSIM_FLASH_PART's part or the
 *                                   one named after @. FTSIM_DEVICES's devices then carry a
 *                                   flash only where FTSIM_FLASH_POSITION puts the first one.
 *   FTSIM_FLASH_PART=NAME           the part every flash models (ftsim_set_flash_part): N25Q128
 *                                   (the default), N25Q128-1.8V, MT25QL128, N25Q256, MT25QL256,
 *                                   MT25QL512, S25FL128S-64K, S25FL128S-256K (the fifth byte of
 *                                   READ ID 01 or 00), S25FL256S-64K, S25FL256S-256K, S25FL128L,
 *                                   S25FL256L, MX25L12835F, MX25L25645G, W25Q128JV, W25Q256JV,
 *                                   IS25LP128, IS25LP256; UNKNOWN-SFDP, an identification no
 *                                   maker has (A5 40 19) with SFDP for 32 MiB, and UNKNOWN
 *                                   (A5 40 18, 16 MiB) with no SFDP. Names in any case.
 *   FTSIM_FLASH_FILE=PATH           the first flash's contents file; a PATH with %s gives every
 *                                   flash a file of its own, %s replaced by its device's serial.
 *   FTSIM_FLASH_DIR=FOLDER          every flash in FOLDER/SERIAL.bin (the folder made if missing).
 *   FTSIM_FAULTS="SERIAL:FAULT;..." faults of one device, by its serial:
 *                                     vanish=N     unplugged from its Nth call on
 *                                     wire=N       its Nth USB request fails on the wire
 *                                                  (ftsim_module_wire_error_at_call)
 *                                     weak=ADDR/M  its flash's bits M stay 1 at ADDR
 *                                     busy         its flash stuck busy
 *                                     xip          its flash left in continuous-read mode
 *                                     4byte        its flash left in four-byte address mode
 *                                   (numbers decimal or 0x hexadecimal).
 *   FTSIM_TIMING=max                the data sheet's maximum times (ftsim_use_maximum_timings).
 *   FTSIM_PACE=SPEED                ftsim_set_pace: a number, 0 or more.
 *   FTSIM_PLUG_CONTROL=PATH         devices plugged and unplugged while the program runs: lines
 *                                   "unplug SERIAL" and "plug SERIAL" (ftsim_module_plug),
 *                                   applied in order at the first call after they are appended
 *                                   (and those there at load, at once: a module can start out
 *                                   unplugged); on the emulated USB bus (ftsim_usb.h) within a
 *                                   millisecond of their appearing, calls or not.
 *   FTSIM_STATS=PATH                at process end the counters are written to PATH as one JSON
 *                                   object (see ftsim_write_stats); a relative PATH is taken in
 *                                   the folder the program was started in. */
FTSIM_API void ftsim_reset(void);

/* Devices. Descriptions are copied as at most 64 bytes; a 64-byte one needs no NUL. The list is
 * grouped into physical devices by name: consecutive channels "... A", "... B" of one name are
 * one FT2232H with the serial FTSnnnnn (its channels FTSnnnnnA and FTSnnnnnB), anything else a
 * device of one channel. Such a list carries one flash, the first, at the flash position. */
FTSIM_API void ftsim_set_devices(const char* const* descriptions, int count);
FTSIM_API void ftsim_set_description_bytes(int position, const char* bytes, size_t length);
/* moves the first flash; -1: on no channel */
FTSIM_API void ftsim_set_flash_position(int position);

/* Modules, appended to the list: each is an FT2232H listed as "Tavik Kintex 7 FPGA Module A"
 * and "... B" with the serial given (at most 14 characters; NULL or "" numbers it FTSnnnnn) and
 * the letter added per channel as FTDI's library reports it, and a flash of its own on channel
 * A (flash_channel 0), B (1) or none (-1). The first module with a flash gets the first flash,
 * the one the ftsim_flash_ functions and FTSIM_FLASH_FILE reach, unless the list already has
 * it. A device of another kind (one channel, no flash) is added by its description. Both
 * return the device's index among the devices (what the ftsim_module_ functions take), -1 for a
 * NULL description. */
FTSIM_API int ftsim_add_module(const char* serial, int flash_channel);
FTSIM_API int ftsim_add_device(const char* description);
FTSIM_API int ftsim_module_count(void);                /* devices listed, of every kind */
FTSIM_API int ftsim_module_index(const char* serial);  /* -1 when none has that serial */
FTSIM_API const char* ftsim_module_serial(int module); /* NULL past the end */

/* Timing: typical figures by default, the data sheet's maxima on request. A pace of 0 never
 * sleeps; a pace of 1 sleeps so that wall time follows modeled time; 10 runs ten times faster.
 * Every call costs the modeled time it takes on hardware, and between calls the modeled clock
 * moves on by the time the caller spent away, at every pace alike, counted by what its thread did
 * when that is 50 us or more: the time it ran and the time it slept or blocked count, the time it
 * was ready to run while the host gave its processor to others does not (the kernel's schedstat
 * for the thread tells them apart). A caller that sleeps or spins between polls sees the
 * hardware's time, a loaded host does not lengthen it, and neither's modeled time depends on the
 * pace. A caller that waits for its FT_SetEventNotification event is signalled when the data
 * comes into view at the pace (at once with a pace of 0) and goes on from the data's modeled
 * time; the host's delay in waking it, up to a millisecond, is no time away. Time spent inside a
 * call, a pacing sleep included, is no time away. */
FTSIM_API void ftsim_use_maximum_timings(int on);
FTSIM_API void ftsim_set_pace(double speed);

/* The flash's contents kept in a file: loaded now (a missing file is an erased part) and written
 * back whenever a command changed the array and at channel close. 0, or errno (on Windows the
 * system's error code). Every process that keeps a flash in the same file shares the module: a
 * channel of it that one process holds open cannot be opened by another (FT_DEVICE_NOT_OPENED,
 * as FTDI's library answers), until the holder closes it or ends, however it ends. */
FTSIM_API int ftsim_set_flash_file(const char* path);

/* Faults. Calls are counted from 1 since the last reset, per entry point or over all of them. */
FTSIM_API void ftsim_fail_call(const char* entry_point, uint64_t nth, int and_every_later,
                               uint32_t status);
/* The nth call of any entry point. */
FTSIM_API void ftsim_fail_call_number(uint64_t nth_call, uint32_t status);
/* FT_Write accepts fewer bytes, FT_Read delivers fewer bytes. */
FTSIM_API void ftsim_short_write(uint64_t nth_write, uint32_t accepted);
FTSIM_API void ftsim_short_read(uint64_t nth_read, uint32_t delivered);
/* from that call on the device is unplugged */
FTSIM_API void ftsim_vanish_from_call(uint64_t nth_call);
/* The calling process is sent signal (raise) during that call, as a Ctrl-C or a kill may come. */
FTSIM_API void ftsim_signal_at_call(uint64_t nth_call, int signal);
FTSIM_API void ftsim_flash_stuck_busy(int on);
/* The flash as an earlier master of the bus may leave it: in continuous-read (XIP) mode it takes
 * no single-line command and drives nothing (its identification reads 0xFF) until reset enable
 * (0x66) and reset memory (0x99), each its own frame, bring it back to its power-on mode. */
FTSIM_API void ftsim_flash_leave_in_continuous_read(void);
/* The status register's non-volatile bits (block protection, top/bottom, write disable, quad
 * enable where the part has it there). With a contents file they are kept beside it, in the
 * file's name with ".status" added: that byte first, then the non-volatile bits of the part's
 * other registers. */
FTSIM_API uint8_t ftsim_flash_status_bits(void);
/* A flash's registers, outside any SPI traffic: the value the part's read opcode (05h, 35h,
 * 15h, 33h, 07h, 48h, 16h, C8h, 70h, B5h, as its family has them; a 16-bit register low byte
 * first on the wire) answers now, with the address mode bit where the part shows it, and write
 * in progress and write enable as of its last command; -1 where the part has no such read. */
FTSIM_API int32_t ftsim_flash_register(uint8_t read_opcode);
FTSIM_API int32_t ftsim_module_flash_register(int module, uint8_t read_opcode);
/* Sets the register that opcode reads as an earlier user or the factory left it, one-time bits
 * included, non-volatile bits kept beside the contents file; the status register's write in
 * progress and write enable and flag status's ready bit stay the model's own. 0, or -1 where the
 * part has no such read. */
FTSIM_API int ftsim_flash_set_register(uint8_t read_opcode, uint16_t value);
FTSIM_API int ftsim_module_flash_set_register(int module, uint8_t read_opcode, uint16_t value);
/* The quad-enable bit (Macronix and ISSI status bit 6, Winbond SR2 bit 1, Spansion CR1 bit 1):
 * 1 or 0, -1 for a part without one (Micron, the unknown parts). */
FTSIM_API int ftsim_flash_quad_enable(void);
FTSIM_API int ftsim_module_flash_quad_enable(int module);
/* 1 while the part takes four address bytes with its three-byte commands. */
FTSIM_API int ftsim_flash_four_byte_mode(void);
FTSIM_API int ftsim_module_flash_four_byte_mode(int module);
/* The part as an earlier user may leave it: in four-byte address mode, until power-up (the
 * module plugged again, another process, a contents file taken on) or reset memory brings it
 * back to the mode its non-volatile bits choose (Micron's nonvolatile configuration bit 0,
 * Winbond's ADP, S25FL-L's ADP). 0, or -1 for a part without the mode. FTSIM_FAULTS has it as
 * "4byte". */
FTSIM_API int ftsim_flash_leave_in_four_byte_mode(void);
FTSIM_API int ftsim_module_flash_leave_in_four_byte_mode(int module);
/* Data in held at 0 or 1; -1 releases it. */
FTSIM_API void ftsim_data_in_stuck(int level);
FTSIM_API void ftsim_fail_program_bits(uint32_t address,
                                       uint8_t mask); /* these bits stay 1 at address */

/* Faults of one device only; module is the device's index. Its calls are counted from 1 over
 * every entry point that reached it (opens included); from the nth on it is unplugged. Flash
 * faults do nothing on a device without a flash. */
FTSIM_API void ftsim_module_vanish_at_call(int module, uint64_t nth_call);
/* The USB door only (ftsim_usb.h), whose calls are the USB requests: the nth fails as a request
 * does on a bad cable, once. A control request is stalled (EPIPE) before the chip acts on it. A
 * bulk-out transfer ends in a transmission error (EPROTO) at its last packet: the chip took the
 * packets before it and not that one. A bulk-in transfer ends in a transmission error at its last
 * packet too, with the packets before it delivered: the chip was never acknowledged for the last
 * one and sends its bytes again in the next. FTDI's interface has ftsim_fail_call for its calls. */
FTSIM_API void ftsim_module_wire_error_at_call(int module, uint64_t nth_call);
FTSIM_API void ftsim_module_flash_stuck_busy(int module, int on);
/* Unplugs a device (plugged 0) or plugs it back (1); 0, or -1 for no such device. An unplugged
 * device leaves the list and its handles answer FT_IO_ERROR. Plugged back it is listed again,
 * powered up afresh: its channels closed and out of MPSSE mode, the handles opened before
 * answering FT_IO_ERROR (FT_Close lets them go), its flash holding what it held, idle and with
 * write enable cleared, a vanish fault that pulled it spent. */
FTSIM_API int ftsim_module_plug(int module, int plugged);
FTSIM_API int ftsim_module_plugged(int module); /* 1 while plugged in */
FTSIM_API void ftsim_module_fail_program_bits(int module, uint32_t address, uint8_t mask);
/* 0, errno, or ENODEV for a device without a flash. */
FTSIM_API int ftsim_module_set_flash_file(int module, const char* path);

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
FTSIM_API void ftsim_get_stats(struct ftsim_stats* out);
/* The modelled time of the whole: the latest any device's or thread's clock reached. */
FTSIM_API uint64_t ftsim_now_ns(void);
/* One device's figures: its clock, the calls that reached it, its USB traffic, its flash's
 * commands and busy time, its channels' serial clock and bad commands. */
FTSIM_API void ftsim_get_module_stats(int module, struct ftsim_stats* out);
/* The counters as one JSON object: the fields of ftsim_stats for the whole, "calls_by_entry_point"
 * {"FT_Write": n, ...}, "flash_commands_by_opcode" {"0x02": n, ...} over every flash, and
 * "modules": [{"serial": ..., the fields of ftsim_get_module_stats, "flash_commands_by_opcode"},
 * ...] in list order. Times in nanoseconds. 0 or errno. */
FTSIM_API int ftsim_write_stats(const char* path);

/* A trace of calls, off by default (a whole run makes millions of them). */
FTSIM_API void ftsim_set_trace(int on);
FTSIM_API size_t ftsim_trace_length(void);
/* "FT_Write(h1, 3) = 0 [80 f2 8b]" and the like */
FTSIM_API const char* ftsim_trace_line(size_t index);

struct ftsim_flash_command {
    uint8_t opcode;
    uint32_t address; /* for commands with an address */
    uint32_t length;  /* data bytes after the opcode and address, in or out */
    int acted;        /* 0 when the flash ignored it (no write enable, busy, incomplete) */
};
/* The first flash's commands, in order, since the last reset or since its module was last
 * plugged in again (a module's records cover one plugging, so a station served for hours keeps
 * a bounded amount per module; FTSIM_STATS counts every plugging). */
FTSIM_API size_t ftsim_flash_command_count(void);
FTSIM_API int ftsim_flash_command_at(size_t index, struct ftsim_flash_command* out); /* 0 or -1 */

/* Every Set Data Bits command (0x80 low byte, 0x82 high byte) a channel's engine executed, in
 * order, since the last reset or device list or since its module was last plugged in again;
 * position is the channel's place in the list as configured, counting unplugged ones. */
struct ftsim_pin_command {
    uint64_t at_ns; /* modeled time it took effect */
    uint8_t opcode;
    uint8_t value;
    uint8_t direction;
};
FTSIM_API size_t ftsim_pin_command_count(int position);
FTSIM_API int ftsim_pin_command_at(int position, size_t index,
                                   struct ftsim_pin_command* out); /* 0 or -1 */

/* The part a flash models, by name (as FTSIM_FLASH_PART names it): an erased part of that kind
 * in its place, its contents file (if any) kept on at the part's size. ftsim_set_flash_part sets
 * the first flash's and the part of every flash made after it (modules added, a reset leaves
 * the N25Q128 again); ftsim_module_set_flash_part one device's. 0, or -1 for a name no part has
 * or a device without a flash. */
FTSIM_API int ftsim_set_flash_part(const char* name);
FTSIM_API int ftsim_module_set_flash_part(int module, const char* name);

/* The flash array itself, outside any SPI traffic: the first flash, or a device's own (nothing
 * happens for a device without one). Sizes are the parts' (16, 32 or 64 MiB); 0 without one. */
FTSIM_API size_t ftsim_flash_size(void);
FTSIM_API size_t ftsim_module_flash_size(int module);
FTSIM_API void ftsim_flash_peek(uint32_t address, void* out, size_t length);
FTSIM_API void ftsim_flash_poke(uint32_t address, const void* data, size_t length);
FTSIM_API void ftsim_module_flash_peek(int module, uint32_t address, void* out, size_t length);
FTSIM_API void ftsim_module_flash_poke(int module, uint32_t address, const void* data,
                                       size_t length);

#ifdef __cplusplus
}
#endif

#endif
