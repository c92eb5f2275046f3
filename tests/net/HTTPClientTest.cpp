// HTTPClientTest.cpp: the HTTP client against scripted loopback servers: the exact bytes
// of requests, responses that pause or stay open, redirections, refused URLs and limits.
#include "net/HTTPClient.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ScriptedServer.h"
#include "TestResolver.h"
#include "net/NetworkLimits.h"
#include "support/TestCertificates.h"

namespace {

std::string Std(const QELString &text) { return std::string(text.text(), text.length()); }
QELString Q(const std::string &text) { return QELString(text.data(), static_cast<uint32_t>(text.size())); }

using Kind = velquor::test::TestCertificates::Kind;

const char kOK[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello";

class HTTPClientTest : public ::testing::Test {
protected:
    void SetUp() override { ResetNetworkLimits(); }
    void TearDown() override { ResetNetworkLimits(); }

    // The quiet interval is set beyond the whole-reply limit, so a response that ends
    // by anything but its own completion (or the server's close) fails.
    static void SetLimits(uint32_t firstByte, uint32_t reply) {
        QELNetworkLimits limits = kDefaultNetworkLimits;
        limits.firstByteMilliseconds = firstByte;
        limits.replyMilliseconds = reply;
        limits.quietMilliseconds = reply + 1000;
        SetNetworkLimits(limits);
    }

    TestResolver resolver_;
};

struct URLCase {
    const char *url;
    const char *host;
    const char *path;
};

TEST_F(HTTPClientTest, URLsSplitIntoHostAndPath) {
    const URLCase cases[] = {
        {"http://example.com", "example.com", "/"},
        {"HTTP://Example.com/a/b.html", "Example.com", "/a/b.html"},
        {"hTtP://example.com/find?q=1&r=2", "example.com", "/find?q=1&r=2"},
        {"http://example.com:8080/x", "example.com:8080", "/x"},
        {"example.com/plain", "example.com", "/plain"},
        {"http://127.0.0.1:1/", "127.0.0.1:1", "/"},
        {"http://example.com/a:b~c", "example.com", "/a:b~c"},
        // The authority ends at "?" too, and the fragment never goes to the server.
        {"http://example.com?x=1", "example.com", "/?x=1"},
        {"http://example.com:81?x=/y", "example.com:81", "/?x=/y"},
        {"http://example.com#top", "example.com", "/"},
        {"http://example.com/p?q=1#top", "example.com", "/p?q=1"},
        {"http://[::1]:8080/v6", "[::1]:8080", "/v6"},
        {"http://[2001:db8::1]/", "[2001:db8::1]", "/"},
    };
    for (const URLCase &c : cases) {
        QELHTTPClient client;
        EXPECT_TRUE(client.SetURL(QELString(c.url))) << c.url;
        EXPECT_EQ(Std(client.host()), c.host) << c.url;
        EXPECT_EQ(Std(client.path()), c.path) << c.url;
    }
}

struct RefusedCase {
    std::string url;
    const char *error;
};

// A refused URL sends nothing: the server sees no connection.
TEST_F(HTTPClientTest, BadURLsAreRefusedAndNothingIsSent) {
    ScriptedServer server;
    server.connection().receiveRequest().send(kOK);
    server.start();
    const std::string origin = "http://" + server.hostAndPort();
    const RefusedCase cases[] = {
        {origin + "/a\r\nX-Injected: 1", "the URL contains a control byte or a space"},
        {"http://127.0.0.1\r\nX: y:" + std::to_string(server.port()) + "/",
         "the URL contains a control byte or a space"},
        {origin + "/a b", "the URL contains a control byte or a space"},
        {origin + "/a\tb", "the URL contains a control byte or a space"},
        {origin + std::string("/a\0b", 4), "the URL contains a control byte or a space"},
        {"ftp://example.com/file", "the URL scheme \"ftp\" is not supported (only http and https)"},
        {"http://127.0.0.1:0/", "the URL has a bad port (127.0.0.1:0)"},
        {"http://127.0.0.1:65536/", "the URL has a bad port (127.0.0.1:65536)"},
        {"http://127.0.0.1:http/", "the URL has a bad port (127.0.0.1:http)"},
        {"http://127.0.0.1:/", "the URL has a bad port (127.0.0.1:)"},
        {"http:///path", "the URL names no host"},
        {"http://:80/path", "the URL names no host"},
        {"", "the URL names no host"},
    };
    for (const RefusedCase &c : cases) {
        QELHTTPClient client;
        EXPECT_FALSE(client.SetURL(Q(c.url))) << c.url;
        EXPECT_EQ(Std(client.LastError()), c.error) << c.url;
        EXPECT_FALSE(client.SendRequest(true)) << c.url;
        EXPECT_EQ(Std(client.LastError()), c.error) << c.url;
        EXPECT_TRUE(client.ResponseContent().isEmpty());
    }
    server.finish(200);
    EXPECT_EQ(server.acceptedCount(), 0u);
}

TEST_F(HTTPClientTest, HeaderValuesThatCouldSplitTheRequestAreRefused) {
    ScriptedServer server;
    server.connection().receiveRequest().send(kOK);
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/")));
    client.SetReferer(QELString("http://x/\r\nX-Injected: 1"));
    EXPECT_FALSE(client.SendRequest(true));
    EXPECT_EQ(Std(client.LastError()), "the Referer value contains a control byte");
    client.SetReferer(QELString("http://x/"));
    client.SetUserAgent(QELString("agent\n"));
    EXPECT_FALSE(client.SendRequest(true));
    EXPECT_EQ(Std(client.LastError()), "the User-Agent value contains a control byte");
    server.finish(200);
    EXPECT_EQ(server.acceptedCount(), 0u);
}

TEST_F(HTTPClientTest, GetSendsItsHeadersInOrder) {
    ScriptedServer server;
    server.connection().receiveRequest().send(kOK);
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/dir/page.html?x=1")));
    client.SetCredentials(QELHTTPClient::kBasic, QELString("Aladdin"), QELString("open sesame"));
    client.SetUserAgent(QELString("qelIncludeHTTP/2.1.10 (QEL 2.1; Linux)"));
    client.SetReferer(QELString("http://www.example.com/from.html"));
    EXPECT_TRUE(client.SendRequest(true));
    server.finish();
    EXPECT_EQ(server.received(0), "GET /dir/page.html?x=1 HTTP/1.0\r\n"
                                  "Host: " + server.hostAndPort() + "\r\n"
                                  "Referer: http://www.example.com/from.html\r\n"
                                  "User-Agent: qelIncludeHTTP/2.1.10 (QEL 2.1; Linux)\r\n"
                                  "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
                                  "\r\n");
    EXPECT_EQ(Std(client.ResponseHeaders()), "HTTP/1.0 200 OK\r\nContent-Type: text/plain");
    EXPECT_EQ(Std(client.ResponseContent()), "hello");
    EXPECT_TRUE(client.LastError().isEmpty());
}

TEST_F(HTTPClientTest, HeadIsBuiltLikeGetAndEndsWithTheHeaderBlock) {
    ScriptedServer server;
    // The server keeps the connection open: the header block alone completes a HEAD.
    server.connection().receiveRequest().send("HTTP/1.0 200 OK\r\nContent-Length: 1234\r\n\r\n").waitForClientClose();
    server.start();
    SetLimits(5000, 3000);
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort())));
    client.SetMethod(QELHTTPClient::kHead);
    client.SetUserAgent(QELString("agent"));
    EXPECT_TRUE(client.SendRequest(true)) << client.LastError().text();
    server.finish();
    EXPECT_EQ(server.received(0), "HEAD / HTTP/1.0\r\nHost: " + server.hostAndPort() + "\r\nUser-Agent: agent\r\n\r\n");
    EXPECT_EQ(Std(client.ResponseHeaders()), "HTTP/1.0 200 OK\r\nContent-Length: 1234");
    EXPECT_TRUE(client.ResponseContent().isEmpty());
}

TEST_F(HTTPClientTest, PostSendsEncodedArgumentsWithTheirLength) {
    ScriptedServer server;
    server.connection().receiveRequest().send(kOK);
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/post")));
    client.SetMethod(QELHTTPClient::kPost);
    client.AddPostArgument(QELString("a"), QELString("1 2"));
    client.AddPostArgument(QELString("b"), QELString("x/y"));
    EXPECT_EQ(Std(client.postData()), "a=1%202&b=x%2Fy");
    EXPECT_TRUE(client.SendRequest(true));
    server.finish();
    EXPECT_EQ(server.received(0), "POST /post HTTP/1.0\r\n"
                                  "Host: " + server.hostAndPort() + "\r\n"
                                  "Content-Type: application/x-www-form-urlencoded\r\n"
                                  "Content-Length: 15\r\n"
                                  "\r\n"
                                  "a=1%202&b=x%2Fy");
    EXPECT_EQ(Std(client.ResponseContent()), "hello");
}

TEST_F(HTTPClientTest, CredentialsAreOneLineAndNeedAUserName) {
    ScriptedServer server;
    server.connection().receiveRequest().send(kOK);
    server.connection().receiveRequest().send(kOK);
    server.start();
    const std::string url = "http://" + server.hostAndPort() + "/";
    QELHTTPClient anonymous;
    ASSERT_TRUE(anonymous.SetURL(Q(url)));
    anonymous.SetCredentials(QELHTTPClient::kBasic, QELString(), QELString("secret"));
    EXPECT_TRUE(anonymous.SendRequest(true));
    // A long pair encodes to more than one Base64 line; the header stays one line.
    QELHTTPClient named;
    ASSERT_TRUE(named.SetURL(Q(url)));
    named.SetCredentials(QELHTTPClient::kBasic, Q(std::string(40, 'u')), Q(std::string(40, 'p')));
    EXPECT_TRUE(named.SendRequest(true));
    server.finish();
    EXPECT_EQ(server.received(0).find("Authorization"), std::string::npos);
    const std::string request = server.received(1);
    size_t at = request.find("Authorization: Basic ");
    ASSERT_NE(at, std::string::npos);
    std::string value = request.substr(at + 21, request.find("\r\n", at) - at - 21);
    EXPECT_EQ(value.size(), 108u);  // 81 bytes of "user:password" in Base64, unbroken
    EXPECT_EQ(request.substr(request.find("\r\n", at)), "\r\n\r\n");
}

TEST_F(HTTPClientTest, PauseInsideTheContentDoesNotEndTheResponse) {
    ScriptedServer server;
    server.connection().receiveRequest().send("HTTP/1.0 200 OK\r\n\r\nfirst half,").pause(1000).send(" second half");
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/slow")));
    EXPECT_TRUE(client.SendRequest(true));
    EXPECT_EQ(Std(client.ResponseContent()), "first half, second half");
}

TEST_F(HTTPClientTest, ContentLengthEndsTheResponseWhileTheServerKeepsTheConnection) {
    // The whole-reply limit is far below the server's hold: only the Content-Length can
    // end this response successfully.
    SetLimits(5000, 2000);
    ScriptedServer server;
    server.connection()
        .receiveRequest()
        .send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234")
        .pause(300)
        .send("56789")
        .waitForClientClose();
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/")));
    EXPECT_TRUE(client.SendRequest(true)) << client.LastError().text();
    EXPECT_EQ(Std(client.ResponseHeaders()), "HTTP/1.1 200 OK\r\nContent-Length: 10");
    EXPECT_EQ(Std(client.ResponseContent()), "0123456789");
}

TEST_F(HTTPClientTest, ResponseThatNeverCompletesFailsAtTheLimit) {
    SetLimits(5000, 800);
    ScriptedServer server;
    server.connection()
        .receiveRequest()
        .send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort")
        .waitForClientClose();
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/")));
    EXPECT_FALSE(client.SendRequest(true));
    EXPECT_EQ(Std(client.LastError()), "reply from " + server.hostAndPort() + " not complete within 800 ms");
    EXPECT_TRUE(client.ResponseContent().isEmpty());
}

TEST_F(HTTPClientTest, SilentServerFailsAtTheFirstByteLimit) {
    SetLimits(300, 5000);
    ScriptedServer server;
    server.connection().receiveRequest().waitForClientClose();
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/")));
    EXPECT_FALSE(client.SendRequest(true));
    EXPECT_EQ(Std(client.LastError()), "no reply from " + server.hostAndPort() + " within 300 ms");
}

TEST_F(HTTPClientTest, ServerThatClosesWithoutAnsweringGivesAnEmptyResult) {
    ScriptedServer server;
    server.connection().receiveRequest();
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/")));
    EXPECT_TRUE(client.SendRequest(true));
    EXPECT_TRUE(client.ResponseHeaders().isEmpty());
    EXPECT_TRUE(client.ResponseContent().isEmpty());
}

TEST_F(HTTPClientTest, ResponseWithoutBlankLineIsAllContent) {
    ScriptedServer server;
    server.connection().receiveRequest().send("just some text\r\nno header block");
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/")));
    EXPECT_TRUE(client.SendRequest(true));
    EXPECT_TRUE(client.ResponseHeaders().isEmpty());
    EXPECT_EQ(Std(client.ResponseContent()), "just some text\r\nno header block");
}

TEST_F(HTTPClientTest, InterimContinueIsFollowedByTheFinalResponse) {
    ScriptedServer server;
    server.connection()
        .receiveRequest()
        .send("HTTP/1.1 100 Continue\r\n\r\n")
        .pause(200)
        .send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
        .waitForClientClose();
    server.start();
    SetLimits(5000, 3000);
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/")));
    client.SetMethod(QELHTTPClient::kPost);
    client.AddPostArgument(QELString("k"), QELString("v"));
    EXPECT_TRUE(client.SendRequest(true)) << client.LastError().text();
    EXPECT_EQ(Std(client.ResponseHeaders()), "HTTP/1.1 200 OK\r\nContent-Length: 5");
    EXPECT_EQ(Std(client.ResponseContent()), "hello");
}

std::string Redirect(int code, const std::string &location) {
    std::string response = "HTTP/1.0 " + std::to_string(code) + " Moved\r\n";
    if (!location.empty())
        response += "Location: " + location + "\r\n";
    return response + "Content-Type: text/html\r\n\r\n<a>moved</a>";
}

std::string RequestLine(const std::string &request) { return request.substr(0, request.find("\r\n")); }

std::string HostHeaderOf(const std::string &request) {
    size_t at = request.find("\r\nHost: ");
    if (at == std::string::npos)
        return std::string();
    return request.substr(at + 8, request.find("\r\n", at + 2) - at - 8);
}

struct LocationCase {
    const char *location;
    const char *requestLine;
};

TEST_F(HTTPClientTest, LocationIsResolvedAgainstTheCurrentURL) {
    const LocationCase cases[] = {
        {"next.html", "GET /dir/sub/next.html HTTP/1.0"},
        {"../up.html?q=1", "GET /dir/up.html?q=1 HTTP/1.0"},
        {"./same.html", "GET /dir/sub/same.html HTTP/1.0"},
        {"../../../../top.html", "GET /top.html HTTP/1.0"},
        {"/root.html", "GET /root.html HTTP/1.0"},
        {"?page=2", "GET /dir/sub/page.html?page=2 HTTP/1.0"},
        {"  /trimmed.html  ", "GET /trimmed.html HTTP/1.0"},
    };
    for (const LocationCase &c : cases) {
        ScriptedServer server;
        server.connection().receiveRequest().send(Redirect(302, c.location));
        server.connection().receiveRequest().send(kOK);
        server.start();
        QELHTTPClient client;
        ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/dir/sub/page.html?old=1")));
        EXPECT_TRUE(client.SendRequest(true)) << c.location;
        server.finish();
        EXPECT_EQ(RequestLine(server.received(1)), c.requestLine) << c.location;
        EXPECT_EQ(Std(client.ResponseContent()), "hello") << c.location;
        EXPECT_EQ(client.redirectionCount(), 1u);
    }
}

TEST_F(HTTPClientTest, AbsoluteLocationMovesToItsHostAndPort) {
    ScriptedServer first, second;
    first.connection().receiveRequest().send(Redirect(301, "HTTP://" + second.hostAndPort() + "/there"));
    second.connection().receiveRequest().send(kOK);
    first.start();
    second.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + first.hostAndPort() + "/here")));
    EXPECT_TRUE(client.SendRequest(true));
    second.finish();
    EXPECT_EQ(HostHeaderOf(second.received(0)), second.hostAndPort());
    EXPECT_EQ(RequestLine(second.received(0)), "GET /there HTTP/1.0");
    EXPECT_EQ(Std(client.ResponseContent()), "hello");
}

TEST_F(HTTPClientTest, RedirectionsStopAfterTen) {
    ScriptedServer server;
    for (int i = 0; i < 12; ++i)
        server.connection().receiveRequest().send(Redirect(302, "/loop" + std::to_string(i + 1)));
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/loop0")));
    EXPECT_FALSE(client.SendRequest(true));
    server.finish(300);
    EXPECT_EQ(server.acceptedCount(), 11u);
    EXPECT_EQ(client.redirectionCount(), 10u);
    EXPECT_EQ(RequestLine(server.received(10)), "GET /loop10 HTTP/1.0");
    // The last response is the result.
    EXPECT_EQ(Std(client.ResponseHeaders()), "HTTP/1.0 302 Moved\r\nLocation: /loop11\r\nContent-Type: text/html");
    EXPECT_EQ(Std(client.ResponseContent()), "<a>moved</a>");
    EXPECT_EQ(Std(client.LastError()), "stopped after 10 redirections");
}

TEST_F(HTTPClientTest, RedirectionWithoutLocationEndsEmpty) {
    ScriptedServer server;
    // A Location in the content is no Location.
    server.connection().receiveRequest().send("HTTP/1.0 302 Found\r\nServer: x\r\n\r\nLocation: /elsewhere\r\n");
    server.connection().receiveRequest().send(kOK);
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/")));
    EXPECT_TRUE(client.SendRequest(true));
    server.finish(300);
    EXPECT_EQ(server.acceptedCount(), 1u);
    EXPECT_TRUE(client.ResponseHeaders().isEmpty());
    EXPECT_TRUE(client.ResponseContent().isEmpty());
}

TEST_F(HTTPClientTest, OtherRedirectionCodesAreNotFollowed) {
    for (int code : {303, 307}) {
        ScriptedServer server;
        server.connection().receiveRequest().send(Redirect(code, "/elsewhere"));
        server.connection().receiveRequest().send(kOK);
        server.start();
        QELHTTPClient client;
        ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/")));
        EXPECT_TRUE(client.SendRequest(true));
        server.finish(300);
        EXPECT_EQ(server.acceptedCount(), 1u) << code;
        EXPECT_EQ(Std(client.ResponseHeaders()),
                  "HTTP/1.0 " + std::to_string(code) + " Moved\r\nLocation: /elsewhere\r\nContent-Type: text/html");
        EXPECT_EQ(Std(client.ResponseContent()), "<a>moved</a>");
    }
}

TEST_F(HTTPClientTest, RedirectionsAreKeptWhenNotFollowed) {
    ScriptedServer server;
    server.connection().receiveRequest().send(Redirect(301, "/elsewhere"));
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/")));
    EXPECT_TRUE(client.SendRequest(false));
    EXPECT_EQ(Std(client.ResponseContent()), "<a>moved</a>");
}

// The system's trust store holds the test CA while one of these tests runs.
class HTTPClientTLSTest : public HTTPClientTest {
protected:
    static void SetUpTestSuite() {
        std::string error;
        certificates_ = velquor::test::TestCertificates::Shared(&error);
        if (certificates_ == nullptr)
            FAIL() << error;
    }
    void SetUp() override {
        HTTPClientTest::SetUp();
        const char *before = getenv("SSL_CERT_FILE");
        saved_ = before != nullptr ? before : "";
        hadFile_ = before != nullptr;
        setenv("SSL_CERT_FILE", certificates_->caFile().c_str(), 1);
    }
    void TearDown() override {
        if (hadFile_)
            setenv("SSL_CERT_FILE", saved_.c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
        HTTPClientTest::TearDown();
    }
    static ScriptedServer::Script &Secure(ScriptedServer::Script &script, Kind kind = Kind::Server) {
        return script.startTLS(certificates_->certificate(kind), certificates_->key(kind));
    }

    static const velquor::test::TestCertificates *certificates_;
    std::string saved_;
    bool hadFile_ = false;
};

const velquor::test::TestCertificates *HTTPClientTLSTest::certificates_ = nullptr;

TEST_F(HTTPClientTLSTest, AnHTTPSRequestIsThePlainRequestInsideAVerifiedSession) {
    ScriptedServer plain, secure;
    plain.connection().receiveRequest().send(kOK);
    Secure(secure.connection()).receiveRequest().send(kOK);
    plain.start();
    secure.start();
    QELHTTPClient first, second;
    ASSERT_TRUE(first.SetURL(Q("http://127.0.0.1:" + std::to_string(plain.port()) + "/a?b=1")));
    ASSERT_TRUE(second.SetURL(Q("https://127.0.0.1:" + std::to_string(secure.port()) + "/a?b=1")));
    EXPECT_FALSE(first.isSecure());
    EXPECT_TRUE(second.isSecure());
    for (QELHTTPClient *client : {&first, &second}) {
        client->SetUserAgent(Q("qelIncludeHTTP/1"));
        client->SetCredentials(QELHTTPClient::kBasic, Q("ann"), Q("pw"));
        EXPECT_TRUE(client->SendRequest(true)) << client->LastError().text();
        EXPECT_EQ(Std(client->ResponseContent()), "hello");
    }
    plain.finish();
    secure.finish();
    std::string plainRequest = plain.received(0);
    std::string secureRequest = secure.received(0);
    ASSERT_EQ(secureRequest.rfind("[TLS]", 0), 0u) << secureRequest;
    secureRequest.erase(0, 5);
    // Only the port in the Host header differs.
    const std::string plainPort = std::to_string(plain.port()), securePort = std::to_string(secure.port());
    secureRequest.replace(secureRequest.find(securePort), securePort.size(), plainPort);
    EXPECT_EQ(secureRequest, plainRequest);
}

TEST_F(HTTPClientTLSTest, RedirectionsMayEnterTLSButNeverLeaveIt) {
    ScriptedServer plain, secure;
    const std::string secureOrigin = "https://127.0.0.1:" + std::to_string(secure.port());
    const std::string plainOrigin = "http://127.0.0.1:" + std::to_string(plain.port());
    plain.connection().receiveRequest().send(Redirect(302, secureOrigin + "/in"));
    Secure(secure.connection()).receiveRequest().send(Redirect(301, "//127.0.0.1:" + std::to_string(secure.port()) + "/next"));
    Secure(secure.connection()).receiveRequest().send(Redirect(302, plainOrigin + "/out"));
    plain.start();
    secure.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q(plainOrigin + "/")));
    EXPECT_FALSE(client.SendRequest(true));
    EXPECT_EQ(Std(client.LastError()),
              "the redirection from https to " + plainOrigin + "/out was refused: it would leave TLS");
    EXPECT_EQ(client.redirectionCount(), 2u);
    EXPECT_EQ(Std(client.ResponseContent()), "<a>moved</a>");
    plain.finish(300);
    secure.finish(300);
    EXPECT_EQ(plain.acceptedCount(), 1u);
    EXPECT_EQ(secure.acceptedCount(), 2u);
    EXPECT_EQ(RequestLine(secure.received(1)), "[TLS]GET /next HTTP/1.0");
}

TEST_F(HTTPClientTLSTest, ACertificateThatFailsGetsNoRequest) {
    struct Case {
        Kind kind;
        const char *host;
        const char *cause;
    };
    const Case cases[] = {
        {Kind::Expired, "127.0.0.1", "certificate has expired"},
        {Kind::SelfSigned, "127.0.0.1", "self-signed certificate"},
        {Kind::Other, "127.0.0.1", "IP address mismatch"},
        {Kind::Server, "server.test", "hostname mismatch"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cause);
        ScriptedServer server;
        Secure(server.connection(), c.kind).waitForClientClose(2000);
        server.start();
        QELHTTPClient client;
        ASSERT_TRUE(client.SetURL(Q(std::string("https://") + c.host + ":" + std::to_string(server.port()) + "/")));
        EXPECT_FALSE(client.SendRequest(true));
        const std::string error = Std(client.LastError());
        EXPECT_EQ(error.rfind("certificate verification failed for 127.0.0.1:", 0), 0u) << error;
        EXPECT_NE(error.find(c.cause), std::string::npos) << error;
        server.finish(300);
        EXPECT_EQ(server.received(0), "[TLS failed]");
    }
}

std::string AuthorizationOf(const std::string &request) {
    size_t at = request.find("\r\nAuthorization: ");
    if (at == std::string::npos)
        return std::string();
    return request.substr(at + 17, request.find("\r\n", at + 2) - at - 17);
}

TEST_F(HTTPClientTest, CredentialsStayWithTheirHost) {
    ScriptedServer first, second;
    // Same host: credentials go along. Another name, then another port: they do not.
    first.connection().receiveRequest().send(Redirect(302, "/again"));
    const std::string named = "http://server.test:" + std::to_string(first.port()) + "/named";
    first.connection().receiveRequest().send(Redirect(302, named));
    first.connection().receiveRequest().send(Redirect(302, "http://" + second.hostAndPort() + "/other"));
    second.connection().receiveRequest().send(kOK);
    first.start();
    second.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + first.hostAndPort() + "/start")));
    client.SetCredentials(QELHTTPClient::kBasic, QELString("user"), QELString("pw"));
    EXPECT_TRUE(client.SendRequest(true));
    first.finish();
    second.finish();
    EXPECT_EQ(AuthorizationOf(first.received(0)), "Basic dXNlcjpwdw==");
    EXPECT_EQ(AuthorizationOf(first.received(1)), "Basic dXNlcjpwdw==");
    EXPECT_EQ(AuthorizationOf(first.received(2)), "");
    EXPECT_EQ(RequestLine(first.received(2)), "GET /named HTTP/1.0");
    EXPECT_EQ(AuthorizationOf(second.received(0)), "");
    EXPECT_EQ(Std(client.ResponseContent()), "hello");
}

TEST_F(HTTPClientTest, UnreachableServerGivesFalseAndEmptyContent) {
    RefusingPort refusing;
    uint16_t port = refusing.port();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://127.0.0.1:" + std::to_string(port) + "/")));
    EXPECT_FALSE(client.SendRequest(true));
    EXPECT_TRUE(client.ResponseContent().isEmpty());
    EXPECT_TRUE(client.ResponseHeaders().isEmpty());
    EXPECT_EQ(Std(client.LastError()).find("unable to connect to 127.0.0.1:" + std::to_string(port)), 0u);

    QELHTTPClient unknown;
    ASSERT_TRUE(unknown.SetURL(QELString("http://unknown.test:8080/")));
    EXPECT_FALSE(unknown.SendRequest(true));
    EXPECT_EQ(Std(unknown.LastError()), "the host name \"unknown.test:8080\" was not found");
}

TEST_F(HTTPClientTest, PeerThatClosesDuringALargePostDoesNotKillTheProcess) {
    ScriptedServer server;
    server.connection().receiveBytes(1000).reset();
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/upload")));
    client.SetMethod(QELHTTPClient::kPost);
    client.AddPostArgument(QELString("file"), Q(std::string(8 * 1024 * 1024, 'x')));
    EXPECT_FALSE(client.SendRequest(true));
    EXPECT_FALSE(client.LastError().isEmpty());
    EXPECT_TRUE(client.ResponseContent().isEmpty());
}

TEST_F(HTTPClientTest, ResponseLargerThanTheCapFailsCleanly) {
    QELNetworkLimits limits = kDefaultNetworkLimits;
    limits.httpResponseByteCap = 1000;
    SetNetworkLimits(limits);
    ScriptedServer server;
    server.connection().receiveRequest().send("HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'b'));
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/big")));
    EXPECT_FALSE(client.SendRequest(true));
    EXPECT_EQ(Std(client.LastError()), "reply from " + server.hostAndPort() + " larger than 1000 bytes");
    EXPECT_TRUE(client.ResponseContent().isEmpty());
}

// Bytes that differ from one position to the next, so that a byte out of place shows.
std::string Body(size_t size) {
    std::string body(size, ' ');
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('0' + (i * 7 + i / 251) % 75);
    return body;
}

struct LengthCase {
    const char *what;
    std::vector<std::string> parts;  // sent in turn, a short pause apart
    bool serverCloses;               // else the server waits for the client to close
    uint32_t cap;                    // the response byte cap
    std::string error;               // why the response fails, after "reply from <server>"; "": it does not
    std::string headers;
    std::string content;
    uint32_t largestStorage;         // what the content's storage may hold; 0: unchecked
};

// The content is what the Content-Length announces, however the bytes come and whatever
// the server does after them; without a length it is everything up to the close. A close
// before the announced length, or inside the header block, cuts the response short: no
// result. The storage is sized from the length, never beyond the cap.
TEST_F(HTTPClientTest, ContentLengthDecidesTheContentWhateverTheServerSends) {
    SetLimits(5000, 5000);
    const std::string body = Body(300000);
    const uint32_t cap = 100000;
    const uint32_t large = 1000000;
    auto head = [](const std::string &fields) { return "HTTP/1.0 200 OK\r\n" + fields + "\r\n"; };
    const std::string cut = " ended after " + std::to_string(head("Content-Length: 300000\r\n").size() + 200000) +
                            " bytes, before its announced length";
    const std::string overCap = " larger than " + std::to_string(cap) + " bytes";
    const LengthCase cases[] = {
        {"a length smaller than the body", {head("Content-Length: 10\r\n") + body.substr(0, 20000)}, false, large,
         "", "HTTP/1.0 200 OK\r\nContent-Length: 10", body.substr(0, 10), 0},
        {"a length of 0 with bytes after the header block", {head("Content-Length: 0\r\n") + "stray"}, false, large,
         "", "HTTP/1.0 200 OK\r\nContent-Length: 0", "", 0},
        {"the body in parts",
         {head("Content-Length: 300000\r\n") + body.substr(0, 1000), body.substr(1000, 150000), body.substr(151000)},
         false, large, "", "HTTP/1.0 200 OK\r\nContent-Length: 300000", body, 300000 + 64},
        {"a length larger than the body, then the close", {head("Content-Length: 300000\r\n") + body.substr(0, 200000)},
         true, large, cut, "", "", 0},
        {"a length beyond the cap, a body within it, then the close",
         {head("Content-Length: 50000000\r\n") + body.substr(0, 60000)}, true, cap,
         " ended after " + std::to_string(head("Content-Length: 50000000\r\n").size() + 60000) +
             " bytes, before its announced length",
         "", "", 0},
        {"a length and a body beyond the cap", {head("Content-Length: 200000\r\n") + body.substr(0, 200000)}, false,
         cap, overCap, "", "", 0},
        {"no length, up to the close", {head(""), body.substr(0, 1000), body.substr(1000)}, true, large, "",
         "HTTP/1.0 200 OK", body, 0},
        {"a chunked body, up to the close", {head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n"}, true,
         large, "", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked", "5\r\nhello\r\n0\r\n\r\n", 0},
        {"an interim response, then a length smaller than the body",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, and more"}, false, large,
         "", "HTTP/1.1 200 OK\r\nContent-Length: 5", "hello", 0},
        {"a close inside the header block", {"HTTP/1.0 200 OK\r\nContent-Len"}, true, large,
         " ended inside its header block", "", "", 0},
    };
    for (const LengthCase &c : cases) {
        QELNetworkLimits limits = GetNetworkLimits();
        limits.httpResponseByteCap = c.cap;
        SetNetworkLimits(limits);
        ScriptedServer server;
        ScriptedServer::Script &script = server.connection().receiveRequest();
        for (size_t i = 0; i < c.parts.size(); ++i)
            (i == 0 ? script : script.pause(20)).send(c.parts[i]);
        if (!c.serverCloses)
            script.waitForClientClose();
        server.start();
        QELHTTPClient client;
        ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/")));
        EXPECT_EQ(client.SendRequest(true), c.error.empty()) << c.what << ": " << client.LastError().text();
        server.finish();
        if (!c.error.empty()) {
            EXPECT_EQ(Std(client.LastError()), "reply from " + server.hostAndPort() + c.error) << c.what;
        } else {
            EXPECT_TRUE(client.LastError().isEmpty()) << c.what;
        }
        EXPECT_EQ(Std(client.ResponseHeaders()), c.headers) << c.what;
        EXPECT_TRUE(Std(client.ResponseContent()) == c.content)
            << c.what << ": " << client.ResponseContent().length() << " bytes";
        if (c.largestStorage != 0) {
            EXPECT_LE(client.ResponseContent().capacity(), c.largestStorage) << c.what;
        }
    }
}

// 101 is a final answer: what follows it belongs to another protocol, never to a second
// response.
TEST_F(HTTPClientTest, SwitchingProtocolsIsTheFinalResponse) {
    ScriptedServer server;
    server.connection().receiveRequest().send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n\r\nframe one\r\n\r\nframe two");
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/upgrade")));
    EXPECT_TRUE(client.SendRequest(true)) << client.LastError().text();
    EXPECT_EQ(Std(client.ResponseHeaders()), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other");
    EXPECT_EQ(Std(client.ResponseContent()), "frame one\r\n\r\nframe two");
}

class RefuseMarked : public QELHTTPRedirectCheck {
public:
    bool MayFollow(const QELString &url, QELString *reason) override {
        seen.push_back(Std(url));
        if (!url.contains("forbidden"))
            return true;
        *reason = "marked forbidden";
        return false;
    }
    std::vector<std::string> seen;
};

TEST_F(HTTPClientTest, TheRedirectCheckApprovesEveryTarget) {
    ScriptedServer server;
    server.connection().receiveRequest().send(Redirect(302, "/allowed"));
    server.connection().receiveRequest().send(Redirect(302, "/forbidden?x=1"));
    server.connection().receiveRequest().send(kOK);
    server.start();
    RefuseMarked check;
    QELHTTPClient client;
    client.SetRedirectCheck(&check);
    const std::string origin = "http://" + server.hostAndPort();
    ASSERT_TRUE(client.SetURL(Q(origin + "/start")));
    EXPECT_FALSE(client.SendRequest(true));
    server.finish(300);
    EXPECT_EQ(server.acceptedCount(), 2u);
    EXPECT_EQ(check.seen, (std::vector<std::string>{origin + "/allowed", origin + "/forbidden?x=1"}));
    EXPECT_EQ(Std(client.LastError()), "the redirection to " + origin + "/forbidden?x=1 was refused: marked forbidden");
    EXPECT_EQ(Std(client.ResponseContent()), "<a>moved</a>");
}

// A server outside this machine (192.0.2.7 is this machine's address for the tests)
// never leads the client to a loopback or link-local address.
TEST_F(HTTPClientTest, RedirectionsFromOutsideNeverLeadToLoopbackOrLinkLocal) {
    const uint8_t v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t v6LinkLocal[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    const uint8_t mappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    struct Case {
        QELIPAddress from, to;
        bool allowed;
    } cases[] = {
        {QELIPAddress(0xC000020Au), QELIPAddress(0x7F000001u), false},
        {QELIPAddress(0xC000020Au), QELIPAddress(0x7F0A0B0Cu), false},
        {QELIPAddress(0xC000020Au), QELIPAddress(0xA9FE0101u), false},
        {QELIPAddress(0xC000020Au), QELIPAddress::IPv6(v6Loopback), false},
        {QELIPAddress(0xC000020Au), QELIPAddress::IPv6(v6LinkLocal), false},
        {QELIPAddress(0xC000020Au), QELIPAddress::IPv6(mappedLoopback), false},
        {QELIPAddress(0xA9FE0101u), QELIPAddress(0x7F000001u), false},
        {QELIPAddress(0xC000020Au), QELIPAddress(0xC000020Bu), true},
        {QELIPAddress(0x7F000001u), QELIPAddress(0x7F000001u), true},
        {QELIPAddress::IPv6(v6Loopback), QELIPAddress(0xA9FE0101u), true},
        {QELIPAddress(0xC0000207u), QELIPAddress(0x7F000001u), true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QELHTTPClient::MayRedirect(c.from, c.to), c.allowed)
            << Std(c.from.dottedText()) << " -> " << Std(c.to.dottedText());
}

TEST_F(HTTPClientTest, FetchesOverIPv6WithABracketedHost) {
    ScriptedServer server(true);
    if (!server.listening())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    server.connection().receiveRequest().send(kOK);
    server.start();
    QELHTTPClient client;
    ASSERT_TRUE(client.SetURL(Q("http://" + server.hostAndPort() + "/six#part")));
    EXPECT_TRUE(client.SendRequest(true)) << client.LastError().text();
    server.finish();
    EXPECT_EQ(RequestLine(server.received(0)), "GET /six HTTP/1.0");
    EXPECT_EQ(HostHeaderOf(server.received(0)), server.hostAndPort());
    EXPECT_EQ(Std(client.ResponseContent()), "hello");
}

}  // namespace
