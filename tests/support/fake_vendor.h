#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <memory>

namespace testsupport {

/// The vendor service as the program sees it, on 127.0.0.1 with an ephemeral port: cloud
/// backups per installation key (14 newest kept), the update manifest and installer, and
/// support tickets. It records what it received and can be told to misbehave.
class FakeVendor {
public:
    struct Request {
        QString method;
        QString path;
        QMap<QString, QString> headers; // lower-case names
        qint64 body_size = 0;
    };
    struct StoredBackup {
        qint64 id = 0;
        QString created_at;
        QByteArray blob;
        QString machine_name;
        QString hwid;
    };

    FakeVendor();
    ~FakeVendor();
    FakeVendor(const FakeVendor&) = delete;
    FakeVendor& operator=(const FakeVendor&) = delete;

    /// "http://127.0.0.1:<port>".
    QString base_url() const;

    /// Backups stored under a key, newest first.
    QList<StoredBackup> backups(const QString& installation_key) const;
    /// Every request received so far, in order.
    QList<Request> requests() const;
    /// Support tickets received, in order.
    QList<QJsonObject> tickets() const;

    /// Every request whose path starts with `path_prefix` is answered with `status` and
    /// `body` (JSON when it parses) until clear_failures().
    void answer_status(int status, const QByteArray& body = {}, const QString& path_prefix = QStringLiteral("/"));
    void clear_failures();
    /// Answers wait this long (JSON answers before their headers, blob and installer
    /// downloads after their first half).
    void set_stall_seconds(int seconds);
    /// Served blobs get one byte flipped; the digest header still names the stored blob.
    void set_corrupt_downloads(bool on);
    /// Served blobs come without "X-Backup-Sha256".
    void set_omit_digest_header(bool on);

    /// The manifest answered at /v1/version (raw bytes, so tests can send non-JSON).
    void set_manifest(const QByteArray& body);
    void set_manifest(const QJsonObject& manifest);
    /// The installer served at installer_url(); without Content-Length it is sent chunked.
    void set_installer(const QByteArray& bytes, bool with_content_length = true);
    QString installer_url() const;
    int installer_downloads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace testsupport
