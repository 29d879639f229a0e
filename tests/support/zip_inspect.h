#pragma once

// Checks archives with readers that share no code with ours: Python's zipfile plus a strict
// struct walk (support/zip_inspect.py), and Info-ZIP's `unzip -t`.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace wendro::test {

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline ProcessResult runProcess(const QString &program, const QStringList &args, int timeoutMs = 600000)
{
    QProcess process;
    process.start(program, args);
    ProcessResult result;
    if (!process.waitForStarted() || !process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        result.err = "did not run to the end";
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

inline QString zipInspectScript()
{
    return qEnvironmentVariable("WENDRO_SOURCE_DIR") + QStringLiteral("/tests/support/zip_inspect.py");
}

// The inspector's JSON, or an object with "error" when it failed.
inline QJsonObject inspectZip(const QString &path, bool raw = true)
{
    QStringList args{zipInspectScript(), path};
    if (!raw)
        args << QStringLiteral("--no-raw");
    const ProcessResult r = runProcess(QStringLiteral("/usr/bin/python3"), args);
    if (r.exitCode != 0)
        return QJsonObject{{QStringLiteral("error"), QString::fromUtf8(r.err)}};
    return QJsonDocument::fromJson(r.out).object();
}

// Tests every entry, or only the named ones (the central directory is still read whole).
inline ProcessResult unzipTest(const QString &path, const QStringList &members = {})
{
    return runProcess(QStringLiteral("unzip"), QStringList{QStringLiteral("-tq"), path} + members);
}

} // namespace wendro::test
