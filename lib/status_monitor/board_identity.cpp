#include "board_identity.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

namespace crc_monitor {
namespace fs = std::filesystem;

namespace {

// A sysfs attribute: one line of text; empty when the device does not have it.
std::string sysfs_attribute(const fs::path& directory, const char* name) {
    std::ifstream file(directory / name);
    std::string value;
    std::getline(file, value);
    return value;
}

// The tty's device in sysfs is the USB interface or a child of it; the USB device, the first
// directory above it with a vendor id, holds the adapter's description.
std::optional<UsbAdapter> usb_adapter(const fs::path& tty_class, const std::string& tty_name) {
    std::error_code error;
    fs::path at = fs::canonical(tty_class / tty_name / "device", error);
    if (error) {
        return std::nullopt;
    }
    // No higher than where sysfs is mounted, /sys for /sys/class/tty.
    const fs::path top = fs::weakly_canonical(tty_class / ".." / "..", error);
    fs::path below;
    for (; at != top && at.has_relative_path(); below = at, at = at.parent_path()) {
        if (fs::exists(at / "idVendor", error)) {
            return UsbAdapter{sysfs_attribute(at, "idVendor"),
                              sysfs_attribute(at, "idProduct"),
                              sysfs_attribute(at, "manufacturer"),
                              sysfs_attribute(at, "product"),
                              sysfs_attribute(at, "serial"),
                              below.empty() ? "" : sysfs_attribute(below, "bInterfaceNumber"),
                              at.filename().string()};
        }
    }
    return std::nullopt;
}

// udev's stable name for the device, the first in order when several lead to it.
std::string by_id_name(const fs::path& serial_by_id, const fs::path& device) {
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator each(serial_by_id, error), end; !error && each != end;
         each.increment(error)) {
        std::error_code unresolved;
        if (fs::canonical(each->path(), unresolved) == device && !unresolved) {
            names.push_back(each->path().filename().string());
        }
    }
    return names.empty() ? "" : *std::min_element(names.begin(), names.end());
}

}  // namespace

BoardIdentity identify_serial_device(const fs::path& device, const SystemDirectories& system) {
    std::error_code error;
    const fs::path resolved = fs::canonical(device, error);
    if (error) {
        return {"", std::nullopt, "no USB adapter"};
    }
    return {by_id_name(system.serial_by_id, resolved),
            usb_adapter(system.tty_class, resolved.filename().string()), "no USB adapter"};
}

BoardIdentity identify(const ByteSource& source) {
    switch (source.kind()) {
        case SourceKind::Serial:
            return identify_serial_device(source.name());
        case SourceKind::Tcp:
            return {"", std::nullopt, source.endpoint()};
        case SourceKind::StandardInput:
            break;
    }
    return {"", std::nullopt, "standard input"};
}

std::string describe(const BoardIdentity& identity) {
    if (!identity.by_id.empty()) {
        return identity.by_id;
    }
    if (!identity.usb) {
        return identity.otherwise;
    }
    const UsbAdapter& usb = *identity.usb;
    std::string text = "USB " + usb.vendor_id + ":" + usb.product_id;
    for (const std::string* word : {&usb.manufacturer, &usb.product}) {
        if (!word->empty()) {
            text += " " + *word;
        }
    }
    const std::pair<const char*, const std::string*> details[] = {
        {"serial", &usb.serial}, {"interface", &usb.interface}, {"port", &usb.usb_port}};
    for (const auto& [label, value] : details) {
        if (!value->empty()) {
            text += std::string(", ") + label + " " + *value;
        }
    }
    return text;
}

}  // namespace crc_monitor
