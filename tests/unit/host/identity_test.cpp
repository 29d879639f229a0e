// The device identity: one key created on first use and kept across restarts, signatures that
// independent verifiers accept, and a damaged key file that is never replaced.
#include "platform_test_support.h"

#include "host/platform/device_identity_key.h"

#include <QProcess>

#include <openssl/evp.h>

#include <sys/stat.h>

using namespace wendro::host;
using namespace wendro::host::test;

namespace {

// Builds a short-lived key object just to ask for the path, so the tests follow the location used
// by the code itself. Asking creates nothing on disk: the first test calls this and then finds no
// file.
QString keyFile(const PlatformFixture &f)
{
    return DeviceIdentityKey(f.path(QStringLiteral("data"))).keyFilePath();
}

// Returns the whole answer map, so callers can read either the signature under "bytes" or the
// error code and message.
ChannelMap sign(PlatformFixture &f, ChannelValue bytes)
{
    return f.operation(QStringLiteral("identitySign"), {{QStringLiteral("bytes"), std::move(bytes)}});
}

// Checks a signature directly with OpenSSL from the raw public key, without the host's own code.
// Any failure, including a key that OpenSSL will not load, gives false, so a true result needs
// every step to succeed.
bool opensslVerifies(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature)
{
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char *>(publicKey.constData()),
                                                static_cast<size_t>(publicKey.size()));
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // The order of the && chain keeps a null key or context from reaching the verify calls.
    // Ed25519 hashes internally, so the digest argument has to be null, and the message must be
    // passed in one EVP_DigestVerify call rather than in updates.
    const bool ok = key && context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(context, reinterpret_cast<const unsigned char *>(signature.constData()),
                                     static_cast<size_t>(signature.size()),
                                     reinterpret_cast<const unsigned char *>(message.constData()),
                                     static_cast<size_t>(message.size())) == 1;
    // Both free functions accept null, so this cleanup is right even when one of the allocations
    // above failed.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

} // namespace

TEST(DeviceIdentityTest, CreatedOnceAndKeptAcrossRestarts)
{
    PlatformFixture f;
    // The key must not exist before the first request, otherwise the test could not show that the
    // request creates it.
    EXPECT_FALSE(QFileInfo::exists(keyFile(f)));
    const ChannelMap first = f.operation(QStringLiteral("identityPublicKey"));
    ASSERT_FALSE(first.contains(QStringLiteral("errorCode"))) << message(first).toStdString();
    const QByteArray publicKey = first.value(QStringLiteral("bytes")).toBytes();
    EXPECT_EQ(publicKey.size(), 32);
    EXPECT_EQ(first.value(QStringLiteral("identitySource")), ChannelValue(QStringLiteral("LINUX_KEYFILE_ED25519")));

    struct stat file {}, folder {};
    ASSERT_EQ(::stat(QFile::encodeName(keyFile(f)).constData(), &file), 0);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(keyFile(f)).absolutePath()).constData(), &folder), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions. Only the owner
    // may read or write the key, and only the owner may enter its folder.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // The file holds the bare 32-byte private seed with no header or encoding. The Python check in
    // the next test relies on this when it loads the file as raw bytes.
    EXPECT_EQ(file.st_size, 32);
    EXPECT_EQ(QFileInfo(keyFile(f)).fileName(), QStringLiteral("ed25519-private-key"));
    EXPECT_EQ(QFileInfo(keyFile(f)).absolutePath(), f.path(QStringLiteral("data/com.app.file.transfer.identity.v1")));

    // A second request on the same platform must return the stored key, not create another one.
    EXPECT_EQ(f.operation(QStringLiteral("identityPublicKey")).value(QStringLiteral("bytes")).toBytes(), publicKey);
    f.build(); // a restarted host on the same folders
    EXPECT_EQ(f.operation(QStringLiteral("identityPublicKey")).value(QStringLiteral("bytes")).toBytes(), publicKey);
}

TEST(DeviceIdentityTest, SignaturesVerifyWithOpenSslAndPythonCryptography)
{
    PlatformFixture f;
    const QByteArray publicKey = f.operation(QStringLiteral("identityPublicKey")).value(QStringLiteral("bytes")).toBytes();
    // The explicit lengths matter for binary content: a QByteArray built from a plain C string
    // would stop at the first zero byte. The three messages cover a single byte, a long run of
    // zeros and ordinary text.
    const QByteArray messages[] = {QByteArray("\x2a", 1), QByteArray(1000, '\0'), QByteArray("wendro transcript")};
    QStringList pythonArgs;
    for (const QByteArray &text : messages) {
        const ChannelMap answer = sign(f, text);
        const QByteArray signature = answer.value(QStringLiteral("bytes")).toBytes();
        ASSERT_EQ(signature.size(), 64);
        EXPECT_EQ(answer.value(QStringLiteral("identitySource")), ChannelValue(QStringLiteral("LINUX_KEYFILE_ED25519")));
        EXPECT_TRUE(opensslVerifies(publicKey, text, signature));
        QByteArray tampered = text;
        // Flips the lowest bit of the first byte, for example 0x2a becomes 0x2b, so the message
        // keeps its length and only its content is wrong.
        tampered[0] = static_cast<char>(tampered[0] ^ 1);
        EXPECT_FALSE(opensslVerifies(publicKey, tampered, signature));
        // Arguments are collected as message and signature pairs in hex, because raw bytes such as
        // zero cannot be passed on a command line.
        pythonArgs << QString::fromLatin1(text.toHex()) << QString::fromLatin1(signature.toHex());
    }
    // A list of byte values is the same message as a byte buffer.
    const QByteArray fromList = sign(f, ChannelList{42}).value(QStringLiteral("bytes")).toBytes();
    // The list held the number 42, which is 0x2a, so its signature must verify against the
    // one-byte message used first in the loop.
    EXPECT_TRUE(opensslVerifies(publicKey, QByteArray("\x2a", 1), fromList));

    // Independent check: the stored seed derives the announced key, and every signature verifies.
    const QString script = QStringLiteral(
        "import sys\n"
        "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "seed = open(sys.argv[1], 'rb').read()\n"
        "derived = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)\n"
        "assert derived.hex() == sys.argv[2], 'public key differs'\n"
        "key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[2]))\n"
        "rest = sys.argv[3:]\n"
        "for i in range(0, len(rest), 2):\n"
        "    key.verify(bytes.fromhex(rest[i + 1]), bytes.fromhex(rest[i]))\n"
        "print('ok')\n");
    QProcess python;
    // With -c the script sees the key file as argv[1], the public key as argv[2] and the pairs
    // from argv[3] on. Three messages give six values, so its loop runs with i = 0, 2 and 4 and
    // verifies rest[i + 1] against rest[i].
    python.start(QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral("-c"), script, keyFile(f), QString::fromLatin1(publicKey.toHex())} + pythonArgs);
    // False both when the interpreter could not be started and when it ran longer than 60 seconds.
    ASSERT_TRUE(python.waitForFinished(60000));
    // A failed assert or a rejected signature raises in Python and ends the script with a non-zero
    // code; its traceback is then shown as the failure text.
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    EXPECT_EQ(python.readAllStandardOutput().trimmed(), QByteArray("ok"));
}

TEST(DeviceIdentityTest, EmptyMessageIsRefusedWithoutTouchingTheKey)
{
    PlatformFixture f;
    const ChannelMap answer = sign(f, QByteArray());
    EXPECT_EQ(errorCode(answer), QStringLiteral("identity_unavailable"));
    EXPECT_EQ(message(answer), QStringLiteral("Identity digest is empty."));
    // Neither the key file nor its folder may appear, so the empty message has to be refused
    // before the key is loaded or created.
    EXPECT_FALSE(QFileInfo::exists(keyFile(f)));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(keyFile(f)).absolutePath()));
}

TEST(DeviceIdentityTest, DamagedKeyFileIsNeverReplaced)
{
    struct Case {
        const char *name;
        QByteArray content; // written as the key file; empty with directory=true makes a folder
        bool directory;
    };
    // A valid file is exactly 32 bytes, so 31 and 33 test both sides of that length. The empty
    // file and the folder cover a path that exists but holds no key at all.
    const Case cases[] = {
        {"31 bytes", QByteArray(31, '\x07'), false},
        {"33 bytes", QByteArray(33, '\x07'), false},
        {"empty file", QByteArray(), false},
        {"a folder at its place", QByteArray(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlatformFixture f;
        // A new fixture has no identity folder yet, and QFile does not create missing parent
        // folders.
        QDir().mkpath(QFileInfo(keyFile(f)).absolutePath());
        if (c.directory) {
            ASSERT_TRUE(QDir().mkpath(keyFile(f)));
        } else {
            // The file object lives only in this branch, so its content is flushed and closed
            // before the platform reads it.
            QFile out(keyFile(f));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(c.content);
        }
        // The second round shows that the first failure neither repaired the file nor left a
        // usable key behind in memory.
        for (int round = 0; round < 2; ++round) {
            const ChannelMap key = f.operation(QStringLiteral("identityPublicKey"));
            EXPECT_EQ(errorCode(key), QStringLiteral("identity_unavailable"));
            EXPECT_FALSE(message(key).isEmpty());
            EXPECT_EQ(errorCode(sign(f, QByteArray("x"))), QStringLiteral("identity_unavailable"));
        }
        if (!c.directory) {
            QFile in(keyFile(f));
            ASSERT_TRUE(in.open(QIODevice::ReadOnly));
            // The damaged content must survive byte for byte, so nothing was cut, filled up or
            // overwritten.
            EXPECT_EQ(in.readAll(), c.content);
        } else {
            EXPECT_TRUE(QFileInfo(keyFile(f)).isDir());
        }
        // Exactly one entry may be in the folder, hidden ones included. A leftover temporary file,
        // a backup or a second key would raise the count.
        EXPECT_EQ(QDir(QFileInfo(keyFile(f)).absolutePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 1);
    }
}

TEST(DeviceIdentityTest, AKeyRemovedOutsideTheProgramIsCreatedAnew)
{
    PlatformFixture f;
    const QByteArray first = f.operation(QStringLiteral("identityPublicKey")).value(QStringLiteral("bytes")).toBytes();
    // The same platform keeps running here, so the new key below also shows that it does not go on
    // answering from a key held in memory once the file is gone.
    ASSERT_TRUE(QFile::remove(keyFile(f)));
    const QByteArray second = f.operation(QStringLiteral("identityPublicKey")).value(QStringLiteral("bytes")).toBytes();
    EXPECT_EQ(second.size(), 32);
    // The replacement is a new random key, so the device has a different identity from then on.
    EXPECT_NE(first, second);
}
