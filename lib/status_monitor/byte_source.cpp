/*
 * Opens a serial device, a TCP connection or standard input by name and reads bytes from it with a
 * bounded wait. The constructor chooses the kind, opens the descriptor and then fixes the
 * endpoint, a text that identifies the device or peer whatever name led to it. Each read polls
 * first and reports bytes, nothing yet, or the end; failures it does not expect are thrown as
 * SourceError. A reset by the peer, seen while connecting or reading, is remembered so that the
 * ending can be explained.
 */
#include "byte_source.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "number.h"

namespace crc_monitor {
namespace {

constexpr std::string_view TCP_PREFIX = "tcp:";

// Pairs a rate with its termios constant, because on Linux the constants are codes and not the
// numbers themselves.
struct BaudRate {
    unsigned rate;
    speed_t code;
};

constexpr BaudRate BAUD_RATES[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
};

// Null for a rate outside the table. The pointer leads into the constant table and stays valid.
const BaudRate* find_rate(unsigned baud) {
    const auto* rate = std::find_if(std::begin(BAUD_RATES), std::end(BAUD_RATES),
                                    [baud](const BaudRate& each) { return each.rate == baud; });
    return rate == std::end(BAUD_RATES) ? nullptr : rate;
}

// Reads errno, so it has to follow the failed call before anything else can change it.
std::string with_reason(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Positive: the events that came, which can include POLLERR or POLLHUP unasked. Zero: the time ran
// out. Negative: poll() failed and errno says why.
int poll_for(int fd, short events, int timeout_ms) {
    pollfd waiting{fd, events, 0};
    const int ready = poll(&waiting, 1, timeout_ms);
    return ready > 0 ? waiting.revents : ready;
}

}  // namespace

const char* to_string(SourceKind kind) {
    switch (kind) {
        case SourceKind::Serial:
            return "serial";
        case SourceKind::Tcp:
            return "tcp";
        case SourceKind::StandardInput:
            break;
    }
    return "stdin";
}

bool is_serial_rate(unsigned baud) {
    return find_rate(baud) != nullptr;
}

// "-" alone means standard input, the "tcp:" prefix a connection, and anything else is taken as a
// device path. The rate matters for serial devices and the time-out for TCP.
ByteSource::ByteSource(const std::string& name, unsigned baud, double connect_timeout_s)
    : name_(name),
      kind_(name == "-"                    ? SourceKind::StandardInput
            : name.starts_with(TCP_PREFIX) ? SourceKind::Tcp
                                           : SourceKind::Serial),
      baud_(baud) {
    switch (kind_) {
        case SourceKind::StandardInput:
            fd_ = STDIN_FILENO;
            break;
        case SourceKind::Tcp:
            connect_tcp(connect_timeout_s);
            break;
        case SourceKind::Serial:
            open_serial(baud);
            break;
    }
    // Taken once the descriptor is open and then kept, since a peer's address can no longer be
    // asked for after it has gone.
    endpoint_ = find_endpoint();
}

ByteSource::~ByteSource() {
    // Standard input was not opened here and stays open; a negative descriptor is passed over as
    // well.
    if (fd_ > STDIN_FILENO) {
        close(fd_);
    }
}

std::string ByteSource::description() const {
    switch (kind_) {
        case SourceKind::Serial:
            return "serial device " + name_ + " at " + std::to_string(baud_) + " baud 8N1";
        case SourceKind::Tcp:
            return "TCP " + name_.substr(TCP_PREFIX.size());
        case SourceKind::StandardInput:
            break;
    }
    return "standard input";
}

void ByteSource::open_serial(unsigned baud) {
    // Looked up before the device is opened, so a wrong rate leaves the port untouched.
    const BaudRate* rate = find_rate(baud);
    if (rate == nullptr) {
        throw SourceError("--baud " + std::to_string(baud) + " is not a standard serial rate");
    }
    // O_NOCTTY keeps the device from becoming the process's controlling terminal, and O_NONBLOCK
    // keeps open() from waiting for a carrier signal. Opening for reading and writing needs both
    // permissions.
    fd_ = open(name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        throw SourceError(with_reason("cannot open " + name_));
    }
    termios settings{};
    // Rejects files and other devices without terminal settings. The settings read here are the
    // base for the changes below.
    if (isatty(fd_) == 0 || tcgetattr(fd_, &settings) != 0) {
        throw SourceError(name_ + " is not a serial device");
    }
    // Raw mode turns off echo, line editing and the translation of CR to LF, so the bytes arrive
    // as sent.
    cfmakeraw(&settings);
    // CSIZE masks all the size bits and must be cleared before CS8 is set. The result is eight
    // data bits, no parity, one stop bit and no RTS/CTS handshake.
    settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    // With software flow control on, the driver would act on the XON and XOFF bytes instead of
    // delivering them.
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With VMIN at 0 an empty read could return 0, which read() takes for the end of the source.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (cfsetispeed(&settings, rate->code) != 0 || cfsetospeed(&settings, rate->code) != 0 ||
        tcsetattr(fd_, TCSANOW, &settings) != 0) {
        throw SourceError(with_reason("cannot set up " + name_));
    }
    // What waited in the driver's buffer was sent before we listened: its timing means nothing.
    tcflush(fd_, TCIFLUSH);
}

void ByteSource::connect_tcp(double timeout_s) {
    const std::string address = name_.substr(TCP_PREFIX.size());
    // The last colon separates the port, because an IPv6 host contains colons of its own.
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
        throw SourceError("'" + name_ + "' is not tcp:HOST:PORT");
    }
    std::string host = address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);  // an IPv6 address
    }
    // Checked here, and handed on in decimal: getaddrinfo takes any number for a port and keeps
    // its low 16 bits (99999 would be 34463), and a hexadecimal one for a service name.
    const auto port_number =
        f303sim::parse_number(std::string_view(address).substr(colon + 1), UINT16_MAX);
    if (!port_number || *port_number == 0) {
        throw SourceError("'" + name_ + "': the port must be a number from 1 to 65535");
    }
    const std::string port = std::to_string(*port_number);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
        throw SourceError("cannot resolve " + address + ": " + gai_strerror(error));
    }
    // Frees the address list on every way out, the exception at the end included.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    std::string failure = "no address";
    const int timeout_ms = static_cast<int>(std::lround(timeout_s * 1000.0));
    // Tries the addresses in the resolver's order until one connects. The time-out applies to
    // each: three silent addresses at 2 s can take 6 s.
    for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
        // Non-blocking, so connect() returns at once with EINPROGRESS and poll_for() can bound the
        // wait.
        const int fd = socket(each->ai_family, each->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failure = std::strerror(errno);
            continue;
        }
        int error = connect(fd, each->ai_addr, each->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            socklen_t length = sizeof error;
            error = poll_for(fd, POLLOUT, timeout_ms) <= 0 ? ETIMEDOUT : 0;
            // A writable socket means that the attempt is over, not that it succeeded; SO_ERROR
            // holds the result.
            if (error == 0) {
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            }
        }
        // A peer that reset the connection at once had accepted it: what it sent before is
        // there to read.
        if (error == 0 || error == ECONNRESET) {
            fd_ = fd;
            peer_reset_ = error == ECONNRESET;
            return;
        }
        // Overwritten for each address, so the final message gives the reason of the last one
        // tried.
        failure = std::strerror(error);
        close(fd);
    }
    throw SourceError("cannot connect to " + address + ": " + failure);
}

std::string ByteSource::find_endpoint() const {
    if (kind_ == SourceKind::Tcp) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        char host[NI_MAXHOST] = "";
        char port[NI_MAXSERV] = "";
        // Unknown when the peer has already gone: the name as given stands for it.
        if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, port,
                        sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            return "TCP " + name_.substr(TCP_PREFIX.size());
        }
        // Brackets keep the colons of an IPv6 host apart from the one before the port.
        const bool ipv6 = peer.ss_family == AF_INET6;
        return std::string("TCP ") + (ipv6 ? "[" : "") + host + (ipv6 ? "]:" : ":") + port;
    }
    // A serial device by its numbers, whatever path named it; standard input may be one too.
    struct stat device {};
    // Uses st_rdev, the number of the device itself, not of the file system holding its node. A
    // pipe or a regular file on standard input falls through to the plain name.
    if (fstat(fd_, &device) == 0 && S_ISCHR(device.st_mode)) {
        return "character device " + std::to_string(major(device.st_rdev)) + ":" +
               std::to_string(minor(device.st_rdev));
    }
    return "standard input";
}

std::string ByteSource::ending() const {
    return peer_reset_ ? "the peer reset the connection" : "the source ended";
}

// Appends to `into` without clearing it and makes at most one system read of up to 4096 bytes;
// what remains is there for the next call.
ByteSource::Result ByteSource::read(std::string& into, int timeout_ms) {
    const int events = poll_for(fd_, POLLIN, timeout_ms);
    if (events < 0) {
        if (errno == EINTR) {
            return Result::Nothing;
        }
        throw SourceError(with_reason("cannot read " + name_));
    }
    if (events == 0) {
        return Result::Nothing;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<size_t>(n));
        return Result::Bytes;
    }
    // Zero is tested first because errno means nothing then. The three errors are what a device
    // can give once it is unplugged, so they count as an end and not as a fault.
    if (n == 0 || errno == EIO || errno == ENODEV || errno == ENXIO) {
        return Result::Ended;
    }
    if (errno == ECONNRESET) {
        // Kept for ending(), which then names the reset as the cause.
        peer_reset_ = true;
        return Result::Ended;
    }
    // A non-blocking descriptor may have nothing to give even after poll() reported it ready; the
    // caller tries again later.
    if (errno == EAGAIN || errno == EINTR) {
        return Result::Nothing;
    }
    throw SourceError(with_reason("cannot read " + name_));
}

}  // namespace crc_monitor
