/*
 * Builds and recognises the names used while receiving. Numbered names keep within kMaxNameBytes
 * of UTF-8 by shortening the stem, never the number. Temporary files, staging folders and resume
 * records get names built around an id, and the matching parsers return that id only for an exact
 * match, so a user's similar file is not taken for one of them. Everything here works on strings
 * alone and touches no disk.
 */
#include "receive_names.h"

#include "receive_error.h"

#include <QList>

#include <algorithm>


namespace wendro::host {

void checkNumberableName(const QString &name)
{
    // The limit counts UTF-8 bytes, not characters: "é" takes two.
    if (name.toUtf8().size() > kMaxNameBytes)
        throw ReceiveError(QString::fromLatin1(receive_codes::invalidInput), QStringLiteral("The destination file name is invalid."));
}

namespace {

// `head` followed by `tail`, with whole characters taken off the end of `head` until the two
// fit in kMaxNameBytes.
QString fitted(QString head, const QString &tail)
{
    const qsizetype tailBytes = tail.toUtf8().size();
    while (!head.isEmpty() && head.toUtf8().size() + tailBytes > kMaxNameBytes) {
        head.chop(1);
        // Chopping the low half of a surrogate pair leaves a lone high half, which must go too or
        // the name would end in broken text.
        if (!head.isEmpty() && head.back().isHighSurrogate())
            head.chop(1);
    }
    return head + tail;
}

} // namespace

QString numberedFileName(const QString &name, qint64 n)
{
    if (n == 0)
        return name;
    const QString suffix = QStringLiteral(" (%1)").arg(n);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A name with no dot, or only a leading one, has no extension: ".profile" with 1 becomes
    // ".profile (1)".
    if (dot <= 0)
        return fitted(name, suffix);
    const QString extension = name.mid(dot);
    // An extension that leaves no room for a stem is numbered at the end like a name without one.
    if ((suffix + extension).toUtf8().size() >= kMaxNameBytes)
        return fitted(name, suffix);
    // Only the last extension stays behind the number: "a.tar.gz" with 2 becomes "a.tar (2).gz".
    return fitted(name.left(dot), suffix + extension);
}

QString numberedFolderName(const QString &name, qint64 n)
{
    if (n == 0)
        return name;
    return fitted(name, QStringLiteral(" (%1)").arg(n));
}

bool sortsBefore(const QString &a, const QString &b)
{
    // Composed and decomposed spellings of "é" compare equal after normalization. Code points are
    // compared because UTF-16 order would put surrogate pairs before U+E000 to U+FFFF.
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
    // The fixed length also keeps staging names out of fileIdOfTemporaryName: they share its
    // prefix and suffix, but "folder-" makes the middle too long.
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}

// The id between `prefix` and `suffix`, when the name is exactly that.
std::optional<QString> idBetween(const QString &name, QLatin1StringView prefix,
                                 QLatin1StringView suffix = QLatin1StringView(".part"))
{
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

QStringList resumeRecordNames(const QString &fileId)
{
    const QString name = QStringLiteral(".wend-") + fileId + QStringLiteral(".resume");
    return {name, name + QStringLiteral(".new")};
}

std::optional<QString> fileIdOfResumeRecordName(const QString &name)
{
    // A name ending in ".resume.new" fails this first suffix and is matched by the second.
    if (auto id = idBetween(name, QLatin1StringView(".wend-"), QLatin1StringView(".resume")))
        return id;
    return idBetween(name, QLatin1StringView(".wend-"), QLatin1StringView(".resume.new"));
}

} // namespace wendro::host
