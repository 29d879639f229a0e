#include "receive_names.h"

#include "receive_error.h"

#include <QRegularExpression>

namespace wendro::host {

namespace {
ReceiveError invalidFileName()
{
    return ReceiveError(QString::fromLatin1(receive_codes::invalidInput), QStringLiteral("The destination file name is invalid."));
}
} // namespace

QString safeFileName(const QString &name)
{
    if (name.trimmed().isEmpty() || name == QLatin1StringView(".") || name == QLatin1StringView("..") ||
        name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QChar(u'\0')))
        throw invalidFileName();
    return name;
}

QString safeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('/')) ||
        path.contains(QLatin1Char('\\')) || path.contains(QChar(u'\0')))
        throw ReceiveError(QString::fromLatin1(receive_codes::invalidInput), QStringLiteral("文件夹相对路径无效。"));
    // Empty pieces are kept so that "a//b" is refused by the file-name rule.
    const QStringList pieces = path.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    for (const QString &piece : pieces)
        safeFileName(piece);
    return path;
}

QString safeFileID(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-fA-F]{32}$"));
    // A match must cover the whole text; "$" would also match before a final line break.
    if (id.size() != 32 || !pattern.match(id).hasMatch())
        throw ReceiveError(QString::fromLatin1(receive_codes::invalidInput), QStringLiteral("The file ID is invalid."));
    return id.toLower();
}

void checkNumberableName(const QString &name)
{
    if (name.toUtf8().size() > kMaxNumberedNameBytes)
        throw invalidFileName();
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
