// IncludeHTTPTagTest.cpp: the qelIncludeHTTP tag: making URLs absolute, refusing the
// page's own address and unusable URLs, and the request it sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/lib/Host.h"
#include "host/lib/HostMemory.h"
#include "host/lib/HostRequest.h"
#include "module/HostInterface.h"
#include "tags/IncludeHTTPTag.h"

using velquor::host::HostMemory;
using velquor::host::HostRequest;

namespace {

std::string Text(const QELString &text) { return std::string(text.text(), text.length()); }

const int32_t kInvalidParameter = static_cast<int32_t>(QEL_RESULT_INVALID_PARAMETER);

TEST(IncludeHTTPTagTest, MakesURLsAbsoluteAgainstThePage) {
    struct Case {
        const char *url;
        const char *script;
        const char *absolute;
    };
    const Case cases[] = {
        {"other.html", "/dir/sub/page.html", "http://www.example.com/dir/sub/other.html"},
        {"../x.html", "/dir/sub/page.html", "http://www.example.com/dir/x.html"},
        {"../../x.html", "/dir/sub/page.html", "http://www.example.com/x.html"},
        {"../../../x.html", "/dir/sub/page.html", "http://www.example.com/x.html"},
        {"./x.html", "/dir/sub/page.html", "http://www.example.com/dir/sub/./x.html"},
        {"a/../b.html", "/dir/sub/page.html", "http://www.example.com/dir/sub/a/../b.html"},
        {"x.html?q=1/2", "/page.html", "http://www.example.com/x.html?q=1/2"},
        {"sub/", "/dir/page.html", "http://www.example.com/dir/sub/"},
        {"x.html", "", "http://www.example.com/x.html"},
        {"/abs/y.html", "/dir/sub/page.html", "http://www.example.com/abs/y.html"},
        {"HTTP://other.example.org/z", "/dir/page.html", "HTTP://other.example.org/z"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.absolute, Text(QELIncludeHTTPTag::MakeAbsolute(c.url, "www.example.com", c.script)))
            << c.url << " on " << c.script;
}

TEST(IncludeHTTPTagTest, UserAgentNamesTheOperatingSystem) {
    EXPECT_EQ(QEL_FOUR_CHAR_CODE('L', 'i', 'n', 'x'), QELIncludeHTTPTag::GetOSCode());
    EXPECT_EQ("qelIncludeHTTP/2.1.10 (QEL 2.1; Linux)", Text(QELIncludeHTTPTag::UserAgent()));
    EXPECT_STREQ("Unknown", QELIncludeHTTPTag::OSDisplayName(0));
    EXPECT_STREQ("Windows NT", QELIncludeHTTPTag::OSDisplayName(QEL_FOUR_CHAR_CODE('W', '2', 'K', 'S')));
    EXPECT_STREQ("MacOSX", QELIncludeHTTPTag::OSDisplayName(QEL_FOUR_CHAR_CODE('M', 'a', 'X', 'S')));
}

class IncludeHTTPTagRequestTest : public ::testing::Test {
protected:
    IncludeHTTPTagRequestTest() : request_(QEL_REQUEST_TAG) {
        request_.setTagName("qelIncludeHTTP");
        request_.setRegion("/");
        request_.setVirtualHost("www.example.com");
        request_.setCGIVariable("SCRIPT_NAME", "/dir/page.html");
    }
    HostRequest request_;
};

TEST_F(IncludeHTTPTagRequestTest, RefusesThePagesOwnAddressWhateverTheQueryOrCase) {
    for (const char *url : {"page.html", "page.html?x=1", "/DIR/Page.HTML?again", "http://WWW.example.com/dir/page.html"}) {
        HostRequest request(request_.host(), QEL_REQUEST_TAG);
        request.setTagName("qelIncludeHTTP");
        request.setVirtualHost("www.example.com");
        request.setCGIVariable("SCRIPT_NAME", "/dir/page.html");
        request.addTagParameter("url", url);
        EXPECT_EQ(kInvalidParameter, request.run(ProcessQELRequest)) << url;
        ASSERT_TRUE(request.errorInfo().has_value());
        EXPECT_EQ("The specified URL cannot refer to the current page.", request.errorInfo()->message);
        EXPECT_EQ("Change the URL parameter to refer to a different page.", request.errorInfo()->explanation);
        EXPECT_EQ("", request.output());
    }
}

TEST_F(IncludeHTTPTagRequestTest, RefusesOtherSchemesAndUnsafeURLs) {
    for (const char *url : {"gopher://www.example.com/", "ftp://files.example.com/a", "http://bad host/",
                            "http://host\r\nX-Injected: 1/", "http://host:99999/", "http://host:abc/"}) {
        HostRequest request(request_.host(), QEL_REQUEST_TAG);
        request.setTagName("qelIncludeHTTP");
        request.setVirtualHost("www.example.com");
        request.setCGIVariable("SCRIPT_NAME", "/dir/page.html");
        request.addTagParameter("url", url);
        EXPECT_EQ(kInvalidParameter, request.run(ProcessQELRequest)) << url;
        ASSERT_TRUE(request.errorInfo().has_value()) << url;
        // The error text is HTML: nothing from the URL arrives unescaped.
        EXPECT_EQ(std::string::npos, request.errorInfo()->message.find('<')) << url;
        EXPECT_EQ(std::string::npos, request.errorInfo()->message.find('\r')) << url;
    }
}

TEST_F(IncludeHTTPTagRequestTest, MissingURLIsReported) {
    EXPECT_EQ(static_cast<int32_t>(QEL_RESULT_MISSING_PARAMETER), request_.run(ProcessQELRequest));
    EXPECT_EQ("An &lt;qelIncludeHTTP&gt; tag was found but it is missing its &quot;url&quot; parameter.",
              request_.errorInfo()->message);
}

}  // namespace

#include "net/ScriptedServer.h"
#include "net/TestResolver.h"

namespace {

TEST_F(IncludeHTTPTagRequestTest, UnreachableServerGivesNothingAndNoError) {
    RefusingPort refusing;
    const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/nothing";
    request_.addTagParameter("url", url);
    EXPECT_EQ(0, request_.run(ProcessQELRequest));
    EXPECT_EQ("", request_.output());
    EXPECT_FALSE(request_.errorInfo().has_value());
    ASSERT_EQ(1u, request_.logEntries().size());
    EXPECT_NE(std::string::npos, request_.logEntries()[0].text.find(url));
}

// Every spelling of the page's address names it; the test resolver makes server.test
// 127.0.0.1 and the machine's own name 192.0.2.7, this machine's address.
TEST(IncludeHTTPTagPageTest, EverySpellingOfThePagesAddressNamesIt) {
    TestResolver resolver;
    const std::string page = "http://server.test:8080/dir/page.html";
    const std::string machine = TestResolver::MachineName();
    struct Case {
        std::string url;
        bool names;
    } cases[] = {
        {"http://server.test:8080/dir/page.html", true},
        {"http://SERVER.test:8080/DIR/Page.html?x=1#top", true},
        {"http://server.test:8080/dir/%70age.html", true},
        {"http://server.test:8080/dir/%2e/page.html", true},
        {"http://server.test:8080/dir//page.html", true},
        {"http://server.test:8080//dir/sub/../page.html", true},
        {"http://server.test:8080/dir/./page.html", true},
        {"http://127.0.0.1:8080/dir/page.html", true},
        {"http://127.0.0.2:8080/dir/page.html", true},
        {"http://[::1]:8080/dir/page.html", true},
        {"http://0.0.0.0:8080/dir/page.html", true},
        {"http://" + machine + ":8080/dir/page.html", true},
        {"http://server.test.:8080/dir/page.html", true},
        {"http://server.test:8081/dir/page.html", false},
        {"http://server.test/dir/page.html", false},
        {"http://server.test:8080/dir/page.htm", false},
        {"http://server.test:8080/dir/%2Fpage.html", false},
        {"http://server.test:8080/other/page.html", false},
        {"http://remote.test:8080/dir/page.html", false},
        {"http://unknown.test:8080/dir/page.html", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.names, QELIncludeHTTPTag::NamesPage(QELString(c.url.c_str()), QELString(page.c_str()))) << c.url;
}

const char kResponse[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";

class IncludeHTTPTagServerTest : public IncludeHTTPTagRequestTest {
protected:
    // Runs the tag against a server that answers kResponse once.
    std::string Run(std::initializer_list<std::pair<const char *, std::string>> parameters, int32_t *result = nullptr) {
        server_.connection().receiveRequest().send(kResponse);
        server_.start();
        for (const auto &parameter : parameters)
            request_.addTagParameter(parameter.first, parameter.second);
        int32_t answer = request_.run(ProcessQELRequest);
        if (result != nullptr)
            *result = answer;
        server_.finish();
        return server_.received(0);
    }
    std::string URL(const char *path) { return "http://" + server_.hostAndPort() + path; }
    ScriptedServer server_;
};

TEST_F(IncludeHTTPTagServerTest, GetSendsRefererAndUserAgentAndWritesTheContent) {
    int32_t result = -1;
    std::string sent = Run({{"url", URL("/news.txt?x=1")}}, &result);
    EXPECT_EQ(0, result);
    EXPECT_EQ("GET /news.txt?x=1 HTTP/1.0\r\nHost: " + server_.hostAndPort() +
                  "\r\nReferer: http://www.example.com/dir/page.html\r\n"
                  "User-Agent: qelIncludeHTTP/2.1.10 (QEL 2.1; Linux)\r\n\r\n",
              sent);
    EXPECT_EQ("hello", request_.output());
}

TEST_F(IncludeHTTPTagServerTest, PostSendsArgumentPairsUpToTheFirstMissingOne) {
    std::string sent = Run({{"url", URL("/form")},
                            {"method", "post"},
                            {"postArgumentName", "a"},
                            {"postArgumentValue", "1 2"},
                            {"postArgumentName", "b"},
                            {"postArgumentValue", ""},
                            {"postArgumentName", "c"}});
    EXPECT_EQ(0u, sent.find("POST /form HTTP/1.0\r\n"));
    EXPECT_NE(std::string::npos, sent.find("Content-Type: application/x-www-form-urlencoded\r\n"));
    EXPECT_NE(std::string::npos, sent.find("Content-Length: 10\r\n\r\na=1%202&b="));
    EXPECT_EQ(sent.size(), sent.find("a=1%202&b=") + 10);
}

TEST_F(IncludeHTTPTagServerTest, MethodsOtherThanPostSendAGet) {
    std::string sent = Run({{"url", URL("/")}, {"method", "PUT"}, {"postArgumentName", "a"}, {"postArgumentValue", "1"}});
    EXPECT_EQ(0u, sent.find("GET / HTTP/1.0\r\n"));
    EXPECT_EQ(std::string::npos, sent.find("a=1"));
}

TEST_F(IncludeHTTPTagServerTest, BasicCredentialsFollowTheUserAgent) {
    std::string sent = Run({{"url", URL("/private")}, {"username", "Aladdin"}, {"password", "open sesame"}});
    EXPECT_NE(std::string::npos,
              sent.find("User-Agent: qelIncludeHTTP/2.1.10 (QEL 2.1; Linux)\r\n"
                        "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"))
        << sent;
}

TEST_F(IncludeHTTPTagServerTest, DataChoosesHeadersContentOrBoth) {
    Run({{"url", URL("/")}, {"data", "HEADERS"}});
    EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5", request_.output());
}

TEST_F(IncludeHTTPTagServerTest, HeadersAndContentAreJoinedByABlankLine) {
    Run({{"url", URL("/")}, {"data", "headersAndContent"}});
    EXPECT_EQ(std::string(kResponse), request_.output());
}

TEST_F(IncludeHTTPTagServerTest, AnyOtherDataValueWritesTheContent) {
    Run({{"url", URL("/")}, {"data", "everything"}});
    EXPECT_EQ("hello", request_.output());
}

// A redirection that leads back to the page is refused, and the log says why.
TEST_F(IncludeHTTPTagRequestTest, ARedirectionBackToThePageIsRefusedAndLogged) {
    TestResolver resolver;
    ScriptedServer server;
    request_.setVirtualHost(server.hostAndPort());
    server.connection().receiveRequest().send(
        "HTTP/1.0 302 Found\r\nLocation: /dir/%70age.html?again\r\n\r\nmoved");
    server.start();
    request_.addTagParameter("url", "other.html");
    EXPECT_EQ(0, request_.run(ProcessQELRequest));
    server.finish(300);
    EXPECT_EQ(1u, server.acceptedCount());
    ASSERT_EQ(1u, request_.logEntries().size());
    EXPECT_NE(std::string::npos,
              request_.logEntries()[0].text.find("the redirection to http://" + server.hostAndPort() +
                                                 "/dir/%70age.html?again was refused: it leads back to the "
                                                 "current page"))
        << request_.logEntries()[0].text;
}

int OpenDescriptors() {
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// The host's allocator fails at each allocation of an include in turn: whatever the
// failure, the request ends, every descriptor it opened is closed and every block it took
// is given back.
TEST_F(IncludeHTTPTagRequestTest, AnAllocationFailureAnywhereLeavesNoDescriptorOrBlock) {
    InstallHostMemoryFunctions(HostAllocate, HostRelease);
    auto include = [this](bool *succeeded) {
        ScriptedServer server;
        server.connection().receiveRequest().send(kResponse);
        server.start();
        HostRequest request(request_.host(), QEL_REQUEST_TAG);
        request.setTagName("qelIncludeHTTP");
        request.setVirtualHost("www.example.com");
        request.setCGIVariable("SCRIPT_NAME", "/dir/page.html");
        request.addTagParameter("url", "http://" + server.hostAndPort() + "/news.txt");
        int32_t result = request.run(ProcessQELRequest);
        *succeeded = result == 0 && request.output() == "hello";
        server.finish(0);  // the request is over: a client that never came will not come
    };
    bool succeeded = false;
    include(&succeeded);  // the module's names and buffers made once, before counting
    ASSERT_TRUE(succeeded);
    uint32_t successes = 0;
    for (succeeded = false; !succeeded && successes < 5000; ++successes) {
        const int descriptors = OpenDescriptors();
        const int64_t blocks = HostMemory::counters().liveBlocks;
        HostMemory::failAfter(successes);
        include(&succeeded);
        HostMemory::stopFailing();
        EXPECT_EQ(descriptors, OpenDescriptors()) << "failing after " << successes << " allocations";
        EXPECT_EQ(blocks, HostMemory::counters().liveBlocks) << "failing after " << successes << " allocations";
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(successes, 10u);
    InstallHostMemoryFunctions(nullptr, nullptr);
}

}  // namespace
