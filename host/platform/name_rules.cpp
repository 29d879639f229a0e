#include "host/platform/name_rules.h"

#include "host/platform/stable_platform_error.h"

#include <QStringList>

namespace wendro::host {

QString NameRules::safeFileName(const QString &name)
{
    if (name.trimmed().isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..") ||
        name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QChar(u'\0')))
        throw StablePlatformError::invalidInput(QStringLiteral("The destination file name is invalid."));
    return name;
}

QString NameRules::safeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('/')) ||
        path.contains(QLatin1Char('\\')) || path.contains(QChar(u'\0')))
        throw StablePlatformError::invalidInput(QStringLiteral("文件夹相对路径无效。"));
    const QStringList pieces = path.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    for (const QString &piece : pieces)
        safeFileName(piece);
    return path;
}

QString NameRules::safeFileID(const QString &id)
{
    bool valid = id.size() == 32;
    for (qsizetype i = 0; valid && i < id.size(); ++i) {
        const char16_t c = id.at(i).unicode();
        valid = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    }
    if (!valid)
        throw StablePlatformError::invalidInput(QStringLiteral("The file ID is invalid."));
    return id.toLower();
}

} // namespace wendro::host
