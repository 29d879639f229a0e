#pragma once

// The device's long-term Ed25519 identity. The 32-byte private seed lives in a 0600 file named
// by the account, inside a 0700 folder named by the service, below the application data
// folder. It is created once, exclusively, on first use; a stored file that cannot be read as a
// key is never replaced. No copy of the key is kept between calls, and every buffer that held
// it is wiped.
#include <QByteArray>
#include <QString>

namespace wendro::host {

class DeviceIdentityKey {
public:
    static constexpr const char *kService = "com.app.file.transfer.identity.v1";
    static constexpr const char *kAccount = "ed25519-private-key";
    static constexpr int kSeedLength = 32;
    static constexpr int kPublicKeyLength = 32;
    static constexpr int kSignatureLength = 64;

    explicit DeviceIdentityKey(QString applicationDataFolder);

    // <application data>/<service>/<account>
    QString keyFilePath() const;

    // The raw 32-byte public key. Throws StablePlatformError "identity_unavailable".
    QByteArray publicKey() const;
    // The 64-byte signature over exactly message. An empty message is refused before the key
    // file is touched. Throws StablePlatformError "identity_unavailable".
    QByteArray sign(const QByteArray &message) const;

private:
    QString _serviceFolder;
};

} // namespace wendro::host
