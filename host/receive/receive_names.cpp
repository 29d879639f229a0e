#include "receive_names.h"

#include "receive_error.h"

#include <QList>

#include <algorithm>


namespace wendro::host {

void checkNumberableName(const QString &name)
{
    if (name.toUtf8().size() > kMaxNumberedNameBytes)
        throw ReceiveError(QString::fromLatin1(receive_codes::invalidInput), QStringLiteral("The destination file name is invalid."));
}

QString numberedFileName(const QString &name, qint64 n)
{
    if (n == 0)
        return name;
    const QString suffix = QStringLiteral(" (%1)").arg(n);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return name + suffix;
    return name.left(dot) + suffix + name.mid(dot);
}

QString numberedFolderName(const QString &name, qint64 n)
{
    if (n == 0)
        return name;
    return name + QStringLiteral(" (%1)").arg(n);
}

bool sortsBefore(const QString &a, const QString &b)
{
    const QList<uint> left = a.normalized(QString::NormalizationForm_C).toUcs4();
    const QList<uint> right = b.normalized(QString::NormalizationForm_C).toUcs4();
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

QString temporaryReceiveName(const QString &fileId)
{
    return QStringLiteral(".wend-") + fileId + QStringLiteral(".part");
}

QString stagingFolderName(const QString &transferId)
{
    return QStringLiteral(".wend-folder-") + transferId + QStringLiteral(".part");
}

} // namespace wendro::host
