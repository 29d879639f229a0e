#pragma once

// The sqlite3 shell as an independent reader and writer of the application's database files.
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

namespace wendro::test {

// Runs the sqlite3 shell on `path` with `sql` and gives its standard output, trimmed. A shell
// that fails makes the calling test fail.
inline QString sqliteShell(const QString &path, const QString &sql)
{
    QProcess shell;
    shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), path});
    shell.write(sql.toUtf8());
    shell.closeWriteChannel();
    EXPECT_TRUE(shell.waitForFinished(30000));
    const QString err = QString::fromUtf8(shell.readAllStandardError());
    EXPECT_EQ(shell.exitCode(), 0) << err.toStdString();
    return QString::fromUtf8(shell.readAllStandardOutput()).trimmed();
}

// The SHA-256 of a file's bytes in hexadecimal; empty when it cannot be read.
inline QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

} // namespace wendro::test
