// Tests of the key request handlers on a real server facade in a throw-away account: values
// that do not fit are refused before anything changes, and the temporary file of an export is
// wiped when it held private keys and removed in every case.
#include "expect_throw.h"
#include "gui_test_support.h"
#include "test_account.h"
#include "zaf_temp_dir.h"

#include <oozaf/filemanager.h>
#include <oozaf/keydb.h>
#include <oozaf/keyobjects.h>
#include <oozaf/vornserver.h>
#include <vorngui/guiexceptions.h>
#include <vorngui/guikeys.h>
#include <zaf/zaf.h>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

using namespace oozaf;
using namespace vorngui;

namespace {

class GuiKeyRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(0, ZAFsdkInit(kZAFFlags_LocalMode)); }
    static void TearDownTestSuite() { ZAFsdkCleanup(); }

    void SetUp() override {
        m_account = TestAccount::create("orxgk");
        if (!m_account)
            GTEST_SKIP() << TestAccount::skipReason();
        for (ZafTempDir* dir : {&m_install, &m_site})
            std::filesystem::permissions(dir->path(), std::filesystem::perms(0755));
        std::filesystem::copy_file(std::string(ORX_TEST_DATA_DIR) + "/../../conf/zaf-template.cfg",
                                   m_install.file("zaf-template.cfg"));
        std::filesystem::permissions(m_install.file("zaf-template.cfg"),
                                     std::filesystem::perms(0644));
        setenv("ORXDIR", m_install.path().c_str(), 1);
        CVornServer::setSiteDirectory(m_site.path());
        m_temp = m_account->file("tmp");
        std::filesystem::create_directory(m_temp);
        if (chown(m_temp.c_str(), m_account->uid(), m_account->gid()) != 0)
            FAIL() << "chown failed";
        m_as.emplace(*m_account);
        m_server = std::make_unique<CVornServer>();
        m_server->getFileManager().setTempDirectory(m_temp);
        m_requests = std::make_unique<CGUIKeyRequests>(*m_server);
    }
    void TearDown() override {
        m_requests.reset();
        m_server.reset();
        m_as.reset();
        CVornServer::setSiteDirectory("");
        unsetenv("ORXDIR");
    }

    // The "data" element of a request text; valid until the next call.
    const xercesc::DOMElement* data(const std::string& xml) {
        m_parser = std::make_unique<xercesc::XercesDOMParser>();
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml.data()), xml.size(),
                                          "test");
        m_parser->parse(source);
        const xercesc::DOMElement* root = m_parser->getDocument()->getDocumentElement();
        EXPECT_NE(nullptr, root) << xml;
        return static_cast<const xercesc::DOMElement*>(
            root->getElementsByTagName(CXStr("data"))->item(0));
    }

    size_t keyCount() {
        m_server->UpdateKeyDB();
        std::unique_ptr<CZAFKeySet> keys(m_server->keyList());
        return keys->count();
    }

    std::string generateKey(const std::string& name) {
        m_server->generateKeyPair(name, "", eKeyTypeRSA, oozaf::kZAFCipherAlgorithm_AES128, 1024,
                                  "", false, CZAFTime());
        std::unique_ptr<CZAFKeySet> keys(m_server->keyList());
        std::unique_ptr<CZAFIterator> iterator(keys->getIterator());
        CZAFDatabaseObject* object = nullptr;
        EXPECT_EQ(0, iterator->next(kZAFKeyDBObjType_Key, object));
        std::unique_ptr<CZAFDatabaseObject> key(object);
        return static_cast<CZAFKey*>(object)->getKeyIDString_Short();
    }

    std::vector<std::string> tempFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_temp))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::unique_ptr<TestAccount> m_account;
    ZafTempDir m_install;
    ZafTempDir m_site;
    std::string m_temp;
    std::optional<ScopedIdentity> m_as;
    std::unique_ptr<CVornServer> m_server;
    std::unique_ptr<CGUIKeyRequests> m_requests;
    std::unique_ptr<xercesc::XercesDOMParser> m_parser;
};

using Handler = std::unique_ptr<CGUIElement> (CGUIKeyRequests::*)(const xercesc::DOMElement*);

struct SBadValue {
    Handler handler;
    std::string request;  // "ID" stands for a real key's ID
    std::string expected; // the format exception's text after its fixed start
};

const std::string kGen = "<command><data passphrase='' name='n' trust-depth='0' token='' adk='' ";

TEST_F(GuiKeyRequests, ValuesThatDoNotFitAreFormatErrorsAndChangeNothing) {
    const std::string id = generateKey("Signer");
    const SBadValue cases[] = {
        {&CGUIKeyRequests::doKeyGen,
         kGen + "type='EC' cipher='AES128' size='1024' sign-only='no'/></command>",
         "The value 'EC' of attribute 'type' is not a key type"},
        {&CGUIKeyRequests::doKeyGen,
         kGen + "cipher='AES128' size='1024' sign-only='no'/></command>",
         "The value '' of attribute 'type' is not a key type"},
        {&CGUIKeyRequests::doKeyGen,
         kGen + "type='RSA' cipher='ROT13' size='1024' sign-only='no'/></command>",
         "The value 'ROT13' of attribute 'cipher' is not a cipher"},
        {&CGUIKeyRequests::doKeyGen,
         kGen + "type='RSA' cipher='AES128' size='1024b' sign-only='no'/></command>",
         "The value '1024b' of attribute 'size' is not a whole number from 0 to 65535"},
        {&CGUIKeyRequests::doKeyGen,
         kGen + "type='RSA' cipher='AES128' size='-1024' sign-only='no'/></command>",
         "The value '-1024' of attribute 'size' is not a whole number from 0 to 65535"},
        // Cut to 16 bits this would be a 2048-bit key.
        {&CGUIKeyRequests::doKeyGen,
         kGen + "type='RSA' cipher='AES128' size='67584' sign-only='no'/></command>",
         "The value '67584' of attribute 'size' is not a whole number from 0 to 65535"},
        {&CGUIKeyRequests::doKeyGen,
         kGen + "type='RSA' cipher='AES128' size='1024' sign-only='maybe'/></command>",
         "The value 'maybe' of attribute 'sign-only' is not yes or no"},
        {&CGUIKeyRequests::doKeyGen,
         kGen + "type='RSA' cipher='AES128' size='1024' sign-only='no' "
                "expiry-date='2031-02-30'/></command>",
         "The value '2031-02-30' of attribute 'expiry-date' is not a date of the form YYYY-MM-DD"},
        {&CGUIKeyRequests::doKeyGen,
         kGen + "type='RSA' cipher='AES128' size='1024' sign-only='no' "
                "expiry-date='2031-1-1 12:00'/></command>",
         "The value '2031-1-1 12:00' of attribute 'expiry-date' is not a date of the form "
         "YYYY-MM-DD"},
        {&CGUIKeyRequests::doKeyGen,
         kGen + "type='RSA' cipher='AES128' size='1024' sign-only='no' "
                "expiry-date='+2031-1-1'/></command>",
         "The value '+2031-1-1' of attribute 'expiry-date' is not a date of the form YYYY-MM-DD"},
        {&CGUIKeyRequests::doKeyGen,
         kGen + "type='RSA' cipher='AES128' size='10 24' sign-only='no'/></command>",
         "The value '10 24' of attribute 'size' is not a whole number from 0 to 65535"},
        {&CGUIKeyRequests::doEntropyPair, "<command><data type='RSA' size='+'/></command>",
         "The value '+' of attribute 'size' is not a whole number from 0 to 65535"},
        {&CGUIKeyRequests::doEntropyPair, "<command><data type='RSA' size=''/></command>",
         "The value '' of attribute 'size' is not a whole number from 0 to 65535"},
        {&CGUIKeyRequests::doSubkeyGen,
         "<command><data id='ID' subkey-size='1024' passphrase='' "
         "start-date='2031-01-01x'/></command>",
         "The value '2031-01-01x' of attribute 'start-date' is not a date of the form YYYY-MM-DD"},
        {&CGUIKeyRequests::doKeySign,
         "<command><data signed-key='ID' signing-key='ID' sig-type='Notary' regexp='' "
         "passphrase='' depth='0'/></command>",
         "The value 'Notary' of attribute 'sig-type' is not a signature type"},
        {&CGUIKeyRequests::doKeySign,
         "<command><data signed-key='ID' signing-key='ID' sig-type='Meta' regexp='' "
         "passphrase='' depth='-1'/></command>",
         "The value '-1' of attribute 'depth' is not a whole number from 0 to 4294967295"},
        {&CGUIKeyRequests::doKeySign,
         "<command><data signed-key='ID' signing-key='ID' sig-type='Meta' regexp='' "
         "passphrase='' depth='4294967296'/></command>",
         "The value '4294967296' of attribute 'depth' is not a whole number from 0 to 4294967295"},
        {&CGUIKeyRequests::doKeyExport,
         "<command><data id='ID' with-private='no' armor='yes' export-format='PEM'/></command>",
         "The value 'PEM' of attribute 'export-format' is not an export format"},
        {&CGUIKeyRequests::doEntropySupply,
         "<command><data><entropy needed='-5'>AAAA</entropy></data></command>",
         "The value '-5' of attribute 'needed' is not a whole number from 0 to 4294967295"},
        {&CGUIKeyRequests::doEntropySupply,
         "<command><data><entropy needed='1'><b/>AAAA</entropy></data></command>",
         "The first child of the 'entropy' element must be text, not the node 'b'"},
        {&CGUIKeyRequests::doEntropySupply, "<command><data/><entropy needed='1'/></command>",
         "The 'entropy' element must be inside the 'data' element"},
        {&CGUIKeyRequests::doKeyImport,
         "<command><data x509='no' with-private='no'><file size='4x'>AAAA</file></data></command>",
         "The value '4x' of attribute 'size' is not a whole number from 0 to 4294967295"},
        {&CGUIKeyRequests::doKeyImport,
         "<command><data x509='no' with-private='no'><file size='3'><!--c-->AAAA</file></data>"
         "</command>",
         "The first child of the 'file' element must be text, not the node '#comment'"},
        {&CGUIKeyRequests::doKeyRemove, "<command><data/><key id='ID' pin=''/></command>",
         "The 'key' element must be inside the 'data' element"},
    };
    const std::string prefix = "A format error has been detected in the request: ";
    for (const SBadValue& bad : cases) {
        std::string xml = bad.request;
        for (size_t at = xml.find("'ID'"); at != std::string::npos; at = xml.find("'ID'"))
            xml.replace(at, 4, "'" + id + "'");
        auto e =
            expectThrow<CGUIFormatException>([&] { (m_requests.get()->*bad.handler)(data(xml)); });
        ASSERT_TRUE(e) << xml;
        EXPECT_EQ(prefix + bad.expected, e->getMessage()) << xml;
    }
    EXPECT_EQ(1u, keyCount());
    EXPECT_TRUE(tempFiles().empty());
}

// What the standard conversions read unambiguously is accepted: blanks around a value, a "+"
// before a number, date fields without their leading zeros.
TEST_F(GuiKeyRequests, UnambiguousValuesReadAsTheStandardConversionsReadThem) {
    std::unique_ptr<CGUIElement> padded =
        m_requests->doEntropyPair(data("<command><data type='RSA' size=' +1024 '/></command>"));
    std::unique_ptr<CGUIElement> plain =
        m_requests->doEntropyPair(data("<command><data type='RSA' size='1024'/></command>"));
    ASSERT_TRUE(padded && plain);
    ASSERT_TRUE(padded->get("needed") && plain->get("needed"));
    EXPECT_EQ(*plain->get("needed"), *padded->get("needed"));

    m_requests->doKeyGen(data(kGen + "type='RSA' cipher='AES128' size='+1024' sign-only='no' "
                                     "expiry-date=' 2031-1-1 '/></command>"));
    m_server->UpdateKeyDB();
    std::unique_ptr<CZAFKeySet> keys(m_server->keyList());
    std::unique_ptr<CZAFIterator> iterator(keys->getIterator());
    CZAFDatabaseObject* object = nullptr;
    ASSERT_EQ(0, iterator->next(kZAFKeyDBObjType_Key, object));
    std::unique_ptr<CZAFDatabaseObject> key(object);
    EXPECT_EQ(1024, static_cast<CZAFKey*>(object)->getSize());
    EXPECT_EQ("2031-01-01", static_cast<CZAFKey*>(object)->getExpirationTime().formatYMD(false));
}

TEST_F(GuiKeyRequests, AnExpiryOnTheClocksFirstDayIsInThePastNotNever) {
    auto e = expectThrow<CGUIRequestFailedException>([&] {
        m_requests->doKeyGen(
            data("<command><data passphrase='' name='n' type='RSA' cipher='AES128' "
                 "size='1024' adk='' sign-only='no' expiry-date='1970-01-01'/>"
                 "</command>"));
    });
    ASSERT_TRUE(e);
    EXPECT_NE(std::string::npos,
              e->getDetailedMessage().find("Reason: Expiry date must be later than today"))
        << e->getDetailedMessage();
    EXPECT_EQ(0u, keyCount());
}

TEST_F(GuiKeyRequests, TheExportFileIsWipedWhenItHeldPrivateKeysAndAlwaysRemoved) {
    const std::string id = generateKey("Exported <e@example.org>");
    std::vector<std::string> wiped;
    m_server->getFileManager().setWipePassHook([&](const SZAFWipePass& pass) {
        if (pass.index == 0)
            wiped.push_back(pass.fileName);
    });
    auto exportKey = [&](bool withPrivate, bool armored) {
        const std::string xml = "<command><data id='" + id + "' with-private='" +
                                (withPrivate ? "yes" : "no") + "' armor='" +
                                (armored ? "yes" : "no") + "' export-format='Complete'/></command>";
        return m_requests->doKeyExport(data(xml));
    };

    // The facade wipes its own intermediate file too: two distinct files per private export.
    std::unique_ptr<CGUIElement> file = exportKey(true, true);
    ASSERT_EQ(2u, wiped.size());
    EXPECT_NE(wiped[0], wiped[1]);
    EXPECT_EQ(m_temp, std::filesystem::path(wiped[1]).parent_path().string());
    EXPECT_TRUE(tempFiles().empty());
    ASSERT_FALSE(file->getChildren().empty());
    EXPECT_EQ("-----BEGIN ZAF PRIVATE KEY BLOCK-----", file->getChildren().front()->getText());

    file = exportKey(true, false);
    EXPECT_EQ(4u, wiped.size());
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_TRUE(file->getChildren().empty());
    EXPECT_FALSE(file->getText().empty());

    file = exportKey(false, true);
    EXPECT_EQ("-----BEGIN ZAF PUBLIC KEY BLOCK-----", file->getChildren().front()->getText());
    EXPECT_EQ(4u, wiped.size());
    EXPECT_TRUE(tempFiles().empty());
}

} // namespace
