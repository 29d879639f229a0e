#pragma once

#include <QString>

#include <optional>

namespace wendro::host {

// Names of the files and folders a receive puts on disk. The checks of names, paths and ids
// that come from outside are NameRules (host/platform/name_rules.h).

// The highest number a free-name search tries ("name (9999).ext"); beyond it the commit fails
// instead of probing the folder without end.
inline constexpr int kMaxFreeNameNumber = 9999;

// Longest name, in UTF-8 bytes, that a Linux file name may hold.
inline constexpr int kMaxNameBytes = 255;

// Throws invalid_input "The destination file name is invalid." when `name` is longer than any
// file system here can hold. Checked before any byte is received.
void checkNumberableName(const QString &name);

// Candidate n of a file's free-name search: n = 0 is the name itself; otherwise " (n)" goes
// before the last "." ("report (1).pdf", "archive.tar (1).gz"), or at the end when the name has
// no "." or only a leading one (".env (1)", "README (1)"). A name too long to take the number
// loses the end of its stem (whole characters) instead, keeping its extension, so that every
// candidate fits in kMaxNameBytes.
QString numberedFileName(const QString &name, qint64 n);

// Candidate n of a folder's free-name search: the whole name numbered ("my.album (1)"),
// shortened like a file's stem where the number would not fit.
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

// The record the engine keeps beside a temporary file where the file system has no extended
// attributes (whose data it holds): ".wend-<fileid>.resume", and ".wend-<fileid>.resume.new"
// while a new one is written.
QStringList resumeRecordNames(const QString &fileId);

// The file id in a name of resumeRecordNames, or none for any other name.
std::optional<QString> fileIdOfResumeRecordName(const QString &name);

} // namespace wendro::host
