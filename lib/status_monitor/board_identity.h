// What names a board apart from the path of its port, which changes when cables move: for a
// USB-serial adapter, its /dev/serial/by-id name, or what sysfs knows of it (vendor, product,
// serial number, the USB port it is plugged into).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "byte_source.h"

namespace crc_monitor {

struct UsbAdapter {
    std::string vendor_id;  // "0403"
    std::string product_id;
    std::string manufacturer;  // each of these may be missing: empty
    std::string product;
    std::string serial;
    std::string interface;  // "00": which port of an adapter that has several
    std::string usb_port;   // the USB device's name in sysfs: "1-2.3" (bus 1, hub port 2, port 3)
};

struct BoardIdentity {
    std::string by_id;              // the adapter's name in /dev/serial/by-id, or empty
    std::optional<UsbAdapter> usb;  // from sysfs
    std::string otherwise;          // what names the source when no adapter does
};

// Where the system tells of its serial devices; a test points them at a tree of its own.
struct SystemDirectories {
    std::filesystem::path tty_class = "/sys/class/tty";
    std::filesystem::path serial_by_id = "/dev/serial/by-id";
};

// A serial device by its path, which may be a symbolic link such as a by-id name.
BoardIdentity identify_serial_device(const std::filesystem::path& device,
                                     const SystemDirectories& system = {});

BoardIdentity identify(const ByteSource& source);

// The by-id name; else "USB 0403:6001 FTDI FT232R USB UART, serial A50285BI, interface 00, port
// 1-2"; else what names the source otherwise.
std::string describe(const BoardIdentity& identity);

}  // namespace crc_monitor
