# The `results` command: the self-test results record by name, each word with PASS or FAIL
# against what a good board leaves in it. gdb-commands writes this after MEMBERS, which it
# works out from the image with the firmware library: each member's name, its number of words,
# how it is shown ("hex" or "dec"), the value each word must hold and where that comes from.
import gdb


def value_of(expression):
    return int(gdb.parse_and_eval(expression)) & 0xFFFFFFFF


def shown(value, form):
    return f"0x{value:08X}" if form == "hex" else str(value)


class Results(gdb.Command):
    """Print the self-test results record, each word with PASS or FAIL against what a good
run leaves in it (worked out from the ELF file, not copied from the firmware)."""

    def __init__(self):
        super().__init__("results", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        failed = 0
        words = 0
        for name, count, form, expected, source in MEMBERS:
            for index in range(count):
                word = name if count == 1 else f"{name}[{index}]"
                actual = value_of(word)
                verdict = "PASS" if actual == expected else "FAIL"
                failed += verdict == "FAIL"
                words += 1
                detail = "" if verdict == "PASS" else f"  expected {shown(expected, form)}, {source}"
                gdb.write(f"  {word:<20}{shown(actual, form):<12}{verdict}{detail}\n")
        verdict = "PASS" if failed == 0 else f"FAIL ({failed} of {words} members)"
        gdb.write(f"results: {verdict}\n")


Results()
