// Where a board's bytes come from: a serial device (a USB-serial adapter, or a pseudo-terminal
// such as f303sim --uart pty), a TCP port (f303sim --uart tcp), or standard input.
#pragma once

#include <stdexcept>
#include <string>

namespace crc_monitor {

class SourceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class SourceKind { Serial, Tcp, StandardInput };

const char* to_string(SourceKind kind);

// Whether a serial device can be set to `baud`.
bool is_serial_rate(unsigned baud);

class ByteSource {
  public:
    // "-" for standard input, "tcp:HOST:PORT", or the path of a serial device, which is set raw
    // at `baud` 8N1 without flow control. Throws SourceError, with one line of text, when the
    // source cannot be opened or `baud` is not a rate the terminal interface knows.
    ByteSource(const std::string& name, unsigned baud, double connect_timeout_s);
    ~ByteSource();
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    SourceKind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    // "serial device /dev/ttyUSB0 at 115200 baud 8N1"
    std::string description() const;
    // The same for every name of one device or one peer: "character device 188:0", "TCP
    // 127.0.0.1:5000", "standard input".
    const std::string& endpoint() const { return endpoint_; }
    // For a caller that waits on several sources at once, then reads the ready ones.
    int file_descriptor() const { return fd_; }

    enum class Result { Bytes, Nothing, Ended };
    // Waits at most `timeout_ms` for bytes and appends them to `into`. A device that went away
    // (a pseudo-terminal whose other side closed, an unplugged adapter) or a peer that reset the
    // connection has ended. Throws SourceError for any other read error.
    Result read(std::string& into, int timeout_ms);
    // How the source ended: "the source ended", "the peer reset the connection".
    std::string ending() const;

  private:
    void open_serial(unsigned baud);
    void connect_tcp(double timeout_s);
    std::string find_endpoint() const;

    std::string name_;
    SourceKind kind_;
    unsigned baud_;
    int fd_ = -1;
    bool peer_reset_ = false;
    std::string endpoint_;
};

}  // namespace crc_monitor
