#pragma once

#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace wendro::peer_transfer {

// The chosen content as the views read it (`sendSource` in QML). `present` is false while
// nothing is chosen; `mediaType` is empty when the host gave none; `files` lists a folder's
// files in the picker's order, each as {relativePath, sizeBytes}. Sizes and counts are numbers
// as QML holds them (exact up to 2^53).
class SendSourceValue {
    Q_GADGET
    QML_VALUE_TYPE(sendSource)
    Q_PROPERTY(bool present MEMBER present)
    Q_PROPERTY(QString displayName MEMBER displayName)
    Q_PROPERTY(double sizeBytes MEMBER sizeBytes)
    Q_PROPERTY(QString mediaType MEMBER mediaType)
    Q_PROPERTY(bool isFolder MEMBER isFolder)
    Q_PROPERTY(double fileCount MEMBER fileCount)
    Q_PROPERTY(double directoryCount MEMBER directoryCount)
    Q_PROPERTY(bool isArchive MEMBER isArchive)
    Q_PROPERTY(QVariantList files MEMBER files)

public:
    bool present = false;
    QString displayName;
    double sizeBytes = 0;
    QString mediaType;
    bool isFolder = false;
    double fileCount = 0;
    double directoryCount = 0;
    bool isArchive = false;
    QVariantList files;
};

} // namespace wendro::peer_transfer
