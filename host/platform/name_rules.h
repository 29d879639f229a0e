#pragma once

// The checks every file name, relative path and file or transfer id passes on the host. Each
// gives the value back (an id in lower case) or throws the host error "invalid_input".
#include <QString>

namespace wendro::host {

struct NameRules {
    // Not blank after trimming white space and line breaks; not "." or ".."; no "/", "\" or
    // NUL. The untrimmed name is returned. "The destination file name is invalid."
    static QString safeFileName(const QString &name);
    // Not empty, no leading or trailing "/", no "\" or NUL ("文件夹相对路径无效。"); then every
    // piece between "/" (empty pieces kept) must pass safeFileName.
    static QString safeRelativePath(const QString &path);
    // Exactly 32 hexadecimal digits; returned in lower case. "The file ID is invalid."
    static QString safeFileID(const QString &id);
};

} // namespace wendro::host
