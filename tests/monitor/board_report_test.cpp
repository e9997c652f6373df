// What the reports of many boards are made of, in the process: a board's identity read from a
// sysfs tree built by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board_identity.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// sysfs attributes end with a line feed.
void write_attributes(const fs::path& directory,
                      const std::vector<std::pair<std::string, std::string>>& attributes) {
    for (const auto& [name, value] : attributes) {
        write_file(directory / name, value + "\n");
    }
}

// A tty's class entry whose device link leads to `device`, as the kernel lays them out.
void add_tty(const fs::path& root, const std::string& name, const fs::path& device) {
    fs::create_directories(device);
    fs::create_directories(root / "sys/class/tty" / name);
    fs::create_directory_symlink(device, root / "sys/class/tty" / name / "device");
    write_file(root / "dev" / name, "");
}

TEST(BoardIdentity, AUsbSerialAdapterIsNamedByWhatTheSystemKnowsOfIt) {
    const ScratchDirectory scratch("board-identity");
    const fs::path root = scratch.path();
    const fs::path usb = root / "sys/devices/pci0000:00/0000:00:14.0/usb1";
    // An FTDI adapter: the tty under its interface, udev's by-id link to it.
    write_attributes(usb / "1-2", {{"idVendor", "0403"},
                                   {"idProduct", "6001"},
                                   {"manufacturer", "FTDI"},
                                   {"product", "FT232R USB UART"},
                                   {"serial", "A50285BI"}});
    write_attributes(usb / "1-2/1-2:1.0", {{"bInterfaceNumber", "00"}});
    add_tty(root, "ttyUSB7", usb / "1-2/1-2:1.0/ttyUSB7");
    const std::string by_id = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    fs::create_directories(root / "dev/serial/by-id");
    fs::create_symlink("../../ttyUSB7", root / "dev/serial/by-id" / by_id);
    // A clone with the same serial number on another port, which udev gave no by-id name.
    write_attributes(usb / "1-4", {{"idVendor", "0403"},
                                   {"idProduct", "6001"},
                                   {"manufacturer", "FTDI"},
                                   {"product", "FT232R USB UART"},
                                   {"serial", "A50285BI"}});
    write_attributes(usb / "1-4/1-4:1.1", {{"bInterfaceNumber", "01"}});
    add_tty(root, "ttyUSB9", usb / "1-4/1-4:1.1/ttyUSB9");
    // A CDC-ACM board whose tty's device is the interface itself, without a manufacturer.
    write_attributes(usb / "1-3", {{"idVendor", "2e8a"},
                                   {"idProduct", "000a"},
                                   {"product", "Pico"},
                                   {"serial", "E6614C311B4A8C2B"}});
    write_attributes(usb / "1-3/1-3:1.0", {{"bInterfaceNumber", "00"}});
    add_tty(root, "ttyACM2", usb / "1-3/1-3:1.0");
    // A port on the mainboard, and a device sysfs does not know.
    add_tty(root, "ttyS0", root / "sys/devices/pnp0/00:00/00:00:0/00:00:0.0");
    write_file(root / "dev/pts/4", "");

    const crc_monitor::SystemDirectories system{root / "sys/class/tty", root / "dev/serial/by-id"};
    struct Case {
        fs::path device;
        std::string by_id;
        std::string described;
    };
    const Case cases[] = {
        {root / "dev/ttyUSB7", by_id, by_id},
        {root / "dev/serial/by-id" / by_id, by_id, by_id},
        {root / "dev/ttyUSB9", "",
         "USB 0403:6001 FTDI FT232R USB UART, serial A50285BI, interface 01, port 1-4"},
        {root / "dev/ttyACM2", "",
         "USB 2e8a:000a Pico, serial E6614C311B4A8C2B, interface 00, port 1-3"},
        {root / "dev/ttyS0", "", "no USB adapter"},
        {root / "dev/pts/4", "", "no USB adapter"},
        {root / "dev/absent", "", "no USB adapter"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.device);
        const auto identity = crc_monitor::identify_serial_device(each.device, system);
        EXPECT_EQ(identity.by_id, each.by_id);
        EXPECT_EQ(crc_monitor::describe(identity), each.described);
    }
    // The sysfs reading behind the by-id name, for the record.
    const auto adapter = crc_monitor::identify_serial_device(root / "dev/ttyUSB7", system).usb;
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->vendor_id, "0403");
    EXPECT_EQ(adapter->product_id, "6001");
    EXPECT_EQ(adapter->manufacturer, "FTDI");
    EXPECT_EQ(adapter->product, "FT232R USB UART");
    EXPECT_EQ(adapter->serial, "A50285BI");
    EXPECT_EQ(adapter->interface, "00");
    EXPECT_EQ(adapter->usb_port, "1-2");
}

}  // namespace
