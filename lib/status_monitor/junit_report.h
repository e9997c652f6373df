// The run as JUnit XML, which CI servers show: one test suite per board, one test case per check.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board_run.h"

namespace crc_monitor {

enum class XmlPlace { Content, Attribute };

// Bytes as XML 1.0 text in UTF-8: markup characters escaped, valid UTF-8 kept, and every byte
// XML cannot carry (control characters, bytes that are not UTF-8) written as "\xNN". In an
// attribute, line ends and tabs too are character references, which a parser keeps.
std::string xml_text(std::string_view bytes, XmlPlace place);

// A suite per board: its name, identity, source, verdict, the ELF file's path and image CRC as
// properties; a case per check, failing with the terminal report's words; the lines kept, as
// received, in its standard output. NO SIGNAL is an error of the "signal" case.
std::string junit_report(const std::vector<std::unique_ptr<Board>>& boards,
                         const Expectation& expected);

}  // namespace crc_monitor
