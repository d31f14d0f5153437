// The key generation, entropy, editing, import, export and photo requests of a real orxgui, over
// the secure channel, on the rings of throw-away accounts.
#include "listener_harness.h"
#include "ring_builder.h"
#include "test_account.h"

#include <oozaf/time.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <vector>

using namespace orxtest;
using vornadmin::SReply;
using vornadmin::SXmlElement;

namespace {

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(300, 'J') + "\xFF\xD9";

std::string day(int fromToday) {
    const oozaf::CZAFTime today = oozaf::CZAFTime::today();
    return (today + static_cast<unsigned int>(fromToday) * 86400u).formatYMD(false);
}

class ListenerKeyRequests : public ::testing::Test {
protected:
    void SetUp() override {
        m_user = TestAccount::create("orxkr");
        if (!m_user)
            GTEST_SKIP() << TestAccount::skipReason();
        // Temporary files of the daemon land here, so that leftovers can be seen.
        std::filesystem::permissions(m_tmp.path(), std::filesystem::perms(01777));
    }

    // Starts the daemon and logs the user in.
    void start(std::map<std::string, std::string> environment = {}) {
        SListenerOptions options;
        environment["TMPDIR"] = m_tmp.path();
        environment["TMP"] = m_tmp.path();
        options.environment = environment;
        m_daemon = std::make_unique<CListenerProcess>(options);
        ASSERT_TRUE(m_daemon->start());
        m_session = login(*m_user);
    }
    std::unique_ptr<vornadmin::CAdminConnection> login(const TestAccount& user) {
        auto connection = m_daemon->connect();
        EXPECT_TRUE(connection->isSecure());
        loginOK(*connection, user.name(), user.password());
        return connection;
    }

    // Builds the user's rings with the toolkit before the daemon starts.
    void buildRings(const std::function<void(CRingBuilder&)>& build) {
        const std::string dir = m_user->file(".zaf");
        std::filesystem::create_directories(dir);
        {
            CRingBuilder ring(dir);
            build(ring);
            ring.flush();
        }
        for (const char* name : {"", "/pubring.pkr", "/secring.skr"})
            ASSERT_EQ(0, ::chown((dir + name).c_str(), m_user->uid(), m_user->gid()));
    }

    SReply ask(const SXmlElement& command) { return ask(*m_session, command); }
    static SReply ask(vornadmin::CAdminConnection& connection, const SXmlElement& command) {
        return request(connection, command);
    }

    std::vector<SXmlElement> keys(vornadmin::CAdminConnection& connection) {
        const SReply reply = ask(connection, vornadmin::gKeysSummaryRequest());
        EXPECT_EQ(0, reply.rc) << reply.xml;
        return reply.body() != nullptr ? reply.body()->children : std::vector<SXmlElement>();
    }
    // The key whose primary user ID is `name`; when there is none, an element named "missing"
    // with the four empty lists of a key.
    SXmlElement key(const std::string& name) {
        for (const SXmlElement& key : keys(*m_session))
            for (const SXmlElement& userID : key.children[0].children)
                if (userID.get("primary") == "yes" && userID.get("name") == name)
                    return key;
        SXmlElement missing("missing");
        for (const char* list : {"userids", "subkeys", "revokers", "adks"})
            missing.add(SXmlElement(list));
        return missing;
    }
    std::vector<std::string> userIDs(const std::string& id) {
        std::vector<std::string> names;
        for (const SXmlElement& key : keys(*m_session))
            if (key.get("id") == id)
                for (const SXmlElement& userID : key.children[0].children)
                    names.push_back(userID.get("name"));
        return names;
    }

    static void expectFailure(const SReply& reply, int rc, const std::string& text) {
        EXPECT_EQ(rc, reply.rc) << reply.xml;
        EXPECT_NE(std::string::npos, reply.error.find(text)) << reply.error;
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_tmp.path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::unique_ptr<TestAccount> m_user;
    ZafTempDir m_tmp;
    std::unique_ptr<CListenerProcess> m_daemon;
    std::unique_ptr<vornadmin::CAdminConnection> m_session;
};

vornadmin::SKeyGenParams keyGen(const std::string& name, const std::string& type, unsigned int size,
                                const std::string& expiry = "") {
    vornadmin::SKeyGenParams params;
    params.name = name;
    params.passphrase = "pass phrase";
    params.type = type;
    params.size = size;
    params.expiry = expiry;
    return params;
}

TEST_F(ListenerKeyRequests, GeneratesEachKeyTypeWithAndWithoutExpiry) {
    start();
    struct SCase {
        const char* type;
        unsigned int size;
        const char* alg;
        const char* masterSize;
        bool subkey;
        const char* subkeySize;
    };
    const SCase cases[] = {{"RSA", 2048, "RSA", "2048", true, "2048"},
                           {"RSA-Legacy", 1024, "RSA", "1024", false, ""},
                           {"DSS", 2048, "DSS", "1024", true, "2048"},
                           {"ECC", 255, "EdDSA", "256", true, "256"},
                           {"ECC", 384, "ECs", "384", true, "384"}};
    for (const SCase& c : cases) {
        for (const std::string& expiry : {std::string(), day(40)}) {
            const std::string name = std::string(c.type) + " " + std::to_string(c.size) + " " +
                                     expiry + " <k@example.org>";
            const SReply reply =
                ask(vornadmin::gKeyGenRequest(keyGen(name, c.type, c.size, expiry)));
            ASSERT_EQ(0, reply.rc) << reply.xml;
            const SXmlElement k = key(name);
            ASSERT_EQ("key", k.name) << name;
            // The reply names the new key as the summary does.
            ASSERT_NE(nullptr, reply.body());
            EXPECT_EQ(k.get("id"), reply.body()->get("id"));
            EXPECT_EQ(k.get("idfull"), reply.body()->get("idfull"));
            EXPECT_EQ(c.alg, k.get("alg"));
            EXPECT_EQ(c.masterSize, k.get("size"));
            EXPECT_EQ("yes", k.get("secret"));
            EXPECT_EQ(expiry.empty() ? "N/A" : expiry, k.get("expiration-time"));
            const std::vector<SXmlElement>& subkeys = k.children[1].children;
            ASSERT_EQ(c.subkey ? 1u : 0u, subkeys.size()) << name;
            if (c.subkey) {
                EXPECT_EQ(c.subkeySize, subkeys[0].get("size"));
                EXPECT_EQ(expiry.empty() ? "N/A" : expiry, subkeys[0].get("expiration-time"));
            }
        }
    }
    EXPECT_EQ(10u, keys(*m_session).size());

    expectFailure(ask(vornadmin::gKeyGenRequest(keyGen("Today", "RSA", 1024, day(0)))), 8,
                  "Expiry date must be later than today");
    expectFailure(ask(vornadmin::gKeyGenRequest(keyGen("Curve", "ECC", 300))), 8,
                  "Key size not in allowed range");
    expectFailure(ask(vornadmin::gKeyGenRequest(keyGen("Small", "RSA", 512))), 8,
                  "Key size not in allowed range");
    expectFailure(ask(vornadmin::gKeyGenRequest(keyGen("Big", "RSA-Legacy", 4096))), 8,
                  "Key size not in allowed range");
    vornadmin::SKeyGenParams signOnly = keyGen("Signer", "RSA", 1024);
    signOnly.signOnly = true;
    signOnly.adk = "DSS";
    expectFailure(ask(vornadmin::gKeyGenRequest(signOnly)), 8,
                  "SignOnly and ADK-Key are mutually exclusive");
    EXPECT_EQ(10u, keys(*m_session).size());
}

TEST_F(ListenerKeyRequests, EntropyIsReportedSuppliedAndSpent) {
    // Without the system's random source the pool holds only what was supplied.
    start({{"ORX_ZAF_NO_OS_RANDOM", "1"}});
    auto needed = [&](const vornadmin::SXmlElement& command) {
        const SReply reply = ask(command);
        EXPECT_EQ(0, reply.rc) << reply.xml;
        return reply.ok() ? vornadmin::gEntropyReport(reply, "needed") : 0u;
    };
    EXPECT_EQ(128u, needed(vornadmin::gEntropyPairRequest("RSA-Legacy", 1024)));
    EXPECT_EQ(256u, needed(vornadmin::gEntropyPairRequest("RSA", 1024)));
    expectFailure(ask(vornadmin::gEntropyPairRequest("RSA", 8192)), 8,
                  "Key size not in allowed range");

    auto supply = [&](const std::string& bytes) {
        const SReply reply = ask(vornadmin::gEntropySupplyRequest(bytes, 256));
        EXPECT_EQ(0, reply.rc) << reply.xml;
        return reply.ok() ? vornadmin::gEntropyReport(reply, "available") : 0u;
    };
    SXmlElement empty = vornadmin::gCommand("entropy-supply");
    vornadmin::gData(empty).add(SXmlElement("entropy")).set("needed", "0");
    const SReply before = ask(empty);
    ASSERT_EQ(0, before.rc) << before.xml;
    const uint32_t start = vornadmin::gEntropyReport(before, "available");
    EXPECT_EQ(start + 300, supply(std::string(300, '\x5A')));

    const std::string name = "Entropy <e@example.org>";
    ASSERT_EQ(0, ask(vornadmin::gKeyGenRequest(keyGen(name, "RSA", 1024))).rc);
    EXPECT_EQ(start + 300 - 256, supply(""));
    const std::string id = key(name).get("id");
    EXPECT_EQ(128u, needed(vornadmin::gEntropySubkeyRequest(id, 1024)));
    expectFailure(ask(vornadmin::gKeyGenRequest(keyGen("Second", "RSA", 1024))), 8,
                  "Out of entropy. Needed - 256, available - " + std::to_string(start + 44));
    expectFailure(ask(vornadmin::gEntropySubkeyRequest("0x0BADF00D", 1024)), 8,
                  "Key ID not found: 0x0BADF00D");
}

TEST_F(ListenerKeyRequests, EditsKeysSubkeysSignaturesUserIDsAndRevocations) {
    std::string signer, target[4], victim;
    buildRings([&](CRingBuilder& ring) {
        signer = CRingBuilder::keyIDText(ring.generate("Signer", kZAFPublicKeyAlgorithm_RSA, 1024,
                                                       kZAFKeyVersion_Current,
                                                       kZAFPublicKeyAlgorithm_RSA, 1024));
        for (int i = 0; i < 4; ++i)
            target[i] = CRingBuilder::keyIDText(
                ring.generate("Target " + std::to_string(i), kZAFPublicKeyAlgorithm_RSA, 1024));
        victim = CRingBuilder::keyIDText(ring.generate("Victim", kZAFPublicKeyAlgorithm_RSA, 1024));
    });
    start();

    // Subkeys starting now and starting tomorrow (until a later day).
    ASSERT_EQ(0, ask(vornadmin::gSubkeyGenRequest(signer, 1024, "", "", "")).rc);
    ASSERT_EQ(0, ask(vornadmin::gSubkeyGenRequest(signer, 1024, "", day(1), day(30))).rc);
    std::vector<SXmlElement> subkeys = key("Signer").children[1].children;
    ASSERT_EQ(3u, subkeys.size());
    EXPECT_EQ(day(0), subkeys[1].get("creation-time"));
    EXPECT_EQ("N/A", subkeys[1].get("expiration-time"));
    EXPECT_EQ(day(1), subkeys[2].get("creation-time"));
    EXPECT_EQ(day(30), subkeys[2].get("expiration-time"));
    expectFailure(ask(vornadmin::gSubkeyGenRequest(signer, 1024, "", day(5), day(3))), 8,
                  "Expiry date must be greater than start date");

    // Each signature type; only Meta and Introducer keep a depth.
    const char* types[4] = {"Local", "Exportable", "Meta", "Introducer"};
    const unsigned int depths[4] = {3, 5, 0, 0};
    const char* stored[4] = {"0", "0", "2", "1"};
    for (int i = 0; i < 4; ++i) {
        vornadmin::SSignParams sign;
        sign.signedKey = target[i];
        sign.signingKey = signer;
        sign.sigType = types[i];
        sign.depth = depths[i];
        ASSERT_EQ(0, ask(vornadmin::gKeySignRequest(sign)).rc) << types[i];
        const SXmlElement k = key("Target " + std::to_string(i));
        const SXmlElement* found = nullptr;
        for (const SXmlElement& signature : k.children[0].children[0].child("signatures")->children)
            if (signature.get("signer-id") == signer)
                found = &signature;
        ASSERT_NE(nullptr, found) << types[i];
        EXPECT_EQ(stored[i], found->get("trust-depth")) << types[i];
    }
    vornadmin::SSignParams tooDeep;
    tooDeep.signedKey = victim;
    tooDeep.signingKey = signer;
    tooDeep.sigType = "Meta";
    tooDeep.depth = 9;
    expectFailure(ask(vornadmin::gKeySignRequest(tooDeep)), 8,
                  "Invalid depth for this signature type");

    // User IDs: only an exact name is removed, never the last one.
    ASSERT_EQ(0, ask(vornadmin::gUserIDAddRequest(victim, "Second <s@example.org>", "")).rc);
    EXPECT_EQ((std::vector<std::string>{"Victim", "Second <s@example.org>"}), userIDs(victim));
    expectFailure(ask(vornadmin::gUserIDRemoveRequest(victim, "Second")), 8,
                  "Specified User ID was not found");
    ASSERT_EQ(0, ask(vornadmin::gUserIDRemoveRequest(victim, "Second <s@example.org>")).rc);
    EXPECT_EQ(std::vector<std::string>{"Victim"}, userIDs(victim));
    expectFailure(ask(vornadmin::gUserIDRemoveRequest(victim, "Victim")), 8,
                  "Cannot remove last User ID on key");

    // Revocation, once.
    ASSERT_EQ(0, ask(vornadmin::gKeyRevokeRequest(victim, victim, "")).rc);
    EXPECT_EQ("yes", key("Victim").get("revoked"));
    expectFailure(ask(vornadmin::gKeyRevokeRequest(victim, victim, "")), 8,
                  "Key is already revoked");

    // Removal.
    expectFailure(ask(vornadmin::gKeyRemoveRequest("0x0BADF00D")), 8,
                  "Key ID not found: 0x0BADF00D");
    ASSERT_EQ(0, ask(vornadmin::gKeyRemoveRequest(victim)).rc);
    EXPECT_EQ("missing", key("Victim").name);

    // Everything was saved: a new session of a new daemon sees it.
    m_session.reset();
    EXPECT_EQ(0, m_daemon->stop());
    start();
    EXPECT_EQ(5u, keys(*m_session).size());
    EXPECT_EQ(3u, key("Signer").children[1].children.size());
}

TEST_F(ListenerKeyRequests, ExportsImportIntoAnotherRingAndFetchPhotos) {
    std::string alice, bob;
    buildRings([&](CRingBuilder& ring) {
        const ZAFKeyID a =
            ring.generate("Alice <alice@example.org>", kZAFPublicKeyAlgorithm_RSA, 1024,
                          kZAFKeyVersion_Current, kZAFPublicKeyAlgorithm_RSA, 1024);
        ring.addPhoto(a, kJpeg);
        alice = CRingBuilder::keyIDText(a);
        bob = CRingBuilder::keyIDText(ring.generate("Bob", kZAFPublicKeyAlgorithm_RSA, 1024));
    });
    std::unique_ptr<TestAccount> other = TestAccount::create("orxkq");
    ASSERT_TRUE(other);
    start();

    vornadmin::SExportParams params;
    params.id = alice;
    SReply armored = ask(vornadmin::gKeyExportRequest(params));
    ASSERT_EQ(0, armored.rc) << armored.xml;
    const std::vector<const SXmlElement*> lines = armored.body()->childrenNamed("line");
    ASSERT_GT(lines.size(), 5u);
    EXPECT_EQ(lines.size(), armored.body()->children.size());
    EXPECT_EQ("-----BEGIN ZAF PUBLIC KEY BLOCK-----", lines.front()->text);
    EXPECT_EQ("-----END ZAF PUBLIC KEY BLOCK-----", lines.back()->text);
    for (const SXmlElement* line : lines)
        EXPECT_EQ(std::string::npos, line->text.find('\n'));

    params.armor = false;
    const SReply binary = ask(vornadmin::gKeyExportRequest(params));
    ASSERT_EQ(0, binary.rc) << binary.xml;
    EXPECT_TRUE(binary.body()->children.empty());
    const std::string bytes = vornadmin::gExportedKey(binary);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(0x80, static_cast<unsigned char>(bytes[0]) & 0x80);

    params.withPrivate = true;
    params.armor = true;
    const SReply secret = ask(vornadmin::gKeyExportRequest(params));
    ASSERT_EQ(0, secret.rc) << secret.xml;
    EXPECT_EQ("-----BEGIN ZAF PRIVATE KEY BLOCK-----", secret.body()->children.front().text);
    EXPECT_TRUE(leftovers().empty());

    // Into the other user's ring: armoured first, then the same key in binary adds nothing.
    auto session = login(*other);
    SReply imported = ask(*session, vornadmin::gKeyImportRequest(vornadmin::gExportedKey(armored)));
    ASSERT_EQ(0, imported.rc) << imported.xml;
    EXPECT_EQ(0, vornadmin::gImportStatus(imported));
    imported = ask(*session, vornadmin::gKeyImportRequest(bytes));
    ASSERT_EQ(0, imported.rc) << imported.xml;
    EXPECT_EQ(2, vornadmin::gImportStatus(imported));
    // A size that does not match the bytes imports nothing.
    SXmlElement wrongSize = vornadmin::gKeyImportRequest(vornadmin::gExportedKey(ask(
        vornadmin::gKeyExportRequest(vornadmin::SExportParams{bob, false, false, "Complete"}))));
    vornadmin::gData(wrongSize).children[0].set("size", "7");
    const SReply refused = ask(*session, wrongSize);
    expectFailure(refused, 8, "An error has been detected while importing a key: ");
    EXPECT_EQ(nullptr, refused.body());
    const std::vector<SXmlElement> theirs = keys(*session);
    ASSERT_EQ(1u, theirs.size());
    EXPECT_EQ(alice, theirs[0].get("id"));
    EXPECT_EQ("no", theirs[0].get("secret"));

    // Photos.
    const SReply photo = ask(vornadmin::gPictureRequest(alice));
    ASSERT_EQ(0, photo.rc) << photo.xml;
    EXPECT_EQ(kJpeg, vornadmin::gPhotoBytes(photo));
    expectFailure(ask(vornadmin::gPictureRequest(bob)), 8, "Key does not have a photo ID");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ListenerKeyRequests, ValuesThatDoNotFitAreRefusedAndTheSessionGoesOn) {
    start();
    SXmlElement badType = vornadmin::gKeyGenRequest(keyGen("n", "RSA", 1024));
    vornadmin::gData(badType).set("type", "X448");
    SXmlElement badDepth = vornadmin::gKeySignRequest(vornadmin::SSignParams());
    vornadmin::gData(badDepth).set("depth", "-1");
    SXmlElement badFile = vornadmin::gCommand("key-add");
    vornadmin::gData(badFile).set("x509", "no").set("with-private", "no");
    vornadmin::gData(badFile).add(SXmlElement("file")).set("size", "1").add(SXmlElement("b"));
    SXmlElement badFormat = vornadmin::gKeyExportRequest(vornadmin::SExportParams());
    vornadmin::gData(badFormat).set("export-format", "PEM");
    SXmlElement badDate = vornadmin::gSubkeyGenRequest("0x0BADF00D", 1024, "", "2031-13-01", "");

    const std::pair<SXmlElement*, std::string> cases[] = {
        {&badType, "The value 'X448' of attribute 'type'"},
        {&badDepth, "The value '-1' of attribute 'depth'"},
        {&badFile, "The first child of the 'file' element must be text"},
        {&badFormat, "The value 'PEM' of attribute 'export-format'"},
        {&badDate, "The value '2031-13-01' of attribute 'start-date'"}};
    for (const auto& c : cases)
        expectFailure(ask(*c.first), 12,
                      "A format error has been detected in the request: " + c.second);
    EXPECT_TRUE(keys(*m_session).empty());
}

} // namespace
