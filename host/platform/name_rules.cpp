#include "host/platform/name_rules.h"

#include "host/platform/stable_platform_error.h"

#include <QStringView>

namespace wendro::host {

namespace {

bool isSafeFileName(QStringView name)
{
    return !name.trimmed().isEmpty() && name != u"." && name != u".." && !name.contains(QLatin1Char('/')) &&
           !name.contains(QLatin1Char('\\')) && !name.contains(QChar(u'\0'));
}

StablePlatformError unsafeFileName()
{
    return StablePlatformError::invalidInput(QStringLiteral("The destination file name is invalid."));
}

} // namespace

QString NameRules::safeFileName(const QString &name)
{
    if (!isSafeFileName(name))
        throw unsafeFileName();
    return name;
}

QString NameRules::safeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('/')) ||
        path.contains(QLatin1Char('\\')) || path.contains(QChar(u'\0')))
        throw StablePlatformError::invalidInput(QStringLiteral("文件夹相对路径无效。"));
    // Each piece is looked at where it lies in the path: a folder's files pass here one by one.
    const QStringView whole(path);
    qsizetype start = 0;
    for (;;) {
        const qsizetype slash = whole.indexOf(QLatin1Char('/'), start);
        if (!isSafeFileName(whole.sliced(start, (slash < 0 ? whole.size() : slash) - start)))
            throw unsafeFileName();
        if (slash < 0)
            return path;
        start = slash + 1;
    }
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
