// FTDI's D2XX interface as its programmer's guide publishes it: the status values, the device-list
// node and the prototypes of the entry points this tool binds. Written to match the real library's
// binary interface (32-bit statuses and counts, pointer handles; stdcall on 32-bit Windows).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// The calling convention becomes part of each pointer type made below. Under stdcall the called
// function removes its own arguments from the stack, so on 32-bit Windows a call through a pointer
// without it would leave the stack pointer wrong. Compilers for 64-bit Windows accept the word and
// ignore it, so one test covers both.
#define D2XX_CALL __stdcall
#else
#define D2XX_CALL
#endif

using FT_STATUS = std::uint32_t;
using FT_HANDLE = void*;
using FT_DWORD = std::uint32_t; // DWORD and ULONG are 32 bits on every platform FTDI ships for
using FT_WORD = std::uint16_t;
using FT_UCHAR = std::uint8_t;

// Success has to be zero, because the channel operations pass a status on as a plain int and
// compare it with 0. That int also carries cd2xx's own results, 21, 1114, 1157 and 1460; the
// values here end at 19, so the two sets cannot be confused. The fixed underlying type keeps the
// enumerators as wide as the status the library returns.
enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    // Also produced without the library: callBound gives it for a slot that is still null, so a
    // channel operation tried before the binding reports 3 instead of crashing.
    FT_DEVICE_NOT_OPENED = 3,
    // Also produced when FT_Write reports success but takes too little: a three-byte pin command
    // of which 2 bytes were written ends as 4, not 0.
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    // Also the answer of SetLowPin and SetHighPin to a pin above 7, or a level or direction above
    // 1, given before the cached pin state or the channel is touched.
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
    FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
    FT_FAILED_TO_WRITE_DEVICE = 10,
    FT_EEPROM_READ_FAILED = 11,
    FT_EEPROM_WRITE_FAILED = 12,
    FT_EEPROM_ERASE_FAILED = 13,
    FT_EEPROM_NOT_PRESENT = 14,
    FT_EEPROM_NOT_PROGRAMMED = 15,
    FT_INVALID_ARGS = 16,
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18,
    FT_DEVICE_LIST_NOT_READY = 19,
};

// FT_Purge masks and FT_SetBitMode modes.
enum : FT_DWORD { FT_PURGE_RX = 1, FT_PURGE_TX = 2 };
// InitMPSSE sets the reset mode first and the MPSSE mode after it, so the command processor starts
// afresh.
enum : FT_UCHAR { FT_BITMODE_RESET = 0x00, FT_BITMODE_MPSSE = 0x02 };
// Needs the 16-bit type: 0x0100 does not fit in a byte.
enum : FT_WORD { FT_FLOW_RTS_CTS = 0x0100 };
// FT_SetEventNotification's event kinds.
enum : FT_DWORD { FT_EVENT_RXCHAR = 1 };

// The library writes an array of these into the caller's memory, so the order, widths and padding
// of the fields are a contract with a binary. Reordering or resizing one would still compile
// without the assertions below.
struct FT_DEVICE_LIST_INFO_NODE {
    FT_DWORD Flags;
    FT_DWORD Type;
    FT_DWORD ID;
    FT_DWORD LocId;
    char SerialNumber[16];
    char Description[64];
    FT_HANDLE ftHandle;
};

// Four 4-byte fields put the serial number at 16; its 16 bytes put the description at 32, and 64
// more put the handle at 96.
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, SerialNumber) == 16, "D2XX node layout");
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, Description) == 32, "D2XX node layout");
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, ftHandle) == 96, "D2XX node layout");
// The size is the step from one node to the next, so a wrong one would garble every node after the
// first. 96 is a multiple of 8, so the handle needs no padding before it: 96 + 8 gives 104 with
// 64-bit pointers, 96 + 4 gives 100 with 32-bit ones.
static_assert(sizeof(FT_DEVICE_LIST_INFO_NODE) == (sizeof(void*) == 8 ? 104 : 100),
              "D2XX node layout");

// Every entry point the binding looks up, in its binding order, with its parameter list.
// X(name, parameters)
#define D2XX_ENTRY_POINTS(X)                                                                       \
    X(FT_CreateDeviceInfoList, (FT_DWORD * numDevices))                                           \
    X(FT_GetDeviceInfoList, (FT_DEVICE_LIST_INFO_NODE * nodes, FT_DWORD * numDevices))            \
    X(FT_GetDeviceInfoDetail, (FT_DWORD index, FT_DWORD * flags, FT_DWORD * type, FT_DWORD * id,  \
                               FT_DWORD * locId, void* serialNumber, void* description,           \
                               FT_HANDLE* handle))                                                 \
    X(FT_Open, (int deviceNumber, FT_HANDLE* handle))                                              \
    X(FT_OpenEx, (void* arg, FT_DWORD flags, FT_HANDLE* handle))                                   \
    X(FT_Close, (FT_HANDLE handle))                                                                \
    X(FT_Read, (FT_HANDLE handle, void* buffer, FT_DWORD toRead, FT_DWORD * returned))             \
    X(FT_Write, (FT_HANDLE handle, void* buffer, FT_DWORD toWrite, FT_DWORD * written))            \
    X(FT_SetBaudRate, (FT_HANDLE handle, FT_DWORD baudRate))                                       \
    X(FT_SetDivisor, (FT_HANDLE handle, FT_WORD divisor))                                          \
    X(FT_SetDataCharacteristics,                                                                   \
      (FT_HANDLE handle, FT_UCHAR wordLength, FT_UCHAR stopBits, FT_UCHAR parity))                 \
    X(FT_SetTimeouts, (FT_HANDLE handle, FT_DWORD readTimeout, FT_DWORD writeTimeout))             \
    X(FT_SetFlowControl, (FT_HANDLE handle, FT_WORD flowControl, FT_UCHAR xon, FT_UCHAR xoff))     \
    X(FT_SetDtr, (FT_HANDLE handle))                                                               \
    X(FT_ClrDtr, (FT_HANDLE handle))                                                               \
    X(FT_SetRts, (FT_HANDLE handle))                                                               \
    X(FT_ClrRts, (FT_HANDLE handle))                                                               \
    X(FT_GetModemStatus, (FT_HANDLE handle, FT_DWORD * modemStatus))                               \
    X(FT_GetQueueStatus, (FT_HANDLE handle, FT_DWORD * rxBytes))                                   \
    X(FT_GetDeviceInfo, (FT_HANDLE handle, FT_DWORD * type, FT_DWORD * id, char* serialNumber,     \
                         char* description, void* reserved))                                       \
    X(FT_GetDriverVersion, (FT_HANDLE handle, FT_DWORD * version))                                 \
    X(FT_GetLibraryVersion, (FT_DWORD * version))                                                  \
    X(FT_GetComPortNumber, (FT_HANDLE handle, std::int32_t * comPortNumber))                       \
    X(FT_GetStatus,                                                                                \
      (FT_HANDLE handle, FT_DWORD * rxBytes, FT_DWORD * txBytes, FT_DWORD * eventStatus))          \
    X(FT_SetEventNotification, (FT_HANDLE handle, FT_DWORD mask, void* param))                     \
    X(FT_SetChars, (FT_HANDLE handle, FT_UCHAR eventChar, FT_UCHAR eventCharEnabled,               \
                    FT_UCHAR errorChar, FT_UCHAR errorCharEnabled))                                \
    X(FT_SetBreakOn, (FT_HANDLE handle))                                                           \
    X(FT_SetBreakOff, (FT_HANDLE handle))                                                          \
    X(FT_Purge, (FT_HANDLE handle, FT_DWORD mask))                                                 \
    X(FT_ResetDevice, (FT_HANDLE handle))                                                          \
    X(FT_ResetPort, (FT_HANDLE handle))                                                            \
    X(FT_CyclePort, (FT_HANDLE handle))                                                            \
    X(FT_Rescan, ())                                                                               \
    X(FT_Reload, (FT_WORD vid, FT_WORD pid))                                                       \
    X(FT_SetResetPipeRetryCount, (FT_HANDLE handle, FT_DWORD count))                               \
    X(FT_StopInTask, (FT_HANDLE handle))                                                           \
    X(FT_RestartInTask, (FT_HANDLE handle))                                                        \
    X(FT_SetDeadmanTimeout, (FT_HANDLE handle, FT_DWORD timeout))                                  \
    X(FT_SetBitMode, (FT_HANDLE handle, FT_UCHAR mask, FT_UCHAR mode))                             \
    X(FT_SetUSBParameters, (FT_HANDLE handle, FT_DWORD inTransferSize, FT_DWORD outTransferSize)) \
    X(FT_SetLatencyTimer, (FT_HANDLE handle, FT_UCHAR latency))

// A pointer type per entry point: FT_Open_fn and so on.
#define D2XX_DECLARE_POINTER_TYPE(name, parameters) using name##_fn = FT_STATUS(D2XX_CALL*) parameters;
// The FT_Close row, for example, becomes a type FT_Close_fn that takes one FT_HANDLE and returns
// FT_STATUS. Each parameter list carries its own parentheses, so its commas do not split the
// macro's arguments. LoadD2XX casts the looked-up address to this type, so neither compiler nor
// loader notices a wrong parameter list.
D2XX_ENTRY_POINTS(D2XX_DECLARE_POINTER_TYPE)
#undef D2XX_DECLARE_POINTER_TYPE

constexpr int D2XX_ENTRY_POINT_COUNT = 0
#define D2XX_COUNT_ONE(name, parameters) +1
    D2XX_ENTRY_POINTS(D2XX_COUNT_ONE)
#undef D2XX_COUNT_ONE
    ;
// The count is a sum of one +1 per row, so adding or dropping a row stops the build until this
// number is changed too. Each added row is also one more symbol a library must export, since
// LoadD2XX fails on the first one missing.
static_assert(D2XX_ENTRY_POINT_COUNT == 41, "the binding order has 41 entry points");
