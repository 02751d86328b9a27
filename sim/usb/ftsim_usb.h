/* The simulated module at the USB level: the simulation's FT2232H modules plugged into a USB bus
 * that umockdev emulates, so that the unmodified libusb-1.0 and libftdi1 find and drive them
 * through usbfs as on real hardware. Behind it stand the same channels, MPSSE engines, flashes and
 * modelled clocks as behind the D2XX door (ftsim.h): the ftsim_ functions configure and read back
 * both.
 *
 * A program reaches the bus when umockdev's preload library (libumockdev-preload.so.0) is in its
 * LD_PRELOAD and UMOCKDEV_DIR names the bus's folder (ftsim_usb_start sets it in this process's
 * environment, so that children inherit it). The usbsim program does all of it for a command.
 *
 * The modelled clock: each module keeps its own. A request costs its modelled time on the bus
 * and in the chip; a program that waits for a request to finish finds the clock moved on to its
 * end; between requests the clock moves on by the time the requesting thread spent away, counted
 * as behind FTDI's interface (ftsim.h: by what the thread did, not by how busy the host was, at
 * every pace alike), when it is 1 ms or more: below that it is taken for the request's own way
 * through the emulation. The thread is found among the processes at the other end of the bus's
 * sockets (this one included) by the kernel's account of them in /proc; where it cannot be told,
 * the client's time away counts less only the handler's own delays. When pacing, requests finish
 * no earlier than wall time lets them. A module's calls (its count for vanish and wire faults) are
 * the requests submitted to it; with the trace on (ftsim_set_trace), each is a line "SERIAL control
 * 40 0b" (request type and request), "SERIAL bulk-out 02" or "SERIAL bulk-in 81" (endpoint). */
#ifndef FTSIM_USB_H
#define FTSIM_USB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Plugs in every FT2232H module the simulation lists (devices of other kinds stay out) that is
 * plugged in, as /dev/bus/usb/001/002, 003, ... in list order, each on a port of its own (its
 * device's folder /sys/devices/1-PORT), with the kernel's serial driver bound to both
 * interfaces. From then on the bus follows the simulation's plugging, by FTSIM_PLUG_CONTROL's
 * lines (looked at every millisecond, whether or not a program calls) or ftsim_module_plug: a
 * module unplugged leaves the bus; plugged back it comes into its port as a new device, with the
 * next device number as the kernel gives them, the serial driver bound again and a chip powered
 * up afresh in front of the flash, which kept its contents. Each change is announced with the
 * uevent the kernel sends ("remove" while the device's folder is still there, then "add"), so
 * that udev's monitors (libusb's hot-plug) hear of it. A program's handles on a device that left
 * stay dead: every request on them fails as on a removed device. 0 or an errno. */
int ftsim_usb_start(void);
/* Unplugs everything and removes the bus. */
void ftsim_usb_stop(void);

/* By module index (as ftsim_module_index gives it). */
/* Unplugged now (as ftsim_module_plug(module, 0)): its node goes, and every request on it fails
 * as on a removed device. */
void ftsim_usb_unplug(int module);
/* The kernel's serial driver bound to both interfaces (1) or to none (0). */
void ftsim_usb_bind_serial_driver(int module, int bound);
/* The module's node refuses to open, as without the udev rule. A process running as root loses
 * its power to override file permissions (for itself and the programs it starts). 0 or errno. */
int ftsim_usb_deny_access(int module);
/* The device node's path, or NULL for a module not on the bus. */
const char* ftsim_usb_device_node(int module);
/* Requests that reached the module: usbfs URBs and control transfers. */
unsigned long long ftsim_usb_request_count(int module);
/* Packets the module's chip sent on its bulk-in endpoints, status-only ones included, since it
 * was last plugged in. */
unsigned long long ftsim_usb_packets_in(int module);
/* What the programs left each channel of the bus with, for tests, written to path: a line
 * "open POSITION 0|1" per channel of a module still plugged in (1 while its interface is claimed,
 * or when the program that claimed it last closed the device node or ended without releasing
 * it) and a line
 * "pins POSITION OPCODE VALUE DIRECTION" for each Set Data Bits command its engine executed
 * (ftsim_pin_command_at), POSITION the channel's place in the list as configured. 0 or errno. */
int ftsim_usb_write_record(const char* path);

#ifdef __cplusplus
}
#endif

#endif
