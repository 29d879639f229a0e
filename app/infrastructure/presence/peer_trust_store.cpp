#include "peer_trust_store.h"
#include "presence_logging.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "engine/engine_bridge_api.h"

#include <nlohmann/json.hpp>

#include <QLoggingCategory>

#include <algorithm>

namespace wendro::peer_transfer {

namespace {

using Json = nlohmann::ordered_json;

class Unreadable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

QByteArray encodeBase64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QByteArray> decodeBase64Url32(const std::string &text)
{
    QByteArray padded = QByteArray::fromStdString(text);
    while (padded.size() % 4 != 0)
        padded.append('=');
    auto decoded = QByteArray::fromBase64Encoding(
        padded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        return std::nullopt;
    return decoded.decoded;
}

bool isLowerHex64(const QString &text)
{
    if (text.size() != 64)
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    });
}

} // namespace

PeerTrustStore::PeerTrustStore(std::shared_ptr<core::PreferencesStore> preferences, IdentityVerifier verifier,
                               Clock clock)
    : _preferences(std::move(preferences)), _verifier(std::move(verifier)), _clock(std::move(clock))
{
    if (!_verifier)
        _verifier = [](QString deviceId, QByteArray key) { return engine::verifyDeviceIdentity(deviceId, key); };
    if (!_clock)
        _clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

// Every co_return below hands out a copy: QCoro's Task moves from an lvalue given to co_return.
QCoro::Task<PeerTrustStore::Entries> PeerTrustStore::entries()
{
    if (_cache)
        co_return Entries(*_cache);
    if (!_loading) {
        channel::OneShot<std::shared_ptr<Entries>> loading;
        _loading = loading;
        Loaded loaded = co_await readStored();
        _storedUnreadable = loaded.unreadable;
        if (!_cache)
            _cache = std::make_shared<Entries>(std::move(loaded.entries));
        loading.set(_cache);
        co_return Entries(*_cache);
    }
    channel::OneShot<std::shared_ptr<Entries>> loading = *_loading;
    std::shared_ptr<Entries> loaded = co_await loading;
    co_return Entries(_cache ? *_cache : *loaded);
}

QCoro::Task<PeerTrustStore::Loaded> PeerTrustStore::readStored()
{
    const std::optional<QString> text = _preferences->getString(QLatin1StringView(kPreferenceKey));
    if (!text || text->isEmpty())
        co_return Loaded{};
    Entries result;
    bool unreadable = false;
    bool skipped = false;
    try {
        const Json list = Json::parse(text->toStdString());
        if (!list.is_array())
            throw Unreadable("peer trust store must be a JSON list");
        for (const Json &element : list) {
            // One entry that cannot be read is left out; the others are kept. The stored text
            // is kept aside before the next write replaces it, so nothing in it is lost.
            try {
                if (!element.is_object())
                    throw Unreadable("invalid peer trust entry");
                const auto field = [&](const char *name) -> const Json * {
                    auto it = element.find(name);
                    return it == element.end() ? nullptr : &*it;
                };
                const Json *deviceId = field("deviceId");
                const Json *publicKey = field("publicKey");
                const Json *displayName = field("displayName");
                const Json *acceptedAt = field("acceptedAt");
                if (!deviceId || !deviceId->is_string() || !publicKey || !publicKey->is_string() || !displayName
                    || !displayName->is_string() || !acceptedAt || !acceptedAt->is_number_integer())
                    throw Unreadable("invalid peer trust fields");
                const QString name = QString::fromStdString(displayName->get<std::string>());
                if (name.trimmed().isEmpty())
                    throw Unreadable("invalid peer trust fields");
                qint64 millis = 0;
                if (acceptedAt->is_number_unsigned()) {
                    const auto value = acceptedAt->get<std::uint64_t>();
                    if (value > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
                        throw Unreadable("invalid peer trust fields");
                    millis = static_cast<qint64>(value);
                } else {
                    millis = acceptedAt->get<std::int64_t>();
                }
                if (millis < 0)
                    throw Unreadable("invalid peer trust fields");
                const auto idBytes = decodeBase64Url32(deviceId->get<std::string>());
                const auto keyBytes = decodeBase64Url32(publicKey->get<std::string>());
                if (!idBytes || !keyBytes)
                    throw Unreadable("invalid peer identity length");
                const QString hexId = QString::fromLatin1(idBytes->toHex());
                // Of two entries of one device the first is kept.
                if (result.contains(hexId))
                    throw Unreadable("duplicate peer device ID");
                const bool matches = co_await _verifier(hexId, *keyBytes);
                if (!matches)
                    throw Unreadable("stored peer identity mismatch");
                result.insert(hexId, Entry{*keyBytes, name, millis});
            } catch (const Unreadable &) {
                skipped = true;
            }
        }
    } catch (...) {
        // A text that is not a list at all, or a verifier that fails, leaves an empty store; the
        // text stays where it is.
        unreadable = true;
    }
    if (unreadable)
        co_return Loaded{{}, true};
    co_return Loaded{std::move(result), skipped};
}

QCoro::Task<PeerTrustStatus> PeerTrustStore::statusFor(NearbyPeer peer)
{
    const Entries known = co_await entries();
    auto it = known.constFind(peer.deviceId.toLower());
    if (it != known.constEnd() && it->publicKey == peer.publicKey)
        co_return PeerTrustStatus::known;
    for (const Entry &entry : known) {
        if (entry.displayName == peer.displayName)
            co_return PeerTrustStatus::sameNameNew;
    }
    co_return PeerTrustStatus::newDevice;
}

QCoro::Task<void> PeerTrustStore::markAccepted(NearbyPeer peer)
{
    // Built outside the co_await: g++ 12 destroys a capturing temporary there twice.
    auto step = [this, peer]() { return acceptOne(peer); };
    QCoro::Task<void> queued = _writes.run(std::move(step));
    co_await std::move(queued);
}

QCoro::Task<void> PeerTrustStore::acceptOne(NearbyPeer peer)
{
    const QString deviceId = peer.deviceId.toLower();
    if (!isLowerHex64(deviceId))
        throw core::FormatException(QStringLiteral("device ID must be 32-byte hex"));
    if (peer.publicKey.size() != 32)
        throw core::FormatException(QStringLiteral("peer identity does not match device ID"));
    // An entry whose name is blank would make the whole stored list unreadable.
    if (peer.displayName.trimmed().isEmpty())
        throw core::FormatException(QStringLiteral("peer display name must not be blank"));
    const bool matches = co_await _verifier(deviceId, peer.publicKey);
    if (!matches)
        throw core::FormatException(QStringLiteral("peer identity does not match device ID"));

    Entries updated = co_await entries();
    updated.insert(deviceId, Entry{peer.publicKey, peer.displayName, _clock()});

    Json list = Json::array();
    for (auto it = updated.cbegin(); it != updated.cend(); ++it) {
        Json object = Json::object();
        object["deviceId"] = encodeBase64Url(QByteArray::fromHex(it.key().toLatin1())).toStdString();
        object["publicKey"] = encodeBase64Url(it->publicKey).toStdString();
        object["displayName"] = it->displayName.toStdString();
        object["acceptedAt"] = it->acceptedAt;
        list.push_back(std::move(object));
    }
    const QString text = QString::fromStdString(list.dump());

    if (_storedUnreadable) {
        // Keep what could not be read rather than replacing it with the new list.
        const std::optional<QString> unreadable = _preferences->getString(QLatin1StringView(kPreferenceKey));
        if (unreadable) {
            const QString backupKey = QLatin1StringView(kUnreadableKey);
            const bool kept = co_await _preferences->setString(backupKey, *unreadable);
            if (!kept)
                throw core::StateError(QStringLiteral("failed to persist peer trust store"));
        }
    }
    const QString key = QLatin1StringView(kPreferenceKey);
    const bool written = co_await _preferences->setString(key, text);
    if (!written)
        throw core::StateError(QStringLiteral("failed to persist peer trust store"));
    _storedUnreadable = false;
    _cache = std::make_shared<Entries>(std::move(updated));
}

QCoro::Task<QList<TrustedPeerIdentity>> PeerTrustStore::loadAcceptedPeers()
{
    const Entries known = co_await entries();
    QList<TrustedPeerIdentity> result;
    for (auto it = known.cbegin(); it != known.cend(); ++it)
        result.append({it.key(), it->publicKey, it->displayName, QDateTime::fromMSecsSinceEpoch(it->acceptedAt).toLocalTime()});
    std::stable_sort(result.begin(), result.end(), [](const TrustedPeerIdentity &a, const TrustedPeerIdentity &b) {
        return a.acceptedAt > b.acceptedAt;
    });
    co_return result;
}

} // namespace wendro::peer_transfer
