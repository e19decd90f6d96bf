// Updater: version comparison, manifest check, installer download and its digest.
#include "config.h"
#include "core/crypto.h"
#include "services/updater.h"
#include "support/fake_vendor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <thread>

using namespace updater;

namespace {

// Each byte depends on its position, so a block that is lost, doubled or moved changes the content
// as well as the digest. The factor 131 is odd, so its low byte runs through 256 values before
// repeating, and the shifted part changes every 512 bytes: byte 0 is 0, while byte 512, which
// would also be 0, becomes 1.
QByteArray installer_bytes(qsizetype n)
{
    // Left unset because the loop writes each of the n bytes; with n equal to 0 the loop does not
    // run and the array is empty.
    QByteArray b(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char((i * 131) ^ (i >> 9));
    return b;
}

// Describes release 1.3.0 at the vendor's address. The digest is that of the bytes passed in, not
// of what the vendor serves, so a test can make the two disagree. A size_bytes of 0 means that the
// manifest announces no size.
UpdateInfo info_for(const testsupport::FakeVendor& vendor, const QByteArray& bytes, qint64 size_bytes)
{
    UpdateInfo info;
    // This number decides the file name, so the tests below look for Apothix-Setup-1.3.0.exe.
    info.latest = QStringLiteral("1.3.0");
    info.url = vendor.installer_url();
    info.sha256 = crypto::sha256_hex(bytes);
    info.size_bytes = size_bytes;
    return info;
}

// Hidden files are listed too, so a partial download kept under a name with a leading dot would
// also show up. Subfolders are left out.
QStringList files_in(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden);
}

} // namespace

// Qt Test runs these slots in the order of their declaration and in one process. A slot whose name
// ends in _data fills the table for the slot of the same name without the suffix, which then runs
// once per row.
class TestUpdater : public QObject {
    Q_OBJECT

private slots:
    void version_order_data();
    void version_order();
    void installer_name_from_numbers_only_data();
    void installer_name_from_numbers_only();
    void check_manifest_data();
    void check_manifest();
    void check_sends_the_system_user_agent();
    void download_reports_blocks_and_verifies();
    void download_totals_data();
    void download_totals();
    void cached_installer_is_reused();
    void cancel_stops_a_stalled_download();
    void bad_download_leaves_no_file();
    void failed_or_cancelled_download_leaves_no_file_data();
    void failed_or_cancelled_download_leaves_no_file();
    void download_stops_past_the_size_data();
    void download_stops_past_the_size();
    void manifest_size_checked_data();
    void manifest_size_checked();
    void private_installer_folder();
    void install_refused_off_windows();
};

// Each row asks whether the remote version is newer than the local one. Equal versions must give
// false, otherwise the same release would be offered again and again.
void TestUpdater::version_order_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("local");
    QTest::addColumn<bool>("newer");
    // A missing piece counts as zero, so 1.2 and 1.2.0 are equal. The next row swaps the sides,
    // because a comparison that merely looked at the number of pieces would pass one of the two
    // and fail the other.
    QTest::newRow("1.2 is 1.2.0") << "1.2"
                                  << "1.2.0" << false;
    QTest::newRow("1.2.0 is 1.2") << "1.2.0"
                                  << "1.2" << false;
    QTest::newRow("1.2.1 after 1.2") << "1.2.1"
                                     << "1.2" << true;
    // The piece 3-beta is read as 3, which makes this equal to 1.2.3. A pre-release is therefore
    // not ranked below its final release.
    QTest::newRow("suffix ignored") << "1.2.3-beta"
                                    << "1.2.3" << false;
    QTest::newRow("suffix still newer") << "1.2.3-beta"
                                        << "1.2.2" << true;
    // As text 1.10.0 would sort before 1.9.9, since the character 1 comes before 9. As numbers 10
    // is above 9.
    QTest::newRow("numeric, not text") << "1.10.0"
                                       << "1.9.9" << true;
    QTest::newRow("numeric, reversed") << "1.9.9"
                                       << "1.10.0" << false;
    QTest::newRow("1.2.10 after 1.2.9") << "1.2.10"
                                        << "1.2.9" << true;
    QTest::newRow("fourth piece ignored") << "1.2.3.4"
                                          << "1.2.3" << false;
    // A version that starts with a letter has no usable number, and the 2 further along is not
    // picked up. It loses even against 0.0.0.
    QTest::newRow("letter first never newer") << "beta2.0"
                                              << "0.0.0" << false;
    QTest::newRow("letter first against old") << "beta2.0"
                                              << "0.0.1" << false;
    // The reverse of the rows above: 0.0.0 beats the letter version, so such a version ranks
    // strictly below 0.0.0 and is not just equal to it. An installation with an unreadable local
    // version can still be offered an update.
    QTest::newRow("any version after a letter one") << "0.0.0"
                                                    << "beta2.0" << true;
    // Reading the x as 0, or stopping after the 1, would give a version above 0.9. The expected
    // false shows that one bad piece among the first three spoils the whole version.
    QTest::newRow("letter in the middle") << "1.x.3"
                                          << "0.9" << false;
    QTest::newRow("equal") << "1.2.1"
                           << "1.2.1" << false;
    QTest::newRow("major") << "2"
                           << "1.99.99" << true;
    // An empty version behaves like an unreadable one and offers nothing.
    QTest::newRow("empty") << ""
                           << "0.0.0" << false;
    // The second piece does not fit in 64 bits. It must still count as larger than 5, and neither
    // wrap round nor fall back to zero.
    QTest::newRow("huge number") << "1.99999999999999999999999"
                                 << "1.5" << true;
}

void TestUpdater::version_order()
{
    QFETCH(QString, remote);
    QFETCH(QString, local);
    QFETCH(bool, newer);
    QCOMPARE(is_newer(remote, local), newer);
}

// The name is rebuilt from the numbers of the version, so text from the manifest cannot bring a
// folder separator into the path where the installer is written.
void TestUpdater::installer_name_from_numbers_only_data()
{
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "1.3.0"
                           << "Apothix-Setup-1.3.0.exe";
    QTest::newRow("short") << "1.3"
                           << "Apothix-Setup-1.3.0.exe";
    QTest::newRow("suffix") << "1.3.0-rc1"
                            << "Apothix-Setup-1.3.0.exe";
    // Split at the dots, the first three pieces are 1, 3 and 0/, and only their leading digits are
    // kept. The rest of the path falls away with the later pieces.
    QTest::newRow("path in the suffix") << "1.3.0/../../../evil"
                                        << "Apothix-Setup-1.3.0.exe";
    // The first piece is 2 followed by a backslash and letters, of which 2 remains. The pieces
    // after it are 1 and 1, hence 2.1.1.
    QTest::newRow("separators") << "2\\evil.1.1"
                                << "Apothix-Setup-2.1.1.exe";
    // With no number at all the name falls back to a single 0, not to 0.0.0, and it still holds
    // nothing of the original text.
    QTest::newRow("no digits") << "../../evil"
                               << "Apothix-Setup-0.exe";
}

void TestUpdater::installer_name_from_numbers_only()
{
    QFETCH(QString, latest);
    QFETCH(QString, name);
    QCOMPARE(installer_file_name(latest), name);
}

// The outcome column separates two kinds of bad answer. One that announces no newer version is
// quietly taken as no update, while one that announces a newer version but lacks what is needed to
// fetch it must raise an error.
void TestUpdater::check_manifest_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("outcome"); // none, offer, error
    // Written in upper case on purpose: the offer row expects the same digest back in lower case.
    const QString sha = QStringLiteral("AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12");
    auto m = [&](const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };
    QTest::newRow("same version") << m({{"latest", config::APP_VERSION}, {"url", "https://v/x.exe"}, {"sha256", sha}})
                                  << 200 << "none";
    QTest::newRow("older") << m({{"latest", "1.1.9"}, {"url", "https://v/x.exe"}, {"sha256", sha}}) << 200 << "none";
    QTest::newRow("newer, upper-case digest") << m({{"latest", "1.2.10"},
                                                    {"url", "https://v/x.exe"},
                                                    {"sha256", sha},
                                                    {"mandatory", true},
                                                    {"released_at", "2026-12-01"},
                                                    {"changelog", "Corrections"},
                                                    {"size_bytes", 123456},
                                                    {"min_supported", "1.0.0"}})
                                              << 200 << "offer";
    QTest::newRow("no latest") << m({{"url", "https://v/x.exe"}, {"sha256", sha}}) << 200 << "none";
    // There is no address and no digest here either, yet the outcome is none. The missing fields
    // matter only once the version is found to be newer.
    QTest::newRow("empty latest") << m({{"latest", ""}}) << 200 << "none";
    QTest::newRow("newer without url") << m({{"latest", "9.0.0"}, {"sha256", sha}}) << 200 << "error";
    QTest::newRow("newer without digest") << m({{"latest", "9.0.0"}, {"url", "https://v/x.exe"}}) << 200 << "error";
    QTest::newRow("not json") << QByteArray("<html>maintenance</html>") << 200 << "none";
    QTest::newRow("json list") << QByteArray("[1,2]") << 200 << "none";
    // The body alone would be refused or offered as version 9.0.0, so the expected none shows that
    // the status is looked at before the content.
    QTest::newRow("server error") << m({{"latest", "9.0.0"}, {"url", "u"}, {"sha256", sha}}) << 500 << "none";
    // A status of -1 is a signal to the test function and is not sent by any server.
    QTest::newRow("unreachable") << QByteArray() << -1 << "none";
}

// Runs one manifest through check() and compares the three possible outcomes: an exception, an
// empty result or a filled one.
void TestUpdater::check_manifest()
{
    QFETCH(QByteArray, manifest);
    QFETCH(int, status);
    QFETCH(QString, outcome);
    testsupport::FakeVendor vendor;
    vendor.set_manifest(manifest);
    if (status >= 400)
        vendor.answer_status(status, manifest, QStringLiteral("/v1/version"));
    QString url = vendor.base_url() + QStringLiteral("/v1/version");
    // The second vendor is destroyed at the end of this block while url keeps its address, so the
    // request goes to a server object that no longer exists.
    if (status < 0) {
        testsupport::FakeVendor gone;
        url = gone.base_url() + QStringLiteral("/v1/version");
    }
    // The exception is the whole expectation for these rows, and there is no returned value to
    // inspect afterwards.
    if (outcome == QLatin1String("error")) {
        QVERIFY_THROWS_EXCEPTION(UpdateError, check(url, 5));
        return;
    }
    const auto info = check(url, 5);
    QCOMPARE(info.has_value(), outcome == QLatin1String("offer"));
    // One row of the table gives an offer, so the values below are those of that row and can be
    // written out here.
    if (info) {
        QCOMPARE(info->latest, QStringLiteral("1.2.10"));
        QCOMPARE(info->sha256, QStringLiteral("ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12"));
        QCOMPARE(info->mandatory, true);
        QCOMPARE(info->released_at, QStringLiteral("2026-12-01"));
        QCOMPARE(info->changelog, QStringLiteral("Corrections"));
        QCOMPARE(info->size_bytes, qint64(123456));
        QCOMPARE(info->min_supported, std::optional<QString>(QStringLiteral("1.0.0")));
    }
}

// Version 0.1 is older than the running one, so nothing is offered, but the request is still made
// and its header can be read. The download test expects a different user agent, with updater in
// place of the system.
void TestUpdater::check_sends_the_system_user_agent()
{
    testsupport::FakeVendor vendor;
    vendor.set_manifest(QJsonObject{{"latest", "0.1"}});
    QVERIFY(!check(vendor.base_url() + QStringLiteral("/v1/version"), 5));
    QCOMPARE(vendor.requests().size(), 1);
    QCOMPARE(vendor.requests().first().headers.value(QStringLiteral("user-agent")),
             QStringLiteral("Apothix/1.2.1 (Linux)"));
}

void TestUpdater::download_reports_blocks_and_verifies()
{
    testsupport::FakeVendor vendor;
    // Three full blocks of 65536 bytes and a rest of 1000, in all 197608, so that both the full
    // blocks and the shorter last one are exercised.
    const QByteArray bytes = installer_bytes(65536 * 3 + 1000);
    vendor.set_installer(bytes);
    QTemporaryDir dir;
    QList<QPair<qint64, qint64>> calls;
    const QString path = download(
        info_for(vendor, bytes, 0),
        [&](qint64 a, qint64 b) {
            calls.append({a, b});
        },
        dir.path());
    QCOMPARE(path, dir.filePath(QStringLiteral("Apothix-Setup-1.3.0.exe")));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), bytes);
    const qint64 total = bytes.size();
    // Progress is reported after each full block and once more for the rest: 65536, 131072,
    // 196608, then 197608. The total is known from the first call although the manifest gives a
    // size of 0, so it comes from the server's answer.
    QCOMPARE(calls, (QList<QPair<qint64, qint64>>{{65536, total}, {131072, total}, {196608, total}, {total, total}}));
    QCOMPARE(vendor.requests().last().headers.value(QStringLiteral("user-agent")),
             QStringLiteral("Apothix/1.2.1 (updater)"));
    // The folder holds the finished installer and nothing else, so no partial file stays beside
    // it.
    QCOMPARE(files_in(dir.path()), QStringList({QStringLiteral("Apothix-Setup-1.3.0.exe")}));
}

// The total handed to the progress callback has two possible sources. The sizes differ from row to
// row so that the chosen source can be told from the value.
void TestUpdater::download_totals_data()
{
    QTest::addColumn<bool>("content_length");
    QTest::addColumn<qint64>("size_bytes");
    QTest::addColumn<qint64>("total");
    // The manifest says 200000 and the server 150000; the server's figure is the one reported. A
    // body shorter than the manifest's size is accepted.
    QTest::newRow("Content-Length wins") << true << qint64(200000) << qint64(150000);
    // One byte above the real 150000, so that a total quietly taken from the received bytes would
    // be noticed.
    QTest::newRow("size from the manifest") << false << qint64(150001) << qint64(150001);
    // A total of 0 tells the callback that the size is unknown.
    QTest::newRow("neither") << false << qint64(0) << qint64(0);
}

void TestUpdater::download_totals()
{
    QFETCH(bool, content_length);
    QFETCH(qint64, size_bytes);
    QFETCH(qint64, total);
    testsupport::FakeVendor vendor;
    const QByteArray bytes = installer_bytes(150000);
    vendor.set_installer(bytes, content_length);
    QTemporaryDir dir;
    QList<qint64> totals;
    qint64 last = 0;
    download(
        info_for(vendor, bytes, size_bytes),
        [&](qint64 a, qint64 b) {
            totals.append(b);
            last = a;
        },
        dir.path());
    // The last call carries the full length even where the announced total is different or
    // unknown.
    QCOMPARE(last, qint64(bytes.size()));
    QVERIFY(!totals.isEmpty());
    for (qint64 t : totals)
        QCOMPARE(t, total);
}

void TestUpdater::cancel_stops_a_stalled_download()
{
    testsupport::FakeVendor vendor;
    const QByteArray bytes = installer_bytes(200000);
    vendor.set_installer(bytes);
    // The first half comes, then nothing for a minute.
    vendor.set_stall_seconds(60);
    QTemporaryDir dir;
    // Both values are shared between the two threads and therefore atomic. The download keeps a
    // pointer to cancel, which must outlive the worker.
    std::atomic<bool> cancel{false};
    std::atomic<qint64> received{0};
    // A plain string is enough here: the worker writes it and this thread reads it after join(),
    // which puts the two in order.
    QString outcome;
    std::thread t([&] {
        try {
            download(
                info_for(vendor, bytes, 0), [&](qint64 got, qint64) { received = got; }, dir.path(), 60, &cancel);
            outcome = QStringLiteral("finished");
        } catch (const UpdateError& e) {
            outcome = e.message();
        }
    });
    // Waits for the first reported block, so the cancel falls in the middle of a transfer. Half of
    // the 200000 bytes is more than one block of 65536, so a report does come before the stall.
    QTRY_VERIFY_WITH_TIMEOUT(received.load() > 0, 10000);
    QElapsedTimer clock;
    clock.start();
    cancel = true;
    t.join();
    // A cancel has its own message, without the prefix that the failed downloads carry, so a
    // caller can tell the two apart.
    QCOMPARE(outcome, QStringLiteral("Téléchargement annulé."));
    // Long before the transfer's own time-out or the server's next byte.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(files_in(dir.path()), QStringList());
}

// The file already in the folder is judged by its digest: a match saves the download, a mismatch
// leads to a new one.
void TestUpdater::cached_installer_is_reused()
{
    testsupport::FakeVendor vendor;
    const QByteArray bytes = installer_bytes(70000);
    // This body does not have the expected digest, so a fetch by mistake would fail as well as be
    // counted.
    vendor.set_installer(QByteArray("must not be fetched"));
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("Apothix-Setup-1.3.0.exe")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    // Closing writes the buffered bytes out, so that download() finds the complete file when it
    // computes the digest.
    f.close();
    UpdateInfo info = info_for(vendor, bytes, 70000);
    info.sha256 = info.sha256.toUpper(); // manifests may write it in upper case
    QList<QPair<qint64, qint64>> calls;
    const QString path = download(
        info,
        [&](qint64 a, qint64 b) {
            calls.append({a, b});
        },
        dir.path());
    QCOMPARE(path, f.fileName());
    QCOMPARE(vendor.installer_downloads(), 0);
    // One call with done equal to total, so a progress display still reaches its end when nothing
    // is transferred.
    QCOMPARE(calls, (QList<QPair<qint64, qint64>>{{70000, 70000}}));

    // A stale file under that name (another build) is replaced by a fresh download.
    const QByteArray fresh = installer_bytes(1234);
    vendor.set_installer(fresh);
    // The file of 70000 bytes from the first half is still there under the same name. The empty
    // callback is allowed and means that nobody wants progress.
    const QString again = download(info_for(vendor, fresh, 0), {}, dir.path());
    QCOMPARE(vendor.installer_downloads(), 1);
    QCOMPARE(file_sha256(again), crypto::sha256_hex(fresh));
}

void TestUpdater::bad_download_leaves_no_file()
{
    testsupport::FakeVendor vendor;
    const QByteArray bytes = installer_bytes(100000);
    QByteArray tampered = bytes;
    // One bit is flipped and the length stays the same, so the digest is what gives the damage
    // away.
    tampered[500] = char(tampered.at(500) ^ 1);
    vendor.set_installer(tampered);
    QTemporaryDir dir;
    const UpdateInfo info = info_for(vendor, bytes, 0);
    try {
        download(info, {}, dir.path());
        QFAIL("a download with the wrong digest was accepted");
    } catch (const UpdateError& e) {
        // The message shows the expected digest first and the received one second, so a user can
        // report both.
        QCOMPARE(e.message(), QStringLiteral("Échec de vérification SHA-256.\nAttendu : ") + info.sha256 +
                                  QStringLiteral("\nReçu    : ") + crypto::sha256_hex(tampered) +
                                  QStringLiteral("\nLe fichier téléchargé est endommagé ou compromis."));
    }
    QCOMPARE(files_in(dir.path()), QStringList());
}

void TestUpdater::failed_or_cancelled_download_leaves_no_file_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("not found") << "404";
    QTest::newRow("stalled") << "stall";
    QTest::newRow("cancelled") << "cancel";
    QTest::newRow("unreachable") << "gone";
}

void TestUpdater::failed_or_cancelled_download_leaves_no_file()
{
    QFETCH(QString, failure);
    // Held by a pointer so that the unreachable row can destroy the vendor before the download
    // starts. The description is built first, because it needs the vendor's address.
    auto vendor = std::make_unique<testsupport::FakeVendor>();
    const QByteArray bytes = installer_bytes(300000);
    vendor->set_installer(bytes);
    const UpdateInfo info = info_for(*vendor, bytes, 0);
    if (failure == QLatin1String("404"))
        vendor->answer_status(404, "{}", QStringLiteral("/downloads"));
    if (failure == QLatin1String("stall"))
        vendor->set_stall_seconds(30);
    if (failure == QLatin1String("gone"))
        vendor.reset();
    QTemporaryDir dir;
    // Throwing from the callback is a way for the caller to stop a download. The exception must
    // pass through download() unchanged, after the partial file has been removed.
    const auto progress = [&](qint64 done, qint64) {
        if (failure == QLatin1String("cancel") && done >= 65536)
            throw std::runtime_error("cancelled");
    };
    try {
        // The time-out of 1 second is far below the stall of 30, so the stalled row ends by
        // time-out.
        download(info, progress, dir.path(), 1);
        QFAIL("the download did not fail");
    } catch (const UpdateError& e) {
        // The caller's own exception must not come back wrapped as an UpdateError.
        QVERIFY(failure != QLatin1String("cancel"));
        QVERIFY2(e.message().startsWith(QStringLiteral("Téléchargement impossible: ")), qPrintable(e.message()));
    } catch (const std::runtime_error& e) {
        QCOMPARE(failure, QStringLiteral("cancel"));
        QCOMPARE(QByteArray(e.what()), QByteArray("cancelled"));
    }
    QCOMPARE(files_in(dir.path()), QStringList());
}

void TestUpdater::download_stops_past_the_size_data()
{
    QTest::addColumn<bool>("content_length");
    QTest::addColumn<qint64>("size_bytes");
    QTest::newRow("streamed past the manifest's size") << false << qint64(100000);
    QTest::newRow("Content-Length above the manifest's size") << true << qint64(100000);
    // The tightest case: 299999 announced and 300000 sent. The limit is exact and has no margin.
    QTest::newRow("one byte more than announced") << false << qint64(299999);
}

// The digest matches the full 300000 bytes, so these downloads are refused for their length alone.
void TestUpdater::download_stops_past_the_size()
{
    QFETCH(bool, content_length);
    QFETCH(qint64, size_bytes);
    testsupport::FakeVendor vendor;
    const QByteArray bytes = installer_bytes(300000);
    vendor.set_installer(bytes, content_length);
    QTemporaryDir dir;
    qint64 received = 0;
    try {
        download(info_for(vendor, bytes, size_bytes), [&](qint64 done, qint64) { received = done; }, dir.path());
        QFAIL("a download longer than announced was accepted");
    } catch (const UpdateError& e) {
        QCOMPARE(e.message(),
                 QStringLiteral("Téléchargement impossible: le fichier dépasse la taille prévue (%1 octets).")
                     .arg(size_bytes));
    }
    // A block that would cross the limit is not reported as progress. With 100000 announced, a
    // first block of 65536 fits, while a second would make 131072.
    QVERIFY(received <= size_bytes);
    QCOMPARE(files_in(dir.path()), QStringList());
}

// A size that cannot be used becomes 0, which the download treats as no size given. A bad value in
// this field therefore does not block an update.
void TestUpdater::manifest_size_checked_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<qint64>("size");
    QTest::newRow("plain") << QJsonValue(123456) << qint64(123456);
    QTest::newRow("the largest accepted") << QJsonValue(double(updater::MAX_INSTALLER_BYTES))
                                          << updater::MAX_INSTALLER_BYTES;
    // Together with the row above this fixes the limit as inclusive. JSON numbers are doubles,
    // hence the conversion before adding one.
    QTest::newRow("one past the largest") << QJsonValue(double(updater::MAX_INSTALLER_BYTES) + 1) << qint64(0);
    QTest::newRow("negative") << QJsonValue(-5) << qint64(0);
    // Converting such a double to a 64-bit integer is undefined in C++, so the range has to be
    // checked before the conversion.
    QTest::newRow("beyond 64 bits") << QJsonValue(1e300) << qint64(0);
    // This one does fit in 64 bits and is refused because it lies above the largest accepted size.
    QTest::newRow("just below 2^63") << QJsonValue(9.2233720368547748e18) << qint64(0);
    QTest::newRow("fractional") << QJsonValue(1.5) << qint64(0);
    QTest::newRow("text") << QJsonValue(QStringLiteral("12")) << qint64(0);
    // Qt gives this value for a key that is missing from an object.
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << qint64(0);
}

void TestUpdater::manifest_size_checked()
{
    QFETCH(QJsonValue, value);
    QTEST(updater::size_from_manifest(value), "size");
}

void TestUpdater::private_installer_folder()
{
    QTemporaryDir tmp;
    const QByteArray previous = qgetenv("TMPDIR");
    // On Unix Qt takes its temporary folder from this variable, so the test works inside its own
    // folder and leaves the real one alone.
    qputenv("TMPDIR", tmp.path().toUtf8());
    const QString folder = installer_folder();
    QVERIFY(folder.startsWith(tmp.path()));
    // Six permission bits, those of the group and of everybody else. The owner's bits are not
    // tested.
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    QCOMPARE(QFileInfo(folder).permissions() & others, QFileDevice::Permissions());
    // A folder left open to others is closed again.
    QFile::setPermissions(folder, QFileInfo(folder).permissions() | QFileDevice::ReadOther | QFileDevice::WriteOther |
                                      QFileDevice::ExeOther);
    // The folder keeps its name from call to call, so an existing one is found again and its
    // permissions are put right.
    QCOMPARE(installer_folder(), folder);
    QCOMPARE(QFileInfo(folder).permissions() & others, QFileDevice::Permissions());
    // A symbolic link planted under that name is refused.
    QDir(folder).removeRecursively();
    QTemporaryDir elsewhere;
    QVERIFY(QFile::link(elsewhere.path(), folder));
    QVERIFY_THROWS_EXCEPTION(UpdateError, installer_folder());
    // Removes the link itself; the folder it points to belongs to the other temporary object.
    QFile::remove(folder);
    // The variable belongs to the whole process and tmp is deleted on return, so later tests would
    // otherwise be sent to a folder that is gone. Unset and empty look the same here and both end
    // as unset.
    if (previous.isEmpty())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", previous);
}

void TestUpdater::install_refused_off_windows()
{
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("Apothix-Setup-1.3.0.exe")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("MZ");
    f.close();
    try {
        // The digest is that of the two bytes on disk, so a mismatch cannot be the reason for an
        // error here.
        install_and_quit(f.fileName(), crypto::sha256_hex("MZ"));
    } catch (const UpdateError& e) {
        QCOMPARE(e.message(), QStringLiteral("Auto-update is only supported on Windows."));
    }
    // The whole list is fixed for the fully silent mode, including its order. For the other mode
    // the first switch is what differs and is tested.
    QCOMPARE(installer_arguments(true), QStringList({"/VERYSILENT", "/CLOSEAPPLICATIONS", "/RESTARTAPPLICATIONS",
                                                     "/SUPPRESSMSGBOXES", "/NORESTART"}));
    QCOMPARE(installer_arguments(false).first(), QStringLiteral("/SILENT"));
}

// Creates an application object without a graphical interface, so the test runs on a machine with
// no display.
QTEST_GUILESS_MAIN(TestUpdater)
#include "test_updater.moc"
