#pragma once

// A device identity of the test's own: an Ed25519 key pair, its hello and a handshake signer.
#include "identity.h"
#include "secure_channel.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace wend::test {

class TestIdentity {
public:
    TestIdentity()
    {
        EVP_PKEY *key = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                          &EVP_PKEY_CTX_free);
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
            throw std::runtime_error("Ed25519 key generation failed");
        _key.reset(key);
        std::size_t size = 32;
        _public.resize(size);
        EVP_PKEY_get_raw_public_key(key, _public.data(), &size);
    }

    Bytes sign(const Bytes &message) const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        Bytes signature(64);
        std::size_t size = signature.size();
        if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, _key.get()) != 1
            || EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1)
            throw std::runtime_error("Ed25519 signing failed");
        return signature;
    }

    PeerHello hello(const std::string &name) const
    {
        PeerHello hello;
        hello.identityKey = _public;
        hello.displayName = name;
        hello.tcpPort = 1;
        return hello;
    }
    std::string deviceId() const { return deviceIdOf(_public); }
    HandshakeSigner signer() const
    {
        return [this](Bytes message) -> boost::asio::awaitable<Bytes> { co_return sign(message); };
    }

private:
    struct Free {
        void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, Free> _key;
    Bytes _public;
};

} // namespace wend::test
