// Device keys and signatures: points of small order and second encodings never verify, whatever
// the message, and neither do signatures whose S is not below the group order.
#include "beacon.h"
#include "identity.h"
#include "support/engine_test_identity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace wend {
namespace {

Bytes fromHex(const std::string &hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes messageNumber(int i)
{
    const std::string text = "message " + std::to_string(i);
    return Bytes(text.begin(), text.end());
}

struct PointCase {
    const char *name;
    const char *hex; // the 32-byte encoding
};

// The eight points of small order in their encodings, then the other encodings of the same points:
// x = 0 with its sign bit set, and y + p where it still fits in 255 bits.
const PointCase kSmallOrder[] = {
    {"neutral point (order 1)", "0100000000000000000000000000000000000000000000000000000000000000"},
    {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"order 4, y = 0", "0000000000000000000000000000000000000000000000000000000000000000"},
    {"order 4, y = 0, negative x", "0000000000000000000000000000000000000000000000000000000000000080"},
    {"order 8, first y", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
    {"order 8, first y, negative x", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
    {"order 8, second y", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
    {"order 8, second y, negative x", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"},
    {"neutral point with a sign on x = 0", "0100000000000000000000000000000000000000000000000000000000000080"},
    {"order 2 with a sign on x = 0", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {"y = p, the order-4 y written again", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"y = p, negative x", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {"y = p + 1, the neutral point written again", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"y = p + 1 with a sign", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
};

// y at or above p, of points that are not small: the second encodings of y = 2 and y = 3, and a y
// that is all ones.
const PointCase kNonCanonical[] = {
    {"y = p + 2", "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"y = p + 3", "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
};

class SmallOrderPoint : public ::testing::TestWithParam<PointCase> {};

TEST_P(SmallOrderPoint, IsNoKeyAndNoSignatureHalf)
{
    const Bytes point = fromHex(GetParam().hex);
    ASSERT_EQ(point.size(), 32u);
    EXPECT_FALSE(isStrongEd25519Point(point.data()));
    EXPECT_FALSE(isDeviceKey(point));
    EXPECT_FALSE(verifyDeviceIdentity(point, deviceIdOf(point))) << "a key nobody holds names no device";

    // As a key: a signature of the same point and S = 0 (or S = 1) for many messages.
    int accepted = 0;
    for (const std::uint8_t s : {0, 1}) {
        Bytes signature = point;
        signature.resize(64, 0);
        signature[32] = s;
        for (int i = 0; i < 200; ++i)
            accepted += verifyEd25519(point, messageNumber(i), signature) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 0);

    // As R of a real key's signature.
    test::TestIdentity real;
    Bytes signature = real.sign(messageNumber(0));
    std::copy(point.begin(), point.end(), signature.begin());
    EXPECT_FALSE(verifyEd25519(real.hello("").identityKey, messageNumber(0), signature));
}

INSTANTIATE_TEST_SUITE_P(Table, SmallOrderPoint, ::testing::ValuesIn(kSmallOrder),
                         [](const auto &info) { return "point" + std::to_string(info.index); });

class NonCanonicalPoint : public ::testing::TestWithParam<PointCase> {};

TEST_P(NonCanonicalPoint, IsRefused)
{
    const Bytes point = fromHex(GetParam().hex);
    EXPECT_FALSE(isStrongEd25519Point(point.data())) << GetParam().name;
    EXPECT_FALSE(isDeviceKey(point)) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Table, NonCanonicalPoint, ::testing::ValuesIn(kNonCanonical),
                         [](const auto &info) { return "point" + std::to_string(info.index); });

TEST(DeviceKey, TheAllZeroKeyWithAnAllZeroSignatureNeverVerifies)
{
    const Bytes zeroKey(32, 0);
    const Bytes zeroSignature(64, 0);
    int accepted = 0;
    for (int i = 0; i < 4000; ++i)
        accepted += verifyEd25519(zeroKey, messageNumber(i), zeroSignature) ? 1 : 0;
    EXPECT_EQ(accepted, 0) << accepted << " of 4000 messages";
}

TEST(DeviceKey, ARealKeyVerifiesAndItsSignatureWithSPlusLDoesNot)
{
    test::TestIdentity real;
    const Bytes key = real.hello("").identityKey;
    EXPECT_TRUE(isDeviceKey(key));
    EXPECT_TRUE(verifyDeviceIdentity(key, deviceIdOf(key)));
    for (int i = 0; i < 20; ++i) {
        const Bytes message = messageNumber(i);
        const Bytes signature = real.sign(message);
        ASSERT_TRUE(verifyEd25519(key, message, signature));
        // S + L: the same value modulo L, so the equation still holds; only the range check refuses it.
        const Bytes order = fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
        Bytes stretched = signature;
        unsigned carry = 0;
        for (std::size_t j = 0; j < 32; ++j) {
            const unsigned sum = stretched[32 + j] + order[j] + carry;
            stretched[32 + j] = static_cast<std::uint8_t>(sum);
            carry = sum >> 8;
        }
        ASSERT_EQ(carry, 0u);
        EXPECT_FALSE(verifyEd25519(key, message, stretched)) << "S >= L";
    }
}

TEST(DeviceKey, NoBeaconOfTheZeroKeyPassesWhateverItsCounter)
{
    const Bytes zeroKey(32, 0);
    int accepted = 0;
    std::string why;
    for (std::uint64_t counter = 1; counter <= 400; ++counter) {
        Bytes beacon = beaconBody("nobody", PeerPlatformDto::linux, PeerAvailabilityDto::ready, zeroKey, 4242,
                                  Bytes(16, 1), counter);
        beacon.resize(beacon.size() + 64, 0);
        accepted += parseBeacon(beacon.data(), beacon.size(), &why) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 0) << accepted << " of 400 counters";
    EXPECT_EQ(why, "a key of no device");
}

} // namespace
} // namespace wend
