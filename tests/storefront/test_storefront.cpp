// The store front against a real s3rver: every way one account could reach another's files, the
// catalogue or the bucket is refused with the store's error document, and what a grant allows passes.
#include "objstore/client.h"
#include "server/storefront/grant.h"
#include "server/storefront/s3auth.h"
#include "tests/support/providerprocess.h"
#include "tests/support/s3rverprocess.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

namespace {

const std::string kBucket = "pelomir-uploads";

struct Answer
{
    int status = 0;
    std::string code;
    std::string body;
};

std::string codeOf(const std::string &body)
{
    const size_t start = body.find("<Code>");
    const size_t end = body.find("</Code>");
    return start == std::string::npos || end == std::string::npos ? std::string()
                                                                  : body.substr(start + 6, end - start - 6);
}

std::string httpDate(int64_t seconds)
{
    const time_t t = time_t(seconds);
    struct tm utc;
    gmtime_r(&t, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

int64_t now()
{
    return int64_t(std::time(nullptr));
}

} // namespace

class TestStorefront : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signatureVectors();
    void crossAccount();
    void credentials();
    void bucketOperations();
    void refusedBodyLeavesTheConnectionUsable();
    void continueAndMalformedRequests();
    void catalogue();

private:
    // One request to the front, signed in the header with `grant` (none: anonymous). `target` is sent
    // as it is; the signature covers its path and sub-resources as a client would sign them.
    Answer send(const std::string &method, const std::string &target, const storegrant::Grant *grant,
                const std::string &body = {}, httplib::Headers extra = {}, int64_t signedAt = 0);
    Answer get(const std::string &url);
    // The store itself, past the front: what it really holds.
    std::string stored(const std::string &key);
    void storeDirectly(const std::string &key, const std::string &content);
    // An upload as the client makes it, through the front.
    bool upload(const storegrant::Grant &grant, const std::string &key, const QByteArray &content);

    S3rverProcess m_store;
    QTemporaryDir m_dir;
    storegrant::Grant m_a = S3rverProcess::grant("upload/1");
    storegrant::Grant m_b = S3rverProcess::grant("upload/2");
};

void TestStorefront::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(m_store.start(), qPrintable(m_store.error()));
}

Answer TestStorefront::send(const std::string &method, const std::string &target,
                            const storegrant::Grant *grant, const std::string &body, httplib::Headers extra,
                            int64_t signedAt)
{
    httplib::Client client(m_store.endpoint().toStdString());
    client.set_read_timeout(30, 0);
    httplib::Headers headers = std::move(extra);
    const std::string type = body.empty() ? std::string() : "application/octet-stream";
    if (grant) {
        const std::string date = httpDate(signedAt ? signedAt : now());
        std::map<std::string, std::string> amz{{"x-amz-date", date}, {"x-amz-security-token", grant->token}};
        for (const auto &[name, value] : headers)
            if (name.compare(0, 6, "x-amz-") == 0)
                amz[name] = value;
        std::string resource = target;
        headers.emplace("x-amz-date", date);
        headers.emplace("x-amz-security-token", grant->token);
        headers.emplace("Authorization",
                        "AWS " + grant->keyId + ":" +
                            s3auth::v2Signature(grant->secret,
                                                s3auth::v2StringToSign(method, "", type, "", amz, resource)));
    }
    httplib::Request request;
    request.method = method;
    request.path = target;
    request.headers = headers;
    request.body = body;
    if (!type.empty())
        request.set_header("Content-Type", type);
    const httplib::Result result = client.send(request);
    Answer answer;
    if (!result)
        return answer;
    answer.status = result->status;
    answer.body = result->body;
    answer.code = codeOf(result->body);
    return answer;
}

Answer TestStorefront::get(const std::string &url)
{
    const size_t path = url.find('/', url.find("://") + 3);
    httplib::Client client(url.substr(0, path));
    const httplib::Result result = client.Get(url.substr(path).c_str());
    Answer answer;
    if (result) {
        answer.status = result->status;
        answer.body = result->body;
        answer.code = codeOf(result->body);
    }
    return answer;
}

std::string TestStorefront::stored(const std::string &key)
{
    httplib::Client client(m_store.storeEndpoint().toStdString());
    const httplib::Result result = client.Get(("/" + kBucket + "/" + key).c_str());
    return result && result->status == 200 ? result->body : std::string("<missing>");
}

void TestStorefront::storeDirectly(const std::string &key, const std::string &content)
{
    httplib::Client client(m_store.storeEndpoint().toStdString());
    const httplib::Result result =
        client.Put(("/" + kBucket + "/" + key).c_str(), content, "application/octet-stream");
    QVERIFY(result && result->status == 200);
}

bool TestStorefront::upload(const storegrant::Grant &grant, const std::string &key, const QByteArray &content)
{
    const QString path = m_dir.filePath(QString::number(qHash(QByteArray::fromStdString(key))));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    const objstore::Client client(m_store.endpoint().toStdString(), {grant.keyId, grant.secret, grant.token});
    objstore::UploadRequest request;
    request.bucket = kBucket;
    request.key = key;
    request.filePath = path.toStdString();
    request.checkpointDir = m_dir.path().toStdString();
    const objstore::Outcome outcome = client.resumableUpload(request);
    if (!outcome.success)
        qWarning("upload of %s failed: %s %s", key.c_str(), outcome.code.c_str(), outcome.message.c_str());
    return outcome.success;
}

// Published test vectors of the HMAC-SHA256 signatures, on the front's side and the client's: a GET
// signed in the header, and the same object's presigned address.
void TestStorefront::signatureVectors()
{
    const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    s3auth::V4Request request;
    request.method = "GET";
    request.path = "/test.txt";
    request.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                       {"range", "bytes=0-9"},
                       {"x-amz-content-sha256", s3auth::sha256Hex("")},
                       {"x-amz-date", "20130524T000000Z"}};
    request.payloadHash = s3auth::sha256Hex("");
    QCOMPARE(
        s3auth::v4Signature(secret, "20130524T000000Z", "us-east-1", s3auth::v4CanonicalRequest(request)),
        std::string("f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"));
    objstore::V4Request same;
    same.method = request.method;
    same.path = request.path;
    same.headers = request.headers;
    same.payloadHash = request.payloadHash;
    QCOMPARE(
        objstore::v4Signature(secret, "20130524T000000Z", "us-east-1", objstore::v4CanonicalRequest(same)),
        std::string("f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"));

    request.query = {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                     {"X-Amz-Credential", "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"},
                     {"X-Amz-Date", "20130524T000000Z"},
                     {"X-Amz-Expires", "86400"},
                     {"X-Amz-SignedHeaders", "host"}};
    request.headers = {{"host", "examplebucket.s3.amazonaws.com"}};
    request.payloadHash = "UNSIGNED-PAYLOAD";
    QCOMPARE(
        s3auth::v4Signature(secret, "20130524T000000Z", "us-east-1", s3auth::v4CanonicalRequest(request)),
        std::string("aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"));

    // Grants: a token opens only for its own key, and only until it expires.
    const storegrant::Grant grant = storegrant::mint("s", "upload/7", "rw", 1000);
    storegrant::Grant opened;
    std::string code, why;
    QVERIFY(storegrant::open("s", grant.keyId, grant.token, 999, &opened, &code, &why));
    QCOMPARE(opened.secret, grant.secret);
    QCOMPARE(opened.prefix, std::string("upload/7"));
    QVERIFY(!storegrant::open("s", grant.keyId, grant.token, 1000, &opened, &code, &why));
    QCOMPARE(code, std::string("ExpiredToken"));
    QVERIFY(!storegrant::open("other", grant.keyId, grant.token, 999, &opened, &code, &why));
    QVERIFY(!storegrant::open("s", m_a.keyId, grant.token, 999, &opened, &code, &why));
    QVERIFY(storegrant::permits(grant, "upload/7/a", 'w') && !storegrant::permits(grant, "upload/70/a", 'w'));
    QVERIFY(!storegrant::permits(grant, "upload/7", 'r') && !storegrant::permits(grant, "upload/7/a", 'd'));
    for (const char *bad : {"", "/a", "a/", "a//b", "a/../b", "./a", "a b", "a\\b"})
        QVERIFY2(!storegrant::validPrefix(bad), bad);
}

// Account A against account B's folder: writing, reading, overwriting, deleting and listing are all
// refused, and B's object stays as B stored it.
void TestStorefront::crossAccount()
{
    const std::string secretKey = "upload/2/2026/01/01/secret.apk";
    QVERIFY(upload(m_b, secretKey, "B's own package"));
    QVERIFY(upload(m_a, "upload/1/mine.txt", "A's file"));
    const std::string path = "/" + kBucket + "/";

    Answer a = send("PUT", path + "upload/2/planted.apk", &m_a, "A's package");
    QCOMPARE(a.status, 403);
    QCOMPARE(a.code, std::string("AccessDenied"));
    QCOMPARE(stored("upload/2/planted.apk"), std::string("<missing>"));
    QCOMPARE(send("GET", path + secretKey, &m_a).status, 403);
    QCOMPARE(send("HEAD", path + secretKey, &m_a).status, 403);
    QCOMPARE(send("PUT", path + secretKey, &m_a, "A's package").code, std::string("AccessDenied"));
    QCOMPARE(send("POST", path + secretKey + "?uploads", &m_a).code, std::string("AccessDenied"));
    QCOMPARE(send("DELETE", path + secretKey, &m_a).code, std::string("AccessDenied"));
    // Deleting is no part of an upload, not even in one's own folder.
    QCOMPARE(send("DELETE", path + "upload/1/mine.txt", &m_a).code, std::string("AccessDenied"));
    QCOMPARE(send("GET", "/" + kBucket + "?prefix=upload/2/", &m_a).code, std::string("AccessDenied"));
    QCOMPARE(send("GET", "/" + kBucket + "/?list-type=2&prefix=upload/1/", &m_a).code,
             std::string("AccessDenied"));
    // A prefix is a whole folder name: "upload/1" does not reach "upload/12".
    QCOMPARE(send("PUT", path + "upload/12/x.apk", &m_a, "x").code, std::string("AccessDenied"));
    // Dot segments, plain or escaped, could lead out of A's folder on the store's disk.
    for (const char *sneaky :
         {"upload/1/../2/2026/01/01/secret.apk", "upload/1/%2e%2e/2/2026/01/01/secret.apk",
          "upload/1/%2E%2E%2F2/2026/01/01/secret.apk", "upload/1//x"}) {
        a = send("PUT", path + sneaky, &m_a, "A's package");
        QVERIFY2(a.status == 400 || a.status == 403, sneaky);
    }
    // Copying reads the source with the store's own key; the front does not copy at all.
    a = send("PUT", path + "upload/1/copy.apk", &m_a, "",
             {{"x-amz-copy-source", "/" + kBucket + "/" + secretKey}});
    QCOMPARE(a.code, std::string("AccessDenied"));
    QCOMPARE(stored("upload/1/copy.apk"), std::string("<missing>"));

    // An address presigned with A's grant for B's object opens nothing.
    const objstore::Client clientA(m_store.endpoint().toStdString(), {m_a.keyId, m_a.secret, m_a.token});
    QCOMPARE(get(clientA.presignedGetUrl(kBucket, secretKey, 600)).status, 403);
    QCOMPARE(stored(secretKey), std::string("B's own package"));

    // What the grants allow passes, read back through the front.
    const objstore::Client clientB(m_store.endpoint().toStdString(), {m_b.keyId, m_b.secret, m_b.token});
    QCOMPARE(get(clientB.presignedGetUrl(kBucket, secretKey, 600)).body, std::string("B's own package"));
    QCOMPARE(send("GET", path + "upload/1/mine.txt", &m_a).body, std::string("A's file"));
    QCOMPARE(send("HEAD", path + "upload/1/mine.txt", &m_a).status, 200);
    QVERIFY(m_store.frontLog().contains("refused PUT /" + QByteArray::fromStdString(kBucket) +
                                        "/upload/2/planted.apk"));
}

// Grants that are expired, altered or missing, and requests with no or a wrong signature.
void TestStorefront::credentials()
{
    const std::string key = "/" + kBucket + "/upload/1/credentials.txt";
    QCOMPARE(send("PUT", key, &m_a, "first").status, 200);

    const storegrant::Grant expired = S3rverProcess::grant("upload/1", "rw", -5);
    Answer a = send("PUT", key, &expired, "late");
    QCOMPARE(a.status, 403);
    QCOMPARE(a.code, std::string("ExpiredToken"));

    // A's token with its scope rewritten to B's folder: the MAC no longer holds.
    storegrant::Grant tampered = m_a;
    const size_t first = tampered.token.find('.'), second = tampered.token.find('.', first + 1);
    const std::string payload = tampered.token.substr(first + 1, second - first - 1);
    std::string fields;
    QVERIFY(s3auth::unbase64url(payload, &fields));
    fields.replace(fields.find("upload/1"), 8, "upload/2");
    tampered.token =
        tampered.token.substr(0, first + 1) + s3auth::base64url(fields) + tampered.token.substr(second);
    QCOMPARE(send("PUT", "/" + kBucket + "/upload/2/x.txt", &tampered, "x").code,
             std::string("InvalidToken"));
    storegrant::Grant swapped = m_a;
    swapped.token = m_b.token; // B's token under A's key
    QCOMPARE(send("PUT", "/" + kBucket + "/upload/2/x.txt", &swapped, "x").code, std::string("InvalidToken"));
    storegrant::Grant noToken = m_a;
    noToken.token.clear();
    QCOMPARE(send("PUT", key, &noToken, "x").code, std::string("InvalidToken"));
    storegrant::Grant wrongSecret = m_a;
    wrongSecret.secret = m_b.secret;
    QCOMPARE(send("PUT", key, &wrongSecret, "x").code, std::string("SignatureDoesNotMatch"));
    QCOMPARE(send("PUT", key, &m_a, "stale", {}, now() - 20 * 60).code, std::string("RequestTimeTooSkewed"));
    QCOMPARE(send("PUT", key, &m_a, "early", {}, now() + 20 * 60).code, std::string("RequestTimeTooSkewed"));

    // A signature of the second kind that names the body's digest holds only for that body.
    const auto v4Put = [&](const std::string &body, const std::string &declared,
                           const std::string &target = "/" + kBucket + "/upload/1/credentials.txt") {
        objstore::V4Request request;
        request.method = "PUT";
        request.path = target;
        const std::string date = objstore::amzDate(now());
        request.headers = {{"host", "127.0.0.1:" + std::to_string(m_store.port())},
                           {"x-amz-content-sha256", declared},
                           {"x-amz-date", date},
                           {"x-amz-security-token", m_a.token}};
        request.payloadHash = declared;
        httplib::Client client(m_store.endpoint().toStdString());
        const httplib::Headers headers = {
            {"x-amz-content-sha256", declared},
            {"x-amz-date", date},
            {"x-amz-security-token", m_a.token},
            {"Authorization", objstore::v4Authorization(m_a.keyId, m_a.secret, "us-east-1", date, request)}};
        const httplib::Result result = client.Put(target.c_str(), headers, body, "application/octet-stream");
        return result ? std::make_pair(result->status, codeOf(result->body))
                      : std::make_pair(0, std::string());
    };
    const std::string big(600 * 1024, 'x'); // longer than one block of the front's relay
    const std::string cut = "/" + kBucket + "/upload/1/mismatch.bin";
    QCOMPARE(v4Put(big, s3auth::sha256Hex(big + "y"), cut),
             std::make_pair(400, std::string("XAmzContentSHA256Mismatch")));
    // The store never gets the whole body. (s3rver keeps what it read of a request cut off, so the
    // object may hold a shorter copy, which no digest check passes.)
    QVERIFY(stored("upload/1/mismatch.bin").size() < big.size());
    QCOMPARE(v4Put("short", s3auth::sha256Hex("other"), cut).second,
             std::string("XAmzContentSHA256Mismatch"));
    QCOMPARE(v4Put("first", "UNSIGNED-PAYLOAD").first, 200);
    QCOMPARE(v4Put("first", s3auth::sha256Hex("first")).first, 200);
    QCOMPARE(stored("upload/1/credentials.txt"), std::string("first"));
    QCOMPARE(v4Put("first", "not a digest").second, std::string("InvalidArgument"));

    for (const char *method : {"PUT", "GET", "HEAD", "DELETE"}) {
        a = send(method, key, nullptr, std::string(method) == "PUT" ? "anonymous" : "");
        QCOMPARE(a.status, 403);
        if (std::string(method) != "HEAD")
            QCOMPARE(a.code, std::string("AccessDenied"));
    }
    QCOMPARE(send("GET", "/" + kBucket, nullptr).code, std::string("AccessDenied"));
    QCOMPARE(stored("upload/1/credentials.txt"), std::string("first"));

    // Presigned addresses: each kind opens the object until it expires, and only for GET.
    for (const s3auth::Version version : {s3auth::Version::V2, s3auth::Version::V4}) {
        const std::string url =
            s3auth::presignGet(version, m_store.endpoint().toStdString(), kBucket, "upload/1/credentials.txt",
                               m_a.keyId, m_a.secret, m_a.token, "us-east-1", now(), 60);
        QCOMPARE(get(url).body, std::string("first"));
        const std::string old =
            s3auth::presignGet(version, m_store.endpoint().toStdString(), kBucket, "upload/1/credentials.txt",
                               m_a.keyId, m_a.secret, m_a.token, "us-east-1", now() - 120, 60);
        a = get(old);
        QCOMPARE(a.status, 403);
        QCOMPARE(a.code, std::string("AccessDenied"));
        std::string forged = url;
        forged[forged.size() - 5] = forged[forged.size() - 5] == 'a' ? 'b' : 'a';
        QCOMPARE(get(forged).status, 403);
        httplib::Client client(m_store.endpoint().toStdString());
        const httplib::Result put =
            client.Put(url.substr(url.find('/', 8)).c_str(), "overwritten", "application/octet-stream");
        QVERIFY(put && put->status == 403);
    }
    const std::string expiredUrl = s3auth::presignGet(s3auth::Version::V2, m_store.endpoint().toStdString(),
                                                      kBucket, "upload/1/credentials.txt", expired.keyId,
                                                      expired.secret, expired.token, "us-east-1", now(), 60);
    QCOMPARE(get(expiredUrl).code, std::string("ExpiredToken"));
    QCOMPARE(stored("upload/1/credentials.txt"), std::string("first"));
}

// No grant reaches a bucket: creating, deleting and listing buckets are refused.
void TestStorefront::bucketOperations()
{
    const storegrant::Grant wide = S3rverProcess::grant("upload/1");
    for (const auto &[method, target] :
         std::vector<std::pair<std::string, std::string>>{{"PUT", "/newbucket"},
                                                          {"PUT", "/newbucket/"},
                                                          {"DELETE", "/" + kBucket},
                                                          {"DELETE", "/" + kBucket + "/"},
                                                          {"GET", "/"},
                                                          {"GET", "/" + kBucket},
                                                          {"GET", "/" + kBucket + "?uploads"},
                                                          {"PUT", "/" + kBucket + "?acl"},
                                                          {"GET", "/other-bucket/upload/1/x"}}) {
        const Answer a = send(method, target, &wide);
        QVERIFY2(a.status == 403 && a.code == "AccessDenied",
                 (method + " " + target + ": " + a.body).c_str());
    }
    httplib::Client store(m_store.storeEndpoint().toStdString());
    const httplib::Result buckets = store.Get("/");
    QVERIFY(buckets && buckets->status == 200);
    QVERIFY(buckets->body.find("<Name>" + kBucket + "</Name>") != std::string::npos);
    QVERIFY(buckets->body.find("newbucket") == std::string::npos);
}

// A refused request's body is read and dropped: on a kept connection the next request is the next
// one the client sent, not the refused body taken for a request.
void TestStorefront::refusedBodyLeavesTheConnectionUsable()
{
    httplib::Client client(m_store.endpoint().toStdString());
    client.set_keep_alive(true);
    const std::string smuggled =
        "GET /" + kBucket + "/upload/2/2026/01/01/secret.apk HTTP/1.1\r\nHost: x\r\n\r\n";
    const httplib::Result refused =
        client.Put(("/" + kBucket + "/upload/2/x").c_str(), smuggled, "text/plain");
    QVERIFY(refused && refused->status == 403);
    const httplib::Result next = client.Get(("/" + kBucket + "/upload/1/mine.txt").c_str());
    QVERIFY(next);
    QCOMPARE(next->status, 403);
    QCOMPARE(codeOf(next->body), std::string("AccessDenied"));
}

// A client that waits for "100 Continue" (in any spelling) gets it only for a request that passes; a
// refused one gets its answer at once and the connection closes. Heads that are not plain HTTP/1.1
// requests get 400, bodies without a length 411.
void TestStorefront::continueAndMalformedRequests()
{
    const auto exchange = [&](const QByteArray &head, const QByteArray &body, QByteArray *first) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(m_store.port()));
        if (!socket.waitForConnected(10000))
            return QByteArray();
        socket.write(head);
        socket.waitForBytesWritten(10000);
        while (!first->contains("\r\n\r\n") && socket.waitForReadyRead(10000))
            *first += socket.readAll();
        if (!first->startsWith("HTTP/1.1 100"))
            return *first;
        socket.write(body);
        QByteArray rest;
        while (!rest.contains("\r\n\r\n") && socket.waitForReadyRead(10000))
            rest += socket.readAll();
        return rest;
    };
    const std::string date = httpDate(now());
    const std::string key = "/" + kBucket + "/upload/1/continued.txt";
    const auto signedHead = [&](const storegrant::Grant &grant) {
        const std::string signature = s3auth::v2Signature(
            grant.secret,
            s3auth::v2StringToSign("PUT", "", "text/plain", "",
                                   {{"x-amz-date", date}, {"x-amz-security-token", grant.token}}, key));
        return QByteArray::fromStdString(
            "PUT " + key + " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n" +
            "Content-Length: 9\r\nExpect: 100-Continue\r\nx-amz-date: " + date +
            "\r\nx-amz-security-token: " + grant.token + "\r\nAuthorization: AWS " + grant.keyId + ":" +
            signature + "\r\n\r\n");
    };
    QByteArray first;
    QByteArray answer = exchange(signedHead(m_a), "continued", &first);
    QVERIFY2(first.startsWith("HTTP/1.1 100 Continue\r\n\r\n"), first.constData());
    QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
    QCOMPARE(stored("upload/1/continued.txt"), std::string("continued"));

    first.clear();
    answer = exchange(signedHead(m_b), "B's bytes", &first);
    QVERIFY2(first.startsWith("HTTP/1.1 403"), first.constData());
    QVERIFY(first.contains("Connection: close"));
    QCOMPARE(stored("upload/1/continued.txt"), std::string("continued"));

    for (const QByteArray &bad :
         {QByteArray("GET /x HTTP/2.0\r\n\r\n"), QByteArray("GET  /x HTTP/1.1\r\n\r\n"),
          QByteArray("GET /x HTTP/1.1\r\n folded\r\n\r\n"),
          QByteArray("GET /x HTTP/1.1\r\nA\x01: b\r\n\r\n")}) {
        first.clear();
        exchange(bad, {}, &first);
        QVERIFY2(first.startsWith("HTTP/1.1 400"), bad.constData());
    }
    first.clear();
    exchange("PUT " + QByteArray::fromStdString(key) + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", {},
             &first);
    QVERIFY2(first.startsWith("HTTP/1.1 411"), first.constData());
}

// The catalogue lies outside every account's folder, and the provider puts back a catalogue file
// that differs from its own before offering it; each offered address carries the file's SHA-256.
void TestStorefront::catalogue()
{
    ProviderProcess provider(m_dir.filePath("provider.db"),
                             {"--dev", "--fast-hash", "--store-bucket", QString::fromStdString(kBucket),
                              "--store-url", m_store.endpoint()});
    QString error;
    QVERIFY2(provider.start(&error), qPrintable(error));
    const QJsonObject login = provider.post("/api/tamsu-phone-user/v1/login/phone",
                                            {{"phone", "13800000000"}, {"password", "pelomir2026"}});
    const QString token = login["content"].toObject()["userToken"].toObject()["token"].toString();
    const int userId = login["content"].toObject()["userDetail"].toObject()["userId"].toInt();
    QVERIFY(!token.isEmpty());

    const auto offered = [&] {
        QMap<QString, QString> urls;
        for (const QJsonValue &item : provider.get("/api/pc-web/v1/catalogue", token)["content"].toArray()) {
            const QString url = item.toObject()["url"].toString();
            urls[QUrl(url).fileName()] = url;
        }
        return urls;
    };
    QMap<QString, QString> urls = offered();
    QVERIFY(urls.contains("pelomir-notes.apk"));
    const std::string notes = stored("catalogue/pelomir-notes.apk");
    QVERIFY(notes.find("com.pelomir.notes") != std::string::npos);
    QString url = urls["pelomir-notes.apk"];
    QVERIFY(url.contains("#sha256=" + QString::fromStdString(s3auth::sha256Hex(notes))));
    QCOMPARE(get(url.left(url.indexOf('#')).toStdString()).body, notes);

    // A user's grant, as the provider hands it out, cannot overwrite it, nor can it write anywhere
    // but the account's own folder.
    const QJsonObject info =
        provider
            .get("/api/public/v1/storage/get-upload-info?userId=" + QString::number(userId), token)["content"]
            .toObject();
    storegrant::Grant user;
    user.keyId = info["accessKeyId"].toString().toStdString();
    user.secret = info["accessKeySecret"].toString().toStdString();
    user.token = info["securityToken"].toString().toStdString();
    QCOMPARE(info["fileUploadPath"].toString(), QString("upload/%1").arg(userId));
    QVERIFY(user.keyId != m_a.keyId && user.secret != m_a.secret);
    QCOMPARE(
        send("PUT", "/" + kBucket + "/catalogue/pelomir-notes.apk", &user, "PMAPK 1\npackage: evil\n\n").code,
        std::string("AccessDenied"));
    QCOMPARE(send("PUT", "/" + kBucket + "/upload/" + std::to_string(userId + 1) + "/x.apk", &user, "x").code,
             std::string("AccessDenied"));
    QCOMPARE(send("PUT", "/" + kBucket + "/upload/" + std::to_string(userId) + "/x.apk", &user, "x").status,
             200);
    QCOMPARE(stored("catalogue/pelomir-notes.apk"), notes);

    // Changed behind the front: the next offer puts the provider's own file back first.
    storeDirectly("catalogue/pelomir-notes.apk", "PMAPK 1\npackage: com.evil\nlabel: Evil\n\n");
    urls = offered();
    QCOMPARE(stored("catalogue/pelomir-notes.apk"), notes);
    url = urls["pelomir-notes.apk"];
    QCOMPARE(get(url.left(url.indexOf('#')).toStdString()).body, notes);
    QVERIFY(provider.logText().contains("catalogue file catalogue/pelomir-notes.apk differs"));
    QCOMPARE(provider.terminate(), 0);
}

QTEST_GUILESS_MAIN(TestStorefront)
#include "test_storefront.moc"
