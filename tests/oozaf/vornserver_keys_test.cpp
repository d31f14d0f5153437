// Tests of the server facade's key operations on real key rings in a throw-away account's home:
// every change is saved for the next server, the checks and reasons of key pair and subkey
// generation, signing, user ID removal and revocation, photo IDs, import and export, look-ups by
// key ID and the entropy figures.
#include "key_packets.h"
#include "vornserver_test_util.h"

#include <oozaf/filemanager.h>
#include <zaf/zafkeyedit.h>

#include <ctime>
#include <vector>

using namespace oozaf;

namespace {

const char* const kPass = "pw";

std::string jpeg(size_t n) {
    std::string image("\xFF\xD8\xFF\xE0", 4);
    for (size_t i = 0; image.size() < n; ++i)
        image.push_back(static_cast<char>(i * 31));
    return image;
}

CZAFTime daysFromToday(int days) {
    const CZAFTime today = CZAFTime::today();
    return days >= 0 ? today + static_cast<unsigned int>(days) * 86400u
                     : today - static_cast<unsigned int>(-days) * 86400u;
}

class VornServerKeys : public CVornServerFixture {
protected:
    void SetUp() override {
        CVornServerFixture::SetUp();
        if (!m_account)
            return;
        m_server = open();
    }
    void TearDown() override {
        m_server.reset();
        CVornServerFixture::TearDown();
    }

    // Generates a small RSA key pair (or the given type) and returns its short key ID.
    std::string generate(CVornServer& server, const std::string& name, eKeyType type = eKeyTypeRSA,
                         bool signOnly = false, const CZAFTime& expiry = CZAFTime(),
                         const std::string& adk = "") {
        server.generateKeyPair(name, kPass, type, oozaf::kZAFCipherAlgorithm_AES128, 1024, adk,
                               signOnly, expiry);
        const std::string id = findKeyID(server, name);
        EXPECT_FALSE(id.empty()) << name;
        return id;
    }
    std::string generate(const std::string& name, eKeyType type = eKeyTypeRSA,
                         bool signOnly = false) {
        return generate(*m_server, name, type, signOnly);
    }

    // The short key ID of the key whose primary user ID is `name`, or "".
    static std::string findKeyID(CVornServer& server, const std::string& name) {
        std::unique_ptr<CZAFKeySet> keys(server.keyList());
        std::unique_ptr<CZAFIterator> iterator(keys->getIterator());
        CZAFDatabaseObject* object = nullptr;
        while (iterator->next(kZAFKeyDBObjType_Key, object) == 0) {
            std::unique_ptr<CZAFDatabaseObject> owned(object);
            auto* key = static_cast<CZAFKey*>(object);
            if (key->getPrimaryUserIDName() == name)
                return key->getKeyIDString_Short();
        }
        return "";
    }

    static std::unique_ptr<CZAFKey> key(CVornServer& server, const std::string& id) {
        return std::unique_ptr<CZAFKey>(server.getKeyByID(id));
    }
    std::unique_ptr<CZAFKey> key(const std::string& id) { return key(*m_server, id); }

    // The objects of one type under a key (user IDs or subkeys), or the signatures on its
    // primary user ID when `type` is a signature.
    static std::vector<std::unique_ptr<CZAFDatabaseObject>>
    children(CVornServer& server, const std::string& id, int32_t type) {
        std::unique_ptr<CZAFKey> k = key(server, id);
        std::unique_ptr<CZAFIterator> iterator(server.getKeyDB()->getIterator());
        iterator->seek(k.get());
        std::vector<std::unique_ptr<CZAFDatabaseObject>> out;
        CZAFDatabaseObject* object = nullptr;
        if (type == kZAFKeyDBObjType_Signature) {
            std::unique_ptr<CZAFUserID> primary(k->getPrimaryUserID());
            iterator->seek(primary.get());
        }
        while (iterator->next(type, object) == 0)
            out.emplace_back(object);
        return out;
    }
    static std::vector<std::string> userIDNames(CVornServer& server, const std::string& id) {
        std::vector<std::string> names;
        for (auto& object : children(server, id, kZAFKeyDBObjType_UserID))
            names.push_back(static_cast<CZAFUserID*>(object.get())->getName());
        return names;
    }

    ZAFContextRef context() { return m_server->getKeyDB()->getContext().getHandle(); }

    // The key's public key packet as stored (from a binary export).
    std::string publicKeyPacket(const std::string& id) {
        const std::string path = home("key.bin");
        m_server->exportKey(key(id).get(), path, true, oozaf::kZAFExportFormat_Complete, false,
                            false);
        const std::string bytes = read(path);
        return bytes.substr(0, keypackets::split(bytes).at(0).total);
    }

    int import(CVornServer& server, const std::string& bytes, int32_t* code = nullptr) {
        int status = -1;
        const int32_t rc =
            server.importKeyFromBuffer(reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<uint32_t>(bytes.size()), false, false, status);
        if (code != nullptr)
            *code = rc;
        else
            EXPECT_EQ(0, rc);
        return status;
    }

    // The key with a photo user ID whose attribute data is `data`, self-signed.
    void attachPhotoData(const std::string& id, const std::string& data) {
        std::string body;
        body.push_back(static_cast<char>(data.size() + 1));
        body.push_back('\x01');
        body += data;
        std::string bytes = publicKeyPacket(id);
        const std::string keyBody = keypackets::split(bytes).at(0).body;
        bytes += keypackets::packet(17, body);
        bytes += keypackets::packet(2, keypackets::sign(key(id)->getHandle(), kPass, 0x13, keyBody,
                                                        17, body, uint32_t(std::time(nullptr))));
        EXPECT_EQ(0, import(*m_server, bytes));
    }

    // A public key with the key material of `id`, made a day ago under the user ID `name` and
    // self-signed to expire a minute after it was made; its key ID.
    std::string expiredCopy(const std::string& id, const std::string& name) {
        std::string body = keypackets::split(publicKeyPacket(id)).at(0).body;
        const uint32_t made = uint32_t(std::time(nullptr)) - 86400;
        body.replace(1, 4, keypackets::be32(made));
        std::string sig = keypackets::sign(key(id)->getHandle(), kPass, 0x13, body, 13, name, made,
                                           keypackets::subpacket(9, keypackets::be32(60)));
        // The issuer (unhashed, after the hashed area) becomes the new key's ID: the last eight
        // bytes of its fingerprint.
        auto sha1 = Botan::HashFunction::create_or_throw("SHA-1");
        sha1->update(std::string{char(0x99), char(body.size() >> 8), char(body.size())} + body);
        const Botan::secure_vector<uint8_t> fingerprint = sha1->final();
        const size_t hashedSize = (size_t(uint8_t(sig[4])) << 8) | uint8_t(sig[5]);
        sig.replace(6 + hashedSize + 4, 8, reinterpret_cast<const char*>(&fingerprint[12]), 8);
        const std::string bytes =
            keypackets::packet(6, body) + keypackets::packet(13, name) + keypackets::packet(2, sig);
        EXPECT_EQ(0, import(*m_server, bytes));
        return findKeyID(*m_server, name);
    }

    std::string orphans() {
        std::ostringstream report;
        m_server->getFileManager().printTempFilenames(report);
        return report.str();
    }

    CServerPtr m_server;
};

template <class E, class F> void expectReason(eReason reason, F&& f) {
    auto e = expectThrow<E>(std::forward<F>(f));
    ASSERT_TRUE(e);
    EXPECT_EQ(reason, e->getReason()) << e->getDetailedMessage();
}

// The root of an operation's exception, which must be a T.
template <class T, class E> const T* causeOf(const std::unique_ptr<E>& e) {
    EXPECT_TRUE(e);
    return e ? dynamic_cast<const T*>(e->getRoot()) : nullptr;
}

TEST_F(VornServerKeys, EveryChangeIsSavedForTheNextServer) {
    const std::string alice = generate("Alice <alice@example.com>");
    const std::string bob = generate("Bob <bob@example.com>");
    EXPECT_EQ(1u, children(*open(), alice, kZAFKeyDBObjType_SubKey).size());

    m_server->generateSubkey(alice, kPass, 1024, CZAFTime::now(), CZAFTime());
    EXPECT_EQ(2u, children(*open(), alice, kZAFKeyDBObjType_SubKey).size());

    const std::size_t before = children(*open(), alice, kZAFKeyDBObjType_Signature).size();
    m_server->signKey(key(alice).get(), key(bob).get(), eSigTypeExportable, "", kPass, 0,
                      CZAFTime());
    EXPECT_EQ(before + 1, children(*open(), alice, kZAFKeyDBObjType_Signature).size());

    m_server->addUserID(alice, "Alice at Work", kPass);
    EXPECT_EQ(2u, userIDNames(*open(), alice).size());
    m_server->removeUserID(alice, "Alice at Work", false, false);
    EXPECT_EQ(std::vector<std::string>{"Alice <alice@example.com>"}, userIDNames(*open(), alice));

    m_server->revokeKey(alice, alice, kPass);
    EXPECT_TRUE(key(*open(), alice)->isRevoked());

    CZAFKey* doomed = m_server->getKeyByID(bob);
    m_server->removeKey(doomed);
    EXPECT_EQ(nullptr, doomed);
    CServerPtr later = open();
    auto e = expectThrow<CZAFKeyNotFoundException>([&] { later->getKeyByID(bob); });
    EXPECT_TRUE(e);
}

TEST_F(VornServerKeys, KeyPairGenerationChecksItsArgumentsInOrder) {
    expectReason<CZAFKeyGenException>(eReasonExpiryToday, [&] {
        generate(*m_server, "Today", eKeyTypeRSA, false, CZAFTime::now());
    });
    // Sign-only conflicts are found before anything is looked up or counted.
    expectReason<CZAFKeyGenException>(eReasonSignOnlyADK, [&] {
        m_server->generateKeyPair("x", kPass, eKeyTypeRSA, oozaf::kZAFCipherAlgorithm_AES128, 1,
                                  "nobody", true, CZAFTime());
    });
    expectReason<CZAFKeyGenException>(eReasonSignOnlyLegacy,
                                      [&] { generate(*m_server, "x", eKeyTypeRSALegacy, true); });
    const struct {
        eKeyType type;
        uint16_t size;
    } badSizes[] = {{eKeyTypeRSALegacy, 4096},
                    {eKeyTypeDHDSS, 1000},
                    {eKeyTypeRSA, 512},
                    {eKeyTypeRSA, 4097},
                    {eKeyTypeDHDSS, 8192}};
    for (const auto& bad : badSizes) {
        SCOPED_TRACE(bad.size);
        expectReason<CZAFKeyGenException>(eReasonKeySize, [&] {
            m_server->generateKeyPair("x", kPass, bad.type, oozaf::kZAFCipherAlgorithm_AES128,
                                      bad.size, "", false, CZAFTime());
        });
    }
    expectReason<CZAFKeyGenException>(eReasonADKNotFound, [&] {
        generate(*m_server, "x", eKeyTypeRSA, false, CZAFTime(), "nobody");
    });

    generate("Sign Only", eKeyTypeDHDSS, true);
    generate("Legacy Key", eKeyTypeRSALegacy);
    const std::string disabled = generate("Disabled Key");
    ASSERT_EQ(0, ZAFSetKeyDisabled(key(disabled)->getHandle(), 1));
    m_server->getKeyDB()->flush();
    const std::string adk = generate("Company ADK");
    const std::string expired = expiredCopy(adk, "Expired ADK");
    ASSERT_TRUE(key(expired)->isExpired());

    const struct {
        const char* pattern;
        eKeyType type;
        eReason reason;
    } badADKs[] = {{"Sign Only", eKeyTypeRSA, eReasonADKSignOnly},
                   {"Legacy Key", eKeyTypeRSA, eReasonADKType},
                   {"Disabled Key", eKeyTypeRSA, eReasonADKNotFound},
                   // Named by its key ID, a disabled key is no more eligible.
                   {disabled.c_str(), eKeyTypeRSA, eReasonADKNotFound},
                   // So is an expired one, rather than being called sign-only.
                   {expired.c_str(), eKeyTypeRSA, eReasonADKNotFound},
                   {"Company ADK", eKeyTypeRSALegacy, eReasonLegacyADK}};
    for (const auto& bad : badADKs) {
        SCOPED_TRACE(bad.pattern);
        expectReason<CZAFKeyGenException>(bad.reason, [&] {
            generate(*m_server, "x", bad.type, false, CZAFTime(), bad.pattern);
        });
    }
    EXPECT_EQ("", findKeyID(*m_server, "x")) << "a refused key must not be made";

    const std::string withADK =
        generate(*m_server, "Employee", eKeyTypeRSA, false, daysFromToday(1), adk);
    CServerPtr later = open();
    std::unique_ptr<CZAFKey> employee = key(*later, withADK);
    EXPECT_EQ(std::vector<std::string>{adk}, employee->getADKs());
    EXPECT_EQ(daysFromToday(1), employee->getExpirationTime().getMidnight());
    EXPECT_EQ(1u, children(*later, withADK, kZAFKeyDBObjType_SubKey).size());
}

TEST_F(VornServerKeys, SubkeyDatesAndMastersAreChecked) {
    m_server->generateKeyPair("Short Lived", kPass, eKeyTypeRSA, oozaf::kZAFCipherAlgorithm_AES128,
                              1024, "", true, daysFromToday(3));
    const std::string master = findKeyID(*m_server, "Short Lived");
    const std::string legacy = generate("Legacy Master", eKeyTypeRSALegacy);

    expectReason<CZAFSubkeyGenException>(eReasonExpiryToday, [&] {
        m_server->generateSubkey(master, kPass, 1024, CZAFTime::now(), CZAFTime::now());
    });
    expectReason<CZAFSubkeyGenException>(eReasonExpiryBeforeStart, [&] {
        m_server->generateSubkey(master, kPass, 1024, daysFromToday(2), daysFromToday(2));
    });
    expectReason<CZAFSubkeyGenException>(eReasonExpiryAfterMaster, [&] {
        m_server->generateSubkey(master, kPass, 1024, CZAFTime::now(), daysFromToday(4));
    });
    expectReason<CZAFSubkeyGenException>(eReasonLegacySubkey, [&] {
        m_server->generateSubkey(legacy, kPass, 1024, CZAFTime::now(), CZAFTime());
    });
    expectReason<CZAFSubkeyGenException>(
        eReasonLegacySubkey, [&] { m_server->neededEntropyForSubkey(key(legacy).get(), 1024); });
    expectReason<CZAFSubkeyGenException>(eReasonKeySize, [&] {
        m_server->generateSubkey(master, kPass, 512, CZAFTime::now(), CZAFTime());
    });
    // 1970-01-01 reads as "never", which no subkey can start at.
    auto e = expectThrow<CZAFSubkeyGenException>([&] {
        m_server->generateSubkey(master, kPass, 1024, CZAFTime::createFromYMD("1970-01-01"),
                                 CZAFTime());
    });
    const auto* badTime = causeOf<CZAFSDKException>(e);
    ASSERT_NE(nullptr, badTime);
    EXPECT_EQ(kZAFError_BadTime, badTime->getCode());
    EXPECT_EQ(0u, children(*m_server, master, kZAFKeyDBObjType_SubKey).size());

    m_server->generateSubkey(master, kPass, 1024, CZAFTime::now(), daysFromToday(3));
    CServerPtr later = open();
    auto subkeys = children(*later, master, kZAFKeyDBObjType_SubKey);
    ASSERT_EQ(1u, subkeys.size());
    EXPECT_EQ(daysFromToday(3),
              static_cast<CZAFSubKey*>(subkeys[0].get())->getExpirationTime().getMidnight());
}

TEST_F(VornServerKeys, SignatureDepthFollowsTheSignatureType) {
    const std::string signer = generate("Signer");
    const std::string meta = generate("Meta Target");
    const std::string plain = generate("Plain Target");
    auto sign = [&](const std::string& target, eSigType type, unsigned int depth,
                    const CZAFTime& expiry = CZAFTime(), const char* pass = kPass) {
        m_server->signKey(key(target).get(), key(signer).get(), type, "", pass, depth, expiry);
    };
    const struct {
        eSigType type;
        unsigned int depth;
    } refused[] = {
        {eSigTypeMeta, 9}, {eSigTypeMeta, 1}, {eSigTypeIntroducer, 9}, {eSigTypeIntroducer, 1000}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.depth);
        expectReason<CZAFKeySignException>(eReasonSigDepth, [&] { sign(meta, r.type, r.depth); });
    }
    expectReason<CZAFKeySignException>(eReasonExpiryToday,
                                       [&] { sign(meta, eSigTypeExportable, 0, CZAFTime::now()); });
    auto wrong = expectThrow<CZAFKeySignException>(
        [&] { sign(meta, eSigTypeExportable, 0, CZAFTime(), "wrong"); });
    const auto* code = causeOf<CZAFSDKException>(wrong);
    ASSERT_NE(nullptr, code);
    EXPECT_EQ(kZAFError_BadPassphrase, code->getCode());

    sign(meta, eSigTypeMeta, 0);
    sign(plain, eSigTypeExportable, 5);
    CServerPtr later = open();
    auto depthBySigner = [&](const std::string& target) {
        for (auto& object : children(*later, target, kZAFKeyDBObjType_Signature)) {
            auto* signature = static_cast<CZAFSignature*>(object.get());
            if (signature->getSignerID(false) == signer)
                return signature->getTrustDepth();
        }
        return -1;
    };
    EXPECT_EQ(2, depthBySigner(meta));
    EXPECT_EQ(0, depthBySigner(plain));
}

TEST_F(VornServerKeys, RevocationNeedsTheKeyItselfOrADesignatedRevoker) {
    const std::string alice = generate("Alice");
    const std::string bob = generate("Bob");
    const std::string carol = generate("Carol");

    auto wrong = expectThrow<CZAFKeyRevocationException>(
        [&] { m_server->revokeKey(alice, alice, "wrong"); });
    const auto* code = causeOf<CZAFSDKException>(wrong);
    ASSERT_NE(nullptr, code);
    EXPECT_EQ(kZAFError_BadPassphrase, code->getCode());
    EXPECT_FALSE(key(alice)->isRevoked());

    // Bob's secret part is held, but Alice is not his designated revoker.
    expectReason<CZAFKeyRevocationException>(eReasonNotDesignatedRevoker,
                                             [&] { m_server->revokeKey(bob, alice, kPass); });
    ASSERT_EQ(0, ZAFAddRevocationKey(key(carol)->getHandle(), key(alice)->getHandle(),
                                     ZAFOPassphrase(context(), kPass), ZAFOLastOption()));
    m_server->getKeyDB()->flush();
    m_server->revokeKey(carol, alice, kPass);
    EXPECT_TRUE(key(*open(), carol)->isRevoked());

    m_server->revokeKey(alice, alice, kPass);
    expectReason<CZAFKeyRevocationException>(eReasonAlreadyRevoked,
                                             [&] { m_server->revokeKey(alice, alice, kPass); });

    // A key held only as a public key.
    const std::string dave = generate("Dave");
    const std::string exported = home("dave.asc");
    m_server->exportKey(key(dave).get(), exported, true, oozaf::kZAFExportFormat_Complete, false,
                        true);
    CZAFKey* doomed = m_server->getKeyByID(dave);
    m_server->removeKey(doomed);
    EXPECT_EQ(0, import(*m_server, read(exported)));
    ASSERT_FALSE(key(dave)->isSecret());
    expectReason<CZAFKeyRevocationException>(eReasonNotDesignatedRevoker,
                                             [&] { m_server->revokeKey(dave, bob, kPass); });
}

TEST_F(VornServerKeys, AKeyDeclaredNotRevocableIsRefused) {
    const std::string eve = generate("Eve");
    // A newer self-certification of Eve's user ID whose hashed area says "not revocable".
    std::string bytes = publicKeyPacket(eve);
    const std::string body = keypackets::split(bytes).at(0).body;
    bytes += keypackets::packet(13, "Eve");
    bytes +=
        keypackets::packet(2, keypackets::sign(key(eve)->getHandle(), kPass, 0x13, body, 13, "Eve",
                                               uint32_t(std::time(nullptr)) + 60,
                                               keypackets::subpacket(7, std::string(1, '\0'))));
    EXPECT_EQ(0, import(*m_server, bytes));
    ASSERT_FALSE(key(eve)->isRevocable());

    expectReason<CZAFKeyRevocationException>(eReasonNotRevocable,
                                             [&] { m_server->revokeKey(eve, eve, kPass); });
}

TEST_F(VornServerKeys, UserIDRemovalMatchesExactlyOrBySubstring) {
    const std::string single = generate("Only One");
    expectReason<CZAFKeyEditUserIDRemoveException>(
        eReasonLastUserID, [&] { m_server->removeUserID(single, "Only One", false, false); });

    const std::string carol = generate("Carol");
    for (const char* name : {"Carol Work", "Carol Home", "Dan"})
        m_server->addUserID(carol, name, kPass);
    ASSERT_EQ(4u, userIDNames(*m_server, carol).size());

    expectReason<CZAFKeyEditUserIDRemoveException>(
        eReasonUserIDNotFound, [&] { m_server->removeUserID(carol, "Car", false, false); });
    expectReason<CZAFKeyEditUserIDRemoveException>(
        eReasonUserIDNotFound, [&] { m_server->removeUserID(carol, "carol", true, false); });
    expectReason<CZAFKeyEditUserIDRemoveException>(
        eReasonUserIDAmbiguous, [&] { m_server->removeUserID(carol, "Carol ", true, false); });

    // "Carol" is contained in three user IDs and equal to one: only that one goes.
    m_server->removeUserID(carol, "Carol", true, false);
    EXPECT_EQ((std::vector<std::string>{"Carol Work", "Carol Home", "Dan"}),
              userIDNames(*open(), carol));

    m_server->removeUserID(carol, "Work", true, true);
    EXPECT_EQ((std::vector<std::string>{"Carol Home", "Dan"}), userIDNames(*open(), carol));
    expectReason<CZAFKeyEditUserIDRemoveException>(
        eReasonLastUserID, [&] { m_server->removeUserID(carol, "", true, true); });

    // Photo IDs are neither matched nor counted.
    const std::string image = jpeg(300);
    ASSERT_EQ(0, ZAFAddPhotoID(key(carol)->getHandle(), image.data(), image.size(),
                               ZAFOPassphrase(context(), kPass), ZAFOLastOption()));
    m_server->removeUserID(carol, "Dan", false, false);
    expectReason<CZAFKeyEditUserIDRemoveException>(
        eReasonLastUserID, [&] { m_server->removeUserID(carol, "Carol Home", false, false); });
    expectReason<CZAFKeyEditUserIDRemoveException>(
        eReasonUserIDNotFound, [&] { m_server->removeUserID(carol, "photograph", false, false); });
}

TEST_F(VornServerKeys, PhotoIDsGiveTheImageWithoutItsHeader) {
    const std::string plain = generate("No Photo");
    expectReason<CZAFPhotoIDExportException>(eReasonNoPhotoID, [&] {
        std::string image;
        m_server->exportPhotoID(plain, image);
    });

    const std::string pictured = generate("Pictured");
    const std::string image = jpeg(700);
    ASSERT_EQ(0, ZAFAddPhotoID(key(pictured)->getHandle(), image.data(), image.size(),
                               ZAFOPassphrase(context(), kPass), ZAFOLastOption()));
    std::string out;
    m_server->exportPhotoID(pictured, out);
    EXPECT_EQ(image, out);

    // Photo data shorter than the image header holds no image.
    const std::string shortPhoto = generate("Short Photo");
    attachPhotoData(shortPhoto, "\x10\x00\x01\x01\x00");
    std::unique_ptr<CZAFUserID> photo(key(shortPhoto)->getPhotoID());
    ASSERT_TRUE(photo) << "the crafted photo ID did not reach the key";
    expectReason<CZAFPhotoIDExportException>(eReasonNoPhotoID,
                                             [&] { m_server->exportPhotoID(shortPhoto, out); });

    const std::string headerOnly = generate("Header Only");
    attachPhotoData(headerOnly, std::string("\x10\x00\x01\x01", 4) + std::string(12, '\0'));
    out = "stale";
    m_server->exportPhotoID(headerOnly, out);
    EXPECT_EQ("", out);
}

TEST_F(VornServerKeys, ImportsSaveEveryUpdateAndReportWhenNothingChanged) {
    const std::string alice = generate("Alice");
    const std::string bob = generate("Bob");
    const std::string exported = home("alice.asc");
    auto exportAlice = [&] {
        m_server->exportKey(key(alice).get(), exported, true, oozaf::kZAFExportFormat_Complete,
                            false, true);
        return read(exported);
    };

    EXPECT_EQ(2, import(*m_server, exportAlice())) << "the same key again changes nothing";
    // What the import did to each key of its input.
    auto counts = [](const CVornServer& server) {
        const CVornServer::SImportCounts& c = server.getLastImportCounts();
        return std::vector<unsigned int>{c.newKeys, c.changed, c.unchanged};
    };
    EXPECT_EQ((std::vector<unsigned int>{0, 0, 1}), counts(*m_server));

    // A second key store of the same account.
    write(home("zaf.env"), "ZAFPATH=" + home("other") + "\n");
    CServerPtr other = open();
    EXPECT_EQ(0, import(*other, exportAlice()));
    EXPECT_EQ((std::vector<unsigned int>{1, 0, 0}), counts(*other));
    EXPECT_EQ(2, import(*other, exportAlice()));
    EXPECT_NE("", findKeyID(*open(), "Alice"));

    auto signaturesOnAlice = [&] {
        return children(*open(), alice, kZAFKeyDBObjType_Signature).size();
    };
    const std::size_t before = signaturesOnAlice();
    m_server->signKey(key(alice).get(), key(bob).get(), eSigTypeExportable, "", kPass, 0,
                      CZAFTime());
    EXPECT_EQ(0, import(*other, exportAlice())) << "a new signature is news";
    EXPECT_EQ((std::vector<unsigned int>{0, 1, 0}), counts(*other));
    EXPECT_EQ(before + 1, signaturesOnAlice());

    m_server->addUserID(alice, "Alice Again", kPass);
    EXPECT_EQ(0, import(*other, exportAlice()));
    EXPECT_EQ(2u, userIDNames(*open(), alice).size());

    m_server->revokeKey(alice, alice, kPass);
    EXPECT_EQ(0, import(*other, exportAlice())) << "a revocation is news";
    EXPECT_TRUE(key(*open(), alice)->isRevoked());
    EXPECT_EQ(2, import(*other, exportAlice()));

    int32_t code = 0;
    EXPECT_EQ(2, import(*other, "this is no key material", &code));
    EXPECT_NE(0, code);
    EXPECT_EQ((std::vector<unsigned int>{0, 0, 0}), counts(*other));
}

TEST_F(VornServerKeys, ImportKeepsTheNewestHundredCertificationsByStrangers) {
    const std::string alice = generate("Alice");
    const std::string bob = generate("Bob");
    m_server->signKey(key(alice).get(), key(bob).get(), eSigTypeExportable, "", kPass, 0,
                      CZAFTime());
    const std::size_t own = children(*m_server, alice, kZAFKeyDBObjType_Signature).size();
    const std::string path = home("key.pkr");
    auto exported = [&](const std::string& id) {
        m_server->exportKey(key(id).get(), path, true, oozaf::kZAFExportFormat_Complete, false,
                            false);
        return read(path);
    };
    const std::string bobKey = exported(bob);
    const std::string flooded = keypackets::floodedKey(exported(alice), 250, 1600000000);

    // A second key store that holds Bob: his certification is kept beside the newest hundred.
    write(home("zaf.env"), "ZAFPATH=" + home("other") + "\n");
    CServerPtr other = open();
    EXPECT_EQ(0, import(*other, bobKey));
    EXPECT_EQ(0u, other->getLastImportDroppedCertifications());
    EXPECT_EQ(0, import(*other, flooded));
    EXPECT_EQ(150u, other->getLastImportDroppedCertifications());
    EXPECT_EQ(own + 100, children(*open(), alice, kZAFKeyDBObjType_Signature).size());
    EXPECT_EQ(2, import(*other, flooded)) << "the dropped ones are no news either";
}

TEST_F(VornServerKeys, ExportsLeaveNoTemporaryFileBehind) {
    const std::string alice = generate("Alice");
    const std::string target = home("alice.asc");
    m_server->exportKey(key(alice).get(), target, true, oozaf::kZAFExportFormat_Complete, false,
                        true);
    EXPECT_EQ(0u, read(target).find("-----BEGIN ZAF PUBLIC KEY BLOCK-----"));
    m_server->exportKey(key(alice).get(), target, true, oozaf::kZAFExportFormat_Complete, true,
                        true);
    EXPECT_EQ(0u, read(target).find("-----BEGIN ZAF PRIVATE KEY BLOCK-----"));

    auto e = expectThrow<CZAFKeyExportException>([&] {
        m_server->exportKey(key(alice).get(), home("missing/alice.asc"), true,
                            oozaf::kZAFExportFormat_Complete, true, true);
    });
    EXPECT_NE(nullptr, causeOf<CZAFFileOpenException>(e));
    EXPECT_EQ("No orphan temporary files found.\n", orphans());
    for (const auto& entry :
         std::filesystem::directory_iterator(m_server->getFileManager().getTempDirectory())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("zaftemp.$", 0) == 0 &&
            entry.status().type() == std::filesystem::file_type::regular) {
            struct stat info {};
            stat(entry.path().c_str(), &info);
            EXPECT_NE(m_account->uid(), info.st_uid) << "left behind: " << name;
        }
    }
}

TEST_F(VornServerKeys, KeyIDsAreLookedUpIgnoringCaseAndMissingOnesAreCauses) {
    const std::string alice = generate("Alice");
    std::string lower = alice;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(alice, key(lower)->getKeyIDString_Short());

    const std::string missing = "0xDEADBEEF";
    EXPECT_TRUE(expectThrow<CZAFKeyNotFoundException>([&] { m_server->getKeyByID(missing); }));
    // The long ID names the key too, and the new key's long ID is what generation reported.
    EXPECT_EQ(alice, key(key(alice)->getKeyIDString_Long())->getKeyIDString_Short());
    EXPECT_EQ(key(alice)->getKeyIDString_Long(), m_server->getLastGeneratedKeyID());
    EXPECT_TRUE(expectThrow<CZAFKeyNotFoundException>(
        [&] { m_server->getKeyByID("0x00000000" + alice.substr(2)); }));
    std::string image;
    EXPECT_NE(nullptr, causeOf<CZAFKeyNotFoundException>(expectThrow<CZAFPhotoIDExportException>(
                           [&] { m_server->exportPhotoID(missing, image); })));
    EXPECT_NE(nullptr, causeOf<CZAFKeyNotFoundException>(expectThrow<CZAFKeyEditUserIDAddException>(
                           [&] { m_server->addUserID(missing, "x", kPass); })));
    EXPECT_NE(nullptr,
              causeOf<CZAFKeyNotFoundException>(expectThrow<CZAFKeyEditUserIDRemoveException>(
                  [&] { m_server->removeUserID(missing, "x", false, false); })));
    EXPECT_NE(nullptr, causeOf<CZAFKeyNotFoundException>(expectThrow<CZAFKeyRevocationException>(
                           [&] { m_server->revokeKey(alice, missing, kPass); })));
    EXPECT_NE(nullptr, causeOf<CZAFKeyNotFoundException>(expectThrow<CZAFSubkeyGenException>([&] {
                  m_server->generateSubkey(missing, kPass, 1024, CZAFTime::now(), CZAFTime());
              })));
    // An ADK pattern in key ID form that cannot be a key ID.
    auto e = expectThrow<CZAFKeyGenException>([&] {
        m_server->generateKeyPair("x", kPass, eKeyTypeRSA, oozaf::kZAFCipherAlgorithm_AES128, 1024,
                                  "0x", false, CZAFTime());
    });
    EXPECT_NE(nullptr, causeOf<CZAFSDKException>(e));
}

TEST_F(VornServerKeys, EllipticCurveKeyPairsAreNamedByTheirCurve) {
    struct SCase {
        uint16_t size;
        oozaf::ZAFPublicKeyAlgorithm master;
        int32_t masterBits;
        const char* words;
    };
    const SCase cases[] = {{255, oozaf::kZAFPublicKeyAlgorithm_EdDSA, 256,
                            "an Ed25519 key with a Curve25519 encryption subkey"},
                           {256, oozaf::kZAFPublicKeyAlgorithm_ECSign, 256,
                            "an ECDSA P-256 key with an ECDH P-256 encryption subkey"},
                           {521, oozaf::kZAFPublicKeyAlgorithm_ECSign, 521,
                            "an ECDSA P-521 key with an ECDH P-521 encryption subkey"}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(c.words, CZAFKey::describeKeyPair(eKeyTypeECC, c.size, false));
        const std::string name = "Curve " + std::to_string(c.size);
        m_server->generateKeyPair(name, kPass, eKeyTypeECC, oozaf::kZAFCipherAlgorithm_AES256,
                                  c.size, "", false, CZAFTime());
        const std::string id = findKeyID(*m_server, name);
        ASSERT_FALSE(id.empty());
        auto k = key(id);
        EXPECT_EQ(c.master, k->getAlg());
        EXPECT_EQ(c.masterBits, k->getSize());
        EXPECT_TRUE(k->canEncrypt());
        auto subkeys = children(*m_server, id, kZAFKeyDBObjType_SubKey);
        ASSERT_EQ(1u, subkeys.size());
        // An ECDH subkey on the same curve (X25519 under Ed25519: 256 bits as well).
        EXPECT_EQ(c.masterBits, static_cast<CZAFSubKey*>(subkeys[0].get())->getSize());
        // A second subkey: on the key's own curve only (anything for Ed25519 keys, whose
        // subkeys are always X25519).
        if (c.master == oozaf::kZAFPublicKeyAlgorithm_ECSign) {
            expectReason<CZAFSubkeyGenException>(eReasonKeySize, [&] {
                m_server->generateSubkey(id, kPass, 384, CZAFTime::now(), CZAFTime());
            });
        }
        m_server->generateSubkey(id, kPass, c.size, CZAFTime::now(), CZAFTime());
        EXPECT_EQ(2u, children(*m_server, id, kZAFKeyDBObjType_SubKey).size());
    }
    // Sizes that name no curve; the entropy of a curve is one secret as long as it.
    for (uint16_t bad : {254, 300, 512, 1024})
        expectReason<CZAFKeyGenException>(
            eReasonKeySize, [&] { m_server->neededEntropyForKeyPair(eKeyTypeECC, bad); });
    EXPECT_EQ((256u + 256u) / 8, m_server->neededEntropyForKeyPair(eKeyTypeECC, 255));
    EXPECT_EQ((384u + 384u) / 8, m_server->neededEntropyForKeyPair(eKeyTypeECC, 384));
    // What the other types make, as they are described.
    EXPECT_EQ("a 1024-bit DSA key with a 2048-bit ElGamal encryption subkey",
              CZAFKey::describeKeyPair(eKeyTypeDHDSS, 2048, false));
    EXPECT_EQ("a 1024-bit DSA key", CZAFKey::describeKeyPair(eKeyTypeDHDSS, 2048, true));
}

TEST_F(VornServerKeys, EntropyFiguresFollowTheKeyType) {
    bool present = false, canGenerate = false, bsafe = true, rsaref = true, capi = true,
         own = false;
    std::string description = "stale";
    m_server->getRSAStatus(present, canGenerate, bsafe, rsaref, capi, own, description);
    EXPECT_TRUE(present);
    EXPECT_TRUE(canGenerate);
    EXPECT_FALSE(bsafe || rsaref || capi);
    EXPECT_TRUE(own);
    EXPECT_EQ("", description);

    EXPECT_EQ(128u, m_server->neededEntropyForKeyPair(eKeyTypeRSALegacy, 1024));
    EXPECT_EQ(256u, m_server->neededEntropyForKeyPair(eKeyTypeRSA, 1024));
    EXPECT_EQ(1024u, m_server->neededEntropyForKeyPair(eKeyTypeRSA, 4096));
    // DSA 1024: seed and secret of 160 bits; ElGamal from a well-known group: its secret.
    EXPECT_EQ((320u + 256u) / 8, m_server->neededEntropyForKeyPair(eKeyTypeDHDSS, 2048));
    expectReason<CZAFKeyGenException>(
        eReasonKeySize, [&] { m_server->neededEntropyForKeyPair(eKeyTypeDHDSS, 1000); });

    const std::string alice = generate("Alice");
    EXPECT_EQ(128u, m_server->neededEntropyForSubkey(key(alice).get(), 1024));
    expectReason<CZAFSubkeyGenException>(
        eReasonKeySize, [&] { m_server->neededEntropyForSubkey(key(alice).get(), 8192); });

    EXPECT_TRUE(m_server->hasRNG());
    EXPECT_GE(m_server->reserveEntropy(0), 4096u);
}

} // namespace
