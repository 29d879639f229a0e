#include "zip64_store_writer.h"

#include <QDateTime>

#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace wendro::lan_share {

namespace {

constexpr quint32 kLocalHeaderSignature = 0x04034B50;
constexpr quint32 kDataDescriptorSignature = 0x08074B50;
constexpr quint32 kCentralHeaderSignature = 0x02014B50;
constexpr quint32 kZip64EndSignature = 0x06064B50;
constexpr quint32 kZip64LocatorSignature = 0x07064B50;
constexpr quint32 kEndSignature = 0x06054B50;

constexpr quint16 kVersionNeeded = 45;
constexpr quint16 kVersionMadeByUnix = 0x032D;
// Bit 3: CRC-32 and sizes follow the data. Bit 11: the name is UTF-8.
constexpr quint16 kFlags = 0x0808;
constexpr quint16 kMethodStored = 0;
constexpr quint16 kZip64ExtraId = 0x0001;
constexpr quint32 kMarker32 = 0xFFFFFFFF;
constexpr quint16 kMarker16 = 0xFFFF;
// Unix mode 040755 in the high word, MS-DOS directory bit in the low word.
constexpr quint32 kDirectoryAttributes = 0x41ED0010;
// Unix mode 0100644.
constexpr quint32 kFileAttributes = 0x81A40000;
constexpr qsizetype kMaxNameBytes = 65535;
// What is gathered before it is written.
constexpr qsizetype kGatherBytes = 1 << 20;

QString notOpenMessage() { return QStringLiteral("ZIP64 输出流未打开"); }

[[noreturn]] void throwErrno(const char *what, const QString &path)
{
    const int error = errno;
    throw std::system_error(error, std::generic_category(), std::string(what) + " " + path.toStdString());
}

} // namespace

Zip64SourceChangedException::Zip64SourceChangedException(QString name, quint64 expectedSize, quint64 actualSize)
    : core::AppError(QStringLiteral("ZIP64 条目大小与声明不一致：name=%1 expected=%2 actual=%3")
                         .arg(name)
                         .arg(expectedSize)
                         .arg(actualSize)),
      _name(std::move(name)), _expected(expectedSize), _actual(actualSize)
{
}

namespace zip64_detail {

DosTimestamp DosTimestamp::fromUnixMs(qint64 unixMs)
{
    // Floor division, so that a moment just before 1970 stays in its own second.
    qint64 seconds = unixMs / 1000;
    if (unixMs % 1000 < 0)
        --seconds;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!localtime_r(&t, &local))
        return DosTimestamp{0, 1 * 32 + 1};
    int year = local.tm_year + 1900;
    if (year < 1980)
        year = 1980;
    if (year > 2107)
        year = 2107;
    DosTimestamp stamp;
    stamp.time = static_cast<quint16>(local.tm_hour * 2048 + local.tm_min * 32 + local.tm_sec / 2);
    stamp.date = static_cast<quint16>((year - 1980) * 512 + (local.tm_mon + 1) * 32 + local.tm_mday);
    return stamp;
}

LittleEndianBytes &LittleEndianBytes::uint16(quint16 v)
{
    const char b[2] = {char(v & 0xFF), char(v >> 8)};
    _data.append(b, 2);
    return *this;
}

LittleEndianBytes &LittleEndianBytes::uint32(quint32 v)
{
    char b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (8 * i)) & 0xFF);
    _data.append(b, 4);
    return *this;
}

LittleEndianBytes &LittleEndianBytes::uint64(quint64 v)
{
    char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = char((v >> (8 * i)) & 0xFF);
    _data.append(b, 8);
    return *this;
}

LittleEndianBytes &LittleEndianBytes::bytes(QByteArrayView v)
{
    _data.append(v.data(), v.size());
    return *this;
}

quint32 crc32Update(quint32 crc, QByteArrayView bytes)
{
    // zlib's CRC-32 is the ISO-HDLC one that ZIP uses; it takes at most 4 GiB per call.
    uLong value = crc;
    const auto *data = reinterpret_cast<const Bytef *>(bytes.data());
    qsizetype left = bytes.size();
    while (left > 0) {
        const uInt step = static_cast<uInt>(std::min<qsizetype>(left, 1 << 30));
        value = ::crc32(value, data, step);
        data += step;
        left -= step;
    }
    return static_cast<quint32>(value);
}

} // namespace zip64_detail

using namespace zip64_detail;

Zip64StoreWriter::Zip64StoreWriter(QString outputPath) : _path(std::move(outputPath)) {}

Zip64StoreWriter::~Zip64StoreWriter()
{
    if (_fd >= 0)
        ::close(_fd);
}

void Zip64StoreWriter::open()
{
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    const QByteArray native = _path.toLocal8Bit();
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throwErrno("open", _path);
    _fd = fd;
    _offset = 0;
    _gathered.clear();
    _gathered.reserve(kGatherBytes);
    _entries.clear();
    _pending = {};
    _finished = false;
}

void Zip64StoreWriter::writeOut(const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(_fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("write", _path);
        }
        data += n;
        size -= n;
    }
}

void Zip64StoreWriter::flush()
{
    if (_gathered.isEmpty())
        return;
    writeOut(_gathered.constData(), _gathered.size());
    _gathered.resize(0);
}

void Zip64StoreWriter::writeRecord(QByteArrayView bytes)
{
    if (_fd < 0)
        throw core::StateError(notOpenMessage());
    if (_gathered.size() + bytes.size() > kGatherBytes)
        flush();
    if (bytes.size() >= kGatherBytes)
        writeOut(bytes.data(), bytes.size());
    else
        _gathered.append(bytes.data(), bytes.size());
    _offset += static_cast<quint64>(bytes.size());
}

Zip64Entry Zip64StoreWriter::writeLocalHeader(const QString &name, bool isDirectory, quint64 size,
                                              DosTimestamp timestamp)
{
    QByteArray nameBytes = name.toUtf8();
    if (nameBytes.isEmpty() || nameBytes.size() > kMaxNameBytes)
        throw core::FormatException(QStringLiteral("压缩包路径长度无效"));
    Zip64Entry entry;
    entry.nameBytes = std::move(nameBytes);
    entry.size = size;
    entry.crc32 = 0;
    entry.localHeaderOffset = _offset;
    entry.timestamp = timestamp;
    entry.isDirectory = isDirectory;

    LittleEndianBytes header;
    header.uint32(kLocalHeaderSignature)
        .uint16(kVersionNeeded)
        .uint16(kFlags)
        .uint16(kMethodStored)
        .uint16(timestamp.time)
        .uint16(timestamp.date)
        .uint32(0)
        .uint32(kMarker32)
        .uint32(kMarker32)
        .uint16(static_cast<quint16>(entry.nameBytes.size()))
        .uint16(20)
        .bytes(entry.nameBytes)
        .uint16(kZip64ExtraId)
        .uint16(16)
        .uint64(size)
        .uint64(size);
    writeRecord(header.data());
    return entry;
}

void Zip64StoreWriter::writeDataDescriptor(quint32 crc, quint64 size)
{
    LittleEndianBytes descriptor;
    descriptor.uint32(kDataDescriptorSignature).uint32(crc).uint64(size).uint64(size);
    writeRecord(descriptor.data());
}

void Zip64StoreWriter::addDirectory(const QString &name)
{
    QString full = name;
    if (!full.endsWith(QLatin1Char('/')))
        full.append(QLatin1Char('/'));
    Zip64Entry entry =
        writeLocalHeader(full, true, 0, DosTimestamp::fromUnixMs(QDateTime::currentMSecsSinceEpoch()));
    writeDataDescriptor(0, 0);
    _entries.push_back(std::move(entry));
}

void Zip64StoreWriter::beginFile(const QString &name, quint64 expectedSize, qint64 modifiedUnixMs)
{
    _pending = {};
    _pending.entry = writeLocalHeader(name, false, expectedSize, DosTimestamp::fromUnixMs(modifiedUnixMs));
    _pending.active = true;
}

quint64 Zip64StoreWriter::writeFileChunk(QByteArrayView chunk)
{
    if (!_pending.active)
        throw core::StateError(notOpenMessage());
    const quint64 total = _pending.total + static_cast<quint64>(chunk.size());
    if (total > _pending.entry.size) {
        _pending.active = false;
        throw Zip64SourceChangedException(QString::fromUtf8(_pending.entry.nameBytes), _pending.entry.size, total);
    }
    _pending.entry.crc32 = crc32Update(_pending.entry.crc32, chunk);
    writeRecord(chunk);
    _pending.total = total;
    return total;
}

void Zip64StoreWriter::endFile()
{
    if (!_pending.active)
        throw core::StateError(notOpenMessage());
    _pending.active = false;
    if (_pending.total != _pending.entry.size)
        throw Zip64SourceChangedException(QString::fromUtf8(_pending.entry.nameBytes), _pending.entry.size,
                                          _pending.total);
    writeDataDescriptor(_pending.entry.crc32, _pending.entry.size);
    _entries.push_back(std::move(_pending.entry));
    _pending = {};
}

void Zip64StoreWriter::addFile(const QString &name, Zip64ChunkStream &stream, const BeforeChunk &beforeChunk,
                               quint64 expectedSize, qint64 modifiedUnixMs, const OnBytes &onBytes)
{
    beginFile(name, expectedSize, modifiedUnixMs);
    try {
        QByteArrayView chunk;
        while (stream.next(chunk)) {
            if (beforeChunk)
                beforeChunk();
            const quint64 total = writeFileChunk(chunk);
            if (onBytes)
                onBytes(total);
        }
    } catch (...) {
        _pending.active = false;
        stream.cancel();
        throw;
    }
    stream.cancel();
    endFile();
}

void Zip64StoreWriter::finish()
{
    if (_finished)
        return;
    const quint64 start = _offset;
    for (const Zip64Entry &entry : _entries) {
        LittleEndianBytes header;
        header.uint32(kCentralHeaderSignature)
            .uint16(kVersionMadeByUnix)
            .uint16(kVersionNeeded)
            .uint16(kFlags)
            .uint16(kMethodStored)
            .uint16(entry.timestamp.time)
            .uint16(entry.timestamp.date)
            .uint32(entry.crc32)
            .uint32(kMarker32)
            .uint32(kMarker32)
            .uint16(static_cast<quint16>(entry.nameBytes.size()))
            .uint16(28)
            .uint16(0)
            .uint16(0)
            .uint16(0)
            .uint32(entry.isDirectory ? kDirectoryAttributes : kFileAttributes)
            .uint32(kMarker32)
            .bytes(entry.nameBytes)
            .uint16(kZip64ExtraId)
            .uint16(24)
            .uint64(entry.size)
            .uint64(entry.size)
            .uint64(entry.localHeaderOffset);
        writeRecord(header.data());
    }
    const quint64 end = _offset;
    const quint64 count = _entries.size();

    LittleEndianBytes zip64End;
    zip64End.uint32(kZip64EndSignature)
        .uint64(44)
        .uint16(kVersionNeeded)
        .uint16(kVersionNeeded)
        .uint32(0)
        .uint32(0)
        .uint64(count)
        .uint64(count)
        .uint64(end - start)
        .uint64(start);
    writeRecord(zip64End.data());

    LittleEndianBytes locator;
    locator.uint32(kZip64LocatorSignature).uint32(0).uint64(end).uint32(1);
    writeRecord(locator.data());

    LittleEndianBytes classicEnd;
    classicEnd.uint32(kEndSignature)
        .uint16(0)
        .uint16(0)
        .uint16(kMarker16)
        .uint16(kMarker16)
        .uint32(kMarker32)
        .uint32(kMarker32)
        .uint16(0);
    writeRecord(classicEnd.data());
    flush();
    // A large folder's rows take long to free: they go with the call that wrote them (the folder
    // builder's worker), not with the writer.
    std::vector<Zip64Entry>().swap(_entries);
    _gathered = QByteArray();

    _finished = true;
    const int fd = _fd;
    _fd = -1;
    if (::close(fd) != 0 && errno != EINTR)
        throwErrno("close", _path);
}

void Zip64StoreWriter::abort()
{
    if (_fd >= 0) {
        // What was written before the failure reaches the file, as if nothing were gathered.
        try {
            flush();
        } catch (const std::system_error &) {
        }
        ::close(_fd);
    }
    _fd = -1;
    _pending = {};
    _gathered.clear();
}

} // namespace wendro::lan_share
