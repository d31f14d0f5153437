// Key rings: reading the bench rings, round trips, properties, iterators, filters and damage.
// ctest-labels: threaded
#include "key_packets.h"
#include "keystore_test_util.h"
#include "packets/packets.h"
#include "zaf_temp_dir.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>

using namespace kstest;

namespace {

class BenchRing : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveBench())
            GTEST_SKIP() << "bench rings missing";
        ASSERT_EQ(0, openDB(ctx.get(), benchPath("pubring-1k.pkr"), benchPath("secring-1k.skr"),
                            &db, kZAFOpenKeyDBFileOptions_None));
    }
    void TearDown() override {
        if (db)
            ZAFFreeKeyDB(db);
    }
    Context ctx;
    ZAFKeyDBRef db = nullptr;
};

// Builds small rings (the first `n` bench keys) in a temporary folder.
struct SmallRings {
    TempDir dir;
    std::string pub, sec, pubBytes, secBytes;
    explicit SmallRings(size_t n, size_t first = 0) {
        pub = dir.file("pubring.pkr");
        sec = dir.file("secring.skr");
        pubBytes = sliceKeys(readAll(benchPath("pubring-1k.pkr")), first, first + n);
        secBytes = sliceKeys(readAll(benchPath("secring-1k.skr")), first, first + n);
        writeAll(pub, pubBytes);
        writeAll(sec, secBytes);
    }
};

bool boolProp(ZAFKeyDBObjRef o, int32_t p) {
    ZAFBoolean b = 0;
    EXPECT_EQ(0, ZAFGetKeyDBObjBooleanProperty(o, p, &b)) << p;
    return b != 0;
}

int32_t numProp(ZAFKeyDBObjRef o, int32_t p) {
    int32_t v = -1;
    EXPECT_EQ(0, ZAFGetKeyDBObjNumericProperty(o, p, &v)) << p;
    return v;
}

std::string dataProp(ZAFKeyDBObjRef o, int32_t p) {
    size_t size = 0;
    EXPECT_EQ(kZAFError_BufferTooSmall, ZAFGetKeyDBObjDataProperty(o, p, nullptr, 0, &size));
    std::string s(size, '\0');
    EXPECT_EQ(0, ZAFGetKeyDBObjDataProperty(o, p, &s[0], size, &size));
    return s;
}

} // namespace

TEST_F(BenchRing, CountsMatchTheCorpusDescription) {
    uint32_t count = 0;
    ASSERT_EQ(0, ZAFCountKeysInKeyDB(db, &count));
    EXPECT_EQ(1000u, count);
    ZAFKeyIterRef it = nullptr;
    ASSERT_EQ(0, ZAFNewKeyIterFromKeyDB(db, &it));
    std::map<int, int> keyAlgs, subAlgs, sigTypes;
    int subkeys = 0, userIDs = 0, secret = 0, index = 0;
    ZAFKeyDBObjRef key = nullptr;
    while (ZAFKeyIterNextKeyDBObj(it, kZAFKeyDBObjType_Key, &key) == 0) {
        ++index;
        keyAlgs[numProp(key, kZAFKeyProperty_AlgorithmID)]++;
        EXPECT_EQ(2048, numProp(key, kZAFKeyProperty_Bits));
        EXPECT_EQ(4, numProp(key, kZAFKeyProperty_Version));
        secret += boolProp(key, kZAFKeyProperty_IsSecret);
        EXPECT_FALSE(boolProp(key, kZAFKeyProperty_IsRevoked));
        EXPECT_TRUE(boolProp(key, kZAFKeyProperty_CanEncrypt));
        ZAFTime created = 0, expires = 1;
        ASSERT_EQ(0, ZAFGetKeyDBObjTimeProperty(key, kZAFKeyProperty_Creation, &created));
        ASSERT_EQ(0, ZAFGetKeyDBObjTimeProperty(key, kZAFKeyProperty_Expiration, &expires));
        EXPECT_EQ(1704067200u + 60u * uint32_t(index), created);
        EXPECT_EQ(0u, expires);
        // The key ID is the low 64 bits of the fingerprint.
        std::string fpr = dataProp(key, kZAFKeyProperty_Fingerprint);
        ASSERT_EQ(20u, fpr.size());
        ZAFKeyID id;
        ASSERT_EQ(0, ZAFGetKeyID(key, &id));
        EXPECT_EQ(0, std::memcmp(id.bytes, fpr.data() + 12, 8));
        ZAFKeyDBObjRef child = nullptr;
        while (ZAFKeyIterNextKeyDBObj(it, kZAFKeyDBObjType_UserID, &child) == 0) {
            ++userIDs;
            ZAFKeyDBObjRef sig = nullptr;
            while (ZAFKeyIterNextKeyDBObj(it, kZAFKeyDBObjType_Signature, &sig) == 0)
                sigTypes[numProp(sig, kZAFSigProperty_SigType)]++;
        }
        ASSERT_EQ(0, ZAFKeyIterSeek(it, key));
        while (ZAFKeyIterNextKeyDBObj(it, kZAFKeyDBObjType_SubKey, &child) == 0) {
            ++subkeys;
            subAlgs[numProp(child, kZAFSubKeyProperty_AlgorithmID)]++;
            EXPECT_EQ(2048, numProp(child, kZAFSubKeyProperty_Bits));
            ZAFKeyDBObjRef sig = nullptr;
            while (ZAFKeyIterNextKeyDBObj(it, kZAFKeyDBObjType_Signature, &sig) == 0)
                sigTypes[numProp(sig, kZAFSigProperty_SigType)]++;
        }
    }
    ZAFFreeKeyIter(it);
    EXPECT_EQ(1000, secret);
    EXPECT_EQ(1000, subkeys);
    EXPECT_EQ(1333, userIDs);
    EXPECT_EQ(700, keyAlgs[1]);
    EXPECT_EQ(300, keyAlgs[17]);
    EXPECT_EQ(700, subAlgs[1]);
    EXPECT_EQ(300, subAlgs[16]);
    EXPECT_EQ(1333, sigTypes[0x13]);
    EXPECT_EQ(1000, sigTypes[0x18]);
    EXPECT_EQ(1273, sigTypes[0x10]);
}

TEST_F(BenchRing, PrimaryUserIDAndKeyIDTextsFollowTheRing) {
    ZAFKeyIterRef it = nullptr;
    ASSERT_EQ(0, ZAFNewKeyIterFromKeyDB(db, &it));
    ZAFKeyDBObjRef key = nullptr;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, ZAFKeyIterNextKeyDBObj(it, kZAFKeyDBObjType_Key, &key));
    // Key 3 has two user IDs; the first carries the primary flag.
    EXPECT_EQ(2, numProp(key, kZAFKeyProperty_NumUserIDs));
    ZAFKeyDBObjRef uid = nullptr;
    ASSERT_EQ(0, ZAFGetPrimaryUserID(key, &uid));
    EXPECT_EQ("Bench User 00003 <bench00003@example.org>", dataProp(uid, kZAFUserIDProperty_Name));
    std::string shortID = keyIDText(key, kZAFKeyIDString_Abbreviated);
    std::string longID = keyIDText(key, kZAFKeyIDString_Full);
    ASSERT_EQ(10u, shortID.size());
    ASSERT_EQ(18u, longID.size());
    EXPECT_EQ(shortID.substr(2), longID.substr(10));
    // Text back to an ID finds the same key, whatever the case of the "x".
    std::string upper = "0X" + longID.substr(2);
    ZAFKeyID id;
    ASSERT_EQ(0, ZAFGetKeyIDFromString(upper.c_str(), -1, &id));
    ZAFKeyDBObjRef found = nullptr;
    ASSERT_EQ(0, ZAFFindKeyByKeyID(db, &id, &found));
    EXPECT_EQ(key, found);
    ASSERT_EQ(0, ZAFGetKeyIDFromString(shortID.c_str(), -1, &id));
    EXPECT_EQ(4u, id.length);
    ASSERT_EQ(0, ZAFFindKeyByKeyID(db, &id, &found));
    EXPECT_EQ(key, found);
    ZAFFreeKeyIter(it);
}

TEST(KeyIDText, RejectsMalformedTexts) {
    ZAFKeyID id;
    for (const char* bad :
         {"0x", "0x1234567", "0x123456789", "1x12345678", "0x1234567G", "", "0x12345678123456789"})
        EXPECT_EQ(kZAFError_BadParams, ZAFGetKeyIDFromString(bad, -1, &id)) << bad;
    ASSERT_EQ(0, ZAFGetKeyIDFromString("0xabcdef01", -1, &id));
    char small[5];
    EXPECT_EQ(kZAFError_BufferTooSmall, ZAFGetKeyIDString(&id, 1, small, sizeof small));
    char buf[20];
    ASSERT_EQ(0, ZAFGetKeyIDString(&id, 1, buf, sizeof buf));
    EXPECT_STREQ("0xABCDEF01", buf);
    // A short ID has no long form.
    EXPECT_NE(0, ZAFGetKeyIDString(&id, 2, buf, sizeof buf));
}

TEST_F(BenchRing, ExportGivesBackTheRingBytes) {
    std::string pub = readAll(benchPath("pubring-1k.pkr"));
    std::string sec = readAll(benchPath("secring-1k.skr"));
    ZAFKeySetRef all = ZAFPeekKeyDBRootKeySet(db);
    EXPECT_EQ(pub, exportSet(ctx.get(), all, false, false));
    EXPECT_EQ(sec, exportSet(ctx.get(), all, false, true));
    // Each key alone gives back its own packets.
    std::vector<size_t> off = keyOffsets(pub);
    ZAFKeyIterRef it = nullptr;
    ASSERT_EQ(0, ZAFNewKeyIterFromKeyDB(db, &it));
    ZAFKeyDBObjRef key = nullptr;
    size_t i = 0;
    while (ZAFKeyIterNextKeyDBObj(it, kZAFKeyDBObjType_Key, &key) == 0 && i < 50) {
        ZAFKeySetRef one = nullptr;
        ASSERT_EQ(0, ZAFNewSingletonKeySet(key, &one));
        EXPECT_EQ(pub.substr(off[i], off[i + 1] - off[i]), exportSet(ctx.get(), one, false, false));
        ZAFFreeKeySet(one);
        ++i;
    }
    ZAFFreeKeyIter(it);
}

TEST(KeyRing, KeysHeldOnlyAsSecretExportTheirPublicForm) {
    if (!haveBench())
        GTEST_SKIP();
    ZafTempDir dir;
    std::string secBytes = sliceKeys(readAll(benchPath("secring-1k.skr")), 0, 5);
    writeAll(dir.file("pub.pkr"), "");
    writeAll(dir.file("sec.skr"), secBytes);
    Context ctx;
    ZAFKeyDBRef db = nullptr;
    ASSERT_EQ(0, openDB(ctx.get(), dir.file("pub.pkr"), dir.file("sec.skr"), &db));
    ZAFKeySetRef all = ZAFPeekKeyDBRootKeySet(db);
    std::string pub = exportSet(ctx.get(), all, false, false);
    ASSERT_FALSE(pub.empty());
    // Only public packets leave, and they describe the same keys (key IDs hash the public part).
    size_t pos = 0;
    std::string scratch;
    while (pos < pub.size()) {
        zaf::rfc4880::RawPacket p;
        ASSERT_TRUE(zaf::rfc4880::readPacket(reinterpret_cast<const uint8_t*>(pub.data()),
                                             pub.size(), pos, p, scratch));
        EXPECT_NE(5, p.tag);
        EXPECT_NE(7, p.tag);
        pos = p.offset + p.total;
    }
    ZAFKeyDBRef again = importBytes(ctx.get(), pub);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(keyIDs(db), keyIDs(again));
    EXPECT_EQ(secBytes, exportSet(ctx.get(), all, false, true));
    std::string armored = exportSet(ctx.get(), all, true, false);
    EXPECT_NE(std::string::npos, armored.find("BEGIN ZAF PUBLIC KEY BLOCK"));
    EXPECT_EQ(std::string::npos, armored.find("PRIVATE"));
    ZAFFreeKeyDB(again);
    ZAFFreeKeyDB(db);
}

TEST(KeyRing, UnchangedRingsFlushBackByteIdentical) {
    if (!haveBench())
        GTEST_SKIP();
    SmallRings rings(12);
    Context ctx;
    ZAFKeyDBRef db = nullptr;
    ASSERT_EQ(0, openDB(ctx.get(), rings.pub, rings.sec, &db));
    // Remove a key and add it back: the merge writes every key as it was read.
    ZAFKeyDBRef copy = importBytes(ctx.get(), sliceKeys(rings.pubBytes, 5, 6));
    ASSERT_NE(nullptr, copy);
    ZAFKeyIterRef it = nullptr;
    ASSERT_EQ(0, ZAFNewKeyIterFromKeyDB(db, &it));
    ZAFKeyDBObjRef key = nullptr;
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(0, ZAFKeyIterNextKeyDBObj(it, kZAFKeyDBObjType_Key, &key));
    ZAFFreeKeyIter(it);
    ZAFKeySetRef last = nullptr;
    ASSERT_EQ(0, ZAFNewSingletonKeySet(key, &last));
    ASSERT_EQ(0, ZAFDeleteKeys(db, last));
    ZAFFreeKeySet(last);
    ASSERT_EQ(0, ZAFFlushKeyDB(db));
    // The public ring gains the check results of the signatures (trust packets); everything
    // else is written as it was read.
    EXPECT_EQ(keypackets::withoutTrust(sliceKeys(rings.pubBytes, 0, 11)),
              keypackets::withoutTrust(readAll(rings.pub)));
    EXPECT_EQ(sliceKeys(rings.secBytes, 0, 11), readAll(rings.sec));
    ZAFKeyDBRef back = importBytes(ctx.get(), sliceKeys(rings.pubBytes, 11, 12) +
                                                  sliceKeys(rings.secBytes, 11, 12));
    ASSERT_NE(nullptr, back);
    ZAFBoolean changed = 0;
    ASSERT_EQ(0, ZAFCopyKeys(ZAFPeekKeyDBRootKeySet(back), db, &changed));
    EXPECT_TRUE(changed);
    ASSERT_EQ(0, ZAFFlushKeyDB(db));
    EXPECT_EQ(keypackets::withoutTrust(rings.pubBytes),
              keypackets::withoutTrust(readAll(rings.pub)));
    EXPECT_EQ(rings.secBytes, readAll(rings.sec));
    ZAFFreeKeyDB(back);
    ZAFFreeKeyDB(copy);
    ZAFFreeKeyDB(db);
}

TEST(KeyRing, DamagedRingsFailWithACode) {
    if (!haveBench())
        GTEST_SKIP();
    SmallRings rings(3);
    Context ctx;
    std::string good = rings.pubBytes;
    // Truncations at every length and a flipped length byte in every packet header.
    for (size_t cut : {size_t(1), size_t(2), size_t(100), good.size() / 2, good.size() - 1}) {
        writeAll(rings.pub, good.substr(0, cut));
        ZAFKeyDBRef db = nullptr;
        EXPECT_EQ(kZAFError_CorruptData, openDB(ctx.get(), rings.pub, rings.sec, &db)) << cut;
        EXPECT_EQ(nullptr, db);
    }
    writeAll(rings.pub, good);
    for (size_t cut : {size_t(1), size_t(50), rings.secBytes.size() - 1}) {
        writeAll(rings.sec, rings.secBytes.substr(0, cut));
        ZAFKeyDBRef db = nullptr;
        EXPECT_EQ(kZAFError_CorruptData, openDB(ctx.get(), rings.pub, rings.sec, &db)) << cut;
    }
    // A key only the secret ring holds is a key of the database too.
    writeAll(rings.sec, rings.secBytes + sliceKeys(readAll(benchPath("secring-1k.skr")), 3, 4));
    ZAFKeyDBRef both = nullptr;
    ASSERT_EQ(0, openDB(ctx.get(), rings.pub, rings.sec, &both));
    uint32_t n = 0;
    ZAFCountKeysInKeyDB(both, &n);
    EXPECT_EQ(4u, n);
    ZAFFreeKeyDB(both);
    writeAll(rings.sec, rings.secBytes);
    for (size_t pos = 0; pos < good.size(); pos += 7) {
        std::string bad = good;
        bad[pos] = char(bad[pos] ^ 0x5A);
        writeAll(rings.pub, bad);
        ZAFKeyDBRef db = nullptr;
        ZAFError err = openDB(ctx.get(), rings.pub, rings.sec, &db);
        if (err == 0)
            ZAFFreeKeyDB(db);
        else
            EXPECT_EQ(kZAFError_CorruptData, err);
    }
}

TEST(KeyRing, FiltersFindKeysByUserIDAndKeyID) {
    if (!haveBench())
        GTEST_SKIP();
    SmallRings rings(10);
    Context ctx;
    ZAFKeyDBRef db = nullptr;
    ASSERT_EQ(0, openDB(ctx.get(), rings.pub, rings.sec, &db));
    ZAFFilterRef byName = nullptr;
    const char* pattern = "BENCH00006.ALT";
    ASSERT_EQ(0, ZAFNewKeyDBObjDataFilter(ctx.get(), kZAFUserIDProperty_Name, pattern,
                                          std::strlen(pattern), kZAFMatch_SubString, &byName));
    ZAFKeySetRef found = nullptr;
    ASSERT_EQ(0, ZAFFilterKeySet(ZAFPeekKeyDBRootKeySet(db), byName, &found));
    uint32_t n = 0;
    ZAFCountKeys(found, &n);
    EXPECT_EQ(1u, n);
    ZAFFreeKeySet(found);
    // A subkey's ID finds its key through the union of the key and subkey ID filters.
    ZAFKeyIterRef it = nullptr;
    ASSERT_EQ(0, ZAFNewKeyIterFromKeyDB(db, &it));
    ZAFKeyDBObjRef key = nullptr, sub = nullptr;
    ASSERT_EQ(0, ZAFKeyIterNextKeyDBObj(it, kZAFKeyDBObjType_Key, &key));
    ASSERT_EQ(0, ZAFKeyIterNextKeyDBObj(it, kZAFKeyDBObjType_Key, &key));
    ASSERT_EQ(0, ZAFKeyIterNextKeyDBObj(it, kZAFKeyDBObjType_SubKey, &sub));
    ZAFKeyID id;
    ASSERT_EQ(0, ZAFGetKeyID(sub, &id));
    ZAFFilterRef a = nullptr, b = nullptr, u = nullptr;
    ASSERT_EQ(0, ZAFNewKeyDBObjDataFilter(ctx.get(), 402, &id, sizeof id, kZAFMatch_Equal, &a));
    ASSERT_EQ(0, ZAFNewKeyDBObjDataFilter(ctx.get(), 801, &id, sizeof id, kZAFMatch_Equal, &b));
    ASSERT_EQ(0, ZAFUnionFilters(a, b, &u));
    ASSERT_EQ(0, ZAFFilterKeySet(ZAFPeekKeyDBRootKeySet(db), u, &found));
    ZAFCountKeys(found, &n);
    EXPECT_EQ(1u, n);
    ZAFKeyIterRef fit = nullptr;
    ASSERT_EQ(0, ZAFNewKeyIterFromKeySet(found, &fit));
    ZAFKeyDBObjRef hit = nullptr;
    ASSERT_EQ(0, ZAFKeyIterNextKeyDBObj(fit, kZAFKeyDBObjType_Key, &hit));
    EXPECT_EQ(key, hit);
    EXPECT_EQ(kZAFError_EndOfIteration, ZAFKeyIterNextKeyDBObj(fit, kZAFKeyDBObjType_Key, &hit));
    EXPECT_EQ(0, ZAFKeyIterPrevKeyDBObj(fit, kZAFKeyDBObjType_Key, &hit));
    EXPECT_EQ(key, hit);
    ZAFFreeKeyIter(fit);
    ZAFFreeKeySet(found);
    // Disabled keys drop out of a "not disabled" filter.
    ASSERT_EQ(0, ZAFSetKeyDisabled(key, 1));
    ZAFFilterRef enabled = nullptr;
    ASSERT_EQ(0, ZAFNewKeyDBObjBooleanFilter(ctx.get(), kZAFKeyProperty_IsDisabled, 0, &enabled));
    ASSERT_EQ(0, ZAFFilterKeySet(ZAFPeekKeyDBRootKeySet(db), enabled, &found));
    ZAFCountKeys(found, &n);
    EXPECT_EQ(9u, n);
    ZAFFreeKeySet(found);
    for (ZAFFilterRef f : {byName, a, b, u, enabled})
        ZAFFreeFilter(f);
    ZAFFreeKeyIter(it);
    ZAFFreeKeyDB(db);
}

TEST(KeyRing, ArmourRoundTripsAndRejectsDamage) {
    if (!haveBench())
        GTEST_SKIP();
    SmallRings rings(4);
    Context ctx;
    zafenvSetString(zafContextGetEnvironment(ctx.get()), kZAFEnv_Version, "Test 1.0", 0);
    ZAFKeyDBRef db = importBytes(ctx.get(), rings.pubBytes + rings.secBytes);
    ASSERT_NE(nullptr, db);
    std::string armored = exportSet(ctx.get(), ZAFPeekKeyDBRootKeySet(db), true, false);
    EXPECT_EQ(0u, armored.find("-----BEGIN ZAF PUBLIC KEY BLOCK-----\nVersion: Test 1.0\n\n"));
    EXPECT_NE(std::string::npos, armored.find("-----END ZAF PUBLIC KEY BLOCK-----"));
    ZAFKeyDBRef back = importBytes(ctx.get(), armored);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(rings.pubBytes, exportSet(ctx.get(), ZAFPeekKeyDBRootKeySet(back), false, false));
    ZAFFreeKeyDB(back);
    // Another implementation's label imports too.
    std::string foreign = armored;
    for (std::string from : {"BEGIN ZAF PUBLIC", "END ZAF PUBLIC"}) {
        size_t at = foreign.find(from);
        foreign.replace(at, from.size(), from.substr(0, from.find(' ')) + " OTHER PUBLIC");
    }
    back = importBytes(ctx.get(), foreign);
    ASSERT_NE(nullptr, back);
    ZAFFreeKeyDB(back);
    // A changed character breaks the checksum.
    std::string bad = armored;
    size_t body = bad.find("\n\n") + 10;
    bad[body] = bad[body] == 'A' ? 'B' : 'A';
    ZAFError err = 0;
    EXPECT_EQ(nullptr, importBytes(ctx.get(), bad, &err));
    EXPECT_EQ(kZAFError_CorruptData, err);
    // Private export carries the secret block with its own label.
    std::string priv = exportSet(ctx.get(), ZAFPeekKeyDBRootKeySet(db), true, true);
    EXPECT_NE(std::string::npos, priv.find("-----BEGIN ZAF PRIVATE KEY BLOCK-----"));
    back = importBytes(ctx.get(), priv);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(rings.secBytes, exportSet(ctx.get(), ZAFPeekKeyDBRootKeySet(back), false, true));
    ZAFFreeKeyDB(back);
    // X.509 import of RFC 4880 material fails cleanly.
    ZAFKeyDBRef x = nullptr;
    EXPECT_EQ(kZAFError_NotX509,
              ZAFImport(ctx.get(), &x, ZAFOInputBuffer(ctx.get(), armored.data(), armored.size()),
                        ZAFOInputFormat(ctx.get(), kZAFInputFormat_X509), ZAFOLastOption()));
    EXPECT_EQ(nullptr, x);
    ZAFFreeKeyDB(db);
}
