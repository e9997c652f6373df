# GDB commands for the crc-selftest firmware: `results` prints the self-test results record by
# name with a verdict per member. Load with: gdb-multiarch -x tools/gdb/crc-selftest.gdb ELF
python
import zlib

import gdb

FLASH_BASE = 0x08000000
CHECK_VALUE = 0xCBF43926  # CRC-32 of "123456789"
# The firmware's crc_settings input, as documented beside its status line.
SETTINGS_BYTES = bytes([0x57, 0x4E, 0x01, 0x00, 0x04, 0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60])


def value_of(expression):
    return int(gdb.parse_and_eval(expression)) & 0xFFFFFFFF


def image_length():
    # As the firmware measures it: flash up to the end of the initial values of .data.
    return (value_of("(unsigned)&_sidata") + value_of("(unsigned)&_edata")
            - value_of("(unsigned)&_sdata") - FLASH_BASE)


def image_crc(length):
    memory = gdb.selected_inferior().read_memory(FLASH_BASE, length)
    return zlib.crc32(bytes(memory)) & 0xFFFFFFFF


# Each member: its name, how to show it, and what it must hold with where that comes from.
def expectations():
    length = image_length()
    members = [("crc_single", "hex", CHECK_VALUE, "the CRC-32 check value"),
               ("crc_raw", "hex", CHECK_VALUE ^ 0xFFFFFFFF, "the check value before the final complement")]
    members += [(f"crc_splits[{i}]", "hex", CHECK_VALUE, "the check value") for i in range(10)]
    members += [
        ("crc_unaligned", "hex", CHECK_VALUE, "the check value"),
        ("crc_prefix", "hex", zlib.crc32(b"1234"), 'CRC-32 of "1234"'),
        ("crc_accumulated", "hex", CHECK_VALUE, "the check value"),
        ("crc_tail_calculate", "hex", zlib.crc32(b"56789"), 'CRC-32 of "56789"'),
        ("crc_words8", "hex", zlib.crc32(b"12345678"), 'CRC-32 of "12345678"'),
        ("crc_bytes8", "hex", zlib.crc32(b"12345678"), 'CRC-32 of "12345678"'),
        ("crc_settings", "hex", zlib.crc32(SETTINGS_BYTES), "CRC-32 of the 12 settings bytes"),
        ("crc_failures", "dec", 0, "no failed case"),
        ("crc_cases", "dec", 146, "every case run"),
        ("crc_input_error", "dec", 0, "no bad input"),
        ("uart_status", "dec", 0, "HAL_OK"),
        ("image_crc", "hex", image_crc(length), f"CRC-32 of the {length} bytes of flash"),
        ("image_bytes", "dec", length, "the image's layout"),
    ]
    return members


class Results(gdb.Command):
    """Print the self-test results record, each member with PASS or FAIL against what a good
run leaves in it (computed here, not copied from the firmware)."""

    def __init__(self):
        super().__init__("results", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        failed = 0
        members = expectations()
        for name, form, expected, source in members:
            actual = value_of(name)
            shown = f"0x{actual:08X}" if form == "hex" else str(actual)
            wanted = f"0x{expected:08X}" if form == "hex" else str(expected)
            verdict = "PASS" if actual == expected else "FAIL"
            failed += verdict == "FAIL"
            detail = "" if verdict == "PASS" else f"  expected {wanted}, {source}"
            gdb.write(f"  {name:<20}{shown:<12}{verdict}{detail}\n")
        verdict = "PASS" if failed == 0 else f"FAIL ({failed} of {len(members)} members)"
        gdb.write(f"results: {verdict}\n")


Results()
end
