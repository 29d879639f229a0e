#pragma once

// A small file-system image made with the system's mkfs tools and mounted through Debian's FUSE
// drivers (ntfs-3g, exfat-fuse, fusefat), or a small tmpfs, for tests that receive onto the
// drives people really use. Mounting needs root and /dev/fuse (exfat-fuse also a loop device);
// where something is missing, `skipReason()` says what, and the test skips.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

namespace wendro::test {

// The FUSE drivers, a tmpfs, and the kernel's own vfat, exfat and ntfs3 drivers (loop-mounted;
// many machines and containers lack them, and their cases skip).
enum class ImageKind { Ntfs3g, ExfatFuse, FuseFat, Tmpfs, KernelVfat, KernelExfat, KernelNtfs3 };

inline const char *imageKindName(ImageKind kind)
{
    switch (kind) {
    case ImageKind::Ntfs3g:
        return "ntfs3g";
    case ImageKind::ExfatFuse:
        return "exfatfuse";
    case ImageKind::FuseFat:
        return "fusefat";
    case ImageKind::Tmpfs:
        return "tmpfs";
    case ImageKind::KernelVfat:
        return "kernel_vfat";
    case ImageKind::KernelExfat:
        return "kernel_exfat";
    case ImageKind::KernelNtfs3:
        return "kernel_ntfs3";
    }
    return "?";
}

class MountedImage {
public:
    // Makes an image of `megabytes` in `workFolder` and mounts it on `workFolder`/mnt.
    MountedImage(ImageKind kind, const QString &workFolder, int megabytes = 64) : _kind(kind)
    {
        _image = workFolder + QStringLiteral("/fs.img");
        _mountPoint = workFolder + QStringLiteral("/mnt");
        QDir().mkpath(_mountPoint);
        if (::getuid() != 0) {
            _skip = "mounting a file system needs root";
            return;
        }
        if (kind == ImageKind::Tmpfs) {
            const std::string options = "size=" + std::to_string(megabytes) + "m";
            if (::mount("tmpfs", QFile::encodeName(_mountPoint).constData(), "tmpfs", 0, options.c_str()) != 0)
                _skip = "tmpfs cannot be mounted here";
            else
                _mounted = true;
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            _skip = "/dev/fuse is missing";
            return;
        }
        // fusefat miscounts the free space of small FAT32 volumes; the image is sparse anyway.
        if (kind == ImageKind::FuseFat)
            megabytes = std::max(megabytes, 300);
        QFile image(_image);
        if (!image.open(QIODevice::WriteOnly) || !image.resize(qint64(megabytes) * 1024 * 1024)) {
            _skip = "the image file cannot be made";
            return;
        }
        image.close();
        switch (kind) {
        case ImageKind::Ntfs3g:
            if (!run("mkntfs", {QStringLiteral("-F"), QStringLiteral("-Q"), QStringLiteral("-q"), _image})
                || !run("ntfs-3g", {_image, _mountPoint}))
                return;
            break;
        case ImageKind::ExfatFuse: {
            // exfat-fuse run by root asks for a block device.
            if (!run("mkfs.exfat", {_image}))
                return;
            QProcess loop;
            loop.start(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), _image});
            if (!loop.waitForFinished(20000) || loop.exitCode() != 0) {
                _skip = "no loop device is available";
                return;
            }
            _loopDevice = QString::fromLocal8Bit(loop.readAllStandardOutput()).trimmed();
            if (!run("mount.exfat-fuse", {_loopDevice, _mountPoint}))
                return;
            break;
        }
        case ImageKind::FuseFat:
            if (!run("mkfs.vfat", {QStringLiteral("-F"), QStringLiteral("32"), _image})
                || !run("fusefat", {QStringLiteral("-o"), QStringLiteral("rw+"), _image, _mountPoint}))
                return;
            break;
        case ImageKind::KernelVfat:
        case ImageKind::KernelExfat:
        case ImageKind::KernelNtfs3: {
            const char *type = kind == ImageKind::KernelVfat ? "vfat" : kind == ImageKind::KernelExfat ? "exfat" : "ntfs3";
            if (!hasKernelFileSystem(type)) {
                _skip = std::string("the kernel has no ") + type + " driver here";
                return;
            }
            const bool made = kind == ImageKind::KernelVfat  ? run("mkfs.vfat", {QStringLiteral("-F"), QStringLiteral("32"), _image})
                              : kind == ImageKind::KernelExfat ? run("mkfs.exfat", {_image})
                                                               : run("mkntfs", {QStringLiteral("-F"), QStringLiteral("-Q"), QStringLiteral("-q"), _image});
            if (!made || !run("mount", {QStringLiteral("-t"), QString::fromLatin1(type), QStringLiteral("-o"), QStringLiteral("loop"), _image, _mountPoint}))
                return;
            break;
        }
        case ImageKind::Tmpfs:
            break;
        }
        _mounted = true;
    }

    ~MountedImage()
    {
        unmount();
        if (!_loopDevice.isEmpty())
            QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("-d"), _loopDevice});
    }

    // Unmounts the image and has the file system's own checker (fsck.vfat, fsck.exfat, ntfsfix)
    // read it without repairing: gives the checker's report when it found a fault, else nothing.
    std::optional<std::string> unmountAndCheck()
    {
        unmount();
        QString checker;
        QStringList arguments;
        switch (_kind) {
        case ImageKind::FuseFat:
        case ImageKind::KernelVfat:
            checker = QStringLiteral("fsck.vfat");
            arguments = {QStringLiteral("-n"), _image};
            break;
        case ImageKind::ExfatFuse:
        case ImageKind::KernelExfat:
            checker = QStringLiteral("fsck.exfat");
            arguments = {QStringLiteral("-n"), _image};
            break;
        case ImageKind::Ntfs3g:
        case ImageKind::KernelNtfs3:
            checker = QStringLiteral("ntfsfix");
            arguments = {QStringLiteral("-n"), _image};
            break;
        case ImageKind::Tmpfs:
            return std::nullopt;
        }
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(checker, arguments);
        if (!process.waitForFinished(60000))
            return checker.toStdString() + " did not finish";
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return checker.toStdString() + ": " + process.readAll().toStdString();
        return std::nullopt;
    }

    MountedImage(const MountedImage &) = delete;
    MountedImage &operator=(const MountedImage &) = delete;

    bool isMounted() const { return _mounted; }
    const std::string &skipReason() const { return _skip; }
    const QString &path() const { return _mountPoint; }
    ImageKind kind() const { return _kind; }
    // Whether the file system ignores case in names (FAT and exFAT do).
    bool ignoresCase() const
    {
        return _kind == ImageKind::ExfatFuse || _kind == ImageKind::FuseFat || _kind == ImageKind::KernelVfat
            || _kind == ImageKind::KernelExfat;
    }
    // Whether names with : ? * and the like are refused (FAT and exFAT; ntfs3 and ntfs-3g store them).
    bool refusesWindowsNames() const { return ignoresCase(); }

    static bool hasKernelFileSystem(const char *type)
    {
        QFile known(QStringLiteral("/proc/filesystems"));
        if (known.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : known.readAll().split('\n')) {
                if (line.trimmed().split('\t').last() == type)
                    return true;
            }
        }
        // A driver built as a module is loaded by the first mount; without modprobe it cannot be.
        return QProcess::execute(QStringLiteral("modprobe"), {QStringLiteral("-q"), QString::fromLatin1(type)}) == 0;
    }

private:
    void unmount()
    {
        if (!_mounted)
            return;
        _mounted = false;
        const QByteArray point = QFile::encodeName(_mountPoint);
        // FUSE drivers may still hold the mount for a moment after the last file closed.
        for (int attempt = 0; attempt < 50 && ::umount2(point.constData(), 0) != 0; ++attempt)
            ::usleep(100 * 1000);
        // A FUSE driver writes its last changes as it exits, after the unmount returned.
        for (int attempt = 0; attempt < 50 && imageInUse(); ++attempt)
            ::usleep(100 * 1000);
    }

    // Whether a process still holds the image (or its loop device) open.
    bool imageInUse() const
    {
        if (_kind == ImageKind::Tmpfs)
            return false;
        const QString held = _loopDevice.isEmpty() ? _image : _loopDevice;
        return QProcess::execute(QStringLiteral("fuser"), {QStringLiteral("-s"), held}) == 0;
    }

    bool run(const char *program, const QStringList &arguments)
    {
        const QString name = QString::fromLatin1(program);
        if (QStandardPaths::findExecutable(name).isEmpty()
            && QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}).isEmpty()) {
            _skip = std::string(program) + " is not installed (scripts/install-deps installs it)";
            return false;
        }
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(name, arguments);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            _skip = std::string(program) + " failed: " + process.readAll().toStdString();
            return false;
        }
        return true;
    }

    ImageKind _kind;
    QString _image;
    QString _mountPoint;
    QString _loopDevice;
    bool _mounted = false;
    std::string _skip;
};

} // namespace wendro::test
