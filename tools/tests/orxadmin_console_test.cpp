// Tests of the console's sessions against a loopback listener stand-in that answers each
// request type with a canned reply and records what it received.
// ctest-labels: threaded
#include "admin_test_server.h"
#include "adminrequests.h"
#include "expect_throw.h"
#include "orxadmin_run.h"
#include "zaf_temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <vector>

using namespace vornadmin;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";

std::string reply(int rc, const std::string& body = "", const std::string& error = "") {
    return kDecl + "<response rc=\"" + std::to_string(rc) + "\"><error>" + error + "</error>" +
           body + "</response>";
}

// Answers every request by its type until the console closes; records the requests.
class CScriptedListener {
public:
    explicit CScriptedListener(std::map<std::string, std::string> replies, int loginRC = 0,
                               int firstByte = 1)
        : m_replies(std::move(replies)),
          m_server(firstByte, [this, loginRC](oozaf::CZAFSocket& socket) {
              const std::string login = AdminTestServer::readFrame(socket);
              if (login.empty())
                  return; // the console left without logging in
              m_requests.push_back(gParseXml(login));
              AdminTestServer::writeFrame(
                  socket, loginRC == 0
                              ? reply(0, "<info log=\"no\" platform=\"UNIX\" rng=\"yes\"/>")
                              : reply(loginRC, "", "Incorrect password\n"));
              for (;;) {
                  std::string frame = AdminTestServer::readFrame(socket);
                  if (frame.empty())
                      return;
                  m_requests.push_back(gParseXml(frame));
                  auto found = m_replies.find(m_requests.back().get("type"));
                  AdminTestServer::writeFrame(socket, found != m_replies.end()
                                                          ? found->second
                                                          : reply(16, "", "Unknown request"));
              }
          }) {}

    uint16_t port() const { return m_server.port(); }
    // The requests after the login, once the session is over.
    std::vector<SXmlElement> requests() {
        EXPECT_EQ("", m_server.join());
        return m_requests;
    }

private:
    std::map<std::string, std::string> m_replies;
    std::vector<SXmlElement> m_requests;
    AdminTestServer m_server;
};

struct SRun {
    int status = -1;
    std::string out;
    std::string err;
};

class AdminConsole : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(0, ZAFsdkInit(kZAFFlags_LocalMode)); }
    static void TearDownTestSuite() { ZAFsdkCleanup(); }

    void SetUp() override {
        gWriteFile(m_dir.file("password"), "the password\n", 0600);
        gWriteFile(m_dir.file("passphrase"), "key passphrase\r\n", 0600);
    }

    SRun run(uint16_t port, const std::vector<std::string>& args, bool terminal = false) {
        std::vector<std::string> all = {"--port", std::to_string(port), "--user",
                                        "ann",    "--password-file",    m_dir.file("password")};
        all.insert(all.end(), args.begin(), args.end());
        SRun result;
        std::ostringstream out;
        std::ostringstream err;
        try {
            SCommandLine line = gParseCommandLine(all);
            line.global.pinHostKey = false; // the stand-in listener has no host key
            CConsole console(
                line.global, out, err, [](const std::string&, std::string&) { return false; },
                terminal);
            // Questions take the answers queued in m_answers; with none left there is no
            // terminal to ask on.
            console.setQuestion([this](const std::string& question, std::string& answer) {
                m_questions.push_back(question);
                if (m_answers.empty())
                    return false;
                answer = m_answers.front();
                m_answers.erase(m_answers.begin());
                return true;
            });
            result.status = console.run(line.command);
        } catch (CUsageException* e) {
            oozaf::CZAFThrowableGuard guard(e);
            err << e->getMessage();
            result.status = eExitUsage;
        } catch (CExitException* e) {
            oozaf::CZAFThrowableGuard guard(e);
            err << e->getMessage();
            result.status = e->getStatus();
        } catch (oozaf::CZAFThrowable* e) {
            oozaf::CZAFThrowableGuard guard(e);
            err << e->getDetailedMessage();
            result.status = eExitFailure;
        }
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    ZafTempDir m_dir;
    std::vector<std::string> m_answers;
    std::vector<std::string> m_questions;
};

const std::string kPairSummary =
    reply(0, "<keys><key id=\"0x1A2B3C4D\" idfull=\"0x998877661A2B3C4D\" secret=\"yes\" "
             "fingerprint=\"0123456789ABCDEF0123456789ABCDEF01234567\"><userids>"
             "<userid name=\"Ann &lt;ann@example.org&gt;\" primary=\"yes\"/></userids></key>"
             "<key id=\"0x0BADF00D\" idfull=\"0x000000000BADF00D\" secret=\"no\"/></keys>");

} // namespace

TEST_F(AdminConsole, LogsInWithThePasswordFileAndListsKeys) {
    CScriptedListener listener(
        {{"keys-summary", reply(0, "<keys><key id=\"0x1A2B3C4D\" alg=\"RSA\" version=\"RSA4\" "
                                   "size=\"2048\" validity=\"Valid\" trust=\"Implicit\" "
                                   "creation-time=\"2021-03-04\" expiration-time=\"N/A\" "
                                   "secret=\"yes\"/></keys>")}});
    SRun result = run(listener.port(), {"keys"});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_NE(std::string::npos, result.out.find("0x1A2B3C4D  RSA4  2048  2021-03-04  never"));
    std::vector<SXmlElement> requests = listener.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("auth", requests[0].get("type"));
    EXPECT_EQ("ann", requests[0].child("data")->get("username"));
    EXPECT_EQ("the password", requests[0].child("data")->get("password"));
    EXPECT_EQ("keys-summary", requests[1].get("type"));
}

TEST_F(AdminConsole, RefusedLoginAndRefusedRequestsSetTheExitStatus) {
    {
        CScriptedListener listener({}, 3);
        SRun result = run(listener.port(), {"keys"});
        EXPECT_EQ(43, result.status);
        EXPECT_EQ("orxadmin: login as ann refused (rc 3): Incorrect password\n", result.err);
        EXPECT_EQ(1u, listener.requests().size());
    }
    {
        CScriptedListener listener(
            {{"key-remove", reply(8, "", "Error processing request\nKey ID not found: 0x1\n")}});
        SRun result = run(listener.port(), {"key-remove", "--id", "0x1", "--force"});
        EXPECT_EQ(8, result.status);
        EXPECT_EQ("orxadmin: request 'key-remove' failed (rc 8): Error processing request\nKey "
                  "ID not found: 0x1\n",
                  result.err);
        EXPECT_EQ("", result.out);
    }
}

TEST_F(AdminConsole, KeyGenerationSuppliesTheEntropyFirst) {
    CScriptedListener listener(
        {{"entropy-pair", reply(0, "<entropy-report needed=\"300\"/>")},
         {"entropy-supply", reply(0, "<entropy-report available=\"4096\"/>")},
         {"key-gen", reply(0)}});
    SRun result =
        run(listener.port(), {"key-gen", "--name", "Ann <ann@example.org>", "--type", "DSS",
                              "--size", "1024", "--cipher", "aes128", "--expiry", "2030-01-01",
                              "--passphrase-file", m_dir.file("passphrase")});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("Key pair generated for Ann <ann@example.org>.\n", result.out);
    // It says what the DSS type makes.
    EXPECT_NE(std::string::npos,
              result.err.find("Generating a 1024-bit DSA key with a 1024-bit ElGamal encryption "
                              "subkey"))
        << result.err;
    std::vector<SXmlElement> requests = listener.requests();
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("entropy-pair", requests[1].get("type"));
    EXPECT_EQ("DSS", requests[1].child("data")->get("type"));
    EXPECT_EQ("1024", requests[1].child("data")->get("size"));
    const SXmlElement* entropy = requests[2].child("data")->child("entropy");
    ASSERT_NE(nullptr, entropy);
    EXPECT_EQ("300", entropy->get("needed"));
    EXPECT_EQ(300u, gDecodeBase64(entropy->text).size());
    const SXmlElement* data = requests[3].child("data");
    EXPECT_EQ("key-gen", requests[3].get("type"));
    EXPECT_EQ("key passphrase", data->get("passphrase"));
    EXPECT_EQ("aes128", data->get("cipher"));
    EXPECT_EQ("2030-01-01", data->get("expiry-date"));
}

TEST_F(AdminConsole, KeyGenerationStopsWhenTheEntropyQuestionFails) {
    CScriptedListener listener({{"entropy-pair", reply(8, "", "Key size not in allowed range")}});
    SRun result = run(listener.port(), {"key-gen", "--name", "A", "--size", "100",
                                        "--passphrase-file", m_dir.file("passphrase")});
    EXPECT_EQ(8, result.status);
    EXPECT_EQ(2u, listener.requests().size());
}

TEST_F(AdminConsole, ScriptsRunInOneSessionAndStopAtTheFirstFailure) {
    gWriteFile(m_dir.file("script"),
               "# nightly\n"
               "options\n"
               "userid-remove --id 0x1 --userid \"Ann Example\"\n"
               "\n"
               "log\n",
               0600);
    std::map<std::string, std::string> replies = {
        {"get-cmdline-options", reply(0, "<switches><switch id=\"--wipe\"/></switches>")},
        {"userid-remove", reply(8, "", "Specified User ID was not found")},
        {"log-get", reply(0, "<transactions/>")}};
    {
        CScriptedListener listener(replies);
        SRun result = run(listener.port(), {"script", m_dir.file("script")});
        EXPECT_EQ(8, result.status);
        EXPECT_EQ("--wipe\n", result.out);
        std::vector<SXmlElement> requests = listener.requests();
        ASSERT_EQ(3u, requests.size());
        EXPECT_EQ("Ann Example", requests[2].child("data")->get("userid"));
    }
    {
        CScriptedListener listener(replies);
        SRun result = run(listener.port(), {"script", m_dir.file("script"), "--keep-going"});
        EXPECT_EQ(8, result.status);
        EXPECT_EQ("--wipe\nThe transaction log is empty.\n", result.out);
        EXPECT_EQ(4u, listener.requests().size());
    }
}

TEST_F(AdminConsole, ABadScriptLineIsRefusedBeforeAnythingIsSent) {
    gWriteFile(m_dir.file("script"), "keys\nkey-remove\n", 0600);
    // Nothing listens on the port: the refusal must come before any connection attempt.
    SRun result = run(1, {"script", m_dir.file("script")});
    EXPECT_EQ(eExitUsage, result.status);
    EXPECT_EQ(m_dir.file("script") + ":2: key-remove needs --id (usage: orxadmin key-remove --id "
                                     "ID [--force])",
              result.err);
    gWriteFile(m_dir.file("nested"), "script other\n", 0600);
    result = run(1, {"script", m_dir.file("nested")});
    EXPECT_EQ(eExitUsage, result.status);
    EXPECT_EQ(m_dir.file("nested") + ":1: 'script' cannot be used inside a script", result.err);
}

TEST_F(AdminConsole, ExportImportAndPhotoMoveBytesThroughFiles) {
    const std::string photo("\xff\xd8\xff\xe0\x00\x10JFIF", 10);
    CScriptedListener listener(
        {{"key-export", reply(0, "<file><line>-----BEGIN ZAF PUBLIC KEY BLOCK-----</line><line/>"
                                 "<line>mQENBF</line><line>-----END ZAF PUBLIC KEY BLOCK-----"
                                 "</line></file>")},
         {"key-add", reply(0, "<file-report error=\"2\"/>")},
         {"get-picture", reply(0, "<photo>" + gEncodeBase64(photo) + "</photo>")}});
    gWriteFile(m_dir.file("script"),
               "export --id 0x1A2B3C4D -o " + m_dir.file("key.asc") + "\nimport " +
                   m_dir.file("key.asc") + "\nphoto --id 0x1A2B3C4D -o " + m_dir.file("me.jpg") +
                   "\n",
               0600);
    SRun result = run(listener.port(), {"script", m_dir.file("script")});
    EXPECT_EQ(0, result.status) << result.err;
    const std::string armored = "-----BEGIN ZAF PUBLIC KEY BLOCK-----\n\nmQENBF\n"
                                "-----END ZAF PUBLIC KEY BLOCK-----\n";
    EXPECT_EQ(armored, gReadFile(m_dir.file("key.asc"), 1 << 20));
    EXPECT_EQ(photo, gReadFile(m_dir.file("me.jpg"), 1 << 20));
    EXPECT_EQ("Nothing new to import: the key rings already hold it.\n", result.out);
    std::vector<SXmlElement> requests = listener.requests();
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("yes", requests[1].child("data")->get("armor"));
    const SXmlElement* file = requests[2].child("data")->child("file");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(std::to_string(armored.size()), file->get("size"));
    EXPECT_EQ(armored, gDecodeBase64(file->text));
}

TEST_F(AdminConsole, ExportedFilesAreReplacedOnlyWhenAskedAndNeverThroughALink) {
    const std::string secretBlock = "<file><line>-----BEGIN ZAF PRIVATE KEY BLOCK-----</line>"
                                    "<line/><line>lQOYBF</line><line>-----END ZAF PRIVATE KEY "
                                    "BLOCK-----</line></file>";
    const std::string written = "-----BEGIN ZAF PRIVATE KEY BLOCK-----\n\nlQOYBF\n"
                                "-----END ZAF PRIVATE KEY BLOCK-----\n";
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
    };
    const std::string out = m_dir.file("key.asc");
    gWriteFile(out, "an older file\n", 0644);
    ASSERT_EQ(0, ::chmod(out.c_str(), 0644));
    {
        // Refused before the secret key is asked for; the old file stays as it was.
        CScriptedListener listener({{"key-export", reply(0, secretBlock)}});
        SRun refused =
            run(listener.port(), {"export", "--id", "0x1A2B3C4D", "--with-private", "-o", out});
        EXPECT_EQ(eExitFailure, refused.status);
        EXPECT_NE(std::string::npos, refused.err.find("exists (use --overwrite to replace it)"))
            << refused.err;
        EXPECT_EQ(1u, listener.requests().size()) << "the login alone";
        EXPECT_EQ("an older file\n", gReadFile(out, 1 << 20));
    }
    {
        CScriptedListener listener({{"key-export", reply(0, secretBlock)}});
        SRun replaced = run(listener.port(), {"export", "--id", "0x1A2B3C4D", "--with-private",
                                              "-o", out, "--overwrite"});
        EXPECT_EQ(0, replaced.status) << replaced.err;
        EXPECT_EQ(written, gReadFile(out, 1 << 20));
        EXPECT_EQ(0600u, mode(out)) << "a secret key never inherits an open mode";
    }
    {
        // A link in the output's place is replaced; the file it pointed to is not touched.
        const std::string victim = m_dir.file("victim");
        gWriteFile(victim, "someone else's file\n", 0644);
        const std::string link = m_dir.file("link.asc");
        ASSERT_EQ(0, ::symlink(victim.c_str(), link.c_str()));
        CScriptedListener listener({{"key-export", reply(0, secretBlock)}});
        SRun viaLink = run(listener.port(), {"export", "--id", "0x1A2B3C4D", "--with-private", "-o",
                                             link, "--overwrite"});
        EXPECT_EQ(0, viaLink.status) << viaLink.err;
        EXPECT_EQ("someone else's file\n", gReadFile(victim, 1 << 20));
        struct stat st {};
        ASSERT_EQ(0, ::lstat(link.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
    }
    {
        // A public key gets the mode the umask allows.
        const mode_t saved = ::umask(027);
        CScriptedListener listener(
            {{"key-export", reply(0, "<file><line>-----BEGIN ZAF PUBLIC KEY BLOCK-----</line>"
                                     "<line>-----END ZAF PUBLIC KEY BLOCK-----</line></file>")}});
        SRun exported =
            run(listener.port(), {"export", "--id", "0x1A2B3C4D", "-o", m_dir.file("pub.asc")});
        ::umask(saved);
        EXPECT_EQ(0, exported.status) << exported.err;
        EXPECT_EQ(0640u, mode(m_dir.file("pub.asc")));
    }
    // Nothing of the temporary files is left.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
        files += entry.path().filename().string()[0] == '.' ? 100 : 1;
    EXPECT_EQ(6u, files); // password, passphrase, key.asc, victim, link.asc, pub.asc
}

TEST_F(AdminConsole, ConfigurationRoundTripsThroughAFile) {
    const std::string configuration =
        "<configuration><aliases><alias code=\"ks\" command=\"--keys --all\"/></aliases>"
        "<values><PubRing type=\"string\">/home/ann/my ring.pkr</PubRing></values>"
        "</configuration>";
    CScriptedListener listener({{"conf-get", reply(0, configuration)}, {"conf-set", reply(0)}});
    gWriteFile(m_dir.file("script"),
               "conf get " + m_dir.file("conf.xml") + "\nconf set " + m_dir.file("conf.xml") + "\n",
               0600);
    SRun result = run(listener.port(), {"script", m_dir.file("script")});
    EXPECT_EQ(0, result.status) << result.err;
    struct stat info {};
    ASSERT_EQ(0, ::stat(m_dir.file("conf.xml").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    std::vector<SXmlElement> requests = listener.requests();
    ASSERT_EQ(3u, requests.size());
    const SXmlElement* data = requests[2].child("data");
    ASSERT_NE(nullptr, data);
    ASSERT_EQ(2u, data->children.size());
    EXPECT_EQ("--keys --all", data->children[0].children.at(0).get("command"));
    EXPECT_EQ("/home/ann/my ring.pkr", data->children[1].child("PubRing")->text);
}

TEST_F(AdminConsole, PasswordsComeFromTheEnvironmentWhenNoFileIsGiven) {
    CScriptedListener listener({{"get-cmdline-options", reply(0, "<switches/>")}});
    ::setenv("ORXADMIN_PASSWORD", "from the environment", 1);
    std::ostringstream out;
    std::ostringstream err;
    SCommandLine line =
        gParseCommandLine({"--port", std::to_string(listener.port()), "--user", "ann", "options"});
    line.global.pinHostKey = false;
    CConsole console(line.global, out, err, [](const std::string&, std::string&) { return false; });
    EXPECT_EQ(0, console.run(line.command));
    ::unsetenv("ORXADMIN_PASSWORD");
    EXPECT_EQ("from the environment", listener.requests()[0].child("data")->get("password"));

    // A password that must be typed is asked for after connecting; without a terminal nothing
    // is sent.
    CScriptedListener silent({});
    line.global.port = silent.port();
    CConsole again(line.global, out, err, [](const std::string&, std::string&) { return false; });
    auto e = expectThrow<CAdminException>([&] { again.run(line.command); });
    ASSERT_TRUE(e);
    EXPECT_EQ("No terminal to ask on: give the secret with a file option or the environment "
              "variable ORXADMIN_PASSWORD",
              e->getMessage());
    EXPECT_TRUE(silent.requests().empty());
}

TEST_F(AdminConsole, SecretFilesGiveTheirFirstLineOnly) {
    EXPECT_EQ("key passphrase", gReadSecretFile(m_dir.file("passphrase")));
    gWriteFile(m_dir.file("empty"), "\nsecond line\n", 0600);
    EXPECT_TRUE(expectThrow<CAdminException>([&] { gReadSecretFile(m_dir.file("empty")); }));
    gWriteFile(m_dir.file("long"), std::string(5000, 'x'), 0600);
    EXPECT_TRUE(expectThrow<CAdminException>([&] { gReadSecretFile(m_dir.file("long")); }));
    EXPECT_TRUE(expectThrow<CAdminException>([&] { gReadSecretFile(m_dir.file("missing")); }));
}

TEST_F(AdminConsole, KeyRemovalAsksWhatGoesUnlessForced) {
    const std::map<std::string, std::string> replies = {{"keys-summary", kPairSummary},
                                                        {"key-remove", reply(0)}};
    auto removals = [](const std::vector<SXmlElement>& requests) {
        std::vector<std::string> ids;
        for (const SXmlElement& request : requests)
            if (request.get("type") == "key-remove")
                ids.push_back(request.child("data")->child("key")->get("id"));
        return ids;
    };
    {
        // Named by its fingerprint, the key pair is shown with its secret part; "no" keeps it.
        CScriptedListener listener(replies);
        m_answers = {"no"};
        SRun result = run(listener.port(), {"key-remove", "--id",
                                            "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567"});
        EXPECT_EQ(0, result.status) << result.err;
        ASSERT_EQ(1u, m_questions.size());
        EXPECT_EQ("Remove the key pair 0x998877661A2B3C4D Ann <ann@example.org>, with its secret "
                  "key? This cannot be undone (yes/no) ",
                  m_questions[0]);
        EXPECT_EQ("Nothing removed.\n", result.err);
        EXPECT_TRUE(removals(listener.requests()).empty());
    }
    {
        CScriptedListener listener(replies);
        m_questions.clear();
        m_answers = {"yes"};
        SRun result = run(listener.port(), {"key-remove", "--id", "0x000000000badf00d"});
        EXPECT_EQ(0, result.status) << result.err;
        ASSERT_EQ(1u, m_questions.size());
        EXPECT_EQ("Remove the key 0x000000000BADF00D? This cannot be undone (yes/no) ",
                  m_questions[0]);
        EXPECT_EQ(std::vector<std::string>{"0x000000000badf00d"}, removals(listener.requests()));
    }
    {
        // Without a terminal the console will not guess.
        CScriptedListener listener(replies);
        SRun result = run(listener.port(), {"key-remove", "--id", "0x1A2B3C4D"});
        EXPECT_EQ(eExitUsage, result.status);
        EXPECT_NE(std::string::npos, result.err.find("add --force")) << result.err;
        EXPECT_TRUE(removals(listener.requests()).empty());
    }
    {
        // --force asks nothing and lists nothing.
        CScriptedListener listener(replies);
        m_questions.clear();
        SRun result = run(listener.port(), {"key-remove", "--id", "0x1A2B3C4D", "--force"});
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_TRUE(m_questions.empty());
        const std::vector<SXmlElement> requests = listener.requests();
        EXPECT_EQ(2u, requests.size());
        EXPECT_EQ(std::vector<std::string>{"0x1A2B3C4D"}, removals(requests));
    }
}

TEST_F(AdminConsole, GenerationNamesTheNewKeyAndImportCountsTheKeys) {
    CScriptedListener listener(
        {{"entropy-pair", reply(0, "<entropy-report needed=\"0\"/>")},
         {"key-gen", reply(0, "<key id=\"0x1A2B3C4D\" idfull=\"0x998877661A2B3C4D\"/>")},
         {"key-add",
          reply(0, "<file-report error=\"0\" new=\"2\" changed=\"1\" unchanged=\"4\"/>")}});
    gWriteFile(m_dir.file("keys.asc"), "not looked at by the stand-in", 0600);
    gWriteFile(m_dir.file("script"),
               "key-gen --name Ann --passphrase-file " + m_dir.file("passphrase") + "\nimport " +
                   m_dir.file("keys.asc") + "\n",
               0600);
    SRun result = run(listener.port(), {"script", m_dir.file("script")});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("Key pair 0x998877661A2B3C4D generated for Ann.\n"
              "Keys imported.\n"
              "7 keys read: 2 new, 1 changed, 4 unchanged.\n",
              result.out);
}

TEST_F(AdminConsole, FailuresTheListenerNamesShareOrxcmdsExitStatus) {
    const auto refused = [](const std::string& kind) {
        return kDecl + "<response rc=\"8\"><error kind=\"" + kind +
               "\">Error processing request</error></response>";
    };
    struct SCase {
        std::string kind;
        int status;
    };
    for (const SCase& c : {SCase{"key-not-found", eExitNoKey}, SCase{"bad-passphrase", 5},
                           SCase{"something-new", 8}}) {
        CScriptedListener listener({{"key-revoke", refused(c.kind)}});
        SRun result = run(listener.port(), {"revoke", "--id", "0x1A2B3C4D", "--reason",
                                            "compromised", "--reason-text", "stolen laptop",
                                            "--passphrase-file", m_dir.file("passphrase")});
        EXPECT_EQ(c.status, result.status) << c.kind;
        const std::vector<SXmlElement> requests = listener.requests();
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ("compromised", requests[1].child("data")->get("reason"));
        EXPECT_EQ("stolen laptop", requests[1].child("data")->get("reason-text"));
    }
    // A passphrase that cannot be had is a passphrase failure too.
    CScriptedListener listener({});
    SRun result = run(listener.port(), {"revoke", "--id", "0x1A2B3C4D"});
    EXPECT_EQ(eExitPassphrase, result.status) << result.err;
}

TEST_F(AdminConsole, OneSettingIsChangedWithoutTouchingTheOthers) {
    const std::string configuration =
        "<configuration><aliases><alias code=\"-ks\" command=\"--key-list --with-sigs\"/>"
        "</aliases><values><Armor type=\"boolean\">no</Armor>"
        "<PubRing type=\"string\">/home/ann/my ring.pkr</PubRing></values></configuration>";
    const std::map<std::string, std::string> replies = {{"conf-get", reply(0, configuration)},
                                                        {"conf-set", reply(0)}};
    // What conf-set received: "aliases" then "values", each child as "name=text" or its code.
    auto sent = [](const std::vector<SXmlElement>& requests) {
        std::vector<std::string> items;
        for (const SXmlElement& request : requests)
            if (request.get("type") == "conf-set")
                for (const SXmlElement& list : request.child("data")->children)
                    for (const SXmlElement& item : list.children)
                        items.push_back(item.name == "alias" ? "alias " + item.get("code") + "=" +
                                                                   item.get("command")
                                                             : item.name + "=" + item.text);
        return items;
    };
    {
        CScriptedListener listener(replies);
        SRun result = run(listener.port(), {"conf", "set", "armor", "yes"});
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ("Armor set.\n", result.out);
        EXPECT_EQ((std::vector<std::string>{"alias -ks=--key-list --with-sigs",
                                            "PubRing=/home/ann/my ring.pkr", "Armor=yes"}),
                  sent(listener.requests()));
    }
    {
        CScriptedListener listener(replies);
        SRun result = run(listener.port(), {"conf", "unset", "PubRing"});
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ((std::vector<std::string>{"alias -ks=--key-list --with-sigs", "Armor=no"}),
                  sent(listener.requests()));
    }
    {
        CScriptedListener listener(replies);
        SRun result = run(listener.port(), {"conf", "set", "Alias", "-e", "--encrypt --armor"});
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ((std::vector<std::string>{"alias -ks=--key-list --with-sigs",
                                            "alias -e=--encrypt --armor", "Armor=no",
                                            "PubRing=/home/ann/my ring.pkr"}),
                  sent(listener.requests()));
    }
    {
        // Unsetting what is not set sends nothing.
        CScriptedListener listener(replies);
        SRun result = run(listener.port(), {"conf", "unset", "Cipher"});
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ("Cipher is not set in your configuration file.\n", result.out);
        EXPECT_TRUE(sent(listener.requests()).empty());
    }
    // What the listener would refuse is refused before connecting (nothing listens on port 1).
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"conf", "set", "NoSuchSetting", "1"},
          std::vector<std::string>{"conf", "set", "Armor", "perhaps"},
          std::vector<std::string>{"conf", "set", "Armor", "yes", "no"},
          std::vector<std::string>{"conf", "set"},
          std::vector<std::string>{"conf", "unset", "Armor", "yes"},
          std::vector<std::string>{"conf", "set", "Alias", "-e"}}) {
        SRun result = run(1, bad);
        EXPECT_EQ(eExitUsage, result.status) << bad[2] << " " << result.err;
    }
}
