/*
 * Tests the URI parser and the URL codec. Each parsed part is compared as a string, with an absent
 * part written "<null>". Refused inputs must give nullptr. uri_path and uri_userinfo are checked
 * for their returned lengths and for -1 when a buffer is too small. url_encode and url_decode are
 * checked against stored vectors and edge cases, and every parsed uri_t is released with uri_free
 * after its checks.
 */
#include "protocol/uri.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns a null pointer into "<null>", so an absent part and a present but empty part ("") compare
// differently.
std::string part(const char* s)
{
    return s ? s : "<null>";
}

struct UriExpect {
    std::string text, scheme, userinfo, host;
    int port;
    std::string path, query, fragment;
};

void expect_uri(const UriExpect& e)
{
    SCOPED_TRACE(e.text);
    uri_t* uri = uri_parse(e.text.c_str(), static_cast<int>(e.text.size()));
    // An ASSERT inside a void helper returns only from the helper, so a null result skips the
    // field reads and the caller's loop goes on to the next case.
    ASSERT_NE(nullptr, uri);
    EXPECT_EQ(e.scheme, part(uri->scheme));
    EXPECT_EQ(e.userinfo, part(uri->userinfo));
    EXPECT_EQ(e.host, part(uri->host));
    EXPECT_EQ(e.port, uri->port);
    EXPECT_EQ(e.path, part(uri->path));
    EXPECT_EQ(e.query, part(uri->query));
    EXPECT_EQ(e.fragment, part(uri->fragment));
    uri_free(uri);
}

TEST(UriParse, AgreesWithPythonUrlsplit)
{
    // Parts as urllib.parse.urlsplit gives them (username:password joined).
    const UriExpect cases[] = {
        {"rtsp://192.168.1.5:554/live", "rtsp", "<null>", "192.168.1.5", 554, "/live", "<null>", "<null>"},
        {"rtsp://user:pa%3Ass@[fe80::1%25eth0]:8554/a/b?x=1&y=2#frag", "rtsp", "user:pa%3Ass", "fe80::1%25eth0",
         8554, "/a/b", "x=1&y=2", "frag"},
        {"http://[::1]/", "http", "<null>", "::1", 0, "/", "<null>", "<null>"},
        {"rtsp://[2001:db8::7]:554", "rtsp", "<null>", "2001:db8::7", 554, "<null>", "<null>", "<null>"},
        {"rtsp://admin@host/live/track0", "rtsp", "admin", "host", 0, "/live/track0", "<null>", "<null>"},
        {"rtsp://h", "rtsp", "<null>", "h", 0, "<null>", "<null>", "<null>"},
        {"/live?x#y", "<null>", "<null>", "<null>", 0, "/live", "x", "y"},
        {"rtsp://127.0.0.1:8554/live/%E4%BD%A0?a=%20", "rtsp", "<null>", "127.0.0.1", 8554, "/live/%E4%BD%A0",
         "a=%20", "<null>"},
    };
    for (const auto& c : cases) expect_uri(c);
}

TEST(UriParse, WithoutSchemeTheAuthorityComesFirst)
{
    // Without a scheme, the text before the first slash is read as the authority: "host:8000/path"
    // gives host "host" and port 8000, not the scheme "host".
    expect_uri({"host:8000/path", "<null>", "<null>", "host", 8000, "/path", "<null>", "<null>"});
    expect_uri({"192.168.1.5/live", "<null>", "<null>", "192.168.1.5", 0, "/live", "<null>", "<null>"});
    expect_uri({"u@[::1]:9?q", "<null>", "u", "::1", 9, "<null>", "q", "<null>"});
}

TEST(UriParse, Refused)
{
    // Refused cases: empty text, a space, quotes, angle brackets, bytes above 0x7F, a port above
    // 65535, a port with a non-digit, an unclosed bracket, and text right after a closing bracket.
    const char* bad[] = {"", "rtsp://h/a b", "rtsp://h/\"x\"", "rtsp://h/<x>", "rtsp://h/\xC3\xA9", "rtsp://h:99999/",
                         "rtsp://h:12x/", "rtsp://[::1/x", "rtsp://[::1]x/"};
    for (const char* text : bad) EXPECT_EQ(nullptr, uri_parse(text, static_cast<int>(strlen(text)))) << text;
    EXPECT_EQ(nullptr, uri_parse(nullptr, 3));
    // A length of zero is refused even though the pointer holds text.
    EXPECT_EQ(nullptr, uri_parse("rtsp://h", 0));
    // The temporary string lives until the end of the full expression, so c_str() stays valid
    // during the call.
    EXPECT_EQ(nullptr, uri_parse(std::string("rtsp://h\0x", 10).c_str(), 10)); // a NUL is outside the set
}

TEST(UriParse, PathAndUserinfo)
{
    const std::string text = "rtsp://user:secret@h/live/track0?a=1#f";
    uri_t* uri = uri_parse(text.c_str(), static_cast<int>(text.size()));
    ASSERT_NE(nullptr, uri);
    char buffer[64];
    EXPECT_EQ(18, uri_path(uri, buffer, sizeof(buffer)));
    EXPECT_STREQ("/live/track0?a=1#f", buffer);
    // "/live/track0?a=1#f" has 18 characters, so an 18-byte buffer leaves no room for the
    // terminator.
    EXPECT_EQ(-1, uri_path(uri, buffer, 18));
    char user[8], password[8];
    EXPECT_EQ(0, uri_userinfo(uri, user, sizeof(user), password, sizeof(password)));
    EXPECT_STREQ("user", user);
    EXPECT_STREQ("secret", password);
    // "user" needs 5 bytes with its terminator and "secret" needs 7, so sizes of 4 and 6 each
    // fail.
    EXPECT_EQ(-1, uri_userinfo(uri, user, 4, password, sizeof(password)));
    EXPECT_EQ(-1, uri_userinfo(uri, user, sizeof(user), password, 6));
    uri_free(uri);

    const std::string bare = "rtsp://h/p?#";
    uri = uri_parse(bare.c_str(), static_cast<int>(bare.size()));
    ASSERT_NE(nullptr, uri);
    EXPECT_EQ(2, uri_path(uri, buffer, sizeof(buffer))); // empty query and fragment are left out
    EXPECT_STREQ("/p", buffer);
    EXPECT_EQ(0, uri_userinfo(uri, user, sizeof(user), password, sizeof(password)));
    EXPECT_STREQ("", user);
    EXPECT_STREQ("", password);
    uri_free(uri);
}

// Random bytes against Python's urllib.parse.quote_plus(data, safe='').
TEST(UrlCodec, AgreesWithPythonOnRandomInputs)
{
    int count = 0;
    for (const CodecVector& v : codec_vectors()) {
        SCOPED_TRACE(v.base16);
        // In the worst case every byte becomes "%XX", which is three characters, plus one byte for
        // the terminator.
        std::string encoded(v.data.size() * 3 + 1, '\0');
        int n = url_encode(v.data.data(), static_cast<int>(v.data.size()), encoded.data(),
                           static_cast<int>(encoded.size()));
        ASSERT_GE(n, 0);
        EXPECT_EQ(v.quote_plus, encoded.substr(0, n));
        std::string decoded(v.data.size() + 1, '\0');
        n = url_decode(v.quote_plus.data(), static_cast<int>(v.quote_plus.size()), decoded.data(),
                       static_cast<int>(decoded.size()));
        ASSERT_GE(n, 0);
        EXPECT_EQ(v.data, decoded.substr(0, n));
        ++count;
    }
    // Pins the number of vectors, so an empty or shortened set fails instead of passing silently.
    EXPECT_EQ(81, count);
}

TEST(UrlCodec, EdgeCases)
{
    char out[16];
    // A length of -1 reads up to the terminator. Both '+' and %20 become a space.
    EXPECT_EQ(5, url_decode("a+b%20c", -1, out, sizeof(out)));
    EXPECT_STREQ("a b c", out);
    // "%%" gives one '%', then 'x' is copied, then %41 gives 'A': three bytes in all.
    EXPECT_EQ(3, url_decode("%%x%41", -1, out, sizeof(out)));
    EXPECT_STREQ("%xA", out);
    EXPECT_EQ(-1, url_decode("ab%2", -1, out, sizeof(out)));
    EXPECT_STREQ("ab", out); // terminated where the bad escape was
    EXPECT_EQ(-1, url_decode("ab%", -1, out, sizeof(out)));
    EXPECT_EQ(-1, url_decode("%zz", -1, out, sizeof(out)));
    EXPECT_EQ(-1, url_decode("abcd", -1, out, 3));
    char exact[4];
    EXPECT_EQ(4, url_decode("abcd", 4, exact, 4)); // fits, without a terminator
    EXPECT_EQ(0, memcmp("abcd", exact, 4));
    EXPECT_EQ(2, url_decode("ab%41", 2, out, sizeof(out))); // only the bytes given

    // The nine input bytes give 13 characters: letters and "~_.-" pass unchanged, the space
    // becomes '+', and '/' and 0xFF become three-character escapes.
    EXPECT_EQ(13, url_encode("a b/~_.-\xFF", -1, out, sizeof(out)));
    EXPECT_STREQ("a+b%2F~_.-%FF", out);
    // "ab/" needs "ab%2F", five characters, which a 4-byte buffer cannot hold.
    EXPECT_EQ(-1, url_encode("ab/", -1, out, 4)); // the escape does not fit
    // Only "ab" is given, and it fills the 2-byte buffer exactly, with no terminator.
    EXPECT_EQ(2, url_encode("ab/", 2, out, 2));
}

} // namespace
