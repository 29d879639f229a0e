#pragma once

#include <QString>

#include <optional>

namespace wendro::host {

// Names of the files and folders a receive puts on disk. The checks of names, paths and ids
// that come from outside are NameRules (host/platform/name_rules.h).

// The highest number a free-name search tries ("name (9999).ext"); beyond it the commit fails
// instead of probing the folder without end.
inline constexpr int kMaxFreeNameNumber = 9999;

// Longest name, in UTF-8 bytes, that may be numbered: room for " (9999)" within the 255 bytes
// a Linux file name may hold.
inline constexpr int kMaxNumberedNameBytes = 255 - 7;

// Throws invalid_input "The destination file name is invalid." when `name` is too long to be
// numbered by the free-name search. Checked before any byte is received.
void checkNumberableName(const QString &name);

// Candidate n of a file's free-name search: n = 0 is the name itself; otherwise " (n)" goes
// before the last "." ("report (1).pdf", "archive.tar (1).gz"), or at the end when the name has
// no "." or only a leading one (".env (1)", "README (1)").
QString numberedFileName(const QString &name, qint64 n);

// Candidate n of a folder's free-name search: the whole name numbered ("my.album (1)").
QString numberedFolderName(const QString &name, qint64 n);

// Whether `a` sorts strictly before `b` by Unicode scalar values of their composed forms.
bool sortsBefore(const QString &a, const QString &b);

// The temporary file of a received file: ".wend-<fileid>.part" (file id already lower case).
QString temporaryReceiveName(const QString &fileId);

// The staging folder of a received folder: ".wend-folder-<transferid>.part".
QString stagingFolderName(const QString &transferId);

// The file id in a name made by temporaryReceiveName, or none for any other name: exactly
// ".wend-", 32 lower-case hexadecimal digits and ".part".
std::optional<QString> fileIdOfTemporaryName(const QString &name);

// The transfer id in a name made by stagingFolderName, or none for any other name.
std::optional<QString> transferIdOfStagingName(const QString &name);

} // namespace wendro::host
