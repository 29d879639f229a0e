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

namespace {

bool isLowerHexId(QStringView text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}

// The id between `prefix` and ".part", when the name is exactly that.
std::optional<QString> idBetween(const QString &name, QLatin1StringView prefix)
{
    const QLatin1StringView suffix(".part");
    if (!name.startsWith(prefix) || !name.endsWith(suffix))
        return std::nullopt;
    const QStringView id = QStringView(name).mid(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!isLowerHexId(id))
        return std::nullopt;
    return id.toString();
}

} // namespace

std::optional<QString> fileIdOfTemporaryName(const QString &name)
{
    return idBetween(name, QLatin1StringView(".wend-"));
}

std::optional<QString> transferIdOfStagingName(const QString &name)
{
    return idBetween(name, QLatin1StringView(".wend-folder-"));
}

} // namespace wendro::host
